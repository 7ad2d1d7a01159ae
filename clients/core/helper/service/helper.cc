#include "clients/core/helper/service/helper.h"

#include <unistd.h>

#include <future>
#include <thread>

#include "clients/core/helper/config/helper_files.h"
#include "clients/core/helper/service/datafiles.h"
#include "clients/core/helper/sysdns/system_dns.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/timelimits.h"

namespace ql {
namespace {

constexpr int kRestoreRetries = 24;
constexpr auto kRestoreRetryInterval = std::chrono::seconds(5);

}  // namespace

Helper::Helper(std::string dir, std::string core, HelperDeps deps)
    : dir_(std::move(dir)),
      core_(std::move(core)),
      deps_(std::move(deps)),
      dns_(*deps_.runner, runDirOf(dir_)),
      kernel_(deps_.kernel ? std::move(deps_.kernel)
                           : std::make_unique<Kernel>(core_, runDirOf(dir_), deps_.hooks)),
      watch_(dns_, *kernel_,
             [this](const qlclient::googleCnSetup& setup) REQUIRES(mu_) { applyGoogleCn(setup); }) {
  kernel_->setOnExit([this] { onKernelExit(); });
}

Result<std::unique_ptr<Helper>> Helper::create(std::string dir, std::string core,
                                               HelperDeps deps) {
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
  return std::unique_ptr<Helper>(new Helper(std::move(dir), std::move(core), std::move(deps)));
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

void Helper::applyGoogleCn(const qlclient::googleCnSetup& setup) {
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
bool namesPorts(const qlclient::googleCnSetup& setup) { return !setup.ok() || setup->has_value(); }

}  // namespace

// Whoever holds a port the kernel asks answers for the rewritten names: the
// responder holds its port before the kernel is handed it. A configuration
// without the rewrite stops the responder only once its kernel runs.
Status Helper::holdGoogleCn(const qlclient::googleCnSetup& setup) {
  if (!namesPorts(setup) || !deps_.googleCn.apply) return Status();
  Status held = deps_.googleCn.apply(setup);
  if (!held.ok()) return held.error("google cn rewrite: ");
  return Status();
}

void Helper::settleGoogleCn(const qlclient::googleCnSetup& setup, bool started) {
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

void Helper::noteConsole() {
  int now = deps_.consoleUser ? deps_.consoleUser() : -1;
  if (console_ != kNotSeen && now != console_) kernel_->hideLog();
  console_ = now;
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

}  // namespace ql
