// The control socket's connections: accept, admission, line framing and
// attachment counting. What a command does is the handler's business; the
// server decides only who may speak, how much, and when a client counts as
// attached.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>

#include "clients/core/helper/service/protocol.h"
#include "clients/core/helper/service/socket.h"
#include "common/mutex.h"
#include "common/process.h"

namespace ql {

// What the server calls; every call may come from any connection's task.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // One command other than "attach", answered whole.
  virtual Response handle(const AdminTest& admin, const Request& req) = 0;
  // A connection sent its first "attach"; later ones on it are not passed on.
  virtual void attach() = 0;
  // An attached connection ended; called once for each attach().
  virtual void detach() = 0;
};

class Server {
 public:
  // `runner` runs the administrator test; both must outlive the server.
  Server(CommandHandler& handler, Runner& runner) : handler_(handler), runner_(runner) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listening socket is closed; one task per connection.
  // A connection beyond the caps below gets one failure line ("too many
  // connections") and is closed.
  void acceptLoop(int listenFd);

  // Ends the connections of every peer but root and `consoleUid`: a user who
  // left the console must not keep the helper's connections for the next
  // one. Called by the socket's re-owner; returns how many were ended.
  int dropAllBut(uid_t consoleUid) EXCLUDES(mu_);

  static constexpr int kMaxConnections = 512;
  // One user's share, far below the whole so that a former console user
  // cannot lock out the next one.
  static constexpr int kMaxUserConnections = 64;
  // Connections of users other than root stop this far below the whole, so
  // root always gets in.
  static constexpr int kRootReserve = 64;
  // Far above the largest configuration a user sends.
  static constexpr size_t kMaxLine = size_t{64} << 20;
  // Bytes of unfinished lines held across all connections, beyond the small
  // read room each connection has of its own. Two lines of the largest size
  // fit; past it, the line that would grow the total is refused.
  static constexpr size_t kMaxBuffered = 2 * kMaxLine;

 private:
  // One connection: admission, the line loop, detach. A line longer than
  // kMaxLine, or one that would take the unfinished lines of all connections
  // past kMaxBuffered, is answered "bad request: ..." once and dropped up to
  // its line feed; the lines after it are served as usual.
  void serve(int fd);
  // Counts a new connection of `uid` (-1: unknown) unless a cap is reached.
  bool enter(int fd, int uid) EXCLUDES(mu_);
  // Forgets `fd` before it is closed, so that dropAllBut never reaches a
  // reused descriptor.
  void leave(int fd) EXCLUDES(mu_);
  // The next bytes of `fd` if they come within a moment, read without
  // sleeping; -1 (errno EAGAIN) when they did not or polling is not for now.
  ssize_t pollRead(int fd, char* into, size_t room);

  CommandHandler& handler_;
  Runner& runner_;
  // Capacity of the line buffers beyond their free room; see LineBuffer.
  std::atomic<size_t> buffered_{0};

  // open_.size(), read without the lock on every request.
  std::atomic<int> openCount_{0};
  // Held by the one task polling its socket; see pollRead.
  std::atomic_flag polling_ = ATOMIC_FLAG_INIT;

  Mutex mu_;
  std::map<int, int> open_ GUARDED_BY(mu_);     // descriptor -> peer uid, per connection task
  std::map<int, int> perUser_ GUARDED_BY(mu_);  // peer uid -> entries in open_
};

}  // namespace ql
