// Programs that root runs from ordinary files (the kernel, the uninstall
// script). Whoever can change such a file, or rename anything on the way to
// it, can run code as root; so the file and every directory above it must be
// root's alone, as sshd's StrictModes demands of a user's keys. The file is
// held open from the check to the run, so the file checked is the file run.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"
#include "common/process.h"

namespace ql {

// Checks `path` (absolute) and, following symbolic links, everything it
// leads through: each directory, link and the final file must be owned by
// root; no directory may be writable by group or others unless it has the
// sticky bit (other users cannot rename or remove root's entries there); the
// final file must be a regular file writable by root alone. Errors name the
// offender and the reason: "PATH is writable by uid 501", "PATH: DIR is
// writable by every user", "PATH is not a regular file", or the failed
// look-up ("stat PATH: no such file or directory").
Status checkRootOnly(const std::string& path);

// The rule that walk applies to each entry, for walks of other paths: why
// someone other than root could change or replace the entry `st` describes
// (lstat, so a link is itself), or empty. "is writable by uid N", "is a
// link owned by uid N", "is writable by every user", "is writable by group
// N"; a directory with the sticky bit may be writable by all (no one else
// can rename or remove root's entries in it).
std::string notRootOnly(const struct stat& st);

// A program file that passed checkRootOnly, held open. Without a descriptor
// when the file did not exist: running it then fails as running a missing
// program does, and nothing starts.
class TrustedExe {
 public:
  TrustedExe() = default;
  TrustedExe(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~TrustedExe();
  TrustedExe(TrustedExe&& o) noexcept;
  TrustedExe& operator=(TrustedExe&& o) noexcept;
  TrustedExe(const TrustedExe&) = delete;
  TrustedExe& operator=(const TrustedExe&) = delete;

  const std::string& path() const { return path_; }
  // The open file (close-on-exec, never 0 to 3 so no redirect of a child's
  // standard streams lands on it), or -1 when the file did not exist.
  int fd() const { return fd_; }

  // Makes `spec` run this file: argv[0] stays as given, the program run is
  // the checked file. Errors: "fork/exec PATH: no such file or directory"
  // when the file did not exist.
  Status prepare(SpawnSpec& spec) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Opens `path` and checks the open file and its path with checkRootOnly;
// the path must still lead to the very file opened. A file that does not
// exist yields a TrustedExe without a descriptor. Errors: those of checkRootOnly, or
// "PATH changed while it was checked".
Result<TrustedExe> openTrusted(const std::string& path);

// Platform seam: the path through which the platform runs the open file
// `fd` that was checked at `path`.
std::string execPathOf(const std::string& path, int fd);

}  // namespace ql
