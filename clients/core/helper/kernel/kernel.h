// The supervisor of the one proxy kernel process: it writes the kernel's
// configuration into the run directory, has the kernel check it (dropping
// failed nodes and checking again), launches the kernel or makes a running
// one reload, waits for its start report, stops it and reports its status.
//
// Locking: every operation is called with the owner's lock held (the
// helper's `mu_`, by which its kernel is PT_GUARDED_BY), so no two of them
// overlap and the record keeps no lock of its own for its fields. The only
// other threads are the watcher and the log keeper of each process, which
// share only the records that carry their own locks. A watcher marks its
// process as ended before it calls `onExit`, and `onExit` may take the
// owner's lock: an owner that waits in stop() or terminate() under that lock
// is never blocked by it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clients/core/helper/kernel/control.h"
#include "clients/core/helper/kernel/hooks.h"
#include "clients/core/helper/kernel/kernel_log.h"
#include "clients/core/helper/kernel/orphan.h"
#include "common/error.h"
#include "common/exetrust.h"
#include "common/process.h"
#include "common/timelimits.h"

namespace ql {

// At most this many pruned entries are collected in one start.
inline constexpr size_t kMaxSkippedNodes = 20;

// What a Kernel holds its runs and its log to. The time limits are the ones
// in force, stated in timelimits.h and nowhere else; set single fields by
// name (KernelLimits{.started = ...}).
struct KernelLimits {
  // How long a launch or a reload may take to report "sing-box started".
  std::chrono::milliseconds started = timeLimits().kernelStarted;
  // How long the kernel may take to end on SIGTERM before SIGKILL.
  std::chrono::milliseconds grace = timeLimits().kernelGrace;
  // How long "check" and "version" may run.
  std::chrono::milliseconds check = timeLimits().kernelCheck;
  std::chrono::milliseconds version = timeLimits().kernelVersion;
  // "kernel.log" is moved to "kernel.log.1" (one previous file kept) once
  // it passes this size. The kernel's usual output is a few kB a minute;
  // even at debug level on a busy machine (tens of kB a second) 8 MiB
  // holds minutes of it, far more than `logs` shows (64 KB), while the two
  // files stay near 16 MiB whatever the kernel writes.
  int64_t logRotateAt = int64_t(8) << 20;
  // How often the log is read again when no change to it has woken the
  // wait: the safety net under the log watch, and what notices a kernel
  // that ended without writing.
  std::chrono::milliseconds reread{100};
};

// The whole environment of every kernel run: the kernel reads HOME, PATH,
// TMPDIR, SUDO_* and ENABLE_DEPRECATED_* (files given to a user, tools run
// by name, deprecated behaviour switched back on), so nothing of ours is
// handed on. PATH holds system directories only.
inline constexpr const char* kKernelPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// The version text in the output of "core version": its first line, less a
// leading "sing-box version", trimmed of white space.
std::string versionText(std::string_view out);

class Kernel final : public KernelControl {
 public:
  // `core`: absolute path of the kernel executable. `runDir`: the directory
  // that holds "config.json", "kernel.log" and "kernel.pid".
  Kernel(std::string core, std::string runDir, KernelHooks hooks);
  // Ends a running kernel (SIGTERM, SIGKILL after the grace period) and waits
  // until every watcher has finished, its onExit call included; so the
  // caller must not hold what onExit takes.
  ~Kernel() override;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // Called on the watcher thread once each time a kernel process has ended,
  // after running() already reads false. Set it before the first start().
  void setOnExit(std::function<void()> onExit) override;
  void setLimits(KernelLimits limits);
  const KernelLimits& limits() const { return limits_; }

  std::string configPath() const;  // runDir/"config.json"
  std::string logPath() const;     // runDir/"kernel.log"
  std::string pidPath() const;     // runDir/"kernel.pid"

  // True while the most recently launched process has not been waited for.
  bool running() const override;
  bool alive() const override;

  // Writes `config` to "config.json", checks it, prunes failed nodes (at most
  // kMaxSkippedNodes entries), then launches the kernel (or, when one runs,
  // sends it SIGHUP) and waits for its start report. Returns the
  // configuration as the kernel runs it (pruned) and the dropped entries in
  // order. Errors: "kernel PATH ..."
  // when the kernel file is refused (see trustedCore; then nothing is written
  // or run), "config check failed: LINE", the file and launch errors, and
  // those of waitStarted(). A launch that does not report started is stopped; a
  // reload that fails leaves the running kernel alone.
  Result<qlclient::PrunedConfig> start(std::string config) override;

  // Waits until the text of "kernel.log" from `offset` on contains
  // "sing-box started" (success), contains "reload service" ("reload failed:
  // LINE"), or the kernel has ended ("kernel exited: LINE"), where LINE is the
  // text's last non-blank line; after `limit`, "kernel did not report started
  // in time". The tests are made in that order on each text read.
  Status waitStarted(int64_t offset, std::chrono::milliseconds limit);

  // When a kernel runs, terminates it. Returns once no kernel runs.
  void stop() override;
  // SIGTERM to a running kernel; SIGKILL when it has not ended within the
  // grace period. Returns once it has ended and "kernel.pid" is removed.
  void terminate();

  // Running with pid, since and version, or stopped with the version and,
  // after an exit that was not success, its outcome.
  KernelStatus status() override;

  // The kernel's version ("1.11.4" from "sing-box version 1.11.4"), cached
  // once known; empty (and not cached) when the query fails or the kernel
  // file is refused.
  std::string version() override;
  bool versionKnown() const override { return !ver_.empty(); }

  // At most the last `n` bytes of the log (KernelLog::tail); empty when it
  // is missing.
  std::string tail(int64_t n) const override;
  void hideLog() override;

  // Ends a kernel left running by an earlier helper, found through
  // "kernel.pid" and recognised with isCoreProcess(). The pid file is
  // removed whenever it could be read. When "kernel.launch" says a launch
  // was under way (written before each spawn, removed once "kernel.pid"
  // names the process), every process running `core` is ended too and the
  // record removed. Must run before the first start().
  void stopOrphan() override;
  std::string launchRecordPath() const;  // runDir/"kernel.launch"
  std::string previousLogPath() const;  // runDir/"kernel.log.1"

  // The log's logical size: every byte the kernel wrote since the launch,
  // those rotated away included. Offsets given to waitStarted count so; a
  // rotation may happen while it waits.
  int64_t logSize() const;

 private:
  struct Proc;
  struct Watchers;

  // The kernel file, checked before each use: root's alone (openTrusted)
  // and, on macOS, signed by the helper's team. A missing file is not
  // refused here: running it then fails as any missing program does.
  // Errors: "kernel " and the reason, logged once for each new reason.
  Result<TrustedExe> trustedCore();
  Result<RunOutput> runCore(const TrustedExe& exe, std::vector<std::string> argv,
                            Capture capture, std::chrono::milliseconds limit);
  Result<qlclient::PrunedConfig> checkAndPrune(const TrustedExe& exe, std::string config);
  Status reload();
  Status launch(const TrustedExe& exe);
  void watch(std::shared_ptr<Proc> proc);
  void keepLog(std::shared_ptr<Proc> proc);
  // `group`: the kernel's whole process group (it leads one of its own).
  Status signal(int sig, bool group = false);
  void stopNamedOrphan();
  // `line`, or how the process ended when `line` is empty.
  std::string exitReason(std::string line) const;
  void stopUnnamedOrphans();
  // Ends every process whose executable is the kernel's; only before a kernel
  // of ours runs.
  void stopKernelsByExecutable();
  std::vector<std::string> kernelArgs(const char* verb) const;

  const std::string core_;
  const std::string runDir_;
  const KernelHooks hooks_;
  std::function<void()> onExit_;
  KernelLimits limits_;

  // The current or most recent process; null before the first launch. The
  // process's completion state inside is shared with its watcher.
  std::shared_ptr<Proc> proc_;
  std::chrono::system_clock::time_point since_;
  std::string ver_;
  std::string refused_;  // the refusal last logged; empty once the file passes
  std::shared_ptr<Watchers> watchers_;
  // Shared with the thread that rotates the log of the current process.
  std::shared_ptr<KernelLog> log_;
};

}  // namespace ql
