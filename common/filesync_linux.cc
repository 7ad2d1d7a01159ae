/*
 * Flushes a descriptor with fsync, starting over when a signal interrupts it.
 */
#include <unistd.h>

#include <cerrno>

#include "common/filesync.h"

namespace ql {

int syncToDisk(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace ql
