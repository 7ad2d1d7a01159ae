#include "clients/core/helper/testing/standin_crash.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "clients/core/helper/testing/standin_state.h"
#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql::standin {
namespace {

std::string knobFile(const char* name) { return joinPath(dirName(statePath()), name); }

// Concurrent runs (scutil while the kernel starts) must count one by one.
class CountLock {
 public:
  CountLock() : fd_(open(knobFile("crash.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // A signal can interrupt the wait, so it is retried; after any other error the run goes on
    // without the lock.
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~CountLock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) close(fd_);
  }
  CountLock(const CountLock&) = delete;
  CountLock& operator=(const CountLock&) = delete;

 private:
  int fd_;
};

std::string exeOf(const std::string& pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL, so the length comes from n.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Waits (at most a minute) until `pid` has ended: a zombie or gone. The
// end-to-end tests run on Linux only; elsewhere this does not wait.
void waitEnded(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 60000) < 0 && errno == EINTR) {
  }
  close(fd);
#else
  (void)pid;
#endif
}

// The stand-in kernel that noted itself, when that pid still runs it: a pid
// left by a killed kernel may belong to anything by now. With `wait`, the
// run goes on only once the kernel has ended.
void killRunningKernel(bool wait) {
  Result<std::string> noted = readFile(knobFile("kernel-running"));
  if (!noted.ok()) return;
  std::string_view text = trimSpace(*noted);
  size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return;
  std::string pid(text.substr(0, blank));
  if (exeOf(pid) != text.substr(blank + 1)) return;
  pid_t p = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
  kill(p, SIGKILL);
  if (wait) waitEnded(p);
}

long readNumber(const std::string& path) {
  Result<std::string> text = readFile(path);
  // A missing file reads as 0, so the first run counts as 1.
  return text.ok() ? std::strtol(std::string(trimSpace(*text)).c_str(), nullptr, 10) : 0;
}

// This run's command line as "networksetup -getdnsservers Wi-Fi".
std::string commandLine() {
  Result<std::string> raw = readFile("/proc/self/cmdline");
  if (!raw.ok()) return {};
  std::string line;
  std::string_view rest = *raw;
  for (bool first = true; !rest.empty(); first = false) {
    std::string_view arg = rest.substr(0, rest.find('\0'));
    // The last argument may lack its NUL, hence the min.
    rest.remove_prefix(std::min(rest.size(), arg.size() + 1));
    if (first) arg = arg.substr(arg.rfind('/') + 1);
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// What the "stall" file asks of this run: "" (nothing), "hang", or a
// number of ms.
std::string stallFor() {
  if (access(knobFile("stall").c_str(), F_OK) != 0) return {};
  // Read and rewritten under the count's lock: of two runs that match a
  // "hang-once" line, one hangs.
  CountLock lock;
  Result<std::string> knob = readFile(knobFile("stall"));
  if (!knob.ok()) return {};
  const std::string self = commandLine();
  std::string_view rest = *knob;
  while (!rest.empty()) {
    size_t at = knob->size() - rest.size();
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view words = trimSpace(line.substr(blank + 1));
    if (self.compare(0, words.size(), words) != 0) continue;
    std::string how(line.substr(0, blank));
    if (how == "hang-once") {
      (void)writeFile(knobFile("stall"), knob->substr(0, at) + std::string(rest), 0644);
      return "hang";
    }
    return how;
  }
  return {};
}

void stallPoint() {
  std::string how = stallFor();
  if (how.empty()) return;
  if (how == "hang") {
    for (;;) pause();
  }
  if (how == "kill-kernel") {
    killRunningKernel(true);
    return;
  }
  usleep(static_cast<useconds_t>(std::strtol(how.c_str(), nullptr, 10) * 1000));
}

}  // namespace

void crashPoint() {
  stallPoint();
  Result<std::string> knob = readFile(knobFile("crash-at"));
  if (!knob.ok()) return;
  long at = std::strtol(knob->c_str(), nullptr, 10);
  bool kernel = knob->find("kernel") != std::string::npos;
  CountLock lock;
  long count = readNumber(knobFile("crash-count")) + 1;
  (void)writeFile(knobFile("crash-count"), std::to_string(count), 0644);
  if (count != at) return;
  if (kernel) {
    killRunningKernel(false);
  } else {
    kill(getppid(), SIGKILL);
  }
}

void noteRunningKernel() {
  if (access(knobFile("crash-at").c_str(), F_OK) != 0 &&
      access(knobFile("stall").c_str(), F_OK) != 0) {
    return;
  }
  std::string self = std::to_string(getpid());
  (void)writeFile(knobFile("kernel-running"), self + " " + exeOf(self), 0644);
}

}  // namespace ql::standin
