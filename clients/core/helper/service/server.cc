#include "clients/core/helper/service/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

constexpr size_t kReadBuffer = 64 * 1024;
// An idle connection waits in its read with this much room instead of a
// whole fill: hundreds of open connections then cost little.
constexpr size_t kIdleRead = 4 * 1024;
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

// A client that asks back to back (the app's bursts of commands, a status
// loop) has its next request picked up by the loop polling its ready set for
// a moment instead of going to sleep: on a virtual machine, or a core that
// idles deeply, the sleep and the wake-up between two requests cost more
// than everything the helper does to answer one. Only a request that came
// within kBackToBack of the answer before earns the poll, so an idle or slow
// client costs nothing. The poll yields the processor between tries: on a
// busy machine the client may be the task waiting for it. No polling once
// more than kPollingConnections are open, so many clients keep both cores.
constexpr std::chrono::microseconds kPollFor{50};
constexpr std::chrono::microseconds kBackToBack{1000};
constexpr int kPollingConnections = 2;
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

using Clock = std::chrono::steady_clock;

}  // namespace

// A connection's state between its task and the loop: whoever holds it owns
// it, the loop through the tag of its ready set.
struct Server::Conn {
  Conn(int socket, int peerUid, std::atomic<size_t>& budget) : fd(socket), buf(budget) {
    peer.uid = peerUid;
  }
  const int fd;
  bool admitted = false;
  Peer peer;  // its administrator test set at admission
  bool attached = false;
  // Bytes read and not yet answered. Empty while the loop holds the
  // connection; the loop leaves here what it could not answer at once.
  LineBuffer buf;
  // Answers the loop could not send without waiting, sent first by the task.
  std::string unsent;
  // When the last answer went out.
  Clock::time_point answered;
  // Stored by the task that hands the connection to the loop, loaded by the
  // loop when it takes it up: the ready set passes the connection on, but
  // the memory model (and the thread checker) knows nothing of it.
  std::atomic<bool> handedOver{false};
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

bool Server::reserveLine(Conn& c, size_t n) {
  if (c.buf.reserve(n)) return true;
  // As at the connection cap: a peer that closes connections with long lines
  // and sends another finds the room they held, even where their ends have
  // not been read yet.
  MutexLock lock(mu_);
  const auto deadline = Clock::now() + kLeavingWait;
  for (;;) {
    if (c.buf.reserve(n)) return true;
    if (stopping_ || !anyPeerGone() || !gone_.waitUntil(mu_, deadline)) return c.buf.reserve(n);
  }
}

bool Server::enter(int fd, int uid) {
  MutexLock lock(mu_);
  if (!roomFor(uid)) return false;
  open_[fd] = uid;
  perUser_[uid]++;
  openCount_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
  return true;
}

void Server::leave(int fd) {
  MutexLock lock(mu_);
  dropped_.erase(fd);
  auto it = open_.find(fd);
  if (it == open_.end()) return;
  if (--perUser_[it->second] == 0) perUser_.erase(it->second);
  open_.erase(it);
  openCount_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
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

void Server::acceptLoop(int listenFd) {
  startLoop();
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
    startTask(std::make_unique<Conn>(fd, uid, buffered_));
  }
  stopConnections();
  MutexLock lock(mu_);
  for (int& end : acceptWake_) {
    if (end >= 0) close(end);
    end = -1;
  }
}

void Server::startLoop() {
  int set = readySet::open();
  int wake[2] = {-1, -1};
  Status st = set < 0 ? sysError("kqueue/epoll", errno) : Status();
  if (st.ok()) {
    int e = cloexecPipe(wake);
    if (e != 0) st = sysError("pipe", e);
  }
  // A full pipe already wakes the loop: the writer never waits, and the
  // loop drains it without waiting either.
  for (int end : wake) {
    if (st.ok() && fcntl(end, F_SETFL, O_NONBLOCK) != 0) st = sysError("fcntl", errno);
  }
  if (st.ok() && readySet::add(set, wake[0], &wake_) != 0) st = sysError("add", errno);
  set_ = set;
  wake_[0] = wake[0];
  wake_[1] = wake[1];
  if (st.ok()) {
    scratch_ = std::make_unique<char[]>(kReadBuffer);
    Result<pthread_t> t = startJoinableThread([this] { readLoop(); });
    if (t.ok()) {
      loopThread_ = *t;
      return;
    }
    st = t.status();
  }
  // Without the loop every connection keeps its task, read to the end.
  logLine("control connections each keep a task: " + st.message());
  closeLoop();
}

void Server::closeLoop() {
  for (int fd : {set_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
  set_ = wake_[0] = wake_[1] = -1;
  scratch_.reset();
}

void Server::wakeLoop() {
  if (wake_[1] < 0) return;
  char b = 0;
  (void)!write(wake_[1], &b, 1);
}

void Server::stopConnections() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (const auto& [fd, uid] : open_) shutdown(fd, SHUT_RDWR);
    while (!open_.empty()) gone_.wait(mu_);
  }
  if (loopThread_) {
    wakeLoop();
    pthread_join(*loopThread_, nullptr);
    loopThread_.reset();
  }
  closeLoop();
}

void Server::startTask(std::unique_ptr<Conn> c) {
  // The lambda owns the connection until serve takes it; when no thread
  // starts, it is still here to be ended.
  auto held = std::make_shared<std::unique_ptr<Conn>>(std::move(c));
  Status st = startThread([this, held] {
    // A burst's buffers are free by now but stay with the allocator.
    if (serve(std::move(*held))) releaseMemory();
  });
  if (!st.ok()) {
    logLine("accept: " + st.message());
    if (*held) end(std::move(*held));
  }
}

void Server::end(std::unique_ptr<Conn> c) {
  if (c->attached) handler_.detach();
  const int fd = c->fd;
  // Its buffer gives its charge back to the server, which may be gone once
  // the last connection has left.
  c.reset();
  leave(fd);
  close(fd);
}

bool Server::park(std::unique_ptr<Conn>& c) {
  if (set_ < 0) return false;
  Conn* raw = c.release();
  raw->handedOver.store(true, std::memory_order_release);
  idle_++;
  // From here on the loop may hold it already.
  if (readySet::add(set_, raw->fd, raw) == 0) return true;
  idle_--;
  c.reset(raw);
  return false;
}

std::optional<Response> Server::respond(Conn& c, RequestDecoder& decoder, std::string_view line,
                                        bool mayWait) {
  Result<Request> req = decoder.decode(line);
  if (!req.ok()) return Response::failure("bad request: " + req.message());
  if (req->cmd == "attach") {
    if (!c.attached) {
      if (!mayWait) return std::nullopt;
      c.attached = true;
      handler_.attach();
    }
    return Response::success();
  }
  if (mayWait) return handler_.handle(c.peer, *req);
  return handler_.tryHandle(c.peer, *req);
}

void Server::readLoop() {
  void* tags[kLoopBatch];
  bool polling = false;
  Clock::time_point pollUntil;
  // While it is the only connection, one that asks back to back is polled by
  // reading it: one call per try instead of a look at the set and a read.
  Conn* only = nullptr;
  for (;;) {
    if (only != nullptr) {
      bool backToBack = false;
      Read r = readReady(only, backToBack);
      if (r == Read::Kept && backToBack) pollUntil = Clock::now() + kPollFor;
      if (r == Read::Left || Clock::now() >= pollUntil) {
        only = nullptr;
        polling = false;
      } else {
        if (r == Read::Nothing) sched_yield();
        // Another connection came: the set has to be looked at again.
        if (openCount_.load(std::memory_order_relaxed) != 1) only = nullptr;
      }
      continue;
    }
    int n = readySet::ready(set_, tags, kLoopBatch, polling ? 0 : -1);
    if (n < 0) {
      logLine("control loop: " + sysError("wait", -n).message);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (n == 0) {
      if (polling && Clock::now() < pollUntil) {
        sched_yield();
      } else {
        polling = false;
      }
      continue;
    }
    bool backToBack = false;
    Conn* asked = nullptr;  // the last connection asking back to back
    for (int i = 0; i < n; i++) {
      if (tags[i] != &wake_) {
        bool soon = false;
        Conn* c = static_cast<Conn*>(tags[i]);
        if (readReady(c, soon) == Read::Kept && soon) asked = c;
        backToBack = backToBack || soon;
        continue;
      }
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      MutexLock lock(mu_);
      if (stopping_ && open_.empty()) return;
    }
    int open = openCount_.load(std::memory_order_relaxed);
    if (backToBack && open <= kPollingConnections) {
      polling = true;
      pollUntil = Clock::now() + kPollFor;
      if (open == 1) only = asked;
    }
  }
}

Server::Read Server::readReady(Conn* c, bool& backToBack) {
  (void)c->handedOver.load(std::memory_order_acquire);
  char* scratch = scratch_.get();
  ssize_t n = recv(c->fd, scratch, kReadBuffer, MSG_DONTWAIT);
  if (n < 0 && wouldWait(errno)) return Read::Nothing;
  std::unique_ptr<Conn> out;  // the connection, once it leaves the loop
  auto leaveLoop = [&] {
    readySet::remove(set_, c->fd);
    idle_--;
    out.reset(c);
  };
  if (n <= 0) {
    leaveLoop();
    // A detach may stop the kernel: not on the loop. The task reads the end
    // of stream again.
    if (out->attached) {
      startTask(std::move(out));
    } else {
      end(std::move(out));
    }
    return Read::Left;
  }
  auto now = Clock::now();
  if (c->answered != Clock::time_point{} && now - c->answered < kBackToBack) backToBack = true;
  std::string_view held(scratch, static_cast<size_t>(n));
  std::string answers;
  size_t start = 0;
  for (size_t nl; (nl = held.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = held.substr(start, nl - start);
    if (isBlank(line)) continue;
    std::optional<Response> r = respond(*c, decoder_, line, false);
    if (!r) break;
    answers += encodeResponse(*r);
  }
  size_t sent = 0;
  if (!answers.empty()) {
    c->answered = Clock::now();
    ssize_t w = send(c->fd, answers.data(), answers.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Any other failure surfaces as the next failed read, as on a task.
    sent = w >= 0 ? static_cast<size_t>(w) : wouldWait(errno) ? 0 : answers.size();
  }
  if (start == held.size() && sent == answers.size()) return Read::Kept;
  // A request that waits, a line that goes on past this read, or a peer that
  // does not take its answers: the rest is for a task.
  leaveLoop();
  out->unsent.assign(answers, sent);
  size_t rest = held.size() - start;
  if (rest > 0) {
    if (!out->buf.reserve(rest)) {
      end(std::move(out));
      return Read::Left;
    }
    std::memcpy(out->buf.tail(), held.data() + start, rest);
    out->buf.grew(rest);
  }
  startTask(std::move(out));
  return Read::Left;
}

bool Server::serve(std::unique_ptr<Conn> c) {
  const int fd = c->fd;
  if (!c->admitted) {
    Result<AdminTest> admin = checkPeer(fd, runner_);
    if (!admin.ok()) {
      logLine("refused: " + admin.message());
      writeAll(fd, encodeResponse(Response::failure(admin.message())));
      end(std::move(c));
      return true;
    }
    c->peer.isAdmin = std::move(*admin);
    c->admitted = true;
  }
  if (!c->unsent.empty()) {
    writeAll(fd, c->unsent);
    std::string().swap(c->unsent);
  }
  RequestDecoder decoder;
  LineBuffer& buf = c->buf;
  auto answer = [&](std::string_view line) {
    if (isBlank(line)) return;
    writeAll(fd, encodeResponse(*respond(*c, decoder, line, true)));
  };
  auto refuse = [&](const std::string& why) {
    writeAll(fd, encodeResponse(Response::failure("bad request: " + why)));
  };
  size_t scanned = 0;     // bytes held that are known to hold no line feed
  bool skipping = false;  // inside a refused line, up to its line feed
  // A large line was answered: its memory goes back once the connection has
  // been quiet for kGiveBackAfter. Handing it back at once made each of a
  // run of large lines fault all its pages in anew, which cost more than
  // reading it. The decoder keeps the room of a large string until then.
  bool giveBack = false;
  // What the loop left is answered before anything more is read.
  bool handed = buf.size() > 0;
  for (;;) {
    bool over = false;
    if (!handed) {
      if (giveBack && buf.size() == 0) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(kGiveBackAfter.count()));
        if (ready == 0) {
          if (buf.capacity() > kKeepBuffer) buf.drop();
          decoder.release();
          releaseMemory();
          giveBack = false;
        }
      }
      size_t want = buf.size() == 0 && !skipping ? kIdleRead : kReadBuffer;
      if (!reserveLine(*c, want)) {
        // Even the free room could not be had: the allocator is out.
        if (buf.size() == 0) break;
        if (!skipping) {
          refuse("unfinished lines on all connections exceed " + std::to_string(kMaxBuffered) +
                 " bytes");
        }
        skipping = true;
        bool large = buf.capacity() > kKeepBuffer;
        buf.drop();
        // What the decoder keeps is never more than the line buffer held; it
        // goes with it, so that both stay within the shared budget.
        decoder.release();
        scanned = 0;
        if (large) releaseMemory();
        continue;
      }
      ssize_t n;
      if (buf.size() == 0 && !skipping && !giveBack && set_ >= 0) {
        // Idle: the loop waits for the next request instead of this task.
        n = recv(fd, buf.tail(), buf.room(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          buf.drop();
          if (park(c)) return false;
          if (!buf.reserve(want)) break;
          n = read(fd, buf.tail(), buf.room());
        }
      } else {
        n = read(fd, buf.tail(), buf.room());
      }
      over = n <= 0 && !(n < 0 && errno == EINTR);
      if (n > 0) buf.grew(static_cast<size_t>(n));
    }
    handed = false;
    std::string_view held = buf.held();
    size_t start = 0;
    for (size_t nl; (nl = held.find('\n', std::max(start, scanned))) != std::string_view::npos;) {
      if (!skipping) answer(held.substr(start, nl - start));
      giveBack = giveBack || nl - start > kReadBuffer;
      skipping = false;
      start = nl + 1;
    }
    if (start > 0) c->answered = Clock::now();
    if (over) {
      // End of stream or a failed read: a last line without line feed is
      // still answered.
      if (!skipping) answer(held.substr(start));
      break;
    }
    if (!skipping && held.size() - start > kMaxLine) {
      refuse("line longer than " + std::to_string(kMaxLine) + " bytes");
      skipping = true;
    }
    // A refused line's bytes are dropped as they come.
    if (skipping) start = held.size();
    buf.consume(start);
    scanned = buf.size();
    giveBack = giveBack || (buf.size() == 0 && buf.capacity() > kKeepBuffer);
  }
  end(std::move(c));
  return true;
}

}  // namespace ql
