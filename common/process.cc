#include "common/process.h"

#include "common/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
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
  return run(std::move(spec), input, capture);
}

Result<RunOutput> run(SpawnSpec spec, std::string_view input, Capture capture) {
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
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {out, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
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
  Result<int> st = waitFor(child->pid);
  if (!st.ok()) return st.error();
  result.status = *st;
  return result;
}

namespace {
class SystemRunner : public Runner {
 public:
  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                        Capture capture) override {
    return ql::run(argv, input, capture);
  }
};
}  // namespace

Runner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace ql
