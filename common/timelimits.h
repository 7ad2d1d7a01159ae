// Every time limit the helper puts on something outside itself, in one
// place, so that the worst case of a shutdown can be added up where the
// limits are set (see the shutdown limits below).
#pragma once

#include <chrono>

namespace ql {

struct TimeLimits {
  using Ms = std::chrono::milliseconds;

  // System tools. networksetup talks to configd and may wait on a service
  // that is being reconfigured; 20 s is far beyond its usual fraction of a
  // second. scutil only reads the store. Anything else (id) is a lookup.
  Ms networksetup{20000};
  Ms scutil{10000};
  Ms otherTool{10000};
  // A tool past its limit gets SIGTERM, then SIGKILL after this.
  Ms toolGrace{1000};

  // The kernel. Its check of the largest configurations we know (2.4 MB,
  // 5,000 nodes) takes about a second: it parses and builds the services
  // without opening any of them, so 30 s only ends a check that hangs.
  // "version" prints a constant.
  Ms kernelCheck{30000};
  Ms kernelVersion{10000};
  Ms kernelStarted{20000};  // "sing-box started" after a launch or reload
  Ms kernelGrace{10000};    // SIGTERM to SIGKILL

  // The data directory's lock at start. Its holder ends with its process,
  // so only a helper still ending holds it when the next one starts (a
  // restart that meets an exit, an administrator's start right after a
  // kill); anything holding it longer is another helper at work.
  Ms dataDirLock{5000};

  // The network watcher's poll, the safety net under the system's
  // announcements of a change. Not a limit, but the end-to-end tests put it
  // out of reach to see that an announcement alone wakes the watcher.
  Ms networkPoll{3000};

  // Shutdown, each counted from the signal; launchd kills the helper
  // ExitTimeOut (40 s in the property list) after its SIGTERM. Worst case:
  // whatever holds the helper's lock (a start with a hung tool or check, a
  // reload wait, a restore of N services, each run up to its limit) has
  // every child run and kernel wait cut at 5 s; a child still running then
  // gets SIGTERM and SIGKILL at once, and what follows in that holder fails
  // without starting anything. The restore then has until 27 s whatever N
  // is; the kernel gets SIGTERM and at most until 35 s before SIGKILL, which
  // ends it at once. So the process exits by about 35 s, with 5 s to spare
  // for a loaded machine. A restore cut short leaves its backup on disk, and
  // the next start of the helper finishes it.
  Ms shutdownWrapUp{5000};
  Ms shutdownRestore{27000};
  Ms shutdownKernel{35000};
};

inline constexpr std::chrono::seconds kLaunchdExitTimeOut{40};
static_assert(TimeLimits{}.shutdownKernel + TimeLimits{}.toolGrace + std::chrono::seconds(4) <=
              kLaunchdExitTimeOut);

// The limits in force: the ones above in the product.
const TimeLimits& timeLimits();

// Test builds only: replaces the limits. Call before any thread starts.
void replaceTimeLimits(const TimeLimits& limits);

}  // namespace ql
