#include "clients/core/helper/service/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// A line buffer grown past this is given back once its line is answered.
constexpr size_t kKeepBuffer = 1 << 20;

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
    if (connections_.load() >= kMaxConnections) {
      // The line fits an empty socket buffer; never wait for this peer.
      std::string line = encodeResponse(Response::failure("too many connections"));
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close(fd);
      continue;
    }
    connections_++;
    Status st = startThread([this, fd] {
      serve(fd);
      connections_--;
      // A burst's buffers are free by now but stay with the allocator.
      releaseMemory();
    });
    if (!st.ok()) {
      connections_--;
      logLine("accept: " + st.message());
      close(fd);
    }
  }
}

void Server::serve(int fd) {
  Result<AdminTest> admin = checkPeer(fd, runner_);
  if (!admin.ok()) {
    logLine("refused: " + admin.message());
    writeAll(fd, encodeResponse(Response::failure(admin.message())));
    close(fd);
    return;
  }
  bool attached = false;
  auto answer = [&](std::string_view line) {
    if (isBlank(line)) return;
    Result<Request> req = decodeRequest(line);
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
  std::string pending;  // read straight into its tail
  size_t scanned = 0;   // bytes of `pending` known to hold no line feed
  bool skipping = false;  // inside a line beyond kMaxLine
  for (;;) {
    size_t old = pending.size();
    size_t room = old == 0 && !skipping ? kIdleRead : kReadBuffer;
    pending.resize(old + room);
    ssize_t n = read(fd, pending.data() + old, room);
    bool end = n <= 0 && !(n < 0 && errno == EINTR);
    pending.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;) {
      if (!skipping) answer(std::string_view(pending).substr(start, nl - start));
      skipping = false;
      start = nl + 1;
    }
    if (end) {
      // End of stream or a failed read: a last line without line feed is
      // still answered.
      if (!skipping) answer(std::string_view(pending).substr(start));
      break;
    }
    if (pending.size() - start > kMaxLine) {
      if (!skipping) {
        writeAll(fd, encodeResponse(Response::failure(
                         "bad request: line longer than " + std::to_string(kMaxLine) + " bytes")));
      }
      skipping = true;
      start = pending.size();
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (pending.empty() && pending.capacity() > kKeepBuffer) {
      std::string().swap(pending);
      releaseMemory();
    }
  }
  if (attached) handler_.detach();
  close(fd);
}

}  // namespace ql
