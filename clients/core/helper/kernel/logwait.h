// Wakes a reader of a growing file as soon as something is written to it, so
// waiting for a line in the kernel's log costs the write itself, not a poll
// period. The deadline logic stays with the caller; this only sleeps.
#pragma once

#include <chrono>
#include <string>

namespace ql {

class LogWatch {
 public:
  // Starts watching `path`. A file that cannot be watched (missing, no
  // descriptor left) still works: wait() then just sleeps its limit.
  explicit LogWatch(const std::string& path);
  ~LogWatch();
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

  // Returns once the file has been written to, renamed or removed since the
  // watch began or since the previous wait() returned, or after `limit`,
  // whichever comes first. A write made before the call makes it return at
  // once, so read-then-wait never misses one.
  void wait(std::chrono::milliseconds limit);

  // True when changes wake the waiter (false: wait() is a plain sleep).
  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;     // inotify instance or kqueue
  int watch_ = -1;  // inotify watch descriptor, or the watched file's descriptor
};

}  // namespace ql
