// Small stateless file helpers shared by the kernel supervisor, the DNS
// backup and the data files. None of them reports partial writes: a reader of
// a target replaced with writeFile sees the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ql {

// Writes `data` to path + ".tmp" (created with `mode` less the umask, or
// truncated keeping its mode), flushes it to stable storage, renames it over
// `path` and flushes the directory, so that after a crash or power loss the
// target holds the old or the new bytes. Returns the open, write, flush,
// close or rename error unchanged; then ".tmp" is removed and the target is
// untouched. A failed flush of the directory is returned too, though the
// target then already holds the new bytes.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of `data` to the open file `fd`, going on after short writes
// and interruptions; the write error names `path`.
Status writeAll(int fd, std::string_view data, std::string_view path);

// writeAll, then flushes the file to stable storage; the write or flush
// error names `path`.
Status writeAllAndSync(int fd, std::string_view data, const std::string& path);

// Flushes the directory open at `fd`, so that a rename in it survives a
// power loss; a file system that cannot flush a directory is no error.
Status syncDirFd(int fd, const std::string& path);

// An open descriptor, closed with the object; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};


// The file's bytes from `offset` to its end; empty when it cannot be opened,
// positioned or read (what was read before a read error is returned).
std::string readFrom(const std::string& path, int64_t offset);

// The size the file's status reports, or 0.
int64_t fileSize(const std::string& path);

// The last non-blank line of `text`, trimmed of Unicode white space.
std::string lastLine(std::string_view text);

// The whole file, or the open/read error ("open PATH: reason").
Result<std::string> readFile(const std::string& path);

// Hands the file to `chunk` piece by piece; the open/read error otherwise.
Status readChunks(const std::string& path, const std::function<void(std::string_view)>& chunk);
// The same from the open file `fd` on, to its end; the read error names `path`.
Status readChunksFrom(int fd, const std::string& path,
                      const std::function<void(std::string_view)>& chunk);

// A small file that only the helper itself writes, read without trusting
// what is found at its path: a symbolic link is not followed, a FIFO or
// device does not block the reader, and only a regular file of at most
// `maxBytes` is read. `absent`: nothing is there (or a directory on the way
// is missing). `unreadable`: something else is there; `why` says what
// ("not a regular file", "larger than N bytes", the open error).
struct OwnFile {
  enum class State { absent, read, unreadable };
  State state = State::absent;
  std::string data;  // for read
  std::string why;   // for unreadable
};
OwnFile readOwnFile(const std::string& path, int64_t maxBytes);

// Renames whatever is at `path` (never followed) to a free sibling name
// `path` + ".unreadable", ".unreadable.1", ... so that it can be inspected
// and the path is free again. Returns the new path, or the rename error.
Result<std::string> moveAside(const std::string& path);

// A directory of the helper's own, opened once so that later opens inside
// it never resolve its path again: `path` must name a real directory (its
// last element not a symbolic link) owned by the helper's own user, root,
// that no group or other user may write to. Returns the close-on-exec
// descriptor, or "PATH: a symbolic link", "PATH: not a directory", "PATH:
// owned by uid N", "PATH: writable by other users" or the open error.
Result<int> openCheckedDir(const std::string& path);
// The same for `name` in the directory open at `atFd` (a descriptor from
// here, or AT_FDCWD), which errors call `shown`.
Result<int> openCheckedDirAt(int atFd, const std::string& name, const std::string& shown);

// Opens `name`, one element, inside the directory `dirFd` (opened from
// `dirPath`, which errors name) as open(2) would with `flags` and `mode`,
// except that a symbolic link is never followed, a FIFO never blocks the
// open, and only a regular file is kept. Returns the close-on-exec
// descriptor, or "open DIRPATH/NAME: ..." ("a symbolic link", "not a
// regular file", the system's reason).
Result<int> openUnder(int dirFd, const std::string& dirPath, const std::string& name, int flags,
                      mode_t mode = 0600);

// `dir` + "/" + `name`, lexically cleaned (see cleanPath).
std::string joinPath(std::string_view dir, std::string_view name);

// Lexical clean: repeated separators become one, "." elements go, ".."
// removes the element before it (and is dropped right after the root), no
// trailing separator, and an empty result is ".".
std::string cleanPath(std::string_view path);

// The directory part of a path (everything before the last "/", cleaned).
std::string dirName(std::string_view path);

}  // namespace ql
