#include "clients/core/helper/kernel/logwait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ql {

LogWatch::LogWatch(const std::string& path) {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return;
  watch_ = inotify_add_watch(fd_, path.c_str(),
                             IN_MODIFY | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF);
  if (watch_ < 0) {
    close(fd_);
    fd_ = -1;
  }
}

LogWatch::~LogWatch() {
  if (fd_ >= 0) close(fd_);
}

void LogWatch::wait(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  if (fd_ < 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return;
  // Drain every queued event: one wakeup per burst of writes is enough,
  // the caller re-reads the whole text anyway.
  alignas(inotify_event) char buf[4096];
  while (read(fd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace ql
