// Faults at the helper's edges: signals nobody expected, a tool that hangs
// once, a service that vanishes mid-start, a run directory without room, a
// kernel that dies right after it reported started. In each the DNS is
// never left pointing at a kernel that nobody supervises, and the log says
// what happened.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clients/core/helper/testing/e2e_fixture.h"
#include "common/testing/small_fs.h"

namespace ql::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FaultsE2E : public HelperE2E {
 protected:
  // Adds `member` ("fail":{...}) to the simulated Mac as it stands now.
  void addToNetwork(const std::string& member) {
    std::string state = readFile(sb_->netState).value();
    ASSERT_EQ(state.find("\"fail\""), std::string::npos) << state;
    state.insert(state.rfind('}'), "," + member);
    sb_->writeNetwork(state);
  }
  int startKernel() {
    std::string answer = ask(startLine(kernelConfig()));
    EXPECT_EQ(field(answer, "status"), "running") << answer;
    return std::atoi(field(answer, "pid").c_str());
  }
};

// Signals that would end a process by default: each is either an orderly
// end (DNS back, kernel stopped, socket gone, status 0) or logged and
// ignored while the tunnel goes on working.
TEST_F(FaultsE2E, EverySignalThatWouldEndTheHelperIsHandled) {
  const std::pair<int, std::string> ignored[] = {
      {SIGHUP, "SIGHUP"},       {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
      {SIGALRM, "SIGALRM"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},
      {SIGTRAP, "SIGTRAP"},     {SIGSYS, "SIGSYS"},
      {SIGRTMIN, "SIGRTMIN+0"}, {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)}};
  startHelper();
  int kernel = startKernel();
  for (const auto& [sig, name] : ignored) {
    SCOPED_TRACE(name);
    ASSERT_EQ(kill(helper_->pid(), sig), 0);
    ASSERT_TRUE(helper_->waitLog("ignored " + name + "\n")) << helper_->log();
    EXPECT_EQ(kernelPid(), kernel);
    EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
  }
  EXPECT_EQ(waitpid(helper_->pid(), nullptr, WNOHANG), 0);
  helper_->signalAndWait(SIGTERM);
  helper_.reset();

  for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGXCPU}) {
    std::string name = std::string("SIG") + sigabbrev_np(sig);
    SCOPED_TRACE(name);
    startHelper();
    kernel = startKernel();
    ASSERT_GT(kernel, 1);
    kill(helper_->pid(), sig);
    int status = helper_->wait(std::chrono::minutes(1));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << helper_->log();
    EXPECT_THAT(helper_->log(), HasSubstr(name + ": giving the system DNS back"));
    EXPECT_NE(kill(kernel, 0), 0);
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
    EXPECT_FALSE(backupExists());
    EXPECT_FALSE(std::filesystem::exists(sb_->socketPath));
    helper_.reset();
  }
}

// A service listed and then gone when the override reads or sets it has
// nothing to override: skipped and logged, and a start that reaches a
// running kernel leaves that kernel running. A service that exists and
// refuses still rolls the start back.
TEST_F(FaultsE2E, AServiceThatVanishesDuringAStartIsSkipped) {
  struct Case {
    const char* what;
    bool runningFirst;  // a start before the fault: the next one reloads
    const char* fail;
    bool ok;
  } cases[] = {
      {"gone when read", false, R"("fail":{"vanish":{"Ethernet":1}})", true},
      {"gone when set", false, R"("fail":{"vanish":{"Ethernet":2}})", true},
      {"gone when a reload sets it", true, R"("fail":{"vanish":{"Ethernet":1}})", true},
      {"refused while it exists", true, R"("fail":{"set":{"Ethernet":1}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sb_->writeNetwork(kTwoServices);
    startHelper();
    int first = c.runningFirst ? startKernel() : 0;
    addToNetwork(c.fail);
    std::string answer = ask(startLine(kernelConfig()));
    EXPECT_EQ(field(answer, "ok"), c.ok ? "true" : "false") << answer;
    if (c.ok) {
      EXPECT_EQ(field(answer, "status"), "running");
      if (first) {
        EXPECT_EQ(std::atoi(field(answer, "pid").c_str()), first);
      }
      EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
      EXPECT_THAT(helper_->log(),
                  HasSubstr("set system DNS: \"Ethernet\" is no longer a network service; skipped"));
      EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
    } else {
      EXPECT_THAT(field(answer, "error"), HasSubstr("set system DNS: networksetup Ethernet: "));
      EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
      EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
    }
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    EXPECT_FALSE(backupExists()) << backup();
    helper_->signalAndWait(SIGTERM);
    helper_.reset();
  }
}

// A kernel that dies after it reported started, while the override is
// being made: the start is rolled back and answered with the kernel's exit,
// for a launch and for a reload.
TEST_F(FaultsE2E, AKernelThatDiesRightAfterStartingRollsTheStartBack) {
  const std::string stallFile = sb_->root + "/stall";
  for (bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload" : "launch");
    // The stand-in kernel notes its pid while the file exists.
    ASSERT_TRUE(writeFile(stallFile, "", 0644).ok());
    startHelper();
    if (reload) startKernel();
    ASSERT_TRUE(writeFile(stallFile, "kill-kernel networksetup -setdnsservers Ethernet 172.19.0.2\n",
                          0644).ok());
    std::string answer = ask(startLine(kernelConfig()));
    EXPECT_EQ(field(answer, "ok"), "false") << answer;
    EXPECT_EQ(field(answer, "error"), "kernel exited: signal: killed") << answer;
    EXPECT_THAT(field(answer, "log"), HasSubstr("sing-box started"));
    EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
    EXPECT_FALSE(backupExists()) << backup();
    std::filesystem::remove(stallFile);
    helper_->signalAndWait(SIGTERM);
    helper_.reset();
  }
}

// Fills the file system of `dir` to the last block; returns the filler.
std::string fillUp(const std::string& dir) {
  const std::string filler = dir + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string block(4096, 'f');
  while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
  }
  // What is left is less than a block: a last byte-sized write takes it.
  while (fd >= 0 && write(fd, "f", 1) == 1) {
  }
  if (fd >= 0) close(fd);
  return filler;
}

// A reload needs room for another copy of the configuration. Without it the
// kernel keeps the old network's DNS, status says so, the failure is logged
// once while the watcher retries quietly, and once there is room again the
// reload takes effect.
TEST_F(FaultsE2E, ARunDirectoryWithoutRoomForAReloadIsRetriedQuietlyAndShown) {
  if (!SmallFileSystem::supported()) GTEST_SKIP() << "no small file system here";
  ASSERT_TRUE(std::filesystem::create_directories(sb_->runDir()));
  SmallFileSystem small(sb_->runDir(), 256);
  ASSERT_EQ(small.error(), "");
  ASSERT_EQ(chmod(sb_->runDir().c_str(), 0755), 0);
  startHelper();
  int kernel = startKernel();
  const std::string filler = fillUp(sb_->runDir());
  auto scutilRuns = [&] {
    int n = 0;
    for (const std::string& l : sb_->networkRuns()) n += l.find("\"scutil\"") != std::string::npos;
    return n;
  };
  // Another network: its DNS must reach the kernel's "local" server.
  std::string state = readFile(sb_->netState).value();
  size_t primary = state.find("\"A1\"", state.find("\"primary\""));
  ASSERT_NE(primary, std::string::npos) << state;
  state.replace(primary, 4, "\"B2\"");
  sb_->writeNetwork(state);
  ASSERT_TRUE(helper_->waitLog("reloading\n")) << helper_->log();
  ASSERT_TRUE(helper_->waitLog("reload: ")) << helper_->log();
  EXPECT_THAT(helper_->log(), HasSubstr("no space left on device"));
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "reload"), "failing");
  // Checks go on, woken by the network, without another try or line.
  for (int i = 0; i < 4; i++) {
    int before = scutilRuns();
    sb_->writeNetwork(state);
    ASSERT_TRUE(eventually([&] { return scutilRuns() > before; })) << helper_->log();
  }
  std::string log = helper_->log();
  EXPECT_EQ(log.find("reload: "), log.rfind("reload: ")) << log;
  EXPECT_EQ(log.find("reloading"), log.rfind("reloading")) << log;
  EXPECT_EQ(kernelPid(), kernel);
  EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);

  ASSERT_EQ(unlink(filler.c_str()), 0);
  EXPECT_TRUE(helper_->waitLog("took effect at attempt ")) << helper_->log();
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "reload"), "");
  EXPECT_EQ(kernelPid(), kernel);
  ask(R"({"cmd":"stop"})");
  helper_->signalAndWait(SIGTERM);
  helper_.reset();
}

}  // namespace
}  // namespace ql::testing
