#include "common/testing/small_fs.h"

namespace ql::testing {

// A disk image would need hdiutil and minutes; the tests that fill a disk
// run on Linux.
bool SmallFileSystem::supported() { return false; }

// Nothing is ever mounted here.
MountGuard::~MountGuard() = default;

SmallFileSystem::SmallFileSystem(const std::string& dir, int /*kib*/) : MountGuard(dir) {
  error_ = "no small file system on this platform";
}

ReadOnlyView::ReadOnlyView(const std::string& dir) : MountGuard(dir) {
  error_ = "no read-only view on this platform";
}

BindView::BindView(const std::string& /*dir*/, const std::string& alias) : MountGuard(alias) {
  error_ = "no bind mount on this platform";
}

}  // namespace ql::testing
