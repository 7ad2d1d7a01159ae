// One helper per data directory. Two daemons on one directory unlink each
// other's socket, take each other's kernel for an orphan and restore DNS the
// other has just overridden; the second must stop before it touches any of
// that.
#pragma once

#include <string>

#include "common/error.h"

namespace ql {

// The lock file inside the data directory.
inline constexpr char kLockFile[] = "helper.lock";

// Takes an exclusive advisory lock on `dataDir`/helper.lock without waiting
// and records this process's id in it. The returned descriptor must stay
// open for the life of the process; the system drops the lock when the
// process ends however it ends, so a crash never leaves it stale. Fails with
// "data directory DIR is in use by another quorlex-helper (pid N)" when
// another process holds it.
Result<int> lockDataDir(const std::string& dataDir);

}  // namespace ql
