#include <sys/socket.h>

#include <cerrno>

#include "clients/core/helper/service/socket.h"

namespace ql {

// Linux reports a peer's credentials through SO_PEERCRED.
Result<uid_t> peerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Error{"peer credentials: " + errnoText(errno)};
  }
  return cred.uid;
}

Status clearACL(const std::string&) { return Status(); }

}  // namespace ql
