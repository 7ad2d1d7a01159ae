#include "clients/core/helper/kernel/logwait.h"

#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace ql {

LogWatch::LogWatch(const std::string& path) {
  // O_EVTONLY: the descriptor only carries events, so it never keeps the
  // volume busy; kqueues themselves are not inherited by children.
  watch_ = open(path.c_str(), O_EVTONLY | O_CLOEXEC);
  if (watch_ < 0) return;
  fd_ = kqueue();
  if (fd_ >= 0) fcntl(fd_, F_SETFD, FD_CLOEXEC);
  struct kevent ev;
  EV_SET(&ev, watch_, EVFILT_VNODE, EV_ADD | EV_CLEAR,
         NOTE_WRITE | NOTE_EXTEND | NOTE_RENAME | NOTE_DELETE, 0, nullptr);
  if (fd_ < 0 || kevent(fd_, &ev, 1, nullptr, 0, nullptr) < 0) {
    if (fd_ >= 0) close(fd_);
    close(watch_);
    fd_ = watch_ = -1;
  }
}

LogWatch::~LogWatch() {
  if (fd_ >= 0) close(fd_);
  if (watch_ >= 0) close(watch_);
}

void LogWatch::wait(std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  if (fd_ < 0) {
    std::this_thread::sleep_for(limit);
    return;
  }
  timespec ts{static_cast<time_t>(limit.count() / 1000),
              static_cast<long>((limit.count() % 1000) * 1000000)};
  // EV_CLEAR resets the filter once reported, so each wakeup stands for the
  // writes made since the previous one.
  struct kevent out[8];
  int rc;
  do {
    rc = kevent(fd_, nullptr, 0, out, 8, &ts);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace ql
