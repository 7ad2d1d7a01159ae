/*
 * Makes the helper's listening socket file, hands it to the console's owner and decides which
 * connected peers are admitted. listenControl records the file's device and inode in the
 * ControlSocket, and reownControl compares them before touching the file, so a listen must have
 * succeeded first. Both reownControl and checkPeer read the console's owner anew, so after a login
 * the new user can pass checkPeer while the file still has its former owner. checkPeer does not
 * settle administrator rights itself: it returns a test that does so when called.
 */
#include "clients/core/helper/service/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/fd.h"
#include "common/log.h"

namespace ql {

bool stillOurs(const ControlSocket& sock) {
  struct stat st;
  return lstat(sock.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sock.dev &&
         st.st_ino == sock.ino;
}

namespace {

// `op` on the file itself, again while a signal interrupts it.
template <class Op>
int untilDone(Op op) {
  int rc;
  do {
    rc = op();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

void reownControl(ControlSocket& sock) {
  int uid = consoleUID();
  // Nobody logged in (the login window runs as root) or already theirs.
  if (uid < 1 || uid == sock.owner) return;
  // Gone or replaced: the re-owner makes it anew before the next pass.
  if (!stillOurs(sock)) return;
  const char* path = sock.path.c_str();
  if (untilDone([&] { return fchmodat(AT_FDCWD, path, 0600, AT_SYMLINK_NOFOLLOW); }) != 0) {
    logLine("chmod socket: " + pathError("chmod", sock.path, errno).message);
    return;
  }
  if (Status s = clearACL(sock.path); !s.ok()) {
    logLine("socket: " + s.message());
    return;
  }
  if (untilDone([&] {
        return fchownat(AT_FDCWD, path, static_cast<uid_t>(uid), 0, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    logLine("chown socket: " + pathError("chown", sock.path, errno).message);
    return;
  }
  // Set only once all three steps are through, since a matching owner makes later calls return
  // early.
  sock.owner = uid;
}

int consoleUID() {
  struct stat st;
  if (stat(kConsolePath, &st) != 0) return -1;
  return static_cast<int>(st.st_uid);
}

Result<int> listenControl(ControlSocket& sock) {
  const std::string& path = sock.path;
  unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters is the
  // longest path taken.
  if (path.size() >= sizeof addr.sun_path) {
    return Error{"listen unix " + path + ": bind: invalid argument"};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = cloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return sysError("listen unix " + path + ": socket", errno);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    close(fd);
    return sysError("listen unix " + path + ": bind", e);
  }
  struct stat st;
  // The file bind made is root's alone until the first re-own.
  if (fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    int e = errno;
    close(fd);
    return pathError("chmod", path, e);
  }
  sock.dev = st.st_dev;
  sock.ino = st.st_ino;
  // No uid matches -1, so the next re-own with a user logged in does its work even if that user
  // owned the former file.
  sock.owner = -1;
  return fd;
}

Result<AdminTest> checkPeer(int fd, Runner& runner) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_UNIX) {
    return Error{"not a unix socket"};
  }
  Result<uid_t> uid = peerUID(fd);
  if (!uid.ok()) return uid.error();
  uid_t peer = *uid;
  if (peer == 0) return AdminTest([] { return true; });
  int console = consoleUID();
  // Without the sign check, a failed read's -1 would cast to the largest uid_t and could equal a
  // peer's uid.
  if (console >= 0 && static_cast<uid_t>(console) == peer) {
    return AdminTest([&runner, peer] { return isAdmin(runner, peer); });
  }
  return Error{"uid " + std::to_string(peer) + " is not the logged-in user"};
}

bool isAdmin(Runner& runner, uid_t uid) {
  Result<RunOutput> r = runner.run({kIdTool, "-G", std::to_string(uid)}, {}, Capture::Stdout);
  if (!r.ok() || !r->success()) return false;
  std::istringstream fields(r->out);
  std::string f;
  while (fields >> f) {
    // Whole fields are compared, so "20 80" matches but "180 801" does not.
    if (f == std::to_string(kAdminGroup)) return true;
  }
  return false;
}

}  // namespace ql
