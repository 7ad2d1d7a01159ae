/*
 * Reads, writes and opens files through plain POSIX calls, and cleans paths as text without
 * looking at the disk. Replacing a file goes through a temporary sibling: write, flush, rename,
 * then flush the directory, in that order. The guarded openers refuse a link in the last element
 * and then judge the open descriptor with fstat, not the name, so the thing checked is the thing
 * used. A descriptor they return belongs to the caller; on failure it is closed here.
 */
#include "common/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/filesync.h"
#include "common/unicode.h"

namespace ql {

// Empty data succeeds without a write call. After an error the file may already hold the first
// part of the data.
Status writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t w = write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return pathError("write", path, errno);
    // A write that takes nothing would be tried again for ever.
    if (w == 0) return pathError("write", path, EIO);
    // After a short write only the rest is offered: if 4 of 10 bytes were taken, the next call
    // gets the last 6.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Status();
}

Status writeAllAndSync(int fd, std::string_view data, const std::string& path) {
  if (Status s = writeAll(fd, data, path); !s.ok()) return s;
  if (int e = syncToDisk(fd); e != 0) return pathError("fsync", path, e);
  return Status();
}

Status syncDirFd(int fd, const std::string& path) {
  int e = syncToDisk(fd);
  // Some file systems cannot sync a directory at all; nothing more can be
  // done there, and the rename itself has happened.
  if (e != 0 && e != EINVAL && e != ENOTSUP) return pathError("fsync", path, e);
  return Status();
}

namespace {

// The rename is durable only once the directory entry is on disk too.
Status syncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  Status s = syncDirFd(fd, dir);
  close(fd);
  return s;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, moving an object onto itself would close its descriptor and lose it.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}


Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file lies beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", tmp, errno);
  // The data must be on disk before the rename makes it the target: after a
  // power loss the target then holds the old or the new bytes, never an
  // empty or partial file.
  Status s = writeAllAndSync(fd, data, tmp);
  // close stands first so that it runs even after a failed write; its own error counts only when
  // there is no earlier one.
  if (close(fd) != 0 && s.ok()) s = pathError("close", tmp, errno);
  if (s.ok() && rename(tmp.c_str(), path.c_str()) != 0) {
    s = Error{"rename " + tmp + " " + path + ": " + errnoText(errno)};
  }
  if (!s.ok()) {
    unlink(tmp.c_str());
    return s;
  }
  return syncDir(dirName(path));
}

// An offset past the end is no error: lseek accepts it and the first read returns 0, so the result
// is empty.
std::string readFrom(const std::string& path, int64_t offset) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  if (offset < 0 || lseek(fd, offset, SEEK_SET) < 0) {
    close(fd);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  close(fd);
  return out;
}

// Follows links. A missing file and an empty one both give 0.
int64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// The first trim drops trailing blank lines, the second the indent of the line found: "a\n  b\n\n"
// becomes "a\n  b", then "b".
std::string lastLine(std::string_view text) {
  std::string_view t = trimSpace(text);
  size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos) t = t.substr(nl + 1);
  return std::string(trimSpace(t));
}

// Starts at the descriptor's current position and leaves it open. The view points into a buffer
// that the next read overwrites, so `chunk` must copy what it wants to keep.
Status readChunksFrom(int fd, const std::string& path,
                      const std::function<void(std::string_view)>& chunk) {
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return pathError("read", path, errno);
    if (r == 0) break;
    chunk(std::string_view(buf, static_cast<size_t>(r)));
  }
  return Status();
}

// Pieces are at most 65536 bytes. On a read error `chunk` may already have received the earlier
// ones.
Status readChunks(const std::string& path, const std::function<void(std::string_view)>& chunk) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  Status s = readChunksFrom(fd, path, chunk);
  close(fd);
  return s;
}

Result<std::string> readFile(const std::string& path) {
  std::string out;
  Status s = readChunks(path, [&out](std::string_view c) { out.append(c); });
  if (!s.ok()) return s.error();
  return out;
}

Result<int> openCheckedDir(const std::string& path) { return openCheckedDirAt(AT_FDCWD, path, path); }

// O_NOFOLLOW guards only the last element of `name`; links in earlier elements are followed.
Result<int> openCheckedDirAt(int atFd, const std::string& name, const std::string& shown) {
  // O_NONBLOCK: a FIFO planted at the name must not block the open.
  int fd = openat(atFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved before fstatat, which may overwrite errno.
    int e = errno;
    struct stat st;
    // O_NOFOLLOW|O_DIRECTORY on a link fails ELOOP on Linux, ENOTDIR on macOS.
    if ((e == ELOOP || e == ENOTDIR) && fstatat(atFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Error{shown + ": a symbolic link"};
    }
    if (e == ENOTDIR) return Error{shown + ": not a directory"};
    return pathError("open", shown, e);
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = pathError("stat", shown, errno).message;
  } else if (!S_ISDIR(st.st_mode)) {
    why = shown + ": not a directory";
  } else if (st.st_uid != geteuid()) {
    why = shown + ": owned by uid " + std::to_string(st.st_uid);
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = shown + ": writable by other users";
  }
  // An empty reason means that every test passed, and the descriptor goes to the caller.
  if (why.empty()) return fd;
  close(fd);
  return Error{why};
}

Result<int> openUnder(int dirFd, const std::string& dirPath, const std::string& name, int flags,
                      mode_t mode) {
  // `mode` counts only when `flags` creates the file.
  int fd = openat(dirFd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  const std::string path = joinPath(dirPath, name);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return Error{"open " + path + ": a symbolic link"};
    return pathError("open", path, e);
  }
  struct stat st;
  int e = fstat(fd, &st) != 0 ? errno : 0;
  // O_NONBLOCK was added for the open alone, so it is taken off again unless the caller asked for
  // it. Other file types are closed below and need no change.
  if (e == 0 && S_ISREG(st.st_mode) && (flags & O_NONBLOCK) == 0) {
    e = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ? errno : 0;
  }
  if (e == 0 && S_ISREG(st.st_mode)) return fd;
  close(fd);
  if (e != 0) return pathError("open", path, e);
  return Error{"open " + path + ": not a regular file"};
}

OwnFile readOwnFile(const std::string& path, int64_t maxBytes) {
  OwnFile f;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return f;
    f.state = OwnFile::State::unreadable;
    f.why = e == ELOOP ? "a symbolic link" : pathError("open", path, e).message;
    return f;
  }
  struct stat st;
  // Stays unreadable until the whole read has succeeded, so each failure below need only set
  // `why`.
  f.state = OwnFile::State::unreadable;
  if (fstat(fd, &st) != 0) {
    f.why = pathError("stat", path, errno).message;
  } else if (!S_ISREG(st.st_mode)) {
    f.why = "not a regular file";
  } else {
    // One byte past the cap tells a file that grew after fstat.
    std::string buf(static_cast<size_t>(std::min<int64_t>(st.st_size, maxBytes)) + 1, '\0');
    // With a cap of 100, a 40-byte file gets a 41-byte buffer and ends on a read of 0; a 500-byte
    // file fills 101 bytes, which is over the cap and is refused.
    size_t got = 0;
    for (;;) {
      ssize_t r = read(fd, buf.data() + got, buf.size() - got);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        f.why = pathError("read", path, errno).message;
        break;
      }
      got += static_cast<size_t>(r);
      if (r == 0 || got == buf.size()) break;
    }
    if (f.why.empty() && static_cast<int64_t>(got) > maxBytes) {
      f.why = "larger than " + std::to_string(maxBytes) + " bytes";
    } else if (f.why.empty()) {
      buf.resize(got);
      f.data = std::move(buf);
      f.state = OwnFile::State::read;
    }
  }
  close(fd);
  return f;
}

Result<std::string> moveAside(const std::string& path) {
  // Tries ".unreadable", then ".unreadable.1" up to ".unreadable.99".
  for (int i = 0; i < 100; i++) {
    // Appended in steps: GCC 12 at -O3 sees a false overlap in
    // "." + std::to_string(i) (bug 105651).
    std::string to = path + ".unreadable";
    if (i) {
      to += '.';
      to += std::to_string(i);
    }
    struct stat st;
    // rename would silently replace an existing file, so taken names are skipped; lstat also sees
    // a link whose target is gone.
    if (lstat(to.c_str(), &st) == 0) continue;
    if (rename(path.c_str(), to.c_str()) != 0) {
      return Error{"rename " + path + " " + to + ": " + errnoText(errno)};
    }
    return to;
  }
  return Error{"rename " + path + ": no free name beside it"};
}

// Works on text alone, so ".." after a symbolic link drops the link's name, not the place it leads
// to. "/a/./b//../c/" gives "/a/c".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A relative path keeps the ".." that it cannot cancel: "a/../../b" gives "../b", while
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path can cancel out to nothing, as "a/.." does.
  return out.empty() ? "." : out;
}

// An empty `dir` does not mean the root: "" and "b" give "b". Two empty parts give an empty
// string, not ".". A ".." in `name` can climb out of `dir`.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string s(dir);
  s.push_back('/');
  s.append(name);
  return cleanPath(s);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the part cleaned, so "/x" gives "/" and not "."; "/a/b/" gives "/a/b".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace ql
