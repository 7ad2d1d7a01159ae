#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cerrno>

#include "clients/core/helper/service/socket.h"

namespace ql {

// Darwin reports a local peer through LOCAL_PEERCRED (level SOL_LOCAL, 0,
// option 1) into an xucred record of 76 bytes; only cr_uid is examined.
Result<uid_t> peerUID(int fd) {
  xucred cred{};
  socklen_t len = sizeof cred;
  static_assert(sizeof(xucred) == 76, "xucred layout");
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return Error{"peer credentials: " + errnoText(errno)};
  }
  return cred.cr_uid;
}

}  // namespace ql
