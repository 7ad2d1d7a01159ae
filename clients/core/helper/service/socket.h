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

// Replaces whatever is at `path` with a listening Unix stream socket of mode
// 0600. Returns the listening descriptor.
Result<int> listenControl(const std::string& path);

// The console user changes at every login: the entry point calls this at
// once and then every kReownInterval for the life of the process.
inline constexpr auto kReownInterval = std::chrono::seconds(5);

// Gives the socket file at `path` to the console user unless nobody is
// logged in or `owner` (the uid it was last given to, -1 at first) is that
// user already. Returns the uid the file now belongs to as far as known;
// failures are logged and leave `owner`.
int reownControl(const std::string& path, int owner);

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
