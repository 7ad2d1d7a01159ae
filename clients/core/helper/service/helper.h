// The daemon's one state record and everything that decides, without anybody
// asking, when the kernel stops and the system DNS is given back. The
// dispatcher (dispatcher.h) calls a public method of it for each command;
// the kernel and the system DNS are reached only through `KernelControl` and
// `SystemDNS`, and every collaborator comes in through `HelperDeps`, so its
// decisions can be tested over fakes.
//
// `mu_` guards the system DNS too: `SystemDNS` has no lock of its own. Every
// holder of `mu_` keeps it for its whole work, child processes and kernel
// waits included; the kernel's watcher marks the kernel ended before it calls
// the exit callback (which takes `mu_`), so waiting for the kernel under
// `mu_` never deadlocks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/core/helper/kernel/control.h"
#include "clients/core/helper/service/exepath.h"
#include "clients/core/helper/service/network_events.h"
#include "clients/core/helper/service/network_watch.h"
#include "clients/core/helper/service/protocol.h"
#include "clients/core/helper/service/socket.h"
#include "clients/core/helper/service/startplan.h"
#include "clients/core/helper/sysdns/system_dns.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/process.h"

namespace ql {

// The Google CN responder of the client library: the helper runs it beside
// the kernel, for the configuration the kernel runs.
struct GoogleCnHooks {
  // Starts, restarts or stops the responder as the configuration asks.
  std::function<Status(const qlclient::GoogleCnSetup& setup)> apply;
  // Stops the responder if it runs.
  std::function<void()> stop;
};

// Collaborators wired at the entry point, main.cc, which makes every
// production one; tests hand in their fakes here. The runner and the
// kernel are required, and so are the events for watchNetwork.
struct HelperDeps {
  Runner* runner = nullptr;  // networksetup, scutil, id
  GoogleCnHooks googleCn;
  // The kernel supervisor, over the data directory's run directory.
  std::unique_ptr<KernelControl> kernel;
  StartupPath startup;  // where uninstall.sh is found
  // What wakes the network watcher besides its poll.
  std::unique_ptr<NetworkEvents> events;
  // The watcher's clock (the re-apply budget counts in it).
  std::function<NetworkWatch::Clock::time_point()> now = &NetworkWatch::Clock::now;
  // The console user's uid, -1 when unknown (see consoleUID).
  std::function<int()> consoleUser = &consoleUID;
};

class Helper final {
 public:
  // newHelper: creates the data directories.
  static Result<std::unique_ptr<Helper>> create(std::string dir, HelperDeps deps);

  // Starts the start-up cleanup on a task of its own and returns once that
  // task holds `mu_`; the task releases it after stopping an orphaned kernel
  // and restoring the DNS, then retries the restore (24 times, 5 s apart)
  // while a backup remains.
  void startCleanup() EXCLUDES(mu_);

  // Takes `mu_` for good, restores the DNS and stops the kernel.
  void shutdown() ACQUIRE(mu_);

  // Counts attached clients; the last detach stops the kernel and gives the
  // DNS back.
  void attach() EXCLUDES(mu_);
  void detach() EXCLUDES(mu_);

  // The console's owner is now `console` (0: the login window). A kernel
  // that a connection of another user than root started is stopped and the
  // DNS given back, as at the last detach: the next user's traffic must not
  // run through what the former one chose. Called by the socket's re-owner;
  // takes `mu_` only when there is such a kernel.
  void consoleChanged(uid_t console) EXCLUDES(mu_);

  // Checks the network whenever the system announces a change to it, and
  // every 3 s in any case, for the life of the process.
  void watchNetwork() EXCLUDES(mu_);
  // One check; failures are logged.
  void checkNetwork() EXCLUDES(mu_);

  // The commands, each run whole under the lock the dispatcher takes for it
  // (dispatcher.cc).
  Mutex& commandLock() RETURN_CAPABILITY(mu_) { return mu_; }
  // A user sees only the kernel log written since that user got the
  // console: called at each command, so a change is seen before any answer.
  void noteConsole() REQUIRES(mu_);
  // True once hello and status answer from memory (until then they run the
  // kernel to ask its version).
  bool answersFromMemory() const REQUIRES(mu_);
  Response hello() REQUIRES(mu_);
  // Vets `config`, runs the kernel with it and takes over the system DNS,
  // for the connection of `starter`. The text goes once the tree is read
  // from it.
  Response start(std::string config, int starter) REQUIRES(mu_);
  Response stop() REQUIRES(mu_);
  Response status() REQUIRES(mu_);
  Response logs() REQUIRES(mu_);
  Response files() REQUIRES(mu_);
  Response writeFile(std::string_view name, std::string_view data) REQUIRES(mu_);
  Response pruneFiles(const NameList& keep) REQUIRES(mu_);
  Response networkDns() REQUIRES(mu_);
  Response uninstall() REQUIRES(mu_);

  // Fixed at construction, so readable without `mu_`.
  const std::string& runDir() const NO_THREAD_SAFETY_ANALYSIS;

 private:
  Helper(std::string dir, HelperDeps deps);

  // Called with `mu_` held; releases it once the first restore is done.
  void cleanupAfterLock() RELEASE(mu_);
  void onKernelExit() EXCLUDES(mu_);
  // The responder follows the kernel: set up before a start hands the
  // kernel its ports (a failure there fails the start), changed after a
  // watcher's reload, stopped with the kernel. Here a failure is logged as
  // "google cn rewrite: %v" and changes nothing else.
  void applyGoogleCn(const qlclient::GoogleCnSetup& setup) REQUIRES(mu_);
  // Before a kernel start: the responder on the configuration's ports, or
  // "google cn rewrite: %v". After it, `started` or not: the responder
  // where the kernel that runs now needs it.
  Status holdGoogleCn(const qlclient::GoogleCnSetup& setup) REQUIRES(mu_);
  void settleGoogleCn(const qlclient::GoogleCnSetup& setup, bool started) REQUIRES(mu_);
  void stopKernel() REQUIRES(mu_);
  // Ends the start in force (and forgets who started it) and removes the
  // copies of it and the temporary files that a kill or a kernel's end can
  // leave in the run directory.
  void endPlan() REQUIRES(mu_);
  // The DNS given back, then the kernel stopped, and no start in force: a
  // stop, the last detach, a start whose last step failed.
  void takeDown() REQUIRES(mu_);
  // Rolls back a start whose kernel ended before the override was in place;
  // the failure names how it ended.
  Response undoForEndedKernel() REQUIRES(mu_);

  const std::string dir_;
  HelperDeps deps_;

  Mutex mu_;
  // Everything below is guarded by mu_, and so is every action on the
  // kernel, the system DNS, the data files and the Google CN responder.
  SystemDNS dns_ GUARDED_BY(mu_);
  // Declared after what its exit callback uses: the real kernel's destructor
  // waits for that callback.
  std::unique_ptr<KernelControl> kernel_ PT_GUARDED_BY(mu_);
  // The last start's plan; its config is empty while no start is in force,
  // its tunDNS stays known after a stop for network-dns.
  StartPlan plan_ GUARDED_BY(mu_);
  // What the watcher remembers between checks; renewed by each start.
  NetworkWatch watch_ GUARDED_BY(mu_);
  int attached_ GUARDED_BY(mu_) = 0;
  // What the responder was last set up for, which the running kernel uses.
  qlclient::GoogleCnSetup googleCnInForce_ GUARDED_BY(mu_) =
      std::optional<qlclient::googleCnPorts>();
  // The uid of the connection whose start is in force, -1 when none is.
  // Written under mu_; read without it by consoleChanged.
  std::atomic<int> starter_{-1};
  // The console user at the last command; kNotSeen before the first.
  static constexpr int kNotSeen = -2;
  int console_ GUARDED_BY(mu_) = kNotSeen;
};

}  // namespace ql
