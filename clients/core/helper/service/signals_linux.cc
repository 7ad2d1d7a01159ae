#include <signal.h>

#include <string>

#include "clients/core/helper/service/signals.h"

namespace ql {

// SIGPOLL is SIGIO here. The real-time signals glibc keeps for itself lie
// below SIGRTMIN and are left alone.
std::vector<DaemonSignal> platformSignals() {
  std::vector<DaemonSignal> out = {{SIGPWR, "SIGPWR", false}, {SIGSTKFLT, "SIGSTKFLT", false}};
  for (int s = SIGRTMIN; s <= SIGRTMAX; s++) {
    out.push_back({s, "SIGRTMIN+" + std::to_string(s - SIGRTMIN), false});
  }
  return out;
}

}  // namespace ql
