#include "clients/core/helper/service/signals.h"

#include <signal.h>

#include "common/log.h"

namespace ql {
namespace {

sigset_t setOf(const std::vector<DaemonSignal>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const DaemonSignal& s : signals) sigaddset(&set, s.number);
  return set;
}

}  // namespace

std::vector<DaemonSignal> daemonSignals() {
  // QUIT is a person's "end it"; XCPU comes before the hard CPU limit's
  // SIGKILL, while there is still time to give the DNS back. HUP is what a
  // daemon is sent to reload, but the helper reads no configuration file:
  // ending on it would tear down a tunnel that works. XFSZ raised by one of
  // our own writes stays pending on that thread and the write fails with
  // EFBIG, which the writer handles. A TRAP or SYS that the process raises
  // itself is delivered whatever the mask says; only sent ones wait here.
  std::vector<DaemonSignal> all = {
      {SIGTERM, "SIGTERM", true},    {SIGINT, "SIGINT", true},
      {SIGQUIT, "SIGQUIT", true},    {SIGXCPU, "SIGXCPU", true},
      {SIGHUP, "SIGHUP", false},     {SIGUSR1, "SIGUSR1", false},
      {SIGUSR2, "SIGUSR2", false},   {SIGALRM, "SIGALRM", false},
      {SIGVTALRM, "SIGVTALRM", false}, {SIGPROF, "SIGPROF", false},
      {SIGXFSZ, "SIGXFSZ", false},   {SIGIO, "SIGIO", false},
      {SIGTRAP, "SIGTRAP", false},   {SIGSYS, "SIGSYS", false},
  };
  for (DaemonSignal& s : platformSignals()) all.push_back(std::move(s));
  return all;
}

void blockDaemonSignals() {
  sigset_t set = setOf(daemonSignals());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string waitForEndSignal() {
  const std::vector<DaemonSignal> signals = daemonSignals();
  const sigset_t set = setOf(signals);
  for (;;) {
    int got = 0;
    if (sigwait(&set, &got) != 0) continue;
    for (const DaemonSignal& s : signals) {
      if (s.number != got) continue;
      if (s.ends) return s.name;
      logf("ignored %s", s.name.c_str());
      break;
    }
  }
}

}  // namespace ql
