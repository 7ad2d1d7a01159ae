// The control socket's connections: accept, admit, read lines, answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "clients/core/helper/service/helper.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;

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

void Helper::acceptLoop(int listenFd) {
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
    Status st = startThread([this, fd] { serve(fd); });
    if (!st.ok()) {
      logLine("accept: " + st.message());
      close(fd);
    }
  }
}

void Helper::serve(int fd) {
  Result<AdminTest> admin = checkPeer(fd, *deps_.runner);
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
        attach();
      }
      resp = Response::success();
    } else {
      resp = handle(*admin, *req);
    }
    writeAll(fd, encodeResponse(resp));
  };
  std::string pending;
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    bool end = n <= 0;
    if (!end) pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos;) {
      answer(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    if (end) {
      // End of stream or a failed read: a last line without line feed is
      // still answered.
      answer(std::string_view(pending).substr(start));
      break;
    }
    pending.erase(0, start);
    scanned = pending.size();
  }
  if (attached) detach();
  close(fd);
}

}  // namespace ql
