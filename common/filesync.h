// Flushing a file's data to stable storage. The portable fsync does not reach
// the disk platter on every system, so the strongest flush the platform has
// lives behind this seam.
#pragma once

namespace ql {

// Flushes what was written to `fd` to stable storage. Returns 0 or an errno
// value.
int syncToDisk(int fd);

}  // namespace ql
