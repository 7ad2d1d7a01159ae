#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/filesync.h"

namespace ql {

int syncToDisk(int fd) {
  // Darwin's fsync only hands the data to the drive, which may keep it in a
  // volatile cache across a power loss; F_FULLFSYNC asks the drive to flush.
  // Some file systems (network, FAT) refuse F_FULLFSYNC; Apple's fsync(2)
  // page names fsync as the fallback then.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  while (fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace ql
