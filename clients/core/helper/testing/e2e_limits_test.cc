// Tools and kernels that hang or dawdle: every run has a time limit, a
// shutdown ends in time whatever hangs, and a kernel takes whatever it
// forked with it.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <thread>

#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;  // gmock's, not this namespace's
using ::testing::Not;

class LimitsE2E : public HelperE2E {
 protected:
  // Stand-in runs whose command line begins with `words` wait `how` ("hang"
  // or a number of ms) before they answer.
  void stall(const std::string& lines) { ASSERT_TRUE(writeFile(sb_->root + "/stall", lines, 0644).ok()); }
  int runsOf(const std::string& what) {
    int n = 0;
    for (const std::string& l : sb_->networkRuns()) n += l.find(what) != std::string::npos;
    return n;
  }
  // The helper's exit status, or -1 when it has not ended within a minute.
  int exitWithin() {
    auto ended = std::async(std::launch::async, [this] { return helper_->wait(); });
    if (ended.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      kill(helper_->pid(), SIGKILL);
      ended.wait();
      return -1;
    }
    return ended.get();
  }
};

TEST_F(LimitsE2E, AHungNetworksetupFailsTheStartAndNamesTheTool) {
  useShortLimits("networksetup=1000,scutil=1000,toolGrace=200");
  stall("hang networksetup -setdnsservers Wi-Fi 172.19.0.2\n");
  startHelper();
  std::string answer = ask(startLine(kernelConfig()));
  EXPECT_EQ(field(answer, "ok"), "false");
  EXPECT_THAT(field(answer, "error"), HasSubstr("networksetup Wi-Fi: no answer in 1 s"));
  // The failed start gave everything back and stopped its kernel.
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
}

// A restore whose networksetup hangs once: the service has one attempt in
// that round, is never set to Empty in between (it has servers of its own
// to return to), and the next round gives them back.
TEST_F(LimitsE2E, ARestoreThatHangsOnceTriesEachServiceOnceAndNeverEmptiesIt) {
  useShortLimits("networksetup=1000,scutil=1000,toolGrace=200");
  startHelper();
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  const std::string wifiBack = "networksetup -setdnsservers Wi-Fi 192.0.2.1 192.0.2.2";
  stall("hang-once " + wifiBack + "\n");
  EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_THAT(helper_->log(), HasSubstr("restore dns: networksetup Wi-Fi: no answer in 1 s"));
  // The watcher finishes the restore owed.
  EXPECT_TRUE(eventually([&] { return dnsOf("Wi-Fi") == kWifiOriginal; })) << helper_->log();
  EXPECT_TRUE(eventually([&] { return !backupExists(); }));
  // The stop's round and the watcher's, one attempt each.
  EXPECT_EQ(runsOf(R"("-setdnsservers","Wi-Fi","192.0.2.1","192.0.2.2")"), 2);
  EXPECT_EQ(runsOf(R"("-setdnsservers","Wi-Fi","Empty")"), 0);
  EXPECT_THAT(helper_->log(), Not(HasSubstr("no saved setting")));
}

TEST_F(LimitsE2E, SlowToolsWithinTheirLimitsStillWork) {
  // The product's own limits.
  stall("300 networksetup\n300 scutil\n");
  startHelper();
  EXPECT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
  EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
}

// SIGTERM while a stop hangs in networksetup: the helper still ends, the
// backup it could not finish stays, and the next helper restores from it.
TEST_F(LimitsE2E, ShutdownEndsInTimeWhileToolsHang) {
  useShortLimits("networksetup=60000,scutil=1000,toolGrace=200,wrapUp=1000,restore=3000,kernel=5000");
  startHelper();
  int kernel = std::atoi(field(ask(startLine(kernelConfig())), "pid").c_str());
  ASSERT_GT(kernel, 1);
  int before = runsOf("networksetup");
  stall("hang networksetup\n");
  std::jthread stopper([this] { ask(R"({"cmd":"stop"})"); });
  // The stop holds the helper's lock inside a hung networksetup.
  EXPECT_TRUE(eventually([&] { return runsOf("networksetup") > before; }));
  kill(helper_->pid(), SIGTERM);
  int status = exitWithin();
  stopper.join();
  ASSERT_NE(status, -1) << helper_->log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(helper_->log(), HasSubstr("cut short by shutdown"));
  EXPECT_TRUE(eventually([&] { return kill(kernel, 0) != 0; }));
  EXPECT_TRUE(backupExists());

  fs::remove(sb_->root + "/stall");
  helper_.reset();
  startHelper();
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_FALSE(backupExists());
}

// A kernel's children go with it: on stop, and when an interrupted helper's
// kernel is cleaned up at the next start.
TEST_F(LimitsE2E, WhatTheKernelForksEndsWithIt) {
  for (bool helperKilled : {false, true}) {
    SCOPED_TRACE(helperKilled ? "orphan cleanup" : "stop");
    startHelper();
    std::string config = kernelConfig(R"("standin":{"fork_child":true})");
    ASSERT_EQ(field(ask(startLine(config)), "status"), "running");
    std::string log = field(ask(R"({"cmd":"logs"})"), "log");
    size_t at = log.find("standin child ");
    ASSERT_NE(at, std::string::npos) << log;
    pid_t child = static_cast<pid_t>(std::atoi(log.c_str() + at + 14));
    if (helperKilled) {
      SessionReaper reaper(helper_->pid());
      helper_->signalAndWait(SIGKILL);
      auto killed = std::move(helper_);
      startHelper();
      EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; })) << child;
    } else {
      SessionReaper reaper(helper_->pid());
      ask(R"({"cmd":"stop"})");
      EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; })) << child;
    }
    helper_.reset();
  }
}

TEST_F(LimitsE2E, TheKernelGetsAFixedEnvironment) {
  startHelper();
  std::string want = "environment: PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  std::string refused = ask(startLine(kernelConfig(R"("standin":{"print_env":"check"})")));
  EXPECT_EQ(field(refused, "error"), "config check failed: " + want);
  ASSERT_EQ(field(ask(startLine(kernelConfig(R"("standin":{"print_env":"run"})"))), "status"),
            "running");
  EXPECT_THAT(field(ask(R"({"cmd":"logs"})"), "log"), HasSubstr(want + "\n"));
}

}  // namespace
}  // namespace ql::testing
