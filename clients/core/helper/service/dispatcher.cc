// The command dispatcher: every command runs whole under the helper's lock.
#include "clients/core/helper/config/helper_files.h"
#include "clients/core/helper/service/datafiles.h"
#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/uninstall.h"
#include "clients/core/helper/sysdns/system_dns.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr int64_t kLogsTail = 65536;
constexpr int64_t kFailedStartTail = 4096;

Response failed(const Status& s) { return Response::failure(s.message()); }

Response statusResponse(KernelControl& kernel) {
  KernelStatus st = kernel.status();
  Response r = Response::success();
  r.status = st.running ? "running" : "stopped";
  r.pid = st.pid;
  r.since = st.since;
  r.kernel = std::move(st.version);
  r.message = std::move(st.exitError);
  return r;
}

}  // namespace

// The command table: names compared exactly, case and all. A command that
// needs an administrator is refused before its handler runs unless the
// connection's administrator test answers true. Handlers run with `mu_` held,
// which each one states, as the call through the table hides it from the
// check. A quick command answers from what the helper holds in memory (once
// the kernel's version is known): the server may run it on the loop that
// reads every connection, which must never wait.
struct Helper::Command {
  std::string_view name;
  Response (*handler)(Helper& h, const Peer& peer, Request& req);
  bool needsAdministrator;
  bool quick = false;
};

namespace {

Response unsupported(std::string message) { return Response::failure(std::move(message)); }

}  // namespace

const Helper::Command Helper::kCommands[] = {
    {"hello",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) {
       Response r = Response::success();
       // Not `=`: GCC 12 at -O3 warns of an overlap there that cannot be (bug 105651).
       r.helper.append(kHelperVersion);
       r.kernel = h.kernel_->version();
       return r;
     },
     false, true},
    {"start", [](Helper& h, const Peer& peer, Request& req)
                  REQUIRES(h.mu_) { return h.start(peer, req); }, false},
    {"stop", [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) { return h.stop(); }, false},
    {"status",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) {
       Response r = statusResponse(*h.kernel_);
       // The kernel still runs, but the system may resolve outside it.
       if (h.plan_.inForce() && h.kernel_->running() && h.watch_.givenUp()) {
         r.dnsOverride = "given up";
       }
       // The kernel resolves "local" names through the servers of a
       // network the Mac has left.
       if (h.plan_.inForce() && h.kernel_->running() && h.watch_.reloadFailing()) {
         r.dnsReload = "failing";
       }
       return r;
     },
     false, true},
    {"logs",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) {
       Response r = Response::success();
       r.log = h.kernel_->tail(kLogsTail);
       return r;
     },
     false},
    {"files",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) {
       Result<std::map<std::string, std::string>> files = listDataFiles(h.runDir());
       if (!files.ok()) return failed(files.status());
       Response r = Response::success();
       r.files = std::move(*files);
       return r;
     },
     false},
    {"write-file",
     [](Helper& h, const Peer&, Request& req) REQUIRES(h.mu_) {
       Status s = writeDataFile(h.dir_, req.name, req.data);
       return s.ok() ? Response::success() : failed(s);
     },
     false},
    {"prune-files",
     [](Helper& h, const Peer&, Request& req) REQUIRES(h.mu_) {
       Status s = pruneDataFiles(h.runDir(), req.keep);
       return s.ok() ? Response::success() : failed(s);
     },
     false},
    {"network-dns",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) {
       Response r = Response::success();
       r.dns = h.dns_.snapshot(h.plan_.tunDNS).dns;
       return r;
     },
     false},
    {"uninstall",
     [](Helper& h, const Peer&, Request&) REQUIRES(h.mu_) {
       Status s = startUninstall(h.deps_.startup);
       return s.ok() ? Response::success() : failed(s);
     },
     true},
    {"wifi", [](Helper&, const Peer&, Request&) { return unsupported("wifi: not supported on macOS"); },
     false, true},
    {"handshake",
     [](Helper&, const Peer&, Request&) {
       return unsupported("handshake: not supported on this platform");
     },
     false, true},
    {"install-update",
     [](Helper&, const Peer&, Request&) {
       return unsupported("install-update: not supported on this platform");
     },
     false, true},
};

const Helper::Command* Helper::find(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Response Helper::run(const Command& c, const Peer& peer, Request& req) {
  noteConsole();
  // Uninstall is the only such command, hence the wording.
  if (c.needsAdministrator && (!peer.isAdmin || !peer.isAdmin())) {
    return Response::failure("only an administrator account can uninstall Quor-Lex");
  }
  return c.handler(*this, peer, req);
}

Response Helper::handle(const Peer& peer, Request& req) {
  MutexLock lock(mu_);
  const Command* c = find(req.cmd);
  if (c == nullptr) return Response::failure("unknown command " + quote(req.cmd));
  return run(*c, peer, req);
}

std::optional<Response> Helper::tryHandle(const Peer& peer, Request& req) {
  const Command* c = find(req.cmd);
  if (c == nullptr) return Response::failure("unknown command " + quote(req.cmd));
  if (!c->quick || !mu_.tryLock()) return std::nullopt;
  MutexLock lock(mu_, MutexLock::Adopt{});
  // Until then hello and status run the kernel to ask it.
  if (!kernel_->versionKnown()) return std::nullopt;
  return run(*c, peer, req);
}

// Vet, work out the DNS, run the kernel, take over the system DNS; the last
// step undoes the kernel when it fails. Nothing before the kernel start
// touches the kernel or the system DNS.
Response Helper::start(const Peer& peer, Request& req) {
  Status dirs = ensureDirs(dir_);
  if (!dirs.ok()) return failed(dirs);
  // The text goes once the tree is read from it.
  Result<StartPlan> plan = planStart(std::move(req.config), dir_, runDir());
  if (!plan.ok()) return failed(plan.status());
  NetworkSnapshot net = dns_.snapshot(plan->tunDNS, watch_.primary());
  Result<std::string> forKernel = plan->forKernel(net.dns);
  if (!forKernel.ok()) return failed(forKernel.status());
  const qlclient::googleCnSetup& googleCn = plan->googleCnFor(net.dns);
  Status held = holdGoogleCn(googleCn);
  if (!held.ok()) return failed(held);
  Result<qlclient::prunedConfig> started = kernel_->start(std::move(*forKernel));
  settleGoogleCn(googleCn, started.ok());
  if (!started.ok()) {
    Response r = failed(started.status());
    r.log = kernel_->tail(kFailedStartTail);
    return r;
  }
  Status over = dns_.override(plan->tunDNS);
  if (!over.ok()) {
    takeDown();
    return Response::failure("set system DNS: " + over.message());
  }
  if (!kernel_->alive()) return undoForEndedKernel();
  // The vetted text, not the rewritten one: the watcher rewrites it anew
  // whenever the network's DNS servers change.
  plan_ = std::move(*plan);
  Status kept = plan_.setAside(joinPath(runDir(), config::kVettedConfigFile));
  if (!kept.ok()) logLine("vetted configuration stays in memory: " + kept.message());
  watch_.started(std::move(net));
  starter_.store(peer.uid);
  Response r = statusResponse(*kernel_);
  r.skipped = std::move(started->skipped);
  return r;
}

void Helper::takeDown() {
  dns_.restore();
  stopKernel();
  endPlan();
}

// A kernel that died right after it reported started would have the system
// resolve through a tunnel that is gone, and its exit callback waits for
// this command: the start is undone here and now, and answered with how the
// kernel ended.
Response Helper::undoForEndedKernel() {
  takeDown();
  KernelStatus st = kernel_->status();
  Response r =
      Response::failure("kernel exited: " + (st.exitError.empty() ? "exit status 0" : st.exitError));
  r.log = kernel_->tail(kFailedStartTail);
  return r;
}

Response Helper::stop() {
  takeDown();
  return statusResponse(*kernel_);
}

}  // namespace ql
