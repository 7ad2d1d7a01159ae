/*
 * Builds the socket set on epoll: each member has one registration holding its event mask and its
 * tag, and a wait hands back the tags of the members that are due.
 */
#include <sys/epoll.h>

#include "common/ready_set.h"

namespace ql {
namespace {

constexpr int kMaxEvents = 64;

}  // namespace

int ReadySet::open() { return epoll_create1(EPOLL_CLOEXEC); }

int ReadySet::add(int set, int fd, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = tag;
  return epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -errno;
}

int ReadySet::want(int set, int fd, void* tag, bool write) {
  epoll_event ev{};
  // EPOLL_CTL_MOD replaces mask and data together, so the tag must be given again.
  ev.events = write ? EPOLLOUT : EPOLLIN;
  ev.data.ptr = tag;
  return epoll_ctl(set, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -errno;
}

int ReadySet::remove(int set, int fd) {
  // Before Linux 2.6.9 the event argument had to be non-null even here.
  epoll_event ev{};
  return epoll_ctl(set, EPOLL_CTL_DEL, fd, &ev) == 0 ? 0 : -errno;
}

int ReadySet::ready(int set, void** tags, int max, int waitMs) {
  epoll_event evs[kMaxEvents];
  int n;
  do {
    // A larger max still yields at most 64 tags; members left over stay ready and show up in a
    // later call.
    n = epoll_wait(set, evs, max < kMaxEvents ? max : kMaxEvents, waitMs);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  for (int i = 0; i < n; i++) tags[i] = evs[i].data.ptr;
  return n;
}

}  // namespace ql
