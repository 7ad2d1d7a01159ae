// A stand-in for the proxy kernel, for the demo and every test that needs a
// kernel. It honours the arguments, texts and signals the helper relies on:
//
//   version                         "sing-box version 1.11.4" and more lines
//   check -c FILE -D DIR --disable-color
//                                   exit 0, or a FATAL line and exit 1
//   run -c FILE -D DIR --disable-color
//                                   "sing-box started" once serving; SIGHUP
//                                   re-reads FILE and prints "sing-box started"
//                                   again or a "reload service" error; SIGTERM
//                                   or SIGINT ends it with status 0
//
// It is a compiled program, not a script, so that a running stand-in reports
// its own executable as its path (the orphan check depends on it).
//
// Every run counts as a crash point for standin_crash.h.
//
// Behaviour knobs come from the configuration itself, in a top-level object
// "standin" (every member optional; anything else in the file is ignored):
//   "start_delay_ms": N      wait N ms before reporting started (also on reload)
//   "exit_before_start": true
//                            print a FATAL line and exit before starting
//   "exit_code": N           the status of that exit (default 1)
//   "ignore_sigterm": true   SIGTERM does nothing (SIGKILL still ends it)
//   "fail_reload": true      a reload to this configuration is refused
//   "check_fail": "LINE" or ["LINE", ...]
//                            the check prints these lines and fails; "" or []
//                            makes it fail with no output at all
//   "check_delay_ms": N      the check takes N ms before it answers
//   "fork_child": true       at start, fork a child that ignores SIGTERM and
//                            SIGHUP and lives until killed; logs
//                            "standin child PID"
//   "print_env": "check" or "run"
//                            the check fails with one line "environment:"
//                            and its environment entries sorted, blank
//                            separated; or the run logs that line at start
//   "chatty_bytes": N        at start, log about N bytes of noise before
//                            reporting started (also on reload)
//   "chatty_ms": N           spread that noise over about N ms
// and, for failed-node pruning, on an element of "outbounds" or "endpoints":
//   "standin_broken": true   check fails "FATAL[0000] initialize outbound[I]: REASON"
//   "standin_broken": "tag"  check fails "FATAL[0000] create service: initialize
//                            outbound/TYPE[TAG]: REASON"
//   "standin_reason": "..."  REASON (default "standin: broken node")
// The first broken element counts, outbounds before endpoints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/core/helper/testing/standin_crash.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/testing/json_value.h"

// Only glibc declares it in <unistd.h>; a Mac declares it nowhere.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point gStart = Clock::now();
int gSignalPipe[2] = {-1, -1};  // signal handler -> main loop

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// One log line, written whole and at once: the helper reads the log while
// we write it, and stdio would hold lines back in its buffer.
void logLine(const char* level, const std::string& text) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - gStart).count();
  char prefix[32];
  snprintf(prefix, sizeof prefix, "%s[%04lld] ", level, static_cast<long long>(secs % 10000));
  writeAll(STDOUT_FILENO, prefix + text + "\n");
}

struct Knobs {
  int64_t startDelayMs = 0;
  bool exitBeforeStart = false;
  int exitCode = 1;
  bool ignoreSigterm = false;
  bool failReload = false;
  std::optional<std::vector<std::string>> checkFail;
  int64_t checkDelayMs = 0;
  bool forkChild = false;
  std::string printEnv;
  int64_t chattyBytes = 0;
  int64_t chattyMs = 0;
};

bool flag(const ql::json::Value& o, std::string_view key) {
  const ql::json::Value* v = o.find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

int64_t number(const ql::json::Value& o, std::string_view key, int64_t def, int64_t lo,
               int64_t hi) {
  const ql::json::Value* v = o.find(key);
  if (v == nullptr || !v->isNumber()) return def;
  double d = v->asDouble();
  if (!(d >= static_cast<double>(lo))) return lo;  // also NaN
  if (d > static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

Knobs readKnobs(const ql::json::Value& root) {
  Knobs k;
  const ql::json::Value* s = root.find("standin");
  if (s == nullptr || !s->isObject()) return k;
  k.startDelayMs = number(*s, "start_delay_ms", 0, 0, 3600 * 1000);
  k.exitBeforeStart = flag(*s, "exit_before_start");
  k.exitCode = static_cast<int>(number(*s, "exit_code", 1, 0, 255));
  k.ignoreSigterm = flag(*s, "ignore_sigterm");
  k.failReload = flag(*s, "fail_reload");
  k.checkDelayMs = number(*s, "check_delay_ms", 0, 0, 3600 * 1000);
  k.forkChild = flag(*s, "fork_child");
  k.printEnv = std::string(s->stringField("print_env"));
  k.chattyBytes = number(*s, "chatty_bytes", 0, 0, int64_t(1) << 32);
  k.chattyMs = number(*s, "chatty_ms", 0, 0, 600000);
  if (const ql::json::Value* f = s->find("check_fail")) {
    std::vector<std::string> lines;
    if (f->isString() && !f->text().empty()) lines.push_back(f->text());
    if (f->isArray()) {
      for (const ql::json::Value& l : f->items()) {
        if (l.isString()) lines.push_back(l.text());
      }
    }
    if (f->isString() || f->isArray()) k.checkFail = std::move(lines);
  }
  return k;
}

// The configuration file as a JSON object, or the kernel's own complaint.
ql::Result<ql::json::Value> loadConfig(const std::string& path) {
  ql::Result<std::string> text = ql::readFile(path);
  if (!text.ok()) return ql::Error{"read config at " + path + ": " + text.message()};
  ql::Result<ql::json::Value> v = ql::json::parse(*text);
  if (!v.ok()) return ql::Error{"decode config at " + path + ": " + v.message()};
  if (!v->isObject()) return ql::Error{"decode config at " + path + ": not a JSON object"};
  return v;
}

// The failure line for the first element marked broken, or nothing.
std::optional<std::string> brokenNode(const ql::json::Value& root) {
  for (const char* list : {"outbounds", "endpoints"}) {
    const ql::json::Value* arr = root.find(list);
    if (arr == nullptr || !arr->isArray()) continue;
    std::string word(list, std::string_view(list).size() - 1);
    const std::vector<ql::json::Value>& items = arr->items();
    for (size_t i = 0; i < items.size(); i++) {
      const ql::json::Value* b = items[i].find("standin_broken");
      if (b == nullptr || (b->isBool() && !b->asBool())) continue;
      std::string reason(items[i].stringField("standin_reason"));
      if (reason.empty()) reason = "standin: broken node";
      if (b->isString() && b->text() == "tag") {
        return "create service: initialize " + word + "/" +
               std::string(items[i].stringField("type")) + "[" +
               std::string(items[i].stringField("tag")) + "]: " + reason;
      }
      return "initialize " + word + "[" + std::to_string(i) + "]: " + reason;
    }
  }
  return std::nullopt;
}

std::string gEnvLine;  // our environment as we were given it

std::string environmentLine() {
  std::vector<std::string> entries;
  for (char** e = environ; *e; e++) entries.emplace_back(*e);
  std::sort(entries.begin(), entries.end());
  std::string line = "environment:";
  for (const std::string& e : entries) line += " " + e;
  return line;
}

int check(const std::string& path) {
  ql::Result<ql::json::Value> root = loadConfig(path);
  if (!root.ok()) {
    logLine("FATAL", root.message());
    return 1;
  }
  Knobs k = readKnobs(*root);
  if (k.checkDelayMs > 0) usleep(static_cast<useconds_t>(k.checkDelayMs * 1000));
  if (k.printEnv == "check") {
    writeAll(STDOUT_FILENO, gEnvLine + "\n");
    return 1;
  }
  if (k.checkFail) {
    for (const std::string& l : *k.checkFail) writeAll(STDOUT_FILENO, l + "\n");
    return 1;
  }
  if (std::optional<std::string> line = brokenNode(*root)) {
    logLine("FATAL", *line);
    return 1;
  }
  return 0;
}

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  (void)!write(gSignalPipe[1], &c, 1);
  errno = saved;
}

// The next signal that arrives within `ms` (-1: no limit), or 0 on timeout.
int nextSignal(int64_t ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{gSignalPipe[0], POLLIN, 0};
    int rc = poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    char c;
    if (read(gSignalPipe[0], &c, 1) == 1) return c;
  }
}

[[noreturn]] void closeAndExit() {
  logLine("INFO", "sing-box closed");
  _exit(0);
}

// Waits out a start delay; a stop request during it ends the process, a
// reload request is taken as done by the start that follows.
void startDelay(int64_t ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int sig = nextSignal(std::max<int64_t>(0, left.count()));
    if (sig == SIGTERM || sig == SIGINT) closeAndExit();
  }
}

// Noise such as a kernel at debug level writes while it comes up.
void chatter(int64_t bytes, int64_t ms) {
  std::string line(199, 'x');
  const Clock::time_point begin = Clock::now();
  for (int64_t done = 0; done < bytes; done += 200) {
    logLine("DEBUG", line);
    // Paced: each 64 KiB waits for its share of the time.
    if (ms > 0 && done % (1 << 16) < 200) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(ms * done / bytes));
    }
  }
}

// A process such as a plugin or a resolver helper the kernel might run,
// which would outlive the kernel unless its whole group is ended.
void forkStubbornChild() {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    for (;;) pause();
  }
  if (child > 0) logLine("INFO", "standin child " + std::to_string(child));
}

void reportStarted() {
  auto ms = std::chrono::duration<double, std::milli>(Clock::now() - gStart).count();
  char buf[64];
  snprintf(buf, sizeof buf, "sing-box started (%.2fms)", ms);
  logLine("INFO", buf);
}

void reload(const std::string& path) {
  ql::Result<ql::json::Value> root = loadConfig(path);
  if (!root.ok()) {
    logLine("ERROR", "reload service: " + root.message());
    return;
  }
  Knobs k = readKnobs(*root);
  if (k.failReload) {
    logLine("ERROR", "reload service: standin: reload refused");
    return;
  }
  logLine("INFO", "reloading configuration");
  chatter(k.chattyBytes, k.chattyMs);
  startDelay(k.startDelayMs);
  reportStarted();
}

int runKernel(const std::string& path) {
  ql::Result<ql::json::Value> root = loadConfig(path);
  if (!root.ok()) {
    logLine("FATAL", root.message());
    return 1;
  }
  Knobs k = readKnobs(*root);
  if (ql::cloexecPipe(gSignalPipe) != 0) {
    logLine("FATAL", "signal pipe");
    return 1;
  }
  fcntl(gSignalPipe[1], F_SETFL, fcntl(gSignalPipe[1], F_GETFL) | O_NONBLOCK);
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
  if (k.ignoreSigterm) signal(SIGTERM, SIG_IGN);
  logLine("INFO", "standin kernel " + std::to_string(getpid()) + " starting");
  ql::standin::noteRunningKernel();
  ql::standin::crashPoint();
  if (k.printEnv == "run") logLine("INFO", gEnvLine);
  if (k.forkChild) forkStubbornChild();
  chatter(k.chattyBytes, k.chattyMs);
  if (k.exitBeforeStart) {
    logLine("FATAL", "start service: standin: exit before start");
    return k.exitCode;
  }
  startDelay(k.startDelayMs);
  reportStarted();
  for (;;) {
    int sig = nextSignal(-1);
    if (sig == SIGTERM || sig == SIGINT) closeAndExit();
    if (sig == SIGHUP) reload(path);
  }
}

int version() {
  writeAll(STDOUT_FILENO,
           "sing-box version 1.11.4\n\n"
           "Environment: go1.23.4 standin\n"
           "Tags: with_gvisor,with_quic,with_utls\n"
           "Revision: standin\n"
           "CGO: disabled\n");
  return 0;
}

int usage(const std::string& why) {
  writeAll(STDERR_FILENO, "Error: " + why + "\n");
  return 1;
}

}  // namespace

// The helper runs its kernel with a fixed environment, which leaves out where
// the test keeps the stand-in's state; the helper that started us has it.
void inheritStateFromParent() {
  if (getenv("QL_STANDIN_NET") != nullptr) return;
  ql::Result<std::string> env = ql::readFile("/proc/" + std::to_string(getppid()) + "/environ");
  if (!env.ok()) return;
  std::string_view rest = *env;
  constexpr std::string_view kName = "QL_STANDIN_NET=";
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    if (entry.substr(0, kName.size()) == kName) {
      setenv("QL_STANDIN_NET", std::string(entry.substr(kName.size())).c_str(), 1);
      return;
    }
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
  }
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Before anything looks at the environment it reports.
  gEnvLine = environmentLine();
  inheritStateFromParent();
  if (args.empty()) return usage("missing command");
  std::string cmd = args[0];
  // A kernel that serves counts once it is serving, so a "kernel" knob
  // aimed at its own run finds it.
  if (cmd != "run") ql::standin::crashPoint();
  if (cmd == "version") return version();
  if (cmd != "check" && cmd != "run") return usage("unknown command \"" + cmd + "\"");
  std::string config = "config.json", dir;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& a = args[i];
    if ((a == "-c" || a == "--config") && i + 1 < args.size()) {
      config = args[++i];
    } else if ((a == "-D" || a == "--directory") && i + 1 < args.size()) {
      dir = args[++i];
    } else if (a != "--disable-color") {
      return usage("unknown flag: " + a);
    }
  }
  if (!dir.empty() && chdir(dir.c_str()) != 0) {
    logLine("FATAL", "set working directory: " + std::string(strerror(errno)));
    return 1;
  }
  return cmd == "check" ? check(config) : runKernel(config);
}
