// One helper per data directory. Two daemons on one directory unlink each
// other's socket, take each other's kernel for an orphan and restore DNS the
// other has just overridden; the second must stop before it touches any of
// that.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace ql {

// The lock file is config::kLockFile inside the data directory. Whatever
// else is found at that path (a directory, a symbolic link, a FIFO, a file
// with other names) is renamed to "helper.lock.unreadable" (or
// ".unreadable.1" and on, the first free one) and a fresh lock file made.

// Takes an exclusive record lock on `dataDir`/helper.lock and records this
// process's id in it. The returned descriptor must stay open for the life of
// the process.
//
// A record lock belongs to the process, not to the descriptor: a child
// between its fork (or posix_spawn) and the end of its exec holds a copy of
// every descriptor (the exec lets go of the close-on-exec ones only as it
// returns, tens of milliseconds on a busy machine), and a lock of the open
// file would live on in it after the helper died; this one ends with the
// helper however it ends. The price:
// the process loses the lock when it closes ANY descriptor of that file, so
// nothing else in the helper may open it, and a second call in one process
// always succeeds. Call once per process.
//
// While another process holds the lock, waits up to `wait` for it to be
// given up (a helper still ending), with one log line, then fails with
// "data directory DIR is in use by another quorlex-helper (pid N)", N the
// holder the system names when that process is alive, or "data directory
// DIR is in use by another process" when none can be named.
Result<int> lockDataDir(const std::string& dataDir, std::chrono::milliseconds wait);

}  // namespace ql
