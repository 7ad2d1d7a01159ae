#include "clients/core/helper/service/server.h"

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

#include "clients/core/helper/service/memory.h"
#include "common/fd.h"
#include "common/log.h"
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
// Room every connection has without drawing on the shared budget: ordinary
// requests never wait on what other connections hold.
constexpr size_t kFreeRoom = kReadBuffer;
// No line buffer needs more: a line of the largest size plus one read.
constexpr size_t kMaxHeld = Server::kMaxLine + kReadBuffer;

// A client that asks back to back (the app's bursts of commands, a status
// loop) has its next request picked up by polling the socket for a moment
// instead of the task going to sleep in its read: on a virtual machine, or a
// core that idles deeply, the sleep and the wake-up between two requests cost
// more than everything the helper does to answer one. Only a request that
// came within kBackToBack of the answer before earns the poll, so an idle or
// slow client costs nothing. The poll yields the processor between tries:
// on a busy machine the client may be the task waiting for it. One task
// polls at a time, and none once more than kPollingConnections are open, so
// many clients keep both cores.
constexpr std::chrono::microseconds kPollFor{50};
constexpr std::chrono::microseconds kBackToBack{1000};
constexpr int kPollingConnections = 2;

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

}  // namespace

bool Server::enter(int fd, int uid) {
  MutexLock lock(mu_);
  int total = static_cast<int>(open_.size());
  if (total >= kMaxConnections) return false;
  if (uid != 0) {
    if (total >= kMaxConnections - kRootReserve) return false;
    if (perUser_[uid] >= kMaxUserConnections) return false;
  }
  open_[fd] = uid;
  perUser_[uid]++;
  openCount_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
  return true;
}

void Server::leave(int fd) {
  MutexLock lock(mu_);
  auto it = open_.find(fd);
  if (it == open_.end()) return;
  if (--perUser_[it->second] == 0) perUser_.erase(it->second);
  open_.erase(it);
  openCount_.store(static_cast<int>(open_.size()), std::memory_order_relaxed);
}

int Server::dropAllBut(uid_t consoleUid) {
  MutexLock lock(mu_);
  int n = 0;
  for (const auto& [fd, uid] : open_) {
    if (uid == 0 || uid == static_cast<int>(consoleUid)) continue;
    // The connection's own task sees the end of stream, detaches and closes;
    // the descriptor stays valid until it has left open_.
    shutdown(fd, SHUT_RDWR);
    n++;
  }
  return n;
}

void Server::acceptLoop(int listenFd) {
  for (;;) {
    int fd = cloexecAccept(listenFd, nullptr, nullptr);
    if (fd < 0) {
      int e = errno;
      if (e == EBADF || e == EINVAL || e == ENOTSOCK) return;  // the socket was closed
      if (e != EINTR) {
        logLine("accept: " + sysError("accept", e).message);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // Unknown credentials count as an ordinary user's; admission refuses
    // such a peer anyway.
    Result<uid_t> peer = peerUID(fd);
    if (!enter(fd, peer.ok() ? static_cast<int>(*peer) : -1)) {
      // The line fits an empty socket buffer; never wait for this peer.
      std::string line = encodeResponse(Response::failure("too many connections"));
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    Status st = startThread([this, fd] {
      serve(fd);
      leave(fd);
      close(fd);
      // A burst's buffers are free by now but stay with the allocator.
      releaseMemory();
    });
    if (!st.ok()) {
      leave(fd);
      logLine("accept: " + st.message());
      close(fd);
    }
  }
}

ssize_t Server::pollRead(int fd, char* into, size_t room) {
  if (openCount_.load(std::memory_order_relaxed) > kPollingConnections) return -1;
  if (polling_.test_and_set(std::memory_order_acquire)) return -1;
  auto until = std::chrono::steady_clock::now() + kPollFor;
  ssize_t n = -1;
  for (;;) {
    n = recv(fd, into, room, MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) break;
    sched_yield();
  }
  polling_.clear(std::memory_order_release);
  return n;
}

void Server::serve(int fd) {
  Result<AdminTest> admin = checkPeer(fd, runner_);
  if (!admin.ok()) {
    logLine("refused: " + admin.message());
    writeAll(fd, encodeResponse(Response::failure(admin.message())));
    return;
  }
  bool attached = false;
  RequestDecoder decoder;
  auto answer = [&](std::string_view line) {
    if (isBlank(line)) return;
    Result<Request> req = decoder.decode(line);
    Response resp;
    if (!req.ok()) {
      resp = Response::failure("bad request: " + req.message());
    } else if (req->cmd == "attach") {
      if (!attached) {
        attached = true;
        handler_.attach();
      }
      resp = Response::success();
    } else {
      resp = handler_.handle(*admin, *req);
    }
    writeAll(fd, encodeResponse(resp));
  };
  auto refuse = [&](const std::string& why) {
    writeAll(fd, encodeResponse(Response::failure("bad request: " + why)));
  };
  LineBuffer buf(buffered_);
  size_t scanned = 0;     // bytes held that are known to hold no line feed
  bool skipping = false;  // inside a refused line, up to its line feed
  // A large line was answered: its memory goes back once the connection has
  // been quiet for kGiveBackAfter. Handing it back at once made each of a
  // run of large lines fault all its pages in anew, which cost more than
  // reading it. The decoder keeps the room of a large string until then.
  bool giveBack = false;
  // When the last answer went out, and whether the request before it came
  // soon after the answer before that.
  std::chrono::steady_clock::time_point answered;
  bool backToBack = false;
  for (;;) {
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
    if (!buf.reserve(want)) {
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
    ssize_t n = -1;
    if (backToBack && buf.size() == 0 && !skipping && !giveBack) {
      n = pollRead(fd, buf.tail(), buf.room());
    }
    if (n < 0) n = read(fd, buf.tail(), buf.room());
    bool end = n <= 0 && !(n < 0 && errno == EINTR);
    if (n > 0) {
      buf.grew(static_cast<size_t>(n));
      auto now = std::chrono::steady_clock::now();
      backToBack = answered != decltype(answered){} && now - answered < kBackToBack;
    }
    std::string_view held = buf.held();
    size_t start = 0;
    for (size_t nl; (nl = held.find('\n', std::max(start, scanned))) != std::string_view::npos;) {
      if (!skipping) answer(held.substr(start, nl - start));
      giveBack = giveBack || nl - start > kReadBuffer;
      skipping = false;
      start = nl + 1;
    }
    if (start > 0) answered = std::chrono::steady_clock::now();
    if (end) {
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
  if (attached) handler_.detach();
}

}  // namespace ql
