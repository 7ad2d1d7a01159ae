/*
 * Each constructor mounts and the shared base destructor detaches; error_ links the two, since
 * empty means there is a mount to undo.
 */
#include <sys/mount.h>

#include <cerrno>

#include "common/error.h"
#include "common/testing/small_fs.h"

namespace ql::testing {

MountGuard::~MountGuard() {
  if (error_.empty()) umount2(point_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::supported() { return true; }

SmallFileSystem::SmallFileSystem(const std::string& dir, int kib) : MountGuard(dir) {
  std::string options = "size=" + std::to_string(kib) + "k";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = "mount tmpfs on " + dir + ": " + errnoText(errno);
  }
}

ReadOnlyView::ReadOnlyView(const std::string& dir) : MountGuard(dir) {
  // A new bind mount does not take MS_RDONLY, so making it read-only needs a second, remounting
  // call.
  if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "bind " + dir + ": " + errnoText(errno);
  } else if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = "remount " + dir + " read-only: " + errnoText(errno);
    // The bind succeeded, but with error_ set the destructor skips its unmount, so it is undone
    // here.
    umount2(dir.c_str(), MNT_DETACH);
  }
}

BindView::BindView(const std::string& dir, const std::string& alias) : MountGuard(alias) {
  if (mount(dir.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "bind " + dir + " on " + alias + ": " + errnoText(errno);
  }
}

}  // namespace ql::testing
