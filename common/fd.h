// Descriptors that never leak into children: every pipe, socket and accepted
// connection is created close-on-exec atomically where the platform allows.
#pragma once

#include <sys/socket.h>

namespace ql {

// pipe(2) with both ends close-on-exec; returns 0 or an errno value.
int cloexecPipe(int fds[2]);
// socket(2), close-on-exec; -1 with errno on failure.
int cloexecSocket(int domain, int type, int protocol);
// accept(2), close-on-exec; -1 with errno on failure.
int cloexecAccept(int fd, sockaddr* addr, socklen_t* len);
// Extra posix_spawn flags that keep descriptors from leaking (0 where
// close-on-exec is already atomic).
short spawnCloexecFlags();

}  // namespace ql
