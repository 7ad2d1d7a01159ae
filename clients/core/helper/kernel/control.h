// The kernel supervisor as the command dispatcher drives it: `Kernel` is the
// real one; a test of the dispatcher's decisions substitutes its own. Callers
// hold the same lock for every call as `Kernel` requires (see kernel.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/qlclient/skip_node.h"
#include "common/error.h"

namespace ql {

// What the supervisor knows about the kernel at one moment.
struct KernelStatus {
  bool running = false;
  pid_t pid = 0;          // while running
  int64_t since = 0;      // while running: ms since the epoch of the launch
  std::string version;    // "1.11.4"; empty when the kernel cannot say
  std::string exitError;  // when stopped after an exit that was not success:
                          // "exit status N", "signal: killed"
};

class KernelControl {
 public:
  virtual ~KernelControl() = default;

  // Checks, prunes and launches or reloads `config`; returns the
  // configuration the kernel now runs and the entries pruned on the way, in
  // order. On failure a launch leaves no kernel running and a reload leaves
  // the running one alone. Taken by value: a large configuration is moved
  // in and handed back as the one the kernel runs, never copied.
  virtual Result<qlclient::PrunedConfig> start(std::string config) = 0;
  // Returns once no kernel runs.
  virtual void stop() = 0;
  virtual bool running() const = 0;
  // Whether the kernel process is still alive, asked of the system now:
  // unlike running(), false from the moment the process ends, before its
  // watcher has noticed. False before the first launch.
  virtual bool alive() const = 0;
  virtual KernelStatus status() = 0;
  // At most the last `n` bytes of the kernel's log.
  virtual std::string tail(int64_t n) const = 0;
  // What the log holds now is never shown by tail() again: the console
  // passed to another user, who sees only what kernels wrote since.
  virtual void hideLog() = 0;
  // Empty when the kernel cannot say.
  virtual std::string version() = 0;
  // True once version() answers from memory, without running the kernel.
  virtual bool versionKnown() const = 0;
  // Called once each time a kernel process has ended, after running()
  // already reads false. Set before the first start().
  virtual void setOnExit(std::function<void()> onExit) = 0;
  // Ends a kernel an earlier helper left running. Before the first start().
  virtual void stopOrphan() = 0;
};

}  // namespace ql
