// Tests of what only root can arrange (files chowned to root or to another
// user, a kernel the helper runs only from root's own directories) skip,
// saying why, when not run as root. CI runs them as root; on a Mac the
// workflow runs them again under sudo (packaging/macos/test-as-root.sh).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

// The vetting's fixtures share one reason: their data directories pass only
// when root made them.
inline constexpr const char* kVettingNeedsRoot =
    "the vetting takes a path only through directories that root alone can "
    "change, as the test's own data directory is only when root made it";

#define QL_SKIP_UNLESS_ROOT(why)                                  \
  do {                                                            \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: " << (why); \
  } while (0)
