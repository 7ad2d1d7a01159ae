// The control socket's connections: accept, admission, line framing and
// attachment counting. What a command does is the handler's business; the
// server decides only who may speak, how much, and when a client counts as
// attached.
//
// The accept loop admits each new connection and hands it to the control
// loop, which owns it from then on until it is closed: one ready set tells
// the loop which connections have data (or room for an answer), and the
// loop answers at once what needs no waiting (a status poll). A command that
// may wait (for the handler's lock, a tool, the kernel) goes to the one
// worker, and its answer comes back to the loop through the loop's wake
// pipe. A connection is not read while a command of it is with the worker
// or while its peer has not taken an answer, so answers keep the order of
// their requests and the loop itself never waits for anybody.
#pragma once

#include <sys/types.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "clients/core/helper/service/protocol.h"
#include "clients/core/helper/service/socket.h"
#include "common/mutex.h"
#include "common/process.h"

namespace ql {

// What the server calls: tryHandle from its control loop, the others from
// its worker, one call at a time.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // One command other than "attach", answered whole. The request is the
  // handler's to take from: a large field may be moved out and freed as
  // soon as it has been read, instead of staying with the request.
  virtual Response handle(const Peer& peer, Request& req) = 0;
  // The same answer when it can be had without waiting for anything (a
  // lock, a tool, the kernel); nullopt sends the request to handle() on the
  // worker instead.
  virtual std::optional<Response> tryHandle(const Peer& peer, Request& req) = 0;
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
  // Fails at once when the control loop or its worker cannot start.
  [[nodiscard]] Status acceptLoop(int listenFd) EXCLUDES(mu_);

  // Hands the accept loop a new listening socket in place of its own, whose
  // file is gone; the old one is closed. From any thread, also before
  // acceptLoop has started; the server owns `listenFd` from then on.
  void replaceListener(int listenFd) EXCLUDES(mu_);

  // Ends the connections of every peer but root and `consoleUid`: a user who
  // left the console must not keep the helper's connections for the next
  // one. Called by the socket's re-owner; returns how many were ended.
  int dropAllBut(uid_t consoleUid) EXCLUDES(mu_);

  // Admitted connections the control loop holds; tests wait on it.
  int heldConnections() const { return held_.load(); }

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
  // A command for the worker, and then its answer for the loop.
  struct Job {
    enum class Kind { Handle, Attach, Detach };
    Conn* c = nullptr;
    Kind kind = Kind::Handle;
    Request req;          // Handle only
    std::string answer;   // the line for the peer, once run
  };
  enum class Watch { None, Read, Write };
  using Clock = std::chrono::steady_clock;

  // Admission, on the accept loop: a refused peer gets the reason as one
  // failure line; an admitted one goes to the control loop.
  void admit(int fd, int uid) EXCLUDES(mu_, inboxMu_);

  // Opens the ready set and the wake pipe and starts the loop and the
  // worker; on failure nothing is left running.
  Status startLoop();
  void wakeLoop();
  // Ends every connection, waits for all of them to be gone, stops the loop
  // and the worker and closes what startLoop opened.
  void stopConnections() EXCLUDES(mu_, inboxMu_);
  void controlLoop() EXCLUDES(mu_, inboxMu_);
  // Takes the admitted connections and the worker's answers.
  void takeInbox() EXCLUDES(mu_, inboxMu_);
  // Deadlines: a connection quiet long enough gives a large line's memory
  // back; one waiting for room to read gets it or its refusal.
  int nextWakeMs() const;
  void runTimers() EXCLUDES(mu_);

  // Everything below runs on the control loop, which alone touches a
  // connection's state. serve() takes `c` as far as it goes without
  // waiting: its answer not yet taken, the lines it holds, then (`read`)
  // one read. A line longer than kMaxLine, or one that would take the
  // unfinished lines of all connections past kMaxBuffered, is answered
  // "bad request: ..." once and dropped up to its line feed; the lines after
  // it are served as usual.
  void serve(Conn& c, bool read) EXCLUDES(mu_, inboxMu_);
  void readMore(Conn& c) EXCLUDES(mu_, inboxMu_);
  // Answers the lines of `held` (the line buffer's bytes, or a read of the
  // loop's own when the buffer was empty) and keeps what is left over.
  void take(Conn& c, std::string_view held) EXCLUDES(inboxMu_);
  size_t answerLines(Conn& c, std::string_view held) EXCLUDES(inboxMu_);
  void answer(Conn& c, std::string_view line) EXCLUDES(inboxMu_);
  void reply(Conn& c, std::string line);
  // Sends what the peer has not taken; false while some is left.
  static bool flush(Conn& c);
  void dispatch(Conn& c, Job::Kind kind, Request req = {}) EXCLUDES(inboxMu_);
  // No room for the next read: where a counted connection's peer has gone,
  // `c` waits a moment for such connections to leave and give their room
  // back (settle() then leaves it out of the ready set); otherwise, or
  // after that, its line is refused.
  void lackRoom(Conn& c) EXCLUDES(mu_);
  void refuseForRoom(Conn& c);
  void giveBack(Conn& c);
  // Where `c` goes once served: waiting for data, for room to write, for
  // the worker, or to its end.
  void settle(Conn& c) EXCLUDES(mu_, inboxMu_);
  bool watch(Conn& c, Watch w);
  // Detaches (on the worker) if attached, then forget().
  void end(Conn& c) EXCLUDES(mu_, inboxMu_);
  // Frees `c`, forgets and closes its descriptor.
  void forget(Conn* c) EXCLUDES(mu_);

  // The worker: runs each job in turn and hands its answer to the loop.
  void work() EXCLUDES(inboxMu_);

  // Counts a new connection of `uid` (-1: unknown) unless a cap is reached.
  bool enter(int fd, int uid) EXCLUDES(mu_);
  bool fits(int uid) const REQUIRES(mu_);
  // fits(), or once a counted connection's peer has gone, whether it fits
  // after waiting a moment for connections to leave.
  bool roomFor(int uid) REQUIRES(mu_);
  // Whether the peer of a counted connection has closed its end.
  bool anyPeerGone() const REQUIRES(mu_);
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
  std::atomic<int> held_{0};

  // The loop's ready set, the pipe that wakes it, its read buffer, the
  // connections it holds with a deadline, and the threads.
  int set_ = -1;
  int wake_[2] = {-1, -1};
  std::unique_ptr<char[]> scratch_;
  std::set<Conn*> timed_;
  std::optional<pthread_t> loopThread_, workerThread_;

  // What the accept loop and the worker hand the control loop, and the
  // worker's queue.
  Mutex inboxMu_;
  std::vector<Conn*> arrived_ GUARDED_BY(inboxMu_);
  std::vector<Job> done_ GUARDED_BY(inboxMu_);
  std::deque<Job> jobs_ GUARDED_BY(inboxMu_);
  bool quit_ GUARDED_BY(inboxMu_) = false;
  CondVar work_;  // signalled as jobs come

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
