#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include "common/ready_set.h"

namespace ql {
namespace {

constexpr int kMaxEvents = 64;

}  // namespace

// kqueue(2): a kqueue descriptor is itself readable while events are
// pending on it, so the loop can wait on it like on a socket; its knotes go
// when their descriptor is closed. kqueue descriptors are not inherited
// across fork, and close-on-exec is set for exec without fork as well.
int ReadySet::open() {
  int kq = kqueue();
  if (kq >= 0 && fcntl(kq, F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    close(kq);
    errno = e;
    return -1;
  }
  return kq;
}

int ReadySet::add(int set, int fd, void* tag) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_READ, EV_ADD, 0, 0, tag);
  return kevent(set, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : -errno;
}

// A member has one filter at a time: the read filter is turned off while
// the write filter stands in for it, and the write filter deleted again.
// The read filter comes first: kevent stops at a change that fails.
int ReadySet::want(int set, int fd, void* tag, bool write) {
  struct kevent change[2];
  EV_SET(&change[0], fd, EVFILT_READ, write ? EV_DISABLE : EV_ENABLE, 0, 0, tag);
  EV_SET(&change[1], fd, EVFILT_WRITE, write ? EV_ADD : EV_DELETE, 0, 0, tag);
  return kevent(set, change, 2, nullptr, 0, nullptr) == 0 ? 0 : -errno;
}

// EV_DELETE removes the knote at once; an event it had pending is dropped
// with it, so no later kevent returns its udata. A write filter left by
// want() goes too; most members have none.
int ReadySet::remove(int set, int fd) {
  struct kevent change;
  EV_SET(&change, fd, EVFILT_WRITE, EV_DELETE, 0, 0, nullptr);
  (void)kevent(set, &change, 1, nullptr, 0, nullptr);
  EV_SET(&change, fd, EVFILT_READ, EV_DELETE, 0, 0, nullptr);
  return kevent(set, &change, 1, nullptr, 0, nullptr) == 0 ? 0 : -errno;
}

int ReadySet::ready(int set, void** tags, int max, int waitMs) {
  struct kevent evs[kMaxEvents];
  const timespec wait{waitMs / 1000, static_cast<long>(waitMs % 1000) * 1000000};
  int n;
  do {
    n = kevent(set, nullptr, 0, evs, max < kMaxEvents ? max : kMaxEvents, waitMs < 0 ? nullptr : &wait);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (int i = 0; i < n; i++) tags[i] = evs[i].udata;
  return n;
}

}  // namespace ql
