// A tiny file system of a test's own, to fill up: the only sure way to see
// what a write does on a full disk. Linux mounts a tmpfs (root, in the
// tests' own mount namespace); elsewhere there is none and the test skips.
#pragma once

#include <string>

namespace ql::testing {

class SmallFileSystem {
 public:
  // Whether this platform can make one for a test.
  static bool supported();
  // Mounts `kib` KiB at `dir`, an existing empty directory; error() says
  // why it could not.
  SmallFileSystem(const std::string& dir, int kib);
  ~SmallFileSystem();  // detaches it, busy or not
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;  // empty while mounted
};

// `dir` made read-only in place (a read-only bind mount over itself) for
// the guard's life, to see what the helper does when its files can no
// longer be changed. Linux only, like SmallFileSystem.
class ReadOnlyView {
 public:
  explicit ReadOnlyView(const std::string& dir);
  ~ReadOnlyView();  // writable again
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;  // empty while mounted
};

// `alias`, an existing empty directory, shows `dir` for the guard's life:
// one directory under two paths (a bind mount), which no spelling tells
// apart. Linux only, like SmallFileSystem.
class BindView {
 public:
  BindView(const std::string& dir, const std::string& alias);
  ~BindView();  // `alias` empty again
  BindView(const BindView&) = delete;
  BindView& operator=(const BindView&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string alias_;
  std::string error_;  // empty while mounted
};

}  // namespace ql::testing
