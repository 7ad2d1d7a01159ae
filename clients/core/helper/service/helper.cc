#include "clients/core/helper/service/helper.h"

#include <unistd.h>

#include <future>
#include <thread>

#include "clients/core/helper/config/helper_files.h"
#include "clients/core/helper/service/datafiles.h"
#include "clients/core/helper/service/memory.h"
#include "clients/core/helper/service/uninstall.h"
#include "clients/core/helper/sysdns/system_dns.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/timelimits.h"

namespace ql {
namespace {

constexpr int kRestoreRetries = 24;
constexpr auto kRestoreRetryInterval = std::chrono::seconds(5);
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

Helper::Helper(std::string dir, HelperDeps deps)
    : dir_(std::move(dir)),
      deps_(std::move(deps)),
      dns_(*deps_.runner, runDirOf(dir_)),
      kernel_(std::move(deps_.kernel)),
      watch_(dns_, *kernel_) {
  kernel_->setOnExit([this] { onKernelExit(); });
}

Result<std::unique_ptr<Helper>> Helper::create(std::string dir, HelperDeps deps) {
  Status s = ensureDirs(dir);
  if (!s.ok()) {
    // A run directory that is not the helper's own fails each start and
    // write-file with its reason; the helper stays up to answer and restore.
    Result<int> run = openCheckedDir(runDirOf(dir));
    if (run.ok()) {
      close(*run);
      return s.error();
    }
    logLine("run directory unusable: " + s.message());
  }
  return std::unique_ptr<Helper>(new Helper(std::move(dir), std::move(deps)));
}

const std::string& Helper::runDir() const { return dns_.runDir(); }

// A kernel that dies on its own gives the DNS back. One the helper stopped
// had it restored already (the second restore finds no backup), and if a new
// kernel started before this got the lock, its DNS must stay overridden.
void Helper::onKernelExit() {
  MutexLock lock(mu_);
  if (kernel_->running()) return;
  // A kernel the helper stopped, or one that never started, had no start
  // in force by now.
  if (plan_.inForce()) {
    std::string how = kernel_->status().exitError;
    logLine("kernel exited: " + (how.empty() ? std::string("exit status 0") : how));
  }
  dns_.restore();
  if (deps_.googleCn.stop) deps_.googleCn.stop();
  endPlan();
}

void Helper::applyGoogleCn(const qlclient::GoogleCnSetup& setup) {
  if (!deps_.googleCn.apply) return;
  Status s = deps_.googleCn.apply(setup);
  if (!s.ok()) {
    logLine("google cn rewrite: " + s.message());
    return;
  }
  googleCnInForce_ = setup;
}

namespace {

// A configuration that names the rewrite's ports, or names them wrongly.
bool namesPorts(const qlclient::GoogleCnSetup& setup) { return !setup.ok() || setup->has_value(); }

}  // namespace

// Whoever holds a port the kernel asks answers for the rewritten names: the
// responder holds its port before the kernel is handed it. A configuration
// without the rewrite stops the responder only once its kernel runs.
Status Helper::holdGoogleCn(const qlclient::GoogleCnSetup& setup) {
  if (!namesPorts(setup) || !deps_.googleCn.apply) return Status();
  Status held = deps_.googleCn.apply(setup);
  if (!held.ok()) return held.error("google cn rewrite: ");
  return Status();
}

void Helper::settleGoogleCn(const qlclient::GoogleCnSetup& setup, bool started) {
  if (started) {
    if (namesPorts(setup)) {
      googleCnInForce_ = setup;
    } else {
      applyGoogleCn(setup);
    }
    return;
  }
  // A launch that failed took its kernel with it; a failed reload left the
  // running one, whose responder goes back to its ports (held all along,
  // so nobody took them meanwhile).
  if (!kernel_->running()) {
    if (deps_.googleCn.stop) deps_.googleCn.stop();
  } else if (namesPorts(setup)) {
    applyGoogleCn(googleCnInForce_);
  }
}

void Helper::stopKernel() {
  if (deps_.googleCn.stop) deps_.googleCn.stop();
  kernel_->stop();
}

void Helper::endPlan() {
  plan_.end();
  starter_.store(-1);
  // Left only by a kill or a kernel's end, and never read again: the kept
  // configuration and the temporary copy of each file of the run directory
  // (the rotation's copy of the log is the kernel record's).
  unlink(joinPath(runDir(), config::kVettedConfigFile).c_str());
  for (const config::HelperFile& f : config::kHelperFiles) {
    if (f.dir != config::HelperDir::Run) continue;
    unlink(joinPath(runDir(), std::string(f.name) + ".tmp").c_str());
  }
}

void Helper::startCleanup() {
  std::promise<void> held;
  std::future<void> heldFuture = held.get_future();
  Status st = startThread([this, &held] {
    mu_.lock();
    held.set_value();
    cleanupAfterLock();
  });
  if (!st.ok()) {
    // Without a task of its own the cleanup still has to happen before
    // anything is served.
    logLine("cleanup: " + st.message());
    MutexLock lock(mu_);
    kernel_->stopOrphan();
    dns_.restore();
    return;
  }
  heldFuture.wait();
}

void Helper::cleanupAfterLock() {
  kernel_->stopOrphan();
  dns_.restore();
  endPlan();
  bool pending = dns_.pending();
  mu_.unlock();
  // The network services may refuse new settings for a while after boot.
  for (int i = 0; i < kRestoreRetries && pending; i++) {
    std::this_thread::sleep_for(kRestoreRetryInterval);
    MutexLock lock(mu_);
    if (kernel_->running()) return;
    dns_.restore();
    pending = dns_.pending();
  }
}

void Helper::shutdown() {
  // The system kills us at its exit timeout whatever we are doing; each
  // phase gets a cutoff so that a hung tool costs a phase, never the whole
  // shutdown (the sums are worked out in timelimits.h). First whoever holds
  // the lock has its child runs and kernel waits cut short.
  const auto signalled = std::chrono::steady_clock::now();
  const TimeLimits& limits = timeLimits();
  setRunCutoff(signalled + limits.shutdownWrapUp);
  // Never released: the process ends right after, and no command may run
  // once the DNS has been given back.
  mu_.lock();
  setRunCutoff(signalled + limits.shutdownRestore);
  dns_.restore();
  setRunCutoff(signalled + limits.shutdownKernel);
  stopKernel();
  endPlan();
}

void Helper::attach() {
  MutexLock lock(mu_);
  attached_++;
}

void Helper::detach() {
  MutexLock lock(mu_);
  attached_--;
  if (attached_ > 0 || !kernel_->running()) return;
  logLine("app went away, disconnecting");
  takeDown();
}

void Helper::consoleChanged(uid_t console) {
  int starter = starter_.load();
  if (starter <= 0 || starter == static_cast<int>(console)) return;
  MutexLock lock(mu_);
  if (starter_.load() != starter) return;  // stopped or started anew meanwhile
  if (!kernel_->running() && !plan_.inForce()) {
    endPlan();
    return;
  }
  logf("the console passed to uid %d: stopping the kernel that uid %d started",
       static_cast<int>(console), starter);
  takeDown();
}

void Helper::watchNetwork() {
  PollRhythm rhythm(deps_.now(), timeLimits().networkPoll);
  for (;;) {
    if (deps_.events->wait(rhythm.due())) {
      checkNetwork();
      continue;
    }
    checkNetwork();
    if (rhythm.ticked(deps_.now())) checkNetwork();
  }
}

// What is in force decides whether the network is read at all (NetworkWatch
// decides the rest), and a backup without a kernel is finished.
void Helper::checkNetwork() {
  MutexLock lock(mu_);
  if (!plan_.inForce() || !kernel_->running()) {
    if (!kernel_->running() && dns_.pending()) dns_.restore();
    return;
  }
  NetworkWatch::Checked checked = watch_.check(plan_, deps_.now());
  if (checked.googleCn) applyGoogleCn(*checked.googleCn);
  // The rewrite and the reload's check used as much as a start.
  if (checked.reloaded) releaseMemory();
}

void Helper::noteConsole() {
  int now = deps_.consoleUser ? deps_.consoleUser() : -1;
  if (console_ != kNotSeen && now != console_) kernel_->hideLog();
  console_ = now;
}

bool Helper::answersFromMemory() const { return kernel_->versionKnown(); }

Response Helper::hello() {
  Response r = Response::success();
  // Not `=`: GCC 12 at -O3 warns of an overlap there that cannot be (bug 105651).
  r.helper.append(kHelperVersion);
  r.kernel = kernel_->version();
  return r;
}

// Vet, work out the DNS, run the kernel, take over the system DNS; the last
// step undoes the kernel when it fails. Nothing before the kernel start
// touches the kernel or the system DNS.
Response Helper::start(std::string config, int starter) {
  Status dirs = ensureDirs(dir_);
  if (!dirs.ok()) return failed(dirs);
  Result<StartPlan> plan = planStart(std::move(config), dir_, runDir());
  if (!plan.ok()) return failed(plan.status());
  NetworkSnapshot net = dns_.snapshot(plan->tunDNS, watch_.primary());
  Result<std::string> forKernel = plan->forKernel(net.dns);
  if (!forKernel.ok()) return failed(forKernel.status());
  const qlclient::GoogleCnSetup& googleCn = plan->googleCnFor(net.dns);
  Status held = holdGoogleCn(googleCn);
  if (!held.ok()) return failed(held);
  Result<qlclient::PrunedConfig> started = kernel_->start(std::move(*forKernel));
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
  starter_.store(starter);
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

Response Helper::status() {
  Response r = statusResponse(*kernel_);
  // The kernel still runs, but the system may resolve outside it.
  if (plan_.inForce() && kernel_->running() && watch_.givenUp()) r.dnsOverride = "given up";
  // The kernel resolves "local" names through the servers of a network the
  // Mac has left.
  if (plan_.inForce() && kernel_->running() && watch_.reloadFailing()) r.dnsReload = "failing";
  return r;
}

Response Helper::logs() {
  Response r = Response::success();
  r.log = kernel_->tail(kLogsTail);
  return r;
}

Response Helper::files() {
  Result<std::map<std::string, std::string>> files = listDataFiles(runDir());
  if (!files.ok()) return failed(files.status());
  Response r = Response::success();
  r.files = std::move(*files);
  return r;
}

Response Helper::writeFile(std::string_view name, std::string_view data) {
  Status s = writeDataFile(dir_, name, data);
  return s.ok() ? Response::success() : failed(s);
}

Response Helper::pruneFiles(const NameList& keep) {
  Status s = pruneDataFiles(runDir(), keep);
  return s.ok() ? Response::success() : failed(s);
}

Response Helper::networkDns() {
  Response r = Response::success();
  r.dns = dns_.snapshot(plan_.tunDNS).dns;
  return r;
}

Response Helper::uninstall() {
  Status s = startUninstall(deps_.startup);
  return s.ok() ? Response::success() : failed(s);
}

}  // namespace ql
