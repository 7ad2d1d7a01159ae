#include "common/process.h"

#include "common/fd.h"
#include "common/timelimits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace ql {
namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
};

int makePipe(Pipe& p) {
  int fds[2];
  if (int e = cloexecPipe(fds)) {
    errno = e;
    return e;
  }
  p.r = fds[0];
  p.w = fds[1];
  return 0;
}

int release(int& fd) {
  int f = fd;
  fd = -1;
  return f;
}

}  // namespace

Result<Child> spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return Error{"spawn: empty argument vector"};
  Pipe pin, pout, perr;
  if (spec.in.kind == Redirect::Pipe && makePipe(pin)) return sysError("pipe", errno);
  if (spec.out.kind == Redirect::Pipe && makePipe(pout)) return sysError("pipe", errno);
  if (!spec.errToOut && spec.err.kind == Redirect::Pipe && makePipe(perr)) {
    return sysError("pipe", errno);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto target = [&](const Redirect& r, int childFd, int pipeEnd) {
    switch (r.kind) {
      case Redirect::Inherit: break;
      case Redirect::Null:
        posix_spawn_file_actions_addopen(&fa, childFd, "/dev/null",
                                         childFd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Redirect::Fd: posix_spawn_file_actions_adddup2(&fa, r.fd, childFd); break;
      case Redirect::Pipe: posix_spawn_file_actions_adddup2(&fa, pipeEnd, childFd); break;
    }
  };
  target(spec.in, 0, pin.r);
  target(spec.out, 1, pout.w);
  if (spec.errToOut) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    target(spec.err, 2, perr.w);
  }
  // After the standard streams, whose sources may sit at the numbers given.
  for (auto [ours, theirs] : spec.passFds) posix_spawn_file_actions_adddup2(&fa, ours, theirs);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Threads of ours block SIGTERM/SIGINT for the signal task and the process
  // ignores SIGPIPE; both would be inherited across exec and make the kernel
  // deaf to the signals that stop it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                  spawnCloexecFlags());
  if (spec.newSession) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
  if (spec.newGroup) {
    flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env;
  for (char** e = environ; !spec.onlyExtraEnv && *e; e++) env.push_back(*e);
  for (const std::string& e : spec.extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  const char* program = spec.path.empty() ? argv[0] : spec.path.c_str();
  int rc = posix_spawn(&pid, program, &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"fork/exec " + spec.argv[0] + ": " + errnoText(rc)};

  Child c;
  c.pid = pid;
  c.in = release(pin.w);
  c.out = release(pout.r);
  c.err = release(perr.r);
  return c;
}

Result<int> waitFor(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return sysError("wait", errno);
  }
}

std::string signalName(int sig) {
  // A fixed table rather than strsignal: Apple's strsignal appends the
  // number ("Terminated: 15") and each C library words its own. The numbers
  // differ between platforms, so the table is keyed by the names.
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGSYS: return "bad system call";
    default: return "signal " + std::to_string(sig);
  }
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "wait status " + std::to_string(status);
}

bool RunOutput::success() const {
  // Apple's wait macros cast their argument to a non-const int*: they get a
  // copy, not this const member.
  int s = status;
  return WIFEXITED(s) && WEXITSTATUS(s) == 0;
}

Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                      Capture capture) {
  SpawnSpec spec;
  spec.argv = argv;
  return run(std::move(spec), input, capture, std::chrono::milliseconds(0));
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<Clock::rep> gCutoff{Clock::time_point::max().time_since_epoch().count()};

// Ends a child that outlived its time: SIGTERM, then SIGKILL once `grace`
// has passed, and reaps it. Until it is reaped its pid cannot be reused, so
// the signals always reach our own child.
Result<int> endChild(pid_t pid, milliseconds grace) {
  kill(pid, SIGTERM);
  const Clock::time_point until = Clock::now() + grace;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return sysError("wait", errno);
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  kill(pid, SIGKILL);
  return waitFor(pid);
}

constexpr int kStillRunning = -1;  // no wait status is negative

// Waits for `pid` until `deadline` or the cutoff; kStillRunning after that.
Result<int> waitWithin(pid_t pid, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max() && runCutoff() == Clock::time_point::max()) {
    return waitFor(pid);
  }
  milliseconds nap(1);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return sysError("wait", errno);
    if (Clock::now() >= std::min(deadline, runCutoff())) return kStillRunning;
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, milliseconds(20));
  }
}

// What a run's poll may wait: up to its own deadline or the cutoff, in
// slices so that a cutoff moved meanwhile is seen; -1 once either passed.
int pollWait(Clock::time_point deadline) {
  Clock::time_point now = Clock::now();
  Clock::time_point until = std::min(deadline, runCutoff());
  if (now >= until) return -1;
  auto left = std::chrono::ceil<milliseconds>(until - now);
  return static_cast<int>(std::min(left, kCutoffSlice).count());
}

}  // namespace

void setRunCutoff(SteadyTime cutoff) { gCutoff.store(cutoff.time_since_epoch().count()); }

SteadyTime runCutoff() { return SteadyTime(Clock::duration(gCutoff.load())); }

milliseconds withinCutoff(milliseconds limit) {
  Clock::time_point cutoff = runCutoff();
  if (cutoff == Clock::time_point::max()) return limit;
  Clock::time_point now = Clock::now();
  if (now >= cutoff) return milliseconds(0);
  return std::min(limit, std::chrono::ceil<milliseconds>(cutoff - now));
}

std::string noAnswerIn(milliseconds limit) {
  if (limit.count() % 1000 == 0) return "no answer in " + std::to_string(limit.count() / 1000) + " s";
  return "no answer in " + std::to_string(limit.count()) + " ms";
}

Result<RunOutput> run(SpawnSpec spec, std::string_view input, Capture capture) {
  return run(std::move(spec), input, capture, milliseconds(0));
}

Result<RunOutput> run(SpawnSpec spec, std::string_view input, Capture capture,
                      milliseconds limit, milliseconds grace) {
  if (Clock::now() >= runCutoff()) return Error{kCutShort};
  const Clock::time_point deadline =
      limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();
  spec.in = input.empty() ? Redirect::null() : Redirect::pipe();
  spec.out = Redirect::pipe();
  spec.errToOut = capture == Capture::Combined;
  Result<Child> child = spawn(spec);
  if (!child.ok()) return child.error();
  int in = child->in, out = child->out;
  // Poll reports a pipe writable when a little room is free; a blocking
  // write of the rest would then stall until the child drains it all.
  if (in >= 0) fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  RunOutput result;
  size_t written = 0;
  // Feed and drain together: a tool that writes much before reading all of
  // its input must not deadlock against us.
  while (out >= 0) {
    int wait = pollWait(deadline);
    if (wait < 0) {
      result.overtime = Clock::now() >= runCutoff() ? kCutShort : noAnswerIn(limit);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    int ready = poll(fds, n, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (in >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        close(in);
        in = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[16384];
      ssize_t r = read(out, buf, sizeof buf);
      if (r > 0) {
        result.out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(out);
        out = -1;
      }
    }
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  // A program that closed its output may still be running; it gets what is
  // left of its time.
  Result<int> st =
      result.overtime.empty() ? waitWithin(child->pid, deadline) : Result<int>(kStillRunning);
  if (st.ok() && *st == kStillRunning) {
    if (result.overtime.empty()) {
      result.overtime = Clock::now() >= runCutoff() ? kCutShort : noAnswerIn(limit);
    }
    // Never past the cutoff: a shutdown's budget has no room for it.
    st = endChild(child->pid, withinCutoff(grace));
  }
  if (!st.ok()) return st.error();
  result.status = *st;
  return result;
}

namespace {
class SystemRunner : public Runner {
 public:
  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                        Capture capture) override {
    if (argv.empty()) return Error{"spawn: empty argument vector"};
    SpawnSpec spec;
    spec.argv = argv;
    Result<RunOutput> r =
        ql::run(std::move(spec), input, capture, toolLimit(argv[0]), timeLimits().toolGrace);
    if (r.ok() && !r->overtime.empty()) return Error{r->overtime};
    return r;
  }
};

TimeLimits gLimits;

}  // namespace

const TimeLimits& timeLimits() { return gLimits; }

void replaceTimeLimits(const TimeLimits& limits) { gLimits = limits; }

std::chrono::milliseconds toolLimit(std::string_view exe) {
  if (exe == "/usr/sbin/networksetup") return timeLimits().networksetup;
  if (exe == "/usr/sbin/scutil") return timeLimits().scutil;
  return timeLimits().otherTool;
}

Runner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace ql
