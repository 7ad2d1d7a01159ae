/*
 * Hands the close-on-exec flag to pipe2, socket and accept4 themselves, so no spawn on another
 * thread can fall between creation and marking.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace ql {

int cloexecPipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

int cloexecSocket(int domain, int type, int protocol) {
  return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int cloexecAccept(int fd, sockaddr* addr, socklen_t* len) {
  return accept4(fd, addr, len, SOCK_CLOEXEC);
}

short spawnCloexecFlags() { return 0; }

}  // namespace ql
