#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "clients/core/helper/service/network_events.h"
#include "common/fileutil.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

using std::chrono::seconds;
using Clock = NetworkEvents::Clock;

// On Linux the stand-in store's state file is what announces a change:
// replaced whole or rewritten, it wakes the watcher; other files beside it
// do not.
TEST(NetworkEvents, TheStandInStateFileAnnouncesChanges) {
  testing::TempDir dir;
  const std::string state = dir.path() + "/network.json";
  const char* before = getenv("QL_STANDIN_NET");
  std::string saved = before ? before : "";
  setenv("QL_STANDIN_NET", state.c_str(), 1);
  std::unique_ptr<NetworkEvents> events = systemNetworkEvents();
  if (before) {
    setenv("QL_STANDIN_NET", saved.c_str(), 1);
  } else {
    unsetenv("QL_STANDIN_NET");
  }
  const auto far = Clock::now() + seconds(60);
  EXPECT_FALSE(events->wait(Clock::now())) << "nothing happened yet";
  ASSERT_TRUE(writeFile(state, "{}", 0644).ok());  // a sibling renamed over it
  EXPECT_TRUE(events->wait(far));
  EXPECT_FALSE(events->wait(Clock::now())) << "one change, one wake-up";
  ASSERT_TRUE(writeFile(state + ".lock", "", 0644).ok());
  ASSERT_TRUE(writeFile(dir.path() + "/other.json", "{}", 0644).ok());
  EXPECT_FALSE(events->wait(Clock::now()));
}

}  // namespace
}  // namespace ql
