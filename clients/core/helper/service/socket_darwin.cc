#include <sys/acl.h>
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

// An empty extended ACL set on the file itself (acl_set_link_np never
// follows a link) drops every entry the former owner may have added.
Status clearACL(const std::string& path) {
  acl_t empty = acl_init(0);
  if (empty == nullptr) return Error{"acl " + path + ": " + errnoText(errno)};
  int rc = acl_set_link_np(path.c_str(), ACL_TYPE_EXTENDED, empty);
  int e = errno;
  acl_free(empty);
  if (rc != 0) return Error{"acl " + path + ": " + errnoText(e)};
  return Status();
}

}  // namespace ql
