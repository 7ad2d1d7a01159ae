#include "clients/core/helper/service/ctl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fd.h"
#include "common/unicode.h"

namespace ql {
namespace {

constexpr size_t kInputBuffer = 1 << 20;
constexpr size_t kAnswerBuffer = 64 * 1024;

Status writeAll(int fd, std::string_view data, const char* op) {
  while (!data.empty()) {
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError(op, errno);
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Status();
}

// Reads lines from a descriptor through a buffer of its own.
class LineReader {
 public:
  LineReader(int fd, size_t chunk) : fd_(fd), chunkSize_(chunk) {}

  // The next line with its line feed, or what was left at the end (then
  // `eof` is set, or the read's error returned).
  Status next(std::string& line, bool& eof) {
    line.clear();
    eof = false;
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Status();
      }
      scanned_ = buf_.size();
      chunk_.resize(chunkSize_);
      ssize_t n = read(fd_, chunk_.data(), chunk_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        line.swap(buf_);
        scanned_ = 0;
        eof = true;
        return n < 0 ? sysError("read", errno) : Status();
      }
      buf_.append(chunk_.data(), static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  size_t chunkSize_;
  std::vector<char> chunk_;
  std::string buf_;
  size_t scanned_ = 0;
};

Result<int> dial(const std::string& path) {
  std::string prefix = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error{prefix + ": connect: invalid argument"};
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = cloexecSocket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return sysError(prefix + ": socket", errno);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(fd);
    return sysError(prefix + ": connect", e);
  }
  return fd;
}

}  // namespace

Status runCtl(const std::string& socketPath, int in, int out) {
  Result<int> conn = dial(socketPath);
  if (!conn.ok()) return conn.error();
  int fd = *conn;
  LineReader input(in, kInputBuffer), answers(fd, kAnswerBuffer);
  Status result;
  for (;;) {
    std::string line;
    bool eof;
    // A failed read of our own input ends the session like its end does.
    if (!input.next(line, eof).ok() || (eof && line.empty())) break;
    if (!trimSpace(line).empty()) {
      if (line.back() != '\n') line.push_back('\n');
      Status sent = writeAll(fd, line, "write");
      std::string answer;
      bool closed;
      // Even when sending failed, the helper may have said why it closed
      // (a refused peer gets its reason before any request is read).
      Status rs = answers.next(answer, closed);
      (void)writeAll(out, answer, "write");
      if (!sent.ok()) {
        result = sent;
        break;
      }
      if (!rs.ok() || closed) {
        result = rs.ok() ? Status(Error{"EOF"}) : rs;
        break;
      }
    }
    if (eof) break;
  }
  close(fd);
  return result;
}

}  // namespace ql
