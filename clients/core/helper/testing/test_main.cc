// helper_tests' entry: the process moves into its own mount namespace before
// any thread exists, so the end-to-end sandbox can bind stand-ins over macOS
// paths without touching the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include "clients/core/helper/testing/sandbox.h"

int main(int argc, char** argv) {
  ql::testing::enterPrivateMountNamespace();
  // Kernels orphaned by a killed helper come to us, so no zombie of theirs
  // lingers to answer a probe.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
