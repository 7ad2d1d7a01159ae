// The kernel's log: "kernel.log" in the run directory, which the kernel
// writes through the descriptor it is launched with, and one previous file,
// "kernel.log.1", that the rotation fills. Positions in it are logical: they
// count every byte the kernel wrote since its launch, those rotated away
// included, so a reader that started before a rotation goes on where it was.
//
// Every file is opened relative to a descriptor of the run directory checked
// once per launch (a real directory, root's, not a link) and never through a
// link, so nothing planted at these names is truncated, copied or shown.
//
// Locking: the record has its own lock; the supervisor's threads (the start
// wait under the owner's lock, the rotation beside each process, `logs`)
// share it safely.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/mutex.h"

namespace ql {

inline constexpr char kLogName[] = "kernel.log";
inline constexpr char kPreviousLogName[] = "kernel.log.1";
// The rotation's copy until it is complete.
inline constexpr char kPreviousLogTmpName[] = "kernel.log.1.tmp";

class KernelLog {
 public:
  // `rotateAt`: the size past which "kernel.log" is moved to "kernel.log.1".
  KernelLog(std::string runDir, int64_t rotateAt);
  ~KernelLog();
  KernelLog(const KernelLog&) = delete;
  KernelLog& operator=(const KernelLog&) = delete;

  void setRotateAt(int64_t rotateAt) EXCLUDES(mu_);

  // For a launch: checks the run directory anew, creates or truncates
  // "kernel.log" in it (mode 0600), removes "kernel.log.1" and starts the
  // logical count at 0. Returns the kernel's descriptor (write only,
  // appending), which the caller owns; the record keeps its own. Errors:
  // "open ..." or the directory's refusal (see openCheckedDir).
  Result<int> openForLaunch() EXCLUDES(mu_);

  // Moves the log to "kernel.log.1" once it is past `rotateAt`: copies it,
  // then empties it. Nothing the kernel writes during the copy is lost; only
  // what it writes between the last look at the size and the truncation,
  // two system calls apart, can be. False once another launch has begun
  // since `generation` (the caller's launch is over).
  bool rotateIfDue(int generation) EXCLUDES(mu_);
  // The launch the record now follows (bumped by openForLaunch).
  int generation() const EXCLUDES(mu_);

  // The logical size: every byte written since the launch.
  int64_t size() const EXCLUDES(mu_);

  // Hands the text from logical position `pos` on to `take`, a piece at a
  // time, and moves `pos` past it. Text rotated out of both files (two
  // rotations since the last read) is skipped.
  void readOn(int64_t& pos, const std::function<void(std::string_view)>& take) const
      EXCLUDES(mu_);

  // At most the last `n` bytes of the log, the end of "kernel.log.1" first
  // when "kernel.log" holds fewer; nothing from before the last hideAll().
  std::string tail(int64_t n) const EXCLUDES(mu_);

  // What has been written so far is never shown again by tail(), until the
  // next launch starts a new log.
  void hideAll() EXCLUDES(mu_);

  // Removes the rotation's copy that a killed helper may have left. Only
  // while no kernel of ours runs.
  void removeLeftovers() EXCLUDES(mu_);

  // For tests: runs between the copy and the truncation of each rotation.
  void setBeforeTruncate(std::function<void()> hook) EXCLUDES(mu_);

 private:
  // The directory descriptor: the launch's, or one opened and checked now.
  Result<int> dir() const REQUIRES(mu_);
  // "kernel.log": the launch's descriptor, or one opened now into `own`
  // (-1 otherwise) that the caller closes; -1 when it cannot be opened.
  int openCurrent(int& own) const REQUIRES(mu_);
  int64_t currentSize() const REQUIRES(mu_);
  // Copies the log into the previous file's copy; false on a failure.
  bool copyOut(int out, int64_t& copied) REQUIRES(mu_);
  void dropPrevious() REQUIRES(mu_);
  void readRange(int fd, int64_t from, int64_t to,
                 const std::function<void(std::string_view)>& take) const REQUIRES(mu_);

  const std::string runDir_;
  mutable Mutex mu_;
  int64_t rotateAt_ GUARDED_BY(mu_);
  mutable int dirFd_ GUARDED_BY(mu_) = -1;
  int writer_ GUARDED_BY(mu_) = -1;  // our own descriptor of the kernel's file
  int reader_ GUARDED_BY(mu_) = -1;  // "kernel.log" as launched, for reading
  int previous_ GUARDED_BY(mu_) = -1;  // "kernel.log.1" as rotated, for reading
  int64_t base_ GUARDED_BY(mu_) = 0;      // logical position of reader_'s first byte
  int64_t prevBase_ GUARDED_BY(mu_) = 0;  // of previous_'s first byte
  int64_t hidden_ GUARDED_BY(mu_) = 0;    // tail shows nothing before this
  int generation_ GUARDED_BY(mu_) = 0;
  std::function<void()> beforeTruncate_ GUARDED_BY(mu_);
};

// The kernel's own words that answer a launch or a reload.
inline constexpr std::string_view kStartedText = "sing-box started";
inline constexpr std::string_view kReloadFailedText = "reload service";

// Reads a growing log from a logical position on, a pass at a time, each
// pass only what was appended since the previous one: a kernel that writes
// much before it starts must not make every wake-up cost the whole text. It
// keeps what the start wait needs: the last few bytes (a marker may straddle
// two passes) and the last non-blank line.
class LogScan {
 public:
  LogScan(const KernelLog& log, int64_t offset) : log_(log), pos_(offset) {}

  // Reads what was appended since the previous pass, across a rotation.
  void pass();
  // Whether the text read so far holds each marker.
  bool started() const { return started_; }
  bool reloadFailed() const { return reloadFailed_; }
  // The last non-blank line of everything read, trimmed.
  std::string lastLine() const;

 private:
  static constexpr size_t kOverlap = 32;       // longer than any marker
  static constexpr size_t kLineCap = 1 << 16;  // a line without end keeps its tail

  void take(std::string_view chunk);

  const KernelLog& log_;
  int64_t pos_;
  std::string tailBytes_;
  bool started_ = false;
  bool reloadFailed_ = false;
  std::string line_;  // the line being read (no line feed yet)
  std::string lastFull_;
};

}  // namespace ql
