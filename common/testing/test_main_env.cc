// Test processes, like the helper, must survive writes to pipes whose reader
// has gone.
#include <gtest/gtest.h>
#include <signal.h>

namespace {
struct IgnoreSigpipe : ::testing::Environment {
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);
}  // namespace
