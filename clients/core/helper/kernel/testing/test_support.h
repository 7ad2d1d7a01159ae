// Fixtures shared by the kernel tests: a temporary run directory and the
// stand-in kernel built beside the test binary.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/fileutil.h"
#include "common/testing/temp_dir.h"

namespace ql::testing {

// The stand-in kernel: both binaries land in the build's bin/ directory.
// The helper runs a kernel only when its file and every directory above it
// are root's, which a build tree that a user owns (a Mac runner's) is not:
// QL_TEST_STANDIN_KERNEL then names a copy in a root-owned directory
// (packaging/macos/test-as-root.sh makes one).
inline std::string standinKernel() {
  if (const char* copy = getenv("QL_TEST_STANDIN_KERNEL"); copy != nullptr && *copy != '\0') {
    return copy;
  }
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // No /proc on macOS: the build names its bin/ directory instead.
  if (n <= 0) return QL_TEST_BIN_DIR "/standin-kernel";
  return dirName(std::string(buf, static_cast<size_t>(n))) + "/standin-kernel";
}

// Polls `cond` until it holds or `limit` passes; true when it held. For
// conditions no event announces (a pid gone); the limit only ends a hung test.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts calls from other threads and lets a test wait for the next one.
class CallCounter {
 public:
  void operator()() {
    {
      std::lock_guard<std::mutex> l(mu_);
      n_++;
    }
    cv_.notify_all();
  }
  // Waits until at least `n` calls were made (or a minute passed); the count.
  int waitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::minutes(1), [&] { return n_ >= n; });
    return n_;
  }
  int count() {
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace ql::testing
