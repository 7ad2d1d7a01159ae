// A tiny file system of a test's own, to fill up: the only sure way to see
// what a write does on a full disk. Linux mounts a tmpfs (root, in the
// tests' own mount namespace); elsewhere there is none and the test skips.
#pragma once

#include <string>

namespace ql::testing {

// What the guards below share: the mount point each undoes when it goes,
// and why it could not mount (error(), empty while mounted).
class MountGuard {
 public:
  MountGuard(const MountGuard&) = delete;
  MountGuard& operator=(const MountGuard&) = delete;

  const std::string& error() const { return error_; }

 protected:
  explicit MountGuard(const std::string& point) : point_(point) {}
  ~MountGuard();  // detaches the mount point while mounted, busy or not

  std::string point_;
  std::string error_;
};

class SmallFileSystem : public MountGuard {
 public:
  // Whether this platform can make one for a test.
  static bool supported();
  // Mounts `kib` KiB at `dir`, an existing empty directory; error() says
  // why it could not.
  SmallFileSystem(const std::string& dir, int kib);
};

// `dir` made read-only in place (a read-only bind mount over itself) for
// the guard's life, to see what the helper does when its files can no
// longer be changed. Linux only, like SmallFileSystem.
class ReadOnlyView : public MountGuard {
 public:
  explicit ReadOnlyView(const std::string& dir);
};

// `alias`, an existing empty directory, shows `dir` for the guard's life:
// one directory under two paths (a bind mount), which no spelling tells
// apart. Linux only, like SmallFileSystem.
class BindView : public MountGuard {
 public:
  BindView(const std::string& dir, const std::string& alias);
};

}  // namespace ql::testing
