// The control socket's connections: accept, admission, line framing and
// attachment counting. What a command does is the handler's business; the
// server decides only who may speak, how much, and when a client counts as
// attached.
//
// One loop reads every connection that is idle and answers the requests
// that can be answered at once (a status poll); a connection with anything
// else to do (admission, a command that waits, a line longer than one read,
// an answer its peer does not take) is served by a task of its own until it
// is idle again, and then goes back to the loop. Many clients asking at once
// are then served by one wake-up instead of one per connection, and an idle
// connection costs no thread.
#pragma once

#include <sys/types.h>

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>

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
  virtual Response handle(const Peer& peer, const Request& req) = 0;
  // The same answer when it can be had without waiting for anything (a
  // lock, a tool, the kernel); nullopt sends the request to handle() on a
  // task instead. Called by the loop that reads every idle connection.
  virtual std::optional<Response> tryHandle(const Peer& peer, const Request& req) = 0;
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

  // Accepts until the listening socket is closed, then ends every
  // connection and returns once none is left. A connection beyond the caps
  // below gets one failure line ("too many connections") and is closed.
  void acceptLoop(int listenFd) EXCLUDES(mu_);

  // Hands the accept loop a new listening socket in place of its own, whose
  // file is gone; the old one is closed. From any thread, also before
  // acceptLoop has started; the server owns `listenFd` from then on.
  void replaceListener(int listenFd) EXCLUDES(mu_);

  // Ends the connections of every peer but root and `consoleUid`: a user who
  // left the console must not keep the helper's connections for the next
  // one. Called by the socket's re-owner; returns how many were ended.
  int dropAllBut(uid_t consoleUid) EXCLUDES(mu_);

  // Connections the loop holds, idle between requests; tests wait on it.
  int idleConnections() const { return idle_.load(); }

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
  struct Conn;

  // One connection on its task: admission the first time, then the line
  // loop until the connection is idle (back to the loop) or ends (detach).
  // A line longer than kMaxLine, or one that would take the unfinished lines
  // of all connections past kMaxBuffered, is answered "bad request: ..."
  // once and dropped up to its line feed; the lines after it are served as
  // usual.
  // True when the connection ended there.
  bool serve(std::unique_ptr<Conn> c);
  // The answer to one line that is not blank; nullopt when it has to wait
  // and `mayWait` is false.
  std::optional<Response> respond(Conn& c, RequestDecoder& decoder, std::string_view line,
                                  bool mayWait);
  // Hands `c` to the loop; false, with `c` still the caller's, when the loop
  // cannot take it.
  bool park(std::unique_ptr<Conn>& c);
  void startTask(std::unique_ptr<Conn> c);
  // Detaches if attached, forgets and closes.
  void end(std::unique_ptr<Conn> c);

  // Opens the loop's ready set and starts it; without it, tasks serve their
  // connections to the end as they read them.
  void startLoop();
  void wakeLoop();
  // Closes the ready set and the wake pipe; nothing may use them any more.
  void closeLoop();
  // The loop over idle connections, and what it does with a ready one: its
  // requests answered at once, or the connection handed to a task. Sets
  // `backToBack` when the request came soon after the answer before it.
  void readLoop();
  enum class Read { Nothing, Kept, Left };
  Read readReady(Conn* c, bool& backToBack);
  // Ends every connection and waits for all of them to be gone.
  void stopConnections() EXCLUDES(mu_);

  // Counts a new connection of `uid` (-1: unknown) unless a cap is reached.
  bool enter(int fd, int uid) EXCLUDES(mu_);
  bool fits(int uid) const REQUIRES(mu_);
  // fits(), or once a counted connection's peer has gone, whether it fits
  // after waiting a moment for connections to leave.
  bool roomFor(int uid) REQUIRES(mu_);
  // Whether the peer of a counted connection has closed its end.
  bool anyPeerGone() const REQUIRES(mu_);
  // Room for `n` more bytes in `c`'s line buffer; where the shared budget
  // cannot cover it while a counted connection's peer has gone, waits a
  // moment for such connections to leave and give their room back.
  bool reserveLine(Conn& c, size_t n) EXCLUDES(mu_);
  // Forgets `fd` before it is closed, so that dropAllBut never reaches a
  // reused descriptor.
  void leave(int fd) EXCLUDES(mu_);
  // Waits until a connection or a new listener comes; the listener to
  // accept on (the new one, the old closed), or -1 once it has failed.
  int waitAccept(int listenFd) EXCLUDES(mu_);

  CommandHandler& handler_;
  Runner& runner_;
  // Capacity of the line buffers beyond their free room; see LineBuffer.
  std::atomic<size_t> buffered_{0};

  // open_.size(), read without the lock on every request.
  std::atomic<int> openCount_{0};
  std::atomic<int> idle_{0};

  // The loop's ready set (-1: no loop; tasks then read their connections to
  // the end), the socket that wakes it and its thread.
  int set_ = -1;
  int wake_[2] = {-1, -1};
  std::optional<pthread_t> loopThread_;
  // Read buffer and request decoder of the loop's own.
  std::unique_ptr<char[]> scratch_;
  RequestDecoder decoder_;

  Mutex mu_;
  std::map<int, int> open_ GUARDED_BY(mu_);     // descriptor -> peer uid, per connection
  std::map<int, int> perUser_ GUARDED_BY(mu_);  // peer uid -> entries in open_
  std::set<int> dropped_ GUARDED_BY(mu_);  // ended by dropAllBut, not yet gone
  bool stopping_ GUARDED_BY(mu_) = false;
  // The accept loop's wake-up and the listener handed over for it.
  int acceptWake_[2] GUARDED_BY(mu_) = {-1, -1};
  int nextListener_ GUARDED_BY(mu_) = -1;
  CondVar gone_;  // signalled as connections leave
};

}  // namespace ql
