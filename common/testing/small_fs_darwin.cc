#include "common/testing/small_fs.h"

namespace ql::testing {

// A disk image would need hdiutil and minutes; the tests that fill a disk
// run on Linux.
bool SmallFileSystem::supported() { return false; }

SmallFileSystem::SmallFileSystem(const std::string& dir, int /*kib*/)
    : dir_(dir), error_("no small file system on this platform") {}

SmallFileSystem::~SmallFileSystem() = default;

ReadOnlyView::ReadOnlyView(const std::string& dir)
    : dir_(dir), error_("no read-only view on this platform") {}

ReadOnlyView::~ReadOnlyView() = default;

BindView::BindView(const std::string& /*dir*/, const std::string& alias)
    : alias_(alias), error_("no bind mount on this platform") {}

BindView::~BindView() = default;

}  // namespace ql::testing
