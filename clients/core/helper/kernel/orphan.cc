#include "clients/core/helper/kernel/orphan.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "common/unicode.h"

namespace ql {

std::optional<pid_t> parsePid(std::string_view text) {
  std::string_view t = trimSpace(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars takes no sign here, so anything but digits stops it early.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (negative || n <= 1 || n != static_cast<pid_t>(n)) return std::nullopt;
  return static_cast<pid_t>(n);
}

bool reportsCore(const std::string& reported, const std::string& core) {
  if (reported.empty()) return false;
  if (reported == core) return true;
  char resolved[PATH_MAX];
  return realpath(core.c_str(), resolved) != nullptr && reported == resolved;
}

void terminateProcess(pid_t pid, std::chrono::milliseconds grace) {
  constexpr std::chrono::milliseconds kProbe{100};
  // A kernel leads a process group of its own; what it forked goes with it.
  // Anything else (a kernel of an older helper) is signalled alone.
  const pid_t target = getpgid(pid) == pid ? -pid : pid;
  kill(target, SIGTERM);
  // The first probe comes right after SIGTERM, so a process that ends at
  // once costs no sleep.
  const int64_t probes = grace / kProbe;
  int64_t i = 0;
  for (; i < probes && kill(pid, 0) == 0; i++) std::this_thread::sleep_for(kProbe);
  // Sent to the group even when the leader has ended: members left behind
  // keep the group's id from being reused.
  if (i == probes || target < 0) kill(target, SIGKILL);
}

}  // namespace ql
