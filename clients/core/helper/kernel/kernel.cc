#include "clients/core/helper/kernel/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "clients/core/helper/config/helper_files.h"
#include "clients/core/helper/kernel/codesign.h"
#include "clients/core/helper/kernel/logwait.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/process.h"
#include "common/thread.h"
#include "common/timelimits.h"
#include "common/unicode.h"

namespace ql {

namespace {

constexpr std::string_view kVersionPrefix = "sing-box version";

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string joinEntries(const std::vector<qlclient::skippedNode>& entries) {
  std::string s = "[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) s += ' ';
    qlclient::appendCompact(s, entries[i]);
  }
  return s + "]";
}

}  // namespace

// One launched kernel process. The record's thread and the watcher share it;
// the watcher holds its own reference so a record destroyed early never
// leaves it writing into freed memory.
struct Kernel::Proc {
  pid_t pid = -1;
  int logFd = -1;  // the log as the kernel's stdout/stderr; the watcher closes it
  std::string pidPath;
  std::function<void()> onExit;

  Mutex mu;
  CondVar cv;  // signalled at each change below
  // `exited`: the process has ended but is not yet reaped, so its pid
  // cannot have been reused; signals are sent under mu only while it is
  // false. `done`: waited for, `exitErr` final. `cleaned`: "kernel.pid" has
  // been removed.
  bool exited GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;
  bool cleaned GUARDED_BY(mu) = false;
  std::string exitErr GUARDED_BY(mu);

  // Sets one of the flags above and wakes every waiter.
  void raise(bool Proc::*flag) EXCLUDES(mu) {
    {
      MutexLock l(mu);
      this->*flag = true;
    }
    cv.notifyAll();
  }

  // Returns once "kernel.pid" has been removed.
  void waitCleaned() EXCLUDES(mu) {
    MutexLock l(mu);
    while (!cleaned) cv.wait(mu);
  }
  // False when `deadline` came first.
  bool waitCleaned(CondVar::Clock::time_point deadline) EXCLUDES(mu) {
    MutexLock l(mu);
    while (!cleaned && cv.waitUntil(mu, deadline)) {
    }
    return cleaned;
  }
};

// The threads of every process launched, so that the record outlives them.
struct Kernel::Watchers {
  Mutex mu;
  CondVar cv;  // signalled when `live` drops
  int live GUARDED_BY(mu) = 0;

  void enter() EXCLUDES(mu) {
    MutexLock l(mu);
    live++;
  }
  void leave() EXCLUDES(mu) {
    {
      MutexLock l(mu);
      live--;
    }
    cv.notifyAll();
  }
};

Kernel::Kernel(std::string core, std::string runDir, KernelHooks hooks)
    : core_(std::move(core)),
      runDir_(std::move(runDir)),
      hooks_(std::move(hooks)),
      watchers_(std::make_shared<Watchers>()),
      log_(std::make_shared<KernelLog>(runDir_, limits_.logRotateAt)) {}

Kernel::~Kernel() {
  if (running()) terminate();
  MutexLock l(watchers_->mu);
  while (watchers_->live > 0) watchers_->cv.wait(watchers_->mu);
}

void Kernel::setOnExit(std::function<void()> onExit) { onExit_ = std::move(onExit); }
void Kernel::setLimits(KernelLimits limits) {
  limits_ = limits;
  log_->setRotateAt(limits_.logRotateAt);
}

std::string Kernel::configPath() const { return joinPath(runDir_, config::kConfigFile); }
std::string Kernel::logPath() const { return joinPath(runDir_, config::kKernelLog); }
std::string Kernel::pidPath() const { return joinPath(runDir_, config::kKernelPid); }
std::string Kernel::launchRecordPath() const { return joinPath(runDir_, config::kKernelLaunch); }
std::string Kernel::previousLogPath() const { return joinPath(runDir_, "kernel.log.1"); }

int64_t Kernel::logSize() const { return log_->size(); }

bool Kernel::running() const {
  if (!proc_) return false;
  MutexLock l(proc_->mu);
  return !proc_->done;
}

bool Kernel::alive() const {
  if (!proc_) return false;
  MutexLock l(proc_->mu);
  if (proc_->exited || proc_->done) return false;
  // The watcher raises `exited` under this lock before it reaps, so the pid
  // is still our kernel's, a zombie at worst. Where the probe fails the
  // answer is running()'s.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(proc_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return true;
  }
  return info.si_pid == 0;
}

std::vector<std::string> Kernel::kernelArgs(const char* verb) const {
  return {core_, verb, "-c", configPath(), "-D", runDir_, "--disable-color"};
}

Result<TrustedExe> Kernel::trustedCore() {
  Result<TrustedExe> exe = openTrusted(core_);
  Status s = exe.status();
  if (s.ok() && exe->fd() >= 0) {
    if (Status sig = checkCodeSignature(core_); !sig.ok()) s = sig.error(core_ + ": ");
  }
  if (s.ok()) {
    refused_.clear();
    return exe;
  }
  std::string message = "kernel " + s.message();
  // Status polls ask for the version again and again; one line per reason.
  if (message != refused_) logLine("refused: " + message);
  refused_ = message;
  return Error{message};
}

namespace {

void useKernelEnvironment(SpawnSpec& spec) {
  spec.onlyExtraEnv = true;
  spec.extraEnv = {kKernelPath};
}

}  // namespace

Result<RunOutput> Kernel::runCore(const TrustedExe& exe, std::vector<std::string> argv,
                                  Capture capture, std::chrono::milliseconds limit) {
  SpawnSpec spec;
  spec.argv = std::move(argv);
  Status s = exe.prepare(spec);
  if (!s.ok()) return s.error();
  useKernelEnvironment(spec);
  return run(std::move(spec), {}, capture, limit, timeLimits().toolGrace);
}

Result<qlclient::PrunedConfig> Kernel::start(std::string config) {
  // Checked once, then every run of this start uses the one open file.
  Result<TrustedExe> exe = trustedCore();
  if (!exe.ok()) return exe.error();
  Result<qlclient::PrunedConfig> checked = checkAndPrune(*exe, std::move(config));
  if (!checked.ok()) return checked.error();
  if (running()) {
    Status s = reload();
    if (!s.ok()) return s.error();
    return checked;
  }
  Status s = launch(*exe);
  if (!s.ok()) return s.error();
  s = waitStarted(0, limits_.started);
  if (!s.ok()) {
    stop();
    return s.error();
  }
  return checked;
}

Result<qlclient::PrunedConfig> Kernel::checkAndPrune(const TrustedExe& exe, std::string config) {
  std::vector<qlclient::skippedNode> collected;
  for (;;) {
    Status written = writeFile(configPath(), config, 0600);
    if (!written.ok()) return written.error();
    // A kernel that cannot be started leaves no output, hence an empty line.
    Result<RunOutput> check = runCore(exe, kernelArgs("check"), Capture::Combined, limits_.check);
    if (check.ok() && check->success()) {
      return qlclient::PrunedConfig{std::move(config), std::move(collected)};
    }
    // A hung check names no node; its last words would only mislead.
    if (check.ok() && !check->overtime.empty()) {
      return Error{"config check failed: " + baseName(core_) + " check: " + check->overtime};
    }
    if (!check.ok() && check.message() == kCutShort) {
      return Error{"config check failed: " + check.message()};
    }
    std::string line = lastLine(check.ok() ? check->out : std::string());
    std::optional<qlclient::PrunedConfig> pruned =
        pruneFailedNode(hooks_.pruneFailedNode, config, line);
    if (!pruned || collected.size() + pruned->skipped.size() > kMaxSkippedNodes) {
      return Error{"config check failed: " + line};
    }
    logLine("skipped nodes: " + joinEntries(pruned->skipped));
    for (qlclient::skippedNode& e : pruned->skipped) collected.push_back(std::move(e));
    config = std::move(pruned->config);
  }
}

Status Kernel::reload() {
  // Only text written after the signal may answer it: the log still holds
  // the previous "sing-box started".
  int64_t offset = logSize();
  Status s = signal(SIGHUP);
  if (!s.ok()) return s;
  return waitStarted(offset, limits_.started);
}

Status Kernel::launch(const TrustedExe& exe) {
  // The previous process's watcher removes "kernel.pid" after marking the
  // process ended; let it finish so it cannot remove the file written below.
  if (proc_) proc_->waitCleaned();
  SpawnSpec spec;
  spec.argv = kernelArgs("run");
  Status prepared = exe.prepare(spec);
  if (!prepared.ok()) return prepared;
  Result<int> opened = log_->openForLaunch();
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  // A helper killed between the spawn and the pid file would leave a kernel
  // nobody can name; the record tells the next one to look for it.
  if (Status s = writeFile(launchRecordPath(), core_, 0600); !s.ok()) {
    close(fd);
    return s;
  }
  spec.in = Redirect::null();
  spec.out = Redirect::toFd(fd);
  spec.errToOut = true;
  // Its own group: whatever it forks is ended with it (see runWatcher).
  spec.newGroup = true;
  useKernelEnvironment(spec);
  Result<Child> child = spawn(spec);
  if (!child.ok()) {
    close(fd);
    unlink(launchRecordPath().c_str());
    return Error{child.message()};
  }
  auto proc = std::make_shared<Proc>();
  proc->pid = child->pid;
  proc->logFd = fd;
  proc->pidPath = pidPath();
  proc->onExit = onExit_;
  proc_ = proc;
  since_ = std::chrono::system_clock::now();
  std::string pidText = std::to_string(proc->pid);
  // Never through a link, never blocking on a FIFO found there.
  int pf = open(proc->pidPath.c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  bool named = false;
  if (pf >= 0) {
    named = write(pf, pidText.data(), pidText.size()) == static_cast<ssize_t>(pidText.size());
    named = close(pf) == 0 && named;
  }
  // Without a pid file the record is what lets the next helper find it.
  if (named) unlink(launchRecordPath().c_str());
  watch(proc);
  keepLog(proc);
  return Status();
}

namespace {

template <class P, class W>
void runWatcher(const std::shared_ptr<P>& p, const std::shared_ptr<W>& w) {
  // Wait without reaping first: until the zombie is collected its pid
  // cannot be reused, so a signal sent while `exited` is false always
  // reaches our kernel. Where WNOWAIT fails, the reap below still happens.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // While the ended kernel is not reaped its pid, and so its group's id,
  // cannot be reused: whatever it forked and left behind is ended here,
  // however the kernel itself ended.
  kill(-p->pid, SIGKILL);
  p->raise(&P::exited);
  Result<int> st = waitFor(p->pid);
  // The order below is what lets an owner stop the kernel under its lock
  // while onExit waits for that lock: `done` is set before onExit runs.
  close(p->logFd);
  {
    MutexLock l(p->mu);
    p->exitErr = st.ok() ? describeExit(*st) : st.message();
    p->done = true;
  }
  p->cv.notifyAll();
  unlink(p->pidPath.c_str());
  p->raise(&P::cleaned);
  if (p->onExit) p->onExit();
  w->leave();
}

}  // namespace

void Kernel::watch(std::shared_ptr<Proc> proc) {
  watchers_->enter();
  std::shared_ptr<Watchers> w = watchers_;
  Status s = startThread([proc, w] { runWatcher(proc, w); });
  if (s.ok()) return;
  // Without a watcher nobody would ever mark the process ended. The owner
  // holds its lock and is told through waitStarted, so no onExit here.
  logLine("kernel watcher: " + s.message());
  kill(proc->pid, SIGKILL);
  proc->onExit = nullptr;
  runWatcher(proc, w);
}

// Runs beside the watcher for one process: rotates "kernel.log" when it has
// grown past the bound, at most ten times a second, waking on the log's
// writes and at least once a second to notice the process has ended.
void Kernel::keepLog(std::shared_ptr<Proc> proc) {
  watchers_->enter();
  std::shared_ptr<Watchers> w = watchers_;
  std::shared_ptr<KernelLog> log = log_;
  auto keeper = [proc, w, log, generation = log->generation(), path = logPath()] {
    LogWatch watch(path);
    for (;;) {
      {
        MutexLock l(proc->mu);
        const auto until = CondVar::Clock::now() + std::chrono::milliseconds(100);
        while (!proc->done && proc->cv.waitUntil(proc->mu, until)) {
        }
        if (proc->done) break;
      }
      if (!log->rotateIfDue(generation)) break;
      watch.wait(std::chrono::milliseconds(1000));
    }
    w->leave();
  };
  Status s = startThread(keeper);
  if (!s.ok()) {
    logLine("kernel log keeper: " + s.message());
    w->leave();
  }
}

Status Kernel::signal(int sig, bool group) {
  if (!proc_) return Error{"process not started"};
  MutexLock l(proc_->mu);
  if (proc_->exited) return Error{"process already finished"};
  if (kill(group ? -proc_->pid : proc_->pid, sig) != 0) return sysError("kill", errno);
  return Status();
}

Status Kernel::waitStarted(int64_t offset, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  // Watch before the first read, so a write landing between a read and the
  // wait that follows it still wakes the wait.
  LogWatch watch(logPath());
  LogScan scan(*log_, offset);
  for (Clock::time_point now = Clock::now(); now < std::min(deadline, runCutoff());
       now = Clock::now()) {
    // Sampled before the read: once the kernel has ended, the text read
    // holds everything it wrote, its last line included.
    bool alive = running();
    scan.pass();
    if (scan.started()) return Status();
    if (scan.reloadFailed()) return Error{"reload failed: " + scan.lastLine()};
    if (!alive) return Error{"kernel exited: " + exitReason(scan.lastLine())};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, runCutoff()) - now);
    watch.wait(std::min(limits_.reread, left));
  }
  return Error{"kernel did not report started in time"};
}

std::string Kernel::exitReason(std::string line) const {
  // A kernel killed outright leaves no last words; how it ended is the
  // reason status reports later, so the answer gives it now.
  if (!line.empty() || !proc_) return line;
  MutexLock l(proc_->mu);
  if (!proc_->done) return line;
  return proc_->exitErr.empty() ? "exit status 0" : proc_->exitErr;
}

void Kernel::stop() {
  if (running()) terminate();
}

void Kernel::terminate() {
  if (!proc_) return;
  std::shared_ptr<Proc> p = proc_;
  (void)signal(SIGTERM, true);
  // Waiting for `cleaned` rather than `done`: a caller told the kernel has
  // stopped must not still find its "kernel.pid".
  if (p->waitCleaned(CondVar::Clock::now() + withinCutoff(limits_.grace))) return;
  (void)signal(SIGKILL, true);
  p->waitCleaned();
}

KernelStatus Kernel::status() {
  KernelStatus st;
  st.version = version();
  if (running()) {
    st.running = true;
    st.pid = proc_->pid;
    st.since =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_.time_since_epoch()).count();
    return st;
  }
  if (proc_) {
    MutexLock l(proc_->mu);
    st.exitError = proc_->exitErr;
  }
  return st;
}

std::string versionText(std::string_view out) {
  std::string_view first = out.substr(0, out.find('\n'));
  if (first.substr(0, kVersionPrefix.size()) == kVersionPrefix) {
    first.remove_prefix(kVersionPrefix.size());
  }
  return std::string(trimSpace(first));
}

std::string Kernel::version() {
  if (!ver_.empty()) return ver_;
  Result<TrustedExe> exe = trustedCore();
  if (!exe.ok()) return std::string();
  Result<RunOutput> out = runCore(*exe, {core_, "version"}, Capture::Stdout, limits_.version);
  if (!out.ok() || !out->success()) return std::string();
  ver_ = versionText(out->out);
  return ver_;
}

std::string Kernel::tail(int64_t n) const { return log_->tail(n); }

void Kernel::hideLog() { log_->hideAll(); }

void Kernel::stopOrphan() {
  stopNamedOrphan();
  stopUnnamedOrphans();
  log_->removeLeftovers();
}

void Kernel::stopNamedOrphan() {
  std::string path = pidPath();
  // A pid is a few digits; anything else there (a link, a FIFO, a
  // directory, a large file) is not ours to trust or to block on. It is set
  // aside, and the kernels of the executable are found as after an
  // interrupted launch.
  OwnFile pidFile = readOwnFile(path, 64);
  if (pidFile.state == OwnFile::State::absent) return;
  if (pidFile.state == OwnFile::State::unreadable) {
    Result<std::string> aside = moveAside(path);
    logLine("kernel pid file unreadable: " + path + ": " + pidFile.why +
            (aside.ok() ? "; moved to " + *aside : "; " + aside.message()));
    stopKernelsByExecutable();
    return;
  }
  std::optional<pid_t> pid = parsePid(pidFile.data);
  if (pid && isCoreProcess(*pid, core_)) terminateProcess(*pid, withinCutoff(limits_.grace));
  unlink(path.c_str());
}

void Kernel::stopUnnamedOrphans() {
  std::string record = launchRecordPath();
  struct stat st;
  if (lstat(record.c_str(), &st) != 0) return;
  stopKernelsByExecutable();
  // Whatever object it is, it goes: removing never follows a link.
  if (S_ISDIR(st.st_mode)) {
    Result<std::string> aside = moveAside(record);
    if (!aside.ok()) logLine("kernel launch record: " + aside.message());
    return;
  }
  unlink(record.c_str());
}

void Kernel::stopKernelsByExecutable() {
  // No kernel of ours runs yet, so every process of the kernel executable
  // is one an earlier helper launched.
  for (pid_t pid : coreProcesses(core_)) {
    logLine("stopping kernel " + std::to_string(pid) + " left by an interrupted launch");
    terminateProcess(pid, withinCutoff(limits_.grace));
  }
}

}  // namespace ql
