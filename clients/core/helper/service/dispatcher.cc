// The command dispatcher: every command runs whole under the helper's lock.
#include "clients/core/helper/service/datafiles.h"
#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/uninstall.h"
#include "clients/core/helper/sysdns/dns.h"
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

Response Helper::handle(const AdminTest& admin, const Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& cmd = req.cmd;
  Response r = Response::success();
  if (cmd == "hello") {
    r.helper = kHelperVersion;
    r.kernel = kernel_->version();
  } else if (cmd == "start") {
    return start(req);
  } else if (cmd == "stop") {
    return stop();
  } else if (cmd == "status") {
    return statusResponse(*kernel_);
  } else if (cmd == "logs") {
    r.log = kernel_->tail(kLogsTail);
  } else if (cmd == "files") {
    r.files = listDataFiles(runDir());
  } else if (cmd == "write-file") {
    Status s = writeDataFile(dir_, req.name, req.data);
    if (!s.ok()) return failed(s);
  } else if (cmd == "prune-files") {
    pruneDataFiles(runDir(), req.keep);
  } else if (cmd == "network-dns") {
    r.dns = dns_.snapshot(plan_.tunDNS).dns;
  } else if (cmd == "uninstall") {
    if (!admin || !admin()) {
      return Response::failure("only an administrator account can uninstall Quor-Lex");
    }
    Status s = startUninstall(deps_.startup);
    if (!s.ok()) return failed(s);
  } else if (cmd == "wifi") {
    return Response::failure("wifi: not supported on macOS");
  } else if (cmd == "handshake") {
    return Response::failure("handshake: not supported on this platform");
  } else if (cmd == "install-update") {
    return Response::failure("install-update: not supported on this platform");
  } else {
    return Response::failure("unknown command " + quote(cmd));
  }
  return r;
}

// Vet, work out the DNS, run the kernel, take over the system DNS; the last
// step undoes the kernel when it fails. Nothing before the kernel start
// touches the kernel or the system DNS.
Response Helper::start(const Request& req) {
  Status dirs = ensureDirs(dir_);
  if (!dirs.ok()) return failed(dirs);
  Result<StartPlan> plan = planStart(req.config, dir_, runDir());
  if (!plan.ok()) return failed(plan.status());
  NetworkSnapshot net = dns_.snapshot(plan->tunDNS, primary_);
  Result<std::string> forKernel = plan->forKernel(net.dns);
  if (!forKernel.ok()) return failed(forKernel.status());
  Result<qlclient::prunedConfig> started = kernel_->start(*forKernel);
  if (!started.ok()) {
    // A launch that failed took its kernel with it; a failed reload left
    // the running one, and its responder, alone.
    if (!kernel_->running() && deps_.googleCn.stop) deps_.googleCn.stop();
    Response r = failed(started.status());
    r.log = kernel_->tail(kFailedStartTail);
    return r;
  }
  applyGoogleCn(started->config);
  Status over = dns_.override(plan->tunDNS);
  if (!over.ok()) {
    dns_.restore();
    stopKernel();
    plan_.end();
    return Response::failure("set system DNS: " + over.message());
  }
  // The vetted text, not the rewritten one: the watcher rewrites it anew
  // whenever the network's DNS servers change.
  plan_ = std::move(*plan);
  primary_ = std::move(net.primary);
  reapply_.reset();
  overrideSeen_ = false;
  networkDNS_ = std::move(net.dns);
  services_ = std::move(net.services);
  Response r = statusResponse(*kernel_);
  r.skipped = std::move(started->skipped);
  return r;
}

Response Helper::stop() {
  dns_.restore();
  stopKernel();
  plan_.end();
  return statusResponse(*kernel_);
}

}  // namespace ql
