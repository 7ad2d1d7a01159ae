#include "clients/core/helper/kernel/kernel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "clients/core/helper/kernel/codesign.h"
#include "clients/core/helper/kernel/logwait.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/process.h"
#include "common/thread.h"
#include "common/unicode.h"

namespace ql {

namespace {

constexpr std::string_view kStartedText = "sing-box started";
constexpr std::string_view kReloadFailedText = "reload service";
constexpr std::string_view kVersionPrefix = "sing-box version";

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

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. `exited`: the process has ended but is not yet reaped, so
  // its pid cannot have been reused; signals are sent under mu only while it
  // is false. `done`: waited for, `exitErr` final. `cleaned`: "kernel.pid"
  // has been removed.
  bool exited = false;
  bool done = false;
  bool cleaned = false;
  std::string exitErr;
};

struct Kernel::Watchers {
  std::mutex mu;
  std::condition_variable cv;
  int live = 0;  // guarded by mu
};

namespace {

template <class P>
void setFlag(P& proc, bool& flag) {
  {
    std::lock_guard<std::mutex> l(proc.mu);
    flag = true;
  }
  proc.cv.notify_all();
}

}  // namespace

Kernel::Kernel(std::string core, std::string runDir, KernelHooks hooks)
    : core_(std::move(core)),
      runDir_(std::move(runDir)),
      hooks_(std::move(hooks)),
      watchers_(std::make_shared<Watchers>()) {}

Kernel::~Kernel() {
  if (running()) terminate();
  std::unique_lock<std::mutex> l(watchers_->mu);
  watchers_->cv.wait(l, [this] { return watchers_->live == 0; });
}

void Kernel::setOnExit(std::function<void()> onExit) { onExit_ = std::move(onExit); }
void Kernel::setLimits(KernelLimits limits) { limits_ = limits; }

std::string Kernel::configPath() const { return joinPath(runDir_, "config.json"); }
std::string Kernel::logPath() const { return joinPath(runDir_, "kernel.log"); }
std::string Kernel::pidPath() const { return joinPath(runDir_, "kernel.pid"); }
std::string Kernel::launchRecordPath() const { return joinPath(runDir_, "kernel.launch"); }

bool Kernel::running() const {
  if (!cmd_) return false;
  std::lock_guard<std::mutex> l(cmd_->mu);
  return !cmd_->done;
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

Result<RunOutput> Kernel::runCore(const TrustedExe& exe, std::vector<std::string> argv,
                                  Capture capture) {
  SpawnSpec spec;
  spec.argv = std::move(argv);
  Status s = exe.prepare(spec);
  if (!s.ok()) return s.error();
  return run(std::move(spec), {}, capture);
}

Result<std::vector<qlclient::skippedNode>> Kernel::start(std::string_view config) {
  // Checked once, then every run of this start uses the one open file.
  Result<TrustedExe> exe = trustedCore();
  if (!exe.ok()) return exe.error();
  Result<qlclient::prunedConfig> checked = checkAndPrune(*exe, std::string(config));
  if (!checked.ok()) return checked.error();
  applyGoogleCn(hooks_.applyGoogleCn, checked->config);
  if (running()) {
    Status s = reload();
    if (!s.ok()) return s.error();
    return std::move(checked->skipped);
  }
  Status s = launch(*exe);
  if (!s.ok()) return s.error();
  s = waitStarted(0, limits_.started);
  if (!s.ok()) {
    stop();
    return s.error();
  }
  return std::move(checked->skipped);
}

Result<qlclient::prunedConfig> Kernel::checkAndPrune(const TrustedExe& exe, std::string config) {
  std::vector<qlclient::skippedNode> collected;
  for (;;) {
    Status written = writeFile(configPath(), config, 0600);
    if (!written.ok()) return written.error();
    // A kernel that cannot be started leaves no output, hence an empty line.
    Result<RunOutput> check = runCore(exe, kernelArgs("check"), Capture::Combined);
    if (check.ok() && check->success()) {
      return qlclient::prunedConfig{std::move(config), std::move(collected)};
    }
    std::string line = lastLine(check.ok() ? check->out : std::string());
    std::optional<qlclient::prunedConfig> pruned =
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
  int64_t offset = fileSize(logPath());
  Status s = signal(SIGHUP);
  if (!s.ok()) return s;
  return waitStarted(offset, limits_.started);
}

Status Kernel::launch(const TrustedExe& exe) {
  // The previous process's watcher removes "kernel.pid" after marking the
  // process ended; let it finish so it cannot remove the file written below.
  if (cmd_) {
    std::unique_lock<std::mutex> l(cmd_->mu);
    cmd_->cv.wait(l, [this] { return cmd_->cleaned; });
  }
  SpawnSpec spec;
  spec.argv = kernelArgs("run");
  Status prepared = exe.prepare(spec);
  if (!prepared.ok()) return prepared;
  std::string log = logPath();
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return pathError("open", log, errno);
  // A helper killed between the spawn and the pid file would leave a kernel
  // nobody can name; the record tells the next one to look for it.
  if (Status s = writeFile(launchRecordPath(), core_, 0600); !s.ok()) {
    close(fd);
    return s;
  }
  spec.in = Redirect::null();
  spec.out = Redirect::toFd(fd);
  spec.errToOut = true;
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
  cmd_ = proc;
  since_ = std::chrono::system_clock::now();
  std::string pidText = std::to_string(proc->pid);
  int pf = open(proc->pidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool named = false;
  if (pf >= 0) {
    named = write(pf, pidText.data(), pidText.size()) == static_cast<ssize_t>(pidText.size());
    named = close(pf) == 0 && named;
  }
  // Without a pid file the record is what lets the next helper find it.
  if (named) unlink(launchRecordPath().c_str());
  watch(proc);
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
  setFlag(*p, p->exited);
  Result<int> st = waitFor(p->pid);
  // The order below is what lets an owner stop the kernel under its lock
  // while onExit waits for that lock: `done` is set before onExit runs.
  close(p->logFd);
  {
    std::lock_guard<std::mutex> l(p->mu);
    p->exitErr = st.ok() ? describeExit(*st) : st.message();
    p->done = true;
  }
  p->cv.notify_all();
  unlink(p->pidPath.c_str());
  setFlag(*p, p->cleaned);
  if (p->onExit) p->onExit();
  {
    std::lock_guard<std::mutex> l(w->mu);
    w->live--;
  }
  w->cv.notify_all();
}

}  // namespace

void Kernel::watch(std::shared_ptr<Proc> proc) {
  {
    std::lock_guard<std::mutex> l(watchers_->mu);
    watchers_->live++;
  }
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

Status Kernel::signal(int sig) {
  if (!cmd_) return Error{"process not started"};
  std::lock_guard<std::mutex> l(cmd_->mu);
  if (cmd_->exited) return Error{"process already finished"};
  if (kill(cmd_->pid, sig) != 0) return sysError("kill", errno);
  return Status();
}

Status Kernel::waitStarted(int64_t offset, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  // Watch before the first read, so a write landing between a read and the
  // wait that follows it still wakes the wait.
  LogWatch watch(logPath());
  for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
    // Sampled before the read: once the kernel has ended, the text read
    // holds everything it wrote, its last line included.
    bool alive = running();
    std::string text = readFrom(logPath(), offset);
    if (text.find(kStartedText) != std::string::npos) return Status();
    if (text.find(kReloadFailedText) != std::string::npos) {
      return Error{"reload failed: " + lastLine(text)};
    }
    if (!alive) return Error{"kernel exited: " + lastLine(text)};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    watch.wait(std::min(limits_.reread, left));
  }
  return Error{"kernel did not report started in time"};
}

void Kernel::stop() {
  if (hooks_.stopGoogleCn) hooks_.stopGoogleCn();
  if (running()) terminate();
}

void Kernel::terminate() {
  if (!cmd_) return;
  std::shared_ptr<Proc> p = cmd_;
  (void)signal(SIGTERM);
  // Waiting for `cleaned` rather than `done`: a caller told the kernel has
  // stopped must not still find its "kernel.pid".
  std::unique_lock<std::mutex> l(p->mu);
  if (p->cv.wait_for(l, limits_.grace, [&] { return p->cleaned; })) return;
  l.unlock();
  (void)signal(SIGKILL);
  l.lock();
  p->cv.wait(l, [&] { return p->cleaned; });
}

KernelStatus Kernel::status() {
  KernelStatus st;
  st.version = version();
  if (running()) {
    st.running = true;
    st.pid = cmd_->pid;
    st.since =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_.time_since_epoch()).count();
    return st;
  }
  if (cmd_) {
    std::lock_guard<std::mutex> l(cmd_->mu);
    st.exitError = cmd_->exitErr;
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
  Result<RunOutput> out = runCore(*exe, {core_, "version"}, Capture::Stdout);
  if (!out.ok() || !out->success()) return std::string();
  ver_ = versionText(out->out);
  return ver_;
}

std::string Kernel::tail(int64_t n) const {
  int64_t size = fileSize(logPath());
  return readFrom(logPath(), n < size ? size - n : 0);
}

void Kernel::stopOrphan() {
  stopNamedOrphan();
  stopUnnamedOrphans();
}

void Kernel::stopNamedOrphan() {
  std::string path = pidPath();
  Result<std::string> text = readFile(path);
  if (!text.ok()) return;
  std::optional<pid_t> pid = parsePid(*text);
  if (pid && isCoreProcess(*pid, core_)) terminateProcess(*pid, limits_.grace);
  unlink(path.c_str());
}

void Kernel::stopUnnamedOrphans() {
  std::string record = launchRecordPath();
  if (access(record.c_str(), F_OK) != 0) return;
  // No kernel of ours runs yet, so every process of the kernel executable
  // is one an earlier helper launched.
  for (pid_t pid : coreProcesses(core_)) {
    logLine("stopping kernel " + std::to_string(pid) + " left by an interrupted launch");
    terminateProcess(pid, limits_.grace);
  }
  unlink(record.c_str());
}

}  // namespace ql
