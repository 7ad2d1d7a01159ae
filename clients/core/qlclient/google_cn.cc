/*
 * Turns a kernel configuration into at most one running responder. The configuration is parsed,
 * its two tagged entries are reduced to ports, and those ports either replace the current listener
 * or stop it. Parse and port errors return before the lock is taken, so they leave a running
 * listener alone. Starting and stopping both close the old listener under the module lock.
 */
#include "clients/core/qlclient/google_cn.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "clients/core/qlclient/google_cn_server.h"
#include "clients/core/qlclient/share_config.h"
#include "common/mutex.h"

namespace ql::qlclient {
namespace {

constexpr std::string_view kRewriteTag = "qlgcn-rewrite";
constexpr std::string_view kDnsInTag = "qlgcn-dns-in";
constexpr std::string_view kBadPorts = "Google CN 域名重写的端口不对";
constexpr std::string_view kCannotStart = "Google CN 域名重写起不来:";

// The module's one piece of state: the current responder's listener.
struct googleCnState {
  Mutex mu;
  std::shared_ptr<googleCnListener> current GUARDED_BY(mu);
};

googleCnState& state() {
  static googleCnState* s = new googleCnState;  // never destroyed: callers may outlive statics
  return *s;
}

// Closes the current listener, if any.
void closeCurrent(googleCnState& s) REQUIRES(s.mu) {
  if (!s.current) return;
  s.current->close();
  s.current.reset();
}

// The first element of `list` (an array, or null) whose "tag" is the
// string `tag`, which is never empty.
const config::Node* findTagged(const config::Node* list, std::string_view tag) {
  if (list == nullptr) return nullptr;
  for (const config::Node& v : list->elements()) {
    if (stringField(v, "tag") == tag) return &v;
  }
  return nullptr;
}

// Returns 0 for anything unusable, which is unambiguous because accepted ports start at 1. The
// address must be this exact string; another spelling of loopback is refused.
int loopbackPort(const config::Node& entry, std::string_view addrKey, std::string_view portKey) {
  const config::Node* port = config::Tree::find(entry, portKey);
  if (stringField(entry, addrKey) != "127.0.0.1") return 0;
  if (!port || port->kind != config::Kind::Number) return 0;
  double d = std::strtod(std::string(port->str()).c_str(), nullptr);
  // The negated range test also rejects NaN, and the floor test rejects fractions: 5353 passes,
  // 5353.5 gives 0. Checking the range first keeps the cast to int defined.
  if (!(d >= 1 && d <= 65535) || std::floor(d) != d) return 0;
  return static_cast<int>(d);
}

googleCnSetup portsOf(bool server, int rewrite, bool inbound, int dnsIn) {
  // Must come before the zero test: with neither entry both ports are 0, and that means stop, not
  // an error.
  if (!server && !inbound) return std::optional<googleCnPorts>();
  // A missing entry arrives as 0 too, so server port 5353 without the inbound fails here. Equal
  // ports would make the responder its own upstream.
  if (rewrite == 0 || dnsIn == 0 || rewrite == dnsIn) return Error{std::string(kBadPorts)};
  return std::optional<googleCnPorts>(googleCnPorts{rewrite, dnsIn});
}

}  // namespace

googleCnSetup googleCnPortsOf(const config::Node& root) {
  const config::Node* server = findTagged(arrayField(config::Tree::find(root, "dns"), "servers"), kRewriteTag);
  const config::Node* inbound = findTagged(arrayField(&root, "inbounds"), kDnsInTag);
  return portsOf(server, server ? loopbackPort(*server, "server", "server_port") : 0, inbound,
                 inbound ? loopbackPort(*inbound, "listen", "listen_port") : 0);
}

Status ApplyGoogleCnPorts(const googleCnSetup& ports) {
  if (!ports.ok()) return ports.status();
  if (!*ports) {
    StopGoogleCnRewrite();
    return Status();
  }
  return StartGoogleCnRewrite((*ports)->Rewrite, (*ports)->DNSIn);
}

Status ApplyGoogleCnRewrite(std::string_view config) {
  Result<config::Tree> tree = parseConfigObject(config);
  if (!tree.ok()) return tree.status();
  // The setup holds plain ints, so nothing points into the tree once it is destroyed.
  return ApplyGoogleCnPorts(googleCnPortsOf(tree->root));
}

Status StartGoogleCnRewrite(int rewritePort, int dnsInPort) {
  googleCnState& s = state();
  MutexLock lock(s.mu);
  closeCurrent(s);
  Result<std::shared_ptr<googleCnListener>> l = serveGoogleCn(rewritePort, dnsInPort);
  if (!l.ok()) return l.error(kCannotStart);
  // Reached only after a successful bind; on failure the pointer stays null from closeCurrent, so
  // a later stop has nothing to close.
  s.current = std::move(*l);
  return Status();
}

void StopGoogleCnRewrite() {
  googleCnState& s = state();
  MutexLock lock(s.mu);
  closeCurrent(s);
}

}  // namespace ql::qlclient
