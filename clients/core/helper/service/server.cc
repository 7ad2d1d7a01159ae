#include "clients/core/helper/service/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients/core/helper/service/memory.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/ready_set.h"
#include "common/thread.h"
#include "common/unicode.h"

namespace ql {
namespace {

// A connection without an unfinished line is read into the loop's own
// buffer of this size, and keeps none of its own: hundreds of open
// connections then cost little.
constexpr size_t kReadBuffer = 64 * 1024;
// What a line longer than kReadBuffer took to decode and answer, and a line
// buffer grown past kKeepBuffer, are given back once the connection has been
// quiet for kGiveBackAfter.
constexpr size_t kKeepBuffer = 1 << 20;
constexpr std::chrono::milliseconds kGiveBackAfter{500};
// How long a new connection at a cap, or a line beyond the room left for
// unfinished lines, waits for connections whose peers have gone.
constexpr std::chrono::seconds kLeavingWait{2};
// Room every connection has without drawing on the shared budget: ordinary
// requests never wait on what other connections hold.
constexpr size_t kFreeRoom = kReadBuffer;
// No line buffer needs more: a line of the largest size plus one read.
constexpr size_t kMaxHeld = Server::kMaxLine + kReadBuffer;

// Ready connections taken from the loop's set in one call.
constexpr int kLoopBatch = 64;

// Bytes read from one connection and not yet answered. Capacity beyond
// kFreeRoom is charged to a budget shared by all connections before it is
// allocated, so the unfinished lines of many clients together stay bounded.
class LineBuffer {
 public:
  explicit LineBuffer(std::atomic<size_t>& budget) : budget_(budget) {}
  ~LineBuffer() { drop(); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string_view held() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  char* tail() { return data_ + size_; }
  size_t room() const { return cap_ - size_; }
  void grew(size_t n) { size_ += n; }

  // Room for `n` more bytes; false when the budget (or the allocator) cannot
  // cover it, with nothing changed.
  bool reserve(size_t n) {
    if (cap_ - size_ >= n) return true;
    size_t need = size_ + n;
    // Doubling keeps a large line's copies few; near the budget's end the
    // exact need is tried before giving up.
    size_t cap = std::max(need, std::min(cap_ * 2, kMaxHeld));
    if (!charge(cap)) {
      cap = need;
      if (!charge(cap)) return false;
    }
    void* p = std::realloc(data_, cap);
    if (!p) {
      budget_ -= growth(cap);
      return false;
    }
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }

  // Forgets the first `n` bytes.
  void consume(size_t n) {
    if (n == 0) return;
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

  // Frees the memory and its charge.
  void drop() {
    std::free(data_);
    budget_ -= charged(cap_);
    data_ = nullptr;
    cap_ = size_ = 0;
  }

 private:
  static size_t charged(size_t cap) { return cap > kFreeRoom ? cap - kFreeRoom : 0; }
  // What growing to `cap` (always more than now) adds to the charge. Only
  // the growth: charging the new block whole while the old one was still
  // counted refused a connection growing past half the budget whenever
  // another held the other half, though realloc gives the old block back.
  size_t growth(size_t cap) const { return charged(cap) - charged(cap_); }

  bool charge(size_t cap) {
    size_t add = growth(cap);
    size_t cur = budget_.load();
    do {
      if (add > Server::kMaxBuffered - std::min(cur, Server::kMaxBuffered)) return false;
    } while (!budget_.compare_exchange_weak(cur, cur + add));
    return true;
  }

  std::atomic<size_t>& budget_;
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Answers go out in one write where the socket takes them whole; failures
// are ignored and surface as the next failed read.
void writeAll(int fd, const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

bool wouldWait(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

}  // namespace

// A connection, owned by the control loop from its admission to its end.
struct Server::Conn {
  Conn(int socket, int peerUid, std::atomic<size_t>& budget) : fd(socket), buf(budget) {
    peer.uid = peerUid;
  }
  const int fd;
  Peer peer;  // read by the worker too, never changed after admission
  bool attached = false;
  LineBuffer buf;  // bytes read and not yet answered
  RequestDecoder decoder;
  size_t scanned = 0;     // bytes held that are known to hold no line feed
  bool skipping = false;  // inside a refused line, up to its line feed
  // A large line was answered: its memory goes back once the connection has
  // been quiet for kGiveBackAfter. Handing it back at once made each of a
  // run of large lines fault all its pages in anew, which cost more than
  // reading it. The decoder keeps the room of a large string until then.
  bool giveBack = false;
  bool over = false;  // end of stream or a failed read; ends once all is answered
  bool busy = false;  // a command of its own is with the worker
  std::string out;    // an answer the peer has not taken whole yet
  size_t sent = 0;
  Watch watch = Watch::None;
  bool roomWait = false;  // for connections to leave and give room back
  // The end of the room wait, or when a quiet connection gives a large
  // line's memory back; {}: none.
  Clock::time_point due;
};

bool Server::fits(int uid) const {
  int total = static_cast<int>(open_.size());
  if (total >= kMaxConnections) return false;
  if (uid == 0) return true;
  auto mine = perUser_.find(uid);
  return total < kMaxConnections - kRootReserve &&
         (mine == perUser_.end() || mine->second < kMaxUserConnections);
}

bool Server::anyPeerGone() const {
  // Descriptors stay open while they are in open_, which the lock keeps.
  std::vector<pollfd> fds;
  fds.reserve(open_.size());
  for (const auto& [fd, uid] : open_) fds.push_back({fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), 0) <= 0) return false;
  return std::any_of(fds.begin(), fds.end(), [](const pollfd& p) {
    if (p.revents & (POLLHUP | POLLERR)) return true;
    // The end of the stream with nothing before it, where no hang-up shows.
    char b;
    return (p.revents & POLLIN) && recv(p.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  });
}

bool Server::roomFor(int uid) {
  // A peer that closes connections and opens another finds the room it
  // left, even where their ends have not been read yet.
  const auto deadline = Clock::now() + kLeavingWait;
  while (!fits(uid)) {
    if (stopping_ || !anyPeerGone() || !gone_.waitUntil(mu_, deadline)) return fits(uid);
  }
  return true;
}

bool Server::enter(int fd, int uid) {
  MutexLock lock(mu_);
  if (!roomFor(uid)) return false;
  open_[fd] = uid;
  perUser_[uid]++;
  return true;
}

void Server::leave(int fd) {
  MutexLock lock(mu_);
  dropped_.erase(fd);
  auto it = open_.find(fd);
  if (it == open_.end()) return;
  if (--perUser_[it->second] == 0) perUser_.erase(it->second);
  open_.erase(it);
  gone_.notifyAll();
  if (stopping_) wakeLoop();
}

int Server::dropAllBut(uid_t consoleUid) {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& [fd, uid] : open_) {
    if (uid == 0 || uid == static_cast<int>(consoleUid)) continue;
    // A connection busy with a command leaves only once it is done: it was
    // ended and counted once already.
    if (!dropped_.insert(fd).second) continue;
    // Whoever holds the connection sees the end of stream, detaches and
    // closes; the descriptor stays valid until it has left open_.
    shutdown(fd, SHUT_RDWR);
    n++;
  }
  return n;
}

void Server::replaceListener(int listenFd) {
  MutexLock lock(mu_);
  if (nextListener_ >= 0) close(nextListener_);
  nextListener_ = listenFd;
  if (acceptWake_[1] >= 0) {
    char b = 0;
    (void)!write(acceptWake_[1], &b, 1);
  }
}

namespace {

// A listener that never blocks the accept: a connection gone between the
// wake-up and the accept must not hold the loop from a new listener.
void setNonBlocking(int listenFd) {
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

int Server::waitAccept(int listenFd) {
  int wake;
  {
    MutexLock lock(mu_);
    wake = acceptWake_[0];
  }
  for (;;) {
    {
      MutexLock lock(mu_);
      if (nextListener_ >= 0) {
        close(listenFd);
        listenFd = std::exchange(nextListener_, -1);
        setNonBlocking(listenFd);
      }
    }
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = poll(p, wake >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    // Closed, or shut down to end the loop (a listener hangs up only so).
    if (p[0].revents & (POLLNVAL | POLLHUP | POLLERR)) return -1;
    if (p[0].revents != 0) return listenFd;
    char drain[16];
    (void)!read(wake, drain, sizeof drain);
  }
}

Status Server::acceptLoop(int listenFd) {
  Status started = startLoop();
  if (!started.ok()) return started;
  {
    // A full pipe already wakes the wait; the writer never waits.
    MutexLock lock(mu_);
    if (int e = cloexecPipe(acceptWake_); e == 0) {
      for (int end : acceptWake_) fcntl(end, F_SETFL, O_NONBLOCK);
    } else {
      logLine("accept: " + sysError("pipe", e).message + "; the socket is not made anew");
      acceptWake_[0] = acceptWake_[1] = -1;
    }
  }
  setNonBlocking(listenFd);
  for (;;) {
    listenFd = waitAccept(listenFd);
    if (listenFd < 0) break;
    int fd = cloexecAccept(listenFd, nullptr, nullptr);
    if (fd < 0) {
      int e = errno;
      if (e == EBADF || e == EINVAL || e == ENOTSOCK) break;  // the socket was closed
      if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED) {
        logLine("accept: " + sysError("accept", e).message);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // macOS hands the listener's O_NONBLOCK on to the connection.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Unknown credentials count as an ordinary user's; admission refuses
    // such a peer anyway.
    Result<uid_t> peer = peerUID(fd);
    int uid = peer.ok() ? static_cast<int>(*peer) : -1;
    if (!enter(fd, uid)) {
      // The line fits an empty socket buffer; never wait for this peer.
      std::string line = encodeResponse(Response::failure("too many connections"));
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    admit(fd, uid);
  }
  stopConnections();
  MutexLock lock(mu_);
  for (int& end : acceptWake_) {
    if (end >= 0) close(end);
    end = -1;
  }
  return Status();
}

void Server::admit(int fd, int uid) {
  Result<AdminTest> admin = checkPeer(fd, runner_);
  if (!admin.ok()) {
    logLine("refused: " + admin.message());
    writeAll(fd, encodeResponse(Response::failure(admin.message())));
    leave(fd);
    close(fd);
    return;
  }
  auto* c = new Conn(fd, uid, buffered_);
  c->peer.isAdmin = std::move(*admin);
  {
    MutexLock lock(inboxMu_);
    arrived_.push_back(c);
  }
  wakeLoop();
}

Status Server::startLoop() {
  set_ = ReadySet::open();
  if (set_ < 0) return sysError("kqueue/epoll", errno);
  Status st;
  if (int e = cloexecPipe(wake_); e != 0) st = sysError("pipe", e);
  // A full pipe already wakes the loop: the writer never waits, and the
  // loop drains it without waiting either.
  for (int end : wake_) {
    if (st.ok() && fcntl(end, F_SETFL, O_NONBLOCK) != 0) st = sysError("fcntl", errno);
  }
  if (st.ok() && ReadySet::add(set_, wake_[0], &wake_) != 0) st = sysError("add", errno);
  scratch_.reset(new char[kReadBuffer]);  // never zeroed: touched only as read into
  auto start = [&](std::optional<pthread_t>& thread, void (Server::*run)()) {
    if (!st.ok()) return;
    Result<pthread_t> t = startJoinableThread([this, run] { (this->*run)(); });
    if (t.ok()) thread = *t;
    st = t.status();
  };
  start(loopThread_, &Server::controlLoop);
  start(workerThread_, &Server::work);
  if (!st.ok()) stopConnections();
  return st;
}

void Server::wakeLoop() {
  char b = 0;
  (void)!write(wake_[1], &b, 1);
}

void Server::stopConnections() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (const auto& [fd, uid] : open_) shutdown(fd, SHUT_RDWR);
    // A connection waiting for room stops waiting.
    wakeLoop();
    while (!open_.empty()) gone_.wait(mu_);
  }
  if (loopThread_) {
    wakeLoop();
    pthread_join(*loopThread_, nullptr);
  }
  if (workerThread_) {
    {
      MutexLock lock(inboxMu_);
      quit_ = true;
    }
    work_.notifyAll();
    pthread_join(*workerThread_, nullptr);
  }
  for (int fd : {set_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void Server::controlLoop() {
  void* tags[kLoopBatch];
  for (;;) {
    int n = ReadySet::ready(set_, tags, kLoopBatch, nextWakeMs());
    if (n < 0) {
      logLine("control loop: " + sysError("wait", -n).message);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool woken = false;
    for (int i = 0; i < n; i++) {
      if (tags[i] == &wake_) {
        woken = true;
      } else {
        serve(*static_cast<Conn*>(tags[i]), true);
      }
    }
    if (woken) {
      takeInbox();
      MutexLock lock(mu_);
      if (stopping_ && open_.empty()) return;
    }
    runTimers();
  }
}

void Server::takeInbox() {
  char drain[64];
  while (read(wake_[0], drain, sizeof drain) > 0) {
  }
  std::vector<Conn*> arrived;
  std::vector<Job> done;
  {
    MutexLock lock(inboxMu_);
    arrived.swap(arrived_);
    done.swap(done_);
  }
  for (Conn* c : arrived) {
    held_++;
    settle(*c);
  }
  for (Job& d : done) {
    d.c->busy = false;
    if (d.kind == Job::Kind::Detach) {
      forget(d.c);
      continue;
    }
    reply(*d.c, std::move(d.answer));
    serve(*d.c, false);
  }
}

int Server::nextWakeMs() const {
  if (timed_.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  for (const Conn* c : timed_) next = std::min(next, c->due);
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 60000));
}

void Server::runTimers() {
  if (timed_.empty()) return;
  const auto now = Clock::now();
  // Connections leave as the loop goes: one waiting for room tries again
  // each time. Either call may end the connection.
  for (Conn* c : std::vector<Conn*>(timed_.begin(), timed_.end())) {
    if (c->roomWait) {
      lackRoom(*c);
    } else if (now >= c->due) {
      giveBack(*c);
    } else {
      continue;
    }
    settle(*c);
  }
}

void Server::serve(Conn& c, bool read) {
  if (flush(c)) {
    take(c, c.buf.held());
    if (read && !c.busy && c.out.empty() && !c.over) readMore(c);
  }
  settle(c);
}

void Server::readMore(Conn& c) {
  // A line under way, or the room a large one left, is read into in place.
  bool inBuf = c.buf.size() > 0 || c.buf.capacity() >= kReadBuffer;
  if (inBuf && !c.buf.reserve(kReadBuffer)) return lackRoom(c);
  char* to = inBuf ? c.buf.tail() : scratch_.get();
  ssize_t n = recv(c.fd, to, inBuf ? c.buf.room() : kReadBuffer, MSG_DONTWAIT);
  if (n < 0 && wouldWait(errno)) return;
  c.over = n <= 0;
  size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  if (inBuf) c.buf.grew(got);
  take(c, inBuf ? c.buf.held() : std::string_view(to, got));
}

void Server::take(Conn& c, std::string_view held) {
  size_t start = answerLines(c, held);
  if (!c.busy && c.out.empty()) {
    if (c.over) {
      // End of stream or a failed read: a last line without line feed is
      // still answered.
      if (!c.skipping) answer(c, held.substr(start));
      c.skipping = true;
    } else if (!c.skipping && held.size() - start > kMaxLine) {
      reply(c, encodeResponse(Response::failure("bad request: line longer than " +
                                                std::to_string(kMaxLine) + " bytes")));
      c.skipping = true;
    }
    // A refused line's bytes are dropped as they come.
    if (c.skipping) start = held.size();
  }
  if (held.data() == c.buf.held().data()) {
    c.buf.consume(start);
  } else if (size_t rest = held.size() - start; rest > 0) {
    if (!c.buf.reserve(rest)) {
      // Even the free room could not be had: the allocator is out.
      c.over = c.skipping = true;
      return;
    }
    std::memcpy(c.buf.tail(), held.data() + start, rest);
    c.buf.grew(rest);
  }
  if (c.skipping) c.scanned = 0;
  c.giveBack = c.giveBack || (c.buf.size() == 0 && c.buf.capacity() > kKeepBuffer);
}

size_t Server::answerLines(Conn& c, std::string_view held) {
  size_t start = 0;
  while (!c.busy && c.out.empty()) {
    size_t nl = held.find('\n', std::max(start, c.scanned));
    if (nl == std::string_view::npos) {
      c.scanned = held.size() - start;
      return start;
    }
    if (!c.skipping) answer(c, held.substr(start, nl - start));
    c.giveBack = c.giveBack || nl - start > kReadBuffer;
    c.skipping = false;
    start = nl + 1;
  }
  c.scanned = 0;
  return start;
}

void Server::answer(Conn& c, std::string_view line) {
  if (isBlank(line)) return;
  Result<Request> req = c.decoder.decode(line);
  if (!req.ok()) return reply(c, encodeResponse(Response::failure("bad request: " + req.message())));
  if (req->cmd == "attach") {
    if (c.attached) return reply(c, encodeResponse(Response::success()));
    c.attached = true;
    return dispatch(c, Job::Kind::Attach);
  }
  std::optional<Response> r = handler_.tryHandle(c.peer, *req);
  if (r) return reply(c, encodeResponse(*r));
  dispatch(c, Job::Kind::Handle, std::move(*req));
}

void Server::reply(Conn& c, std::string line) {
  if (c.out.empty()) {
    c.out = std::move(line);
  } else {
    c.out += line;
  }
  flush(c);
}

bool Server::flush(Conn& c) {
  while (c.sent < c.out.size()) {
    ssize_t w = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && wouldWait(errno)) return false;
    // Any other failure surfaces as the next failed read.
    if (w <= 0) break;
    c.sent += static_cast<size_t>(w);
  }
  std::string().swap(c.out);
  c.sent = 0;
  return true;
}

void Server::dispatch(Conn& c, Job::Kind kind, Request req) {
  c.busy = true;
  {
    MutexLock lock(inboxMu_);
    jobs_.push_back(Job{&c, kind, std::move(req), {}});
  }
  work_.notifyOne();
}

void Server::lackRoom(Conn& c) {
  if (!c.buf.reserve(kReadBuffer)) {
    // As at the connection cap: a peer that closes connections with long
    // lines and sends another finds the room they held, even where their
    // ends have not been read yet.
    bool wait;
    {
      MutexLock lock(mu_);
      wait = !stopping_ && anyPeerGone();
    }
    if (wait && !c.roomWait) {
      c.roomWait = true;
      c.due = Clock::now() + kLeavingWait;
    }
    if (wait && Clock::now() < c.due) return;
    refuseForRoom(c);
  }
  c.roomWait = false;
  c.due = {};
}

void Server::refuseForRoom(Conn& c) {
  if (!c.skipping) {
    reply(c, encodeResponse(Response::failure("bad request: unfinished lines on all connections exceed " +
                                              std::to_string(kMaxBuffered) + " bytes")));
  }
  c.skipping = true;
  bool large = c.buf.capacity() > kKeepBuffer;
  c.buf.drop();
  // What the decoder keeps is never more than the line buffer held; it goes
  // with it, so that both stay within the shared budget.
  c.decoder.release();
  c.scanned = 0;
  if (large) releaseMemory();
}

void Server::giveBack(Conn& c) {
  c.due = {};
  if (c.busy || c.buf.size() > 0) return;
  c.buf.drop();
  c.decoder.release();
  releaseMemory();
  c.giveBack = false;
}

void Server::settle(Conn& c) {
  Watch w = Watch::Read;
  if (c.busy || c.roomWait) {
    w = Watch::None;
  } else if (!c.out.empty()) {
    w = Watch::Write;
  } else if (c.over) {
    return end(c);
  } else if (c.buf.size() == 0 && c.giveBack) {
    c.due = Clock::now() + kGiveBackAfter;
  } else if (c.buf.size() == 0) {
    c.buf.drop();
  }
  if (c.due != Clock::time_point{}) {
    timed_.insert(&c);
  } else {
    timed_.erase(&c);
  }
  if (!watch(c, w)) end(c);
}

bool Server::watch(Conn& c, Watch w) {
  if (c.watch == w) return true;
  int e = 0;
  if (w == Watch::None) {
    e = ReadySet::remove(set_, c.fd);
  } else if (c.watch == Watch::None) {
    e = ReadySet::add(set_, c.fd, &c);
  }
  if (e == 0 && w != Watch::None && (w == Watch::Write || c.watch == Watch::Write)) {
    e = ReadySet::want(set_, c.fd, &c, w == Watch::Write);
  }
  if (e != 0) {
    logLine("control loop: " + sysError("watch", -e).message);
    return false;
  }
  c.watch = w;
  return true;
}

void Server::end(Conn& c) {
  (void)watch(c, Watch::None);
  c.watch = Watch::None;
  timed_.erase(&c);
  c.due = {};
  c.roomWait = false;
  // A detach may stop the kernel: on the worker, before the connection
  // closes.
  if (c.attached) {
    c.attached = false;
    return dispatch(c, Job::Kind::Detach);
  }
  forget(&c);
}

void Server::forget(Conn* c) {
  const int fd = c->fd;
  bool large = c->giveBack || c->buf.capacity() > kKeepBuffer;
  // Its buffer gives its charge back to the server, which may be gone once
  // the last connection has left.
  delete c;
  held_--;
  leave(fd);
  close(fd);
  // A burst's buffers are free by now but stay with the allocator.
  if (large) releaseMemory();
}

void Server::work() {
  for (;;) {
    Job job;
    {
      MutexLock lock(inboxMu_);
      while (jobs_.empty() && !quit_) work_.wait(inboxMu_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    switch (job.kind) {
      case Job::Kind::Handle:
        job.answer = encodeResponse(handler_.handle(job.c->peer, job.req));
        break;
      case Job::Kind::Attach:
        handler_.attach();
        job.answer = encodeResponse(Response::success());
        break;
      case Job::Kind::Detach:
        handler_.detach();
        break;
    }
    job.req = Request{};
    {
      MutexLock lock(inboxMu_);
      done_.push_back(std::move(job));
    }
    wakeLoop();
  }
}

}  // namespace ql
