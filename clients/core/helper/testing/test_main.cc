// helper_tests' entry: the process moves into its own mount namespace before
// any thread exists, so the end-to-end sandbox can bind stand-ins over macOS
// paths without touching the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <exception>
#include <thread>

#include "clients/core/helper/testing/sandbox.h"

namespace {

// A fatal failure ends the test where it happens, inside the kit's own
// functions too: an ASSERT there returns only from that function, and the
// test would go on with what could not be set up (waiting, say, on a helper
// that never started). Other threads keep GoogleTest's plain behaviour: an
// exception there would end the whole process.
class EndTestOnFatalFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.fatally_failed() && std::this_thread::get_id() == main_ &&
        std::uncaught_exceptions() == 0) {
      throw ::testing::AssertionException(result);
    }
  }

 private:
  const std::thread::id main_ = std::this_thread::get_id();
};

}  // namespace

int main(int argc, char** argv) {
  ql::testing::enterPrivateMountNamespace();
  // Kernels orphaned by a killed helper come to us, so no zombie of theirs
  // lingers to answer a probe.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new EndTestOnFatalFailure);
  return RUN_ALL_TESTS();
}
