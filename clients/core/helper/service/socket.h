// The control socket and peer admission: only root and the user who owns the
// console may talk to the helper, and the socket file follows that user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/process.h"

namespace ql {

inline constexpr char kConsolePath[] = "/dev/console";
inline constexpr char kIdTool[] = "/usr/bin/id";
inline constexpr gid_t kAdminGroup = 80;

// Answers whether the peer may act as an administrator.
using AdminTest = std::function<bool()>;

// Who sent a request: the connecting process's uid as the socket reported it
// at accept (-1 when it could not), and its administrator test.
struct Peer {
  int uid = 0;
  AdminTest isAdmin;
};

// The socket file the helper made, known by its identity: only that file
// is ever given to a user, never whatever else comes to stand at its path.
struct ControlSocket {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int owner = -1;  // the uid it was last given to; -1: none yet
};

// Replaces whatever is at `sock.path` (never followed) with a listening Unix
// stream socket of mode 0600 and records its identity (owner -1). Returns
// the listening descriptor.
Result<int> listenControl(ControlSocket& sock);

// The console user changes at every login: the entry point calls this at
// once and then every kReownInterval for the life of the process.
inline constexpr auto kReownInterval = std::chrono::seconds(5);

// Whether the file at `sock.path` is still the socket the helper made.
bool stillOurs(const ControlSocket& sock);

// Gives the socket file to the console user unless nobody is logged in or
// `sock.owner` is that user already: first its mode back to 0600 and any
// extended ACL cleared (the former owner may have opened it to everybody),
// then its owner, each on the file itself, never through a link, and only
// while it is the socket the helper made. Failures are logged and leave
// `sock.owner`, so the next pass tries again.
void reownControl(ControlSocket& sock);

// Platform seam: removes every entry of the extended ACL of the file at
// `path` itself (a link is not followed). Linux: nothing to do, as the mode
// 0600 set before masks a POSIX ACL's entries. Errors: "acl PATH: reason".
Status clearACL(const std::string& path);

// The owner of "/dev/console" (following links), or -1 when unreadable.
int consoleUID();

// Admits the peer of an accepted connection when it is root or the console
// user (read anew now). On admission returns the peer's administrator test;
// otherwise the refusal reason ("uid %d is not the logged-in user", ...).
// The test runs `kIdTool` through `runner`, which must outlive it.
Result<AdminTest> checkPeer(int fd, Runner& runner);

// True when "/usr/bin/id -G UID" lists group 80; every failure is false.
bool isAdmin(Runner& runner, uid_t uid);

// Platform seam: the effective uid of a connected Unix socket's peer, or the
// refusal reason ("peer credentials: ...").
Result<uid_t> peerUID(int fd);

}  // namespace ql
