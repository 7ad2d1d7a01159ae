#include "clients/core/helper/kernel/kernel_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fileutil.h"
#include "common/unicode.h"

namespace ql {

namespace {

constexpr size_t kChunk = 1 << 16;
// A kernel that writes as fast as the copy reads is not chased forever: the
// bound on the files matters more than its last lines.
constexpr int kCopyRounds = 8;

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int64_t sizeOf(int fd) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

KernelLog::KernelLog(std::string runDir, int64_t rotateAt)
    : runDir_(std::move(runDir)), rotateAt_(rotateAt) {}

KernelLog::~KernelLog() {
  MutexLock l(mu_);
  for (int* fd : {&dirFd_, &writer_, &reader_, &previous_}) closeFd(*fd);
}

void KernelLog::setRotateAt(int64_t rotateAt) {
  MutexLock l(mu_);
  rotateAt_ = rotateAt;
}

void KernelLog::setBeforeTruncate(std::function<void()> hook) {
  MutexLock l(mu_);
  beforeTruncate_ = std::move(hook);
}

Result<int> KernelLog::dir() const {
  if (dirFd_ >= 0) return dirFd_;
  Result<int> d = openCheckedDir(runDir_);
  if (d.ok()) dirFd_ = *d;
  return d;
}

Result<int> KernelLog::openForLaunch() {
  MutexLock l(mu_);
  // The run directory may have been made anew since the last launch.
  closeFd(dirFd_);
  Result<int> d = dir();
  if (!d.ok()) return d.error();
  // Appending: whatever offset the kernel's descriptor is at, its writes
  // land at the end of the file as it is now, also after a truncation.
  Result<int> w = openUnder(*d, runDir_, kLogName, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
  if (!w.ok()) return w.error();
  Result<int> r = openUnder(*d, runDir_, kLogName, O_RDONLY);
  struct stat ws, rs;
  if (r.ok() && (fstat(*w, &ws) != 0 || fstat(*r, &rs) != 0 || ws.st_dev != rs.st_dev ||
                 ws.st_ino != rs.st_ino)) {
    close(*r);
    r = Error{"open " + joinPath(runDir_, kLogName) + ": replaced while opened"};
  }
  if (!r.ok()) {
    close(*w);
    return r.error();
  }
  int mine = fcntl(*w, F_DUPFD_CLOEXEC, 3);
  if (mine < 0) {
    int e = errno;
    close(*w);
    close(*r);
    return pathError("dup", joinPath(runDir_, kLogName), e);
  }
  closeFd(writer_);
  closeFd(reader_);
  writer_ = mine;
  reader_ = *r;
  dropPrevious();
  base_ = prevBase_ = hidden_ = 0;
  generation_++;
  return *w;
}

int KernelLog::generation() const {
  MutexLock l(mu_);
  return generation_;
}

void KernelLog::dropPrevious() {
  closeFd(previous_);
  if (dirFd_ >= 0) unlinkat(dirFd_, kPreviousLogName, 0);
  prevBase_ = base_;
}

void KernelLog::removeLeftovers() {
  MutexLock l(mu_);
  Result<int> d = dir();
  if (d.ok()) unlinkat(*d, kPreviousLogTmpName, 0);
}

int KernelLog::openCurrent(int& own) const {
  own = -1;
  if (reader_ >= 0) return reader_;
  // Before our first launch: what an earlier helper's kernel left.
  Result<int> d = dir();
  Result<int> f = d.ok() ? openUnder(*d, runDir_, kLogName, O_RDONLY) : Result<int>(d.error());
  if (f.ok()) own = *f;
  return own;
}

int64_t KernelLog::currentSize() const {
  int own;
  int64_t n = sizeOf(openCurrent(own));
  if (own >= 0) close(own);
  return n;
}

int64_t KernelLog::size() const {
  MutexLock l(mu_);
  return base_ + currentSize();
}

bool KernelLog::copyOut(int out, int64_t& copied) {
  char buf[kChunk];
  for (;;) {
    ssize_t n = pread(reader_, buf, sizeof buf, copied);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(out, {buf, static_cast<size_t>(n)}, kPreviousLogTmpName).ok()) return false;
    copied += n;
  }
}

bool KernelLog::rotateIfDue(int generation) {
  MutexLock l(mu_);
  if (generation != generation_) return false;
  if (writer_ < 0 || sizeOf(writer_) <= rotateAt_) return true;
  Result<int> out = openUnder(dirFd_, runDir_, kPreviousLogTmpName, O_RDWR | O_CREAT | O_TRUNC);
  int64_t copied = 0;
  bool ok = out.ok() && copyOut(*out, copied);
  if (beforeTruncate_) beforeTruncate_();
  // The kernel never waits for us, so what it writes meanwhile is copied
  // too; the truncation follows the last look at the size at once.
  for (int round = 0; ok && round < kCopyRounds && sizeOf(writer_) > copied; round++) {
    ok = copyOut(*out, copied);
  }
  const int64_t seen = std::max(copied, sizeOf(writer_));
  // The bound holds even when the copy failed (a full disk): the old text
  // goes rather than the run directory filling up.
  (void)!ftruncate(writer_, 0);
  if (ok) ok = renameat(dirFd_, kPreviousLogTmpName, dirFd_, kPreviousLogName) == 0;
  if (ok) {
    // A kernel that outran every round loses what it wrote past the copy;
    // positions count what was kept.
    closeFd(previous_);
    previous_ = *out;
    prevBase_ = base_;
    base_ += copied;
    return true;
  }
  if (out.ok()) close(*out);
  unlinkat(dirFd_, kPreviousLogTmpName, 0);
  base_ += seen;
  dropPrevious();
  return true;
}

void KernelLog::readRange(int fd, int64_t from, int64_t to,
                          const std::function<void(std::string_view)>& take) const {
  char buf[kChunk];
  while (from < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(to - from, sizeof buf));
    ssize_t n = pread(fd, buf, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    take(std::string_view(buf, static_cast<size_t>(n)));
    from += n;
  }
}

void KernelLog::readOn(int64_t& pos, const std::function<void(std::string_view)>& take) const {
  MutexLock l(mu_);
  int own;
  int fd = openCurrent(own);
  if (fd < 0) return;
  pos = std::max(pos, previous_ >= 0 ? prevBase_ : base_);
  if (pos < base_) {
    readRange(previous_, pos - prevBase_, base_ - prevBase_, take);
    pos = base_;
  }
  int64_t end = base_ + sizeOf(fd);
  readRange(fd, pos - base_, end - base_, [&](std::string_view s) {
    pos += static_cast<int64_t>(s.size());
    take(s);
  });
  if (own >= 0) close(own);
}

std::string KernelLog::tail(int64_t n) const {
  MutexLock l(mu_);
  int own;
  int fd = openCurrent(own);
  if (fd < 0) return std::string();
  // Read up to the size seen now, so that a kernel writing meanwhile cannot
  // take the answer past `n` bytes.
  const int64_t end = base_ + sizeOf(fd);
  int64_t from = std::max({end - n, hidden_, previous_ >= 0 ? prevBase_ : base_, int64_t(0)});
  std::string text;
  auto add = [&text](std::string_view s) { text.append(s); };
  if (from < base_) readRange(previous_, from - prevBase_, base_ - prevBase_, add);
  readRange(fd, std::max(from, base_) - base_, end - base_, add);
  if (own >= 0) close(own);
  return text;
}

void KernelLog::hideAll() {
  MutexLock l(mu_);
  hidden_ = base_ + currentSize();
}

void LogScan::pass() {
  log_.readOn(pos_, [this](std::string_view chunk) { take(chunk); });
}

std::string LogScan::lastLine() const {
  std::string_view cur = trimSpace(line_);
  return std::string(cur.empty() ? trimSpace(lastFull_) : cur);
}

void LogScan::take(std::string_view chunk) {
  // Searched: the last bytes before this chunk, then the chunk.
  std::string window = std::move(tailBytes_);
  window.append(chunk);
  started_ = started_ || window.find(kStartedText) != std::string::npos;
  reloadFailed_ = reloadFailed_ || window.find(kReloadFailedText) != std::string::npos;
  tailBytes_ = window.substr(window.size() > kOverlap ? window.size() - kOverlap : 0);
  for (size_t start = 0;;) {
    size_t nl = chunk.find('\n', start);
    line_.append(chunk.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    if (!trimSpace(line_).empty()) lastFull_ = std::move(line_);
    line_.clear();
    start = nl + 1;
  }
  if (line_.size() > kLineCap) line_.erase(0, line_.size() - kLineCap);
}

}  // namespace ql
