// Tests of what only root can arrange (files chowned to root or to another
// user, a kernel the helper runs only from root's own directories) skip,
// saying why, when not run as root. CI runs them as root; on a Mac the
// workflow runs them again under sudo (packaging/macos/test-as-root.sh).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define QL_SKIP_UNLESS_ROOT(why)                                  \
  do {                                                            \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: " << (why); \
  } while (0)
