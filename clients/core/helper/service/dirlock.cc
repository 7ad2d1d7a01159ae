#include "clients/core/helper/service/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/fileutil.h"

namespace ql {
namespace {

// The holder's pid as it wrote it; empty when unreadable.
std::string holderOf(int fd) {
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string_view s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  for (char c : s) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(s);
}

}  // namespace

Result<int> lockDataDir(const std::string& dataDir) {
  std::string path = joinPath(dataDir, kLockFile);
  // Never through a link: the directory is root's, and a planted link must
  // not make root create or lock a file elsewhere.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error{"lock " + path + ": not a regular file"};
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    std::string holder = e == EWOULDBLOCK ? holderOf(fd) : std::string();
    close(fd);
    if (e != EWOULDBLOCK) return pathError("flock", path, e);
    return Error{"data directory " + dataDir + " is in use by another quorlex-helper" +
                 (holder.empty() ? std::string() : " (pid " + holder + ")")};
  }
  // Only for the message above; the lock itself is what counts.
  std::string pid = std::to_string(getpid()) + "\n";
  // A full disk must not stop the helper: the lock holds regardless.
  (void)!(ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) >= 0);
  return fd;
}

}  // namespace ql
