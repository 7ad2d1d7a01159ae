// The daemon's signals. Every signal that someone may send and whose
// default would end the process is taken by the signal task, so none of
// them can leave the system DNS pointing at a kernel nobody supervises:
// SIGTERM, SIGINT, SIGQUIT and SIGXCPU end the helper the orderly way (the
// DNS given back, then the kernel stopped); SIGHUP, SIGUSR1, SIGUSR2,
// SIGALRM, SIGVTALRM, SIGPROF, SIGXFSZ, SIGIO, SIGTRAP, SIGSYS and the
// platform's other such signals are logged and otherwise ignored. SIGPIPE is ignored by the
// process (main). Faults the process raises itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) keep their default: the next start's clean-up
// repairs what they leave.
#pragma once

#include <string>
#include <vector>

namespace ql {

struct DaemonSignal {
  int number;
  std::string name;  // "SIGHUP"
  bool ends;         // true: the orderly shutdown; false: logged and ignored
};

// Every signal the signal task takes: the common ones, then the platform's.
std::vector<DaemonSignal> daemonSignals();

// The platform's own signals whose default ends the process (Linux's
// SIGPWR and real-time signals, macOS's SIGEMT); all ignored.
std::vector<DaemonSignal> platformSignals();

// Blocks every signal of daemonSignals() in the calling thread. Call before
// any thread exists, so that every thread inherits the mask, only the
// signal task receives them, and none of them reaches a handler-less
// default. Child processes start with an empty mask (common/process).
void blockDaemonSignals();

// Waits for the first signal that ends the daemon and returns its name,
// logging "ignored SIGNAME" for each other one on the way. A second ending
// signal that arrives after this returned stays blocked and pending, so it
// cannot cut the shutdown short.
std::string waitForEndSignal();

}  // namespace ql
