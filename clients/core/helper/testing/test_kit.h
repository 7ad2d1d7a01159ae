// What the helper's unit and end-to-end tests alike lean on: where the
// build put the programs, and waiting for what no event announces.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/fileutil.h"

namespace ql::testing {

// The directory of the running test binary: the build's bin/, where every
// built program lands (the stand-ins and the helper beside the tests). No
// /proc on macOS: the build names its bin/ directory instead.
inline std::string buildBinDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? dirName(std::string(buf, static_cast<size_t>(n))) : QL_TEST_BIN_DIR;
}

// The stand-in kernel, built beside the test binary. The helper runs a
// kernel only when its file and every directory above it are root's, which
// a build tree that a user owns (a Mac runner's) is not:
// QL_TEST_STANDIN_KERNEL then names a copy in a root-owned directory
// (packaging/macos/test-as-root.sh makes one).
inline std::string standinKernel() {
  if (const char* copy = getenv("QL_TEST_STANDIN_KERNEL"); copy != nullptr && *copy != '\0') {
    return copy;
  }
  return buildBinDir() + "/standin-kernel";
}

// Polls `cond` with short naps until it holds or `limit` passes; true when
// it held. For conditions no event announces (a pid gone); the limit only
// ends a hung test.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ql::testing
