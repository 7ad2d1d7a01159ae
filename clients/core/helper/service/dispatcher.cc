// The command dispatcher: every command runs whole under the helper's lock.
#include "clients/core/helper/service/datafiles.h"
#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/uninstall.h"
#include "clients/core/helper/sysdns/system_dns.h"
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
    r = statusResponse(*kernel_);
    // The kernel still runs, but the system may resolve outside it.
    if (!plan_.config.empty() && kernel_->running() && watch_.givenUp()) {
      r.dnsOverride = "given up";
    }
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
  NetworkSnapshot net = dns_.snapshot(plan->tunDNS, watch_.primary());
  Result<std::string> forKernel = plan->forKernel(net.dns);
  if (!forKernel.ok()) return failed(forKernel.status());
  Result<std::vector<qlclient::skippedNode>> skipped = kernel_->start(*forKernel);
  if (!skipped.ok()) {
    Response r = failed(skipped.status());
    r.log = kernel_->tail(kFailedStartTail);
    return r;
  }
  Status over = dns_.override(plan->tunDNS);
  if (!over.ok()) {
    dns_.restore();
    kernel_->stop();
    plan_.end();
    return Response::failure("set system DNS: " + over.message());
  }
  // The vetted text, not the rewritten one: the watcher rewrites it anew
  // whenever the network's DNS servers change.
  plan_ = std::move(*plan);
  watch_.started(std::move(net));
  Response r = statusResponse(*kernel_);
  r.skipped = std::move(*skipped);
  return r;
}

Response Helper::stop() {
  dns_.restore();
  kernel_->stop();
  plan_.end();
  return statusResponse(*kernel_);
}

}  // namespace ql
