#include <sys/mount.h>

#include <cerrno>

#include "common/error.h"
#include "common/testing/small_fs.h"

namespace ql::testing {

bool SmallFileSystem::supported() { return true; }

SmallFileSystem::SmallFileSystem(const std::string& dir, int kib) : dir_(dir) {
  std::string options = "size=" + std::to_string(kib) + "k";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = "mount tmpfs on " + dir + ": " + errnoText(errno);
  }
}

SmallFileSystem::~SmallFileSystem() {
  if (error_.empty()) umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace ql::testing
