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

// Writes all of `data` to the open file `fd` and flushes it to stable
// storage; the write or flush error names `path`.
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

// Opens the directory `name` in the directory open at `atFd` (AT_FDCWD for
// a path) without following a symbolic link in its last element, and checks
// it once, so that everything later opened relative to it stays where the
// helper put it: a real directory, owned by the process's own user (root
// for the helper), that no group or other user may write to. `shown` names
// it in errors: "SHOWN is a symbolic link", "SHOWN is not a directory",
// "SHOWN is owned by uid N", "SHOWN is writable by other users", or the
// open error ("open SHOWN: no such file or directory").
Result<UniqueFd> openOwnDir(int atFd, const std::string& name, const std::string& shown);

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

// `dir` + "/" + `name`, lexically cleaned (see cleanPath).
std::string joinPath(std::string_view dir, std::string_view name);

// Lexical clean: repeated separators become one, "." elements go, ".."
// removes the element before it (and is dropped right after the root), no
// trailing separator, and an empty result is ".".
std::string cleanPath(std::string_view path);

// The directory part of a path (everything before the last "/", cleaned).
std::string dirName(std::string_view path);

}  // namespace ql
