#include "clients/core/qlclient/google_cn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "clients/core/qlclient/google_cn_server.h"
#include "clients/core/qlclient/share_config.h"
#include "common/mutex.h"

namespace ql::qlclient {
namespace {

constexpr std::string_view kRewriteTag = "qlgcn-rewrite";
constexpr std::string_view kDnsInTag = "qlgcn-dns-in";
constexpr std::string_view kBadPorts = "Google CN 域名重写的端口不对";
constexpr std::string_view kCannotStart = "Google CN 域名重写起不来:";

// One responder and the module's own duplicate of its bound socket, which
// keeps the port bound while the responder is replaced: another program
// never gets a moment in which the port is free.
struct GoogleCnSlot {
  std::shared_ptr<GoogleCnListener> listener;
  int held = -1;
  googleCnPorts ports;

  bool holds(int rewritePort) const { return held >= 0 && ports.Rewrite == rewritePort; }
  // Ends the responder; the port stays bound.
  void unserve() {
    if (listener) listener->close();
    listener.reset();
  }
  void close() {
    unserve();
    if (held >= 0) ::close(held);
    held = -1;
  }
};

// The module's state: the current responder, and the port of the one it
// replaced (bound, no longer served) until the next change, so that a
// kernel reload that fails can go back to it without giving its port up.
struct GoogleCnState {
  Mutex mu;
  GoogleCnSlot current GUARDED_BY(mu);
  GoogleCnSlot standby GUARDED_BY(mu);
};

GoogleCnState& state() {
  static GoogleCnState* s = new GoogleCnState;  // never destroyed: callers may outlive statics
  return *s;
}

// A responder asking `dnsInPort` on the port the slot holds.
Status serveOnHeld(GoogleCnSlot& slot, int dnsInPort) {
  slot.unserve();
  int fd = fcntl(slot.held, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    Error e = Error{std::string(kCannotStart) + errnoText(errno)};
    slot.close();
    return e;
  }
  Result<std::shared_ptr<GoogleCnListener>> l = serveGoogleCnOn(fd, dnsInPort);
  if (!l.ok()) {
    slot.close();
    return l.error(kCannotStart);
  }
  slot.listener = std::move(*l);
  slot.ports.DNSIn = dnsInPort;
  return Status();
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

GoogleCnSetup portsOf(bool server, int rewrite, bool inbound, int dnsIn) {
  if (!server && !inbound) return std::optional<googleCnPorts>();
  if (rewrite == 0 || dnsIn == 0 || rewrite == dnsIn) return Error{std::string(kBadPorts)};
  return std::optional<googleCnPorts>(googleCnPorts{rewrite, dnsIn});
}

}  // namespace

GoogleCnSetup googleCnPortsOf(const config::Node& root) {
  const config::Node* server = findTagged(arrayField(config::Tree::find(root, "dns"), "servers"), kRewriteTag);
  const config::Node* inbound = findTagged(arrayField(&root, "inbounds"), kDnsInTag);
  return portsOf(server, server ? loopbackPort(*server, "server", "server_port") : 0, inbound,
                 inbound ? loopbackPort(*inbound, "listen", "listen_port") : 0);
}

Status ApplyGoogleCnPorts(const GoogleCnSetup& ports) {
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
  GoogleCnState& s = state();
  MutexLock lock(s.mu);
  googleCnPorts want{rewritePort, dnsInPort};
  if (s.current.listener && s.current.ports == want) return Status();
  if (s.standby.holds(rewritePort)) std::swap(s.current, s.standby);
  if (s.current.holds(rewritePort)) {
    if (s.current.listener && s.current.ports == want) return Status();
    Status st = serveOnHeld(s.current, dnsInPort);
    s.standby.unserve();
    return st;
  }
  // Another port: bound before the old one is let go, so a failure leaves
  // the running responder as it was.
  Result<int> fd = bindGoogleCn(rewritePort);
  if (!fd.ok()) return fd.error(kCannotStart);
  GoogleCnSlot next;
  next.held = *fd;
  next.ports = want;
  Status st = serveOnHeld(next, dnsInPort);
  if (!st.ok()) return st;
  s.standby.close();
  s.standby = std::exchange(s.current, GoogleCnSlot{});
  s.standby.unserve();
  s.current = std::exchange(next, GoogleCnSlot{});
  return Status();
}

void StopGoogleCnRewrite() {
  GoogleCnState& s = state();
  MutexLock lock(s.mu);
  s.current.close();
  s.standby.close();
}

}  // namespace ql::qlclient
