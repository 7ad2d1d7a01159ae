#include "clients/core/helper/service/dirlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "clients/core/helper/config/helper_files.h"
#include "common/fileutil.h"
#include "common/log.h"

namespace ql {
namespace {

using Clock = std::chrono::steady_clock;

// F_SETLKW has no time limit, and only a signal would cut it short; the
// signals belong to the signal task. The wait tries again at this pace.
constexpr std::chrono::milliseconds kRetry{50};

// Rounds of set aside and open again: one for what was found, one for a
// file made in its place that gained another name meanwhile.
constexpr int kRounds = 3;

std::string unfitness(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "a file with other names";
  return {};
}

void setAside(const std::string& path, const std::string& why) {
  Result<std::string> to = moveAside(path);
  logLine("data directory lock unusable: " + path + ": " + why +
          (to.ok() ? "; moved to " + *to : "; " + to.message()));
}

struct flock wholeFile() {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return l;
}

// 0, or the errno of the failed try.
int tryLock(int fd) {
  struct flock l = wholeFile();
  while (fcntl(fd, F_SETLK, &l) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The holder the system names, when that process is alive; 0 when there is
// none to name (gone meanwhile, or in another pid namespace).
pid_t liveHolder(int fd) {
  struct flock l = wholeFile();
  if (fcntl(fd, F_GETLK, &l) != 0 || l.l_type == F_UNLCK || l.l_pid <= 0) return 0;
  return kill(l.l_pid, 0) == 0 || errno == EPERM ? l.l_pid : 0;
}

std::string holderText(pid_t holder) {
  return holder > 0 ? "another quorlex-helper (pid " + std::to_string(holder) + ")"
                    : std::string("another process");
}

Status lockBy(int fd, const std::string& dataDir, const std::string& path,
              Clock::time_point deadline, bool& told) {
  for (;;) {
    int e = tryLock(fd);
    if (e == 0) return Status();
    if (e != EAGAIN && e != EACCES) return pathError("lock", path, e);
    pid_t holder = liveHolder(fd);
    Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return Error{"data directory " + dataDir + " is in use by " + holderText(holder)};
    }
    if (!told) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      logLine("data directory " + dataDir + " is locked by " + holderText(holder) +
              "; waiting up to " + std::to_string(left.count()) + " ms for it");
      told = true;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetry, deadline - now));
  }
}

// The lock file opened; an object at its path that cannot be one is set
// aside first.
Result<int> openLockFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) setAside(path, unfitness(st));
  // Never through a link: the directory is root's, and a planted link must
  // not make root create or lock a file elsewhere. Non-blocking: a FIFO put
  // there meanwhile must not stall the start.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                0644);
  if (fd < 0) return pathError("open", path, errno);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Error{"lock " + path + ": not a regular file"};
  }
  return fd;
}

}  // namespace

Result<int> lockDataDir(const std::string& dataDir, std::chrono::milliseconds wait) {
  const std::string path = joinPath(dataDir, config::kLockFile);
  const Clock::time_point deadline = Clock::now() + wait;
  bool told = false;
  for (int round = 0; round < kRounds; round++) {
    Result<int> fd = openLockFile(path);
    if (!fd.ok()) return fd;
    Status locked = lockBy(*fd, dataDir, path, deadline, told);
    struct stat st;
    if (locked.ok() && fstat(*fd, &st) != 0) locked = pathError("stat", path, errno);
    if (!locked.ok()) {
      close(*fd);
      return locked.error();
    }
    // A file with another name may be one that others write through that
    // name (a link planted to make root truncate it): it is renamed while
    // locked, so no other helper can take it meanwhile, and let go.
    if (st.st_nlink != 1) {
      // No name at all: it was removed after the open; the path is free.
      if (st.st_nlink > 1) setAside(path, unfitness(st));
      close(*fd);
      continue;
    }
    // Only for people looking; the lock itself is what counts. A full disk
    // must not stop the helper: the lock holds regardless.
    std::string pid = std::to_string(getpid()) + "\n";
    (void)!(ftruncate(*fd, 0) == 0 && pwrite(*fd, pid.data(), pid.size(), 0) >= 0);
    return fd;
  }
  return Error{"lock " + path + ": keeps gaining other names"};
}

}  // namespace ql
