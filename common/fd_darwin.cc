#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace ql {

// Darwin has no pipe2/accept4/SOCK_CLOEXEC, so a spawn on another thread could
// slip between creation and fcntl; POSIX_SPAWN_CLOEXEC_DEFAULT (below) closes
// that window for every child we start.
static int setCloexec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int cloexecPipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  setCloexec(fds[0]);
  setCloexec(fds[1]);
  return 0;
}

int cloexecSocket(int domain, int type, int protocol) {
  return setCloexec(socket(domain, type, protocol));
}

int cloexecAccept(int fd, sockaddr* addr, socklen_t* len) {
  return setCloexec(accept(fd, addr, len));
}

short spawnCloexecFlags() { return POSIX_SPAWN_CLOEXEC_DEFAULT; }

}  // namespace ql
