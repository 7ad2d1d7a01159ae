#include <signal.h>

#include "clients/core/helper/service/signals.h"

namespace ql {

// SIGEMT ends a process by default on macOS; SIGINFO (Control-T) does not.
std::vector<DaemonSignal> platformSignals() { return {{SIGEMT, "SIGEMT", false}}; }

}  // namespace ql
