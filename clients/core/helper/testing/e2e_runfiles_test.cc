// What the helper keeps of its own: no copy of a start left in the run
// directory once the start is over, however it ended; a kernel log that
// stays bounded and shows a user only what came since that user got the
// console; a control socket that is there while the helper runs and is
// handed to each console user closed to everybody else.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "clients/core/helper/kernel/orphan.h"
#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;
using RunFilesE2E = HelperE2E;

// Of a start's own, only these may outlive it in the run directory.
bool strayOfAStart(const std::string& name) {
  return name == "vetted-config.json" || name == "kernel.pid" || name == "kernel.launch" ||
         name == "dns-backup.json" || (name.size() > 4 && name.substr(name.size() - 4) == ".tmp");
}

std::vector<std::string> strays(const std::string& runDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runDir, ec)) {
    if (strayOfAStart(e.path().filename())) out.push_back(e.path().filename());
  }
  return out;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  (void)lstat(path.c_str(), &st);
  return st;
}

// The configuration's "local" DNS server makes the helper keep the vetted
// text for the watcher's reloads; every way a start ends takes it away.
TEST_F(RunFilesE2E, NoCopyOfAStartOutlivesIt) {
  const std::string run = sb_->runDir();
  struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"stop", [&] { ask(R"({"cmd":"stop"})"); }},
      {"a kernel that ends on its own",
       [&] {
         ASSERT_EQ(kill(kernelPid(), SIGKILL), 0);
         ASSERT_TRUE(helper_->waitLog("kernel exited: signal: killed")) << helper_->log();
         // The exit's handling is over once a request gets the lock.
         EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
         // The kernel the stop before ended was no news.
         std::string log = helper_->log();
         EXPECT_EQ(log.find("kernel exited"), log.rfind("kernel exited")) << log;
       }},
      {"SIGTERM", [&] { helper_->signalAndWait(SIGTERM); }},
      {"SIGKILL, then the next helper's start-up",
       [&] {
         kill(helper_->pid(), SIGKILL);
         helper_->wait();
         // A launch record's copy from a kill in the middle of its write.
         ASSERT_TRUE(writeFile(run + "/kernel.launch.tmp", sb_->binDir, 0600).ok());
         startHelper();
       }},
      {"SIGKILL, then a stop on a helper that never saw the start",
       [&] {
         kill(helper_->pid(), SIGKILL);
         helper_->wait();
         startHelper();
         ASSERT_TRUE(writeFile(run + "/vetted-config.json", kernelConfig(), 0600).ok());
         ASSERT_TRUE(writeFile(run + "/config.json.tmp", kernelConfig(), 0600).ok());
         ask(R"({"cmd":"stop"})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!helper_ || !fs::exists(sb_->socketPath)) startHelper();
    std::string answer = ask(startLine(kernelConfig()));
    ASSERT_EQ(field(answer, "status"), "running") << answer;
    ASSERT_TRUE(fs::exists(run + "/vetted-config.json"));
    c.end();
    EXPECT_EQ(strays(run), std::vector<std::string>{});
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    if (std::string(c.name) == "SIGTERM") helper_.reset();
  }
}

// A kernel that writes fast while it starts: the log is rotated during the
// start's wait as after it, so neither file grows far past the bound (8 MiB),
// the start still finds its report, and `logs` never answers more than its
// 65,536 bytes.
TEST_F(RunFilesE2E, ChattyKernelKeepsTheLogBounded) {
  startHelper();
  const std::string log = sb_->runDir() + "/kernel.log", prev = log + ".1";
  std::string answer = ask(
      startLine(kernelConfig(R"("standin":{"chatty_bytes":30000000,"chatty_ms":3000})")));
  ASSERT_EQ(field(answer, "status"), "running") << answer;
  EXPECT_TRUE(fs::exists(prev));
  for (const std::string& f : {log, prev}) EXPECT_LT(fileSize(f), 20 << 20) << f;
  for (int i = 0; i < 3; i++) {
    std::string logs = field(ask(R"({"cmd":"logs"})"), "log");
    EXPECT_LE(logs.size(), 65536u);
    EXPECT_NE(logs.find("sing-box started"), std::string::npos);
  }
}

// After a console change the next user sees nothing the kernels wrote
// before it: neither in `logs` nor in the log of a failed start.
TEST_F(RunFilesE2E, NextConsoleUserSeesOnlyTheLogSinceTheChange) {
  sb_->setConsoleUser(kAdminUser);
  startHelper();
  auto former = UserClient::start(*sb_, kAdminUser);
  ASSERT_TRUE(former.ok()) << former.message();
  std::string answer = (*former)->request(startLine(kernelConfig()));
  ASSERT_EQ(field(answer, "status"), "running") << answer;
  (*former)->request(R"({"cmd":"stop"})");
  const std::string formerText = "standin kernel ";
  ASSERT_NE(field((*former)->request(R"({"cmd":"logs"})"), "log").find(formerText),
            std::string::npos);

  sb_->setConsoleUser(kPlainUser);
  auto next = UserClient::start(*sb_, kPlainUser, true);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(field((*next)->request(R"({"cmd":"logs"})"), "log"), "");
  answer = (*next)->request(startLine(kernelConfig(R"("standin":{"check_fail":"FATAL no"})")));
  EXPECT_EQ(field(answer, "ok"), "false") << answer;
  EXPECT_EQ(field(answer, "log").find(formerText), std::string::npos) << answer;
  // The next user's own kernel shows in full.
  answer = (*next)->request(startLine(kernelConfig()));
  ASSERT_EQ(field(answer, "status"), "running") << answer;
  EXPECT_NE(field((*next)->request(R"({"cmd":"logs"})"), "log").find(formerText),
            std::string::npos);
}

// The socket file is made anew when it is removed or replaced; the re-own
// to each new console user sets its mode back to 0600, and a link planted
// at its path never passes the owner or the mode on to the link's target.
TEST_F(RunFilesE2E, SocketIsMadeAgainAndReownedOnlyByIdentity) {
  sb_->setConsoleUser(kAdminUser);
  startHelper();
  const std::string sock = sb_->socketPath, target = sb_->root + "/target";
  auto ownedBy = [&](uid_t uid) {
    return eventually(
        [&] {
          struct stat st = lstatOf(sock);
          return S_ISSOCK(st.st_mode) && st.st_uid == uid && (st.st_mode & 0777) == 0600;
        },
        20s);
  };
  auto answers = [&] {
    return eventually([&] {
      auto c = RootClient::connect(sock);
      return c.ok() && field((*c)->request(R"({"cmd":"hello"})"), "ok") == "true";
    }, 20s);
  };
  ASSERT_TRUE(ownedBy(kAdminUser));

  // The owner opens it to everybody; the next user gets it closed again.
  ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
  sb_->setConsoleUser(kPlainUser);
  EXPECT_TRUE(ownedBy(kPlainUser));

  // Removed: made again, and given to the console user.
  ASSERT_EQ(unlink(sock.c_str()), 0);
  EXPECT_TRUE(answers()) << helper_->log();
  EXPECT_TRUE(ownedBy(kPlainUser));
  EXPECT_TRUE(helper_->waitLog("control socket " + sock + " gone"));

  // Replaced by a link while the console changes: the link's target keeps
  // its owner and mode, and a socket of the helper's takes the path back.
  ASSERT_TRUE(writeFile(target, "not a socket", 0640).ok());
  ASSERT_EQ(unlink(sock.c_str()), 0);
  fs::create_symlink(target, sock);
  sb_->setConsoleUser(kAdminUser);
  EXPECT_TRUE(answers()) << helper_->log();
  EXPECT_TRUE(ownedBy(kAdminUser));
  struct stat st = lstatOf(target);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A configuration of about 2.4 MB, most of it one rule's domains.
std::string largeConfig() {
  std::string domains;
  for (int i = 0; domains.size() < (size_t{2400} << 10); i++) {
    if (i > 0) domains += ',';
    domains += "\"host" + std::to_string(i) + ".example.com\"";
  }
  return kernelConfig(R"("route":{"rules":[{"domain":[)" + domains +
                      R"(],"outbound":"direct"}],"final":"direct"})");
}

// The crash test kills at each fixed point of small starts; this one kills
// the helper at random moments of starts of a large configuration (each
// moment drawn over the length of a whole start), and the next helper's
// stop leaves no file of a start behind, no kernel and the DNS as it was.
TEST_F(RunFilesE2E, RandomKillsDuringLargeStartsLeaveNoStrayFile) {
  const std::string config = largeConfig(), run = sb_->runDir();
  ASSERT_GT(config.size(), size_t{2400} << 10);
  startHelper();
  const auto begun = std::chrono::steady_clock::now();
  std::string answer = ask(startLine(config));
  const auto whole = std::chrono::steady_clock::now() - begun;
  ASSERT_EQ(field(answer, "status"), "running") << answer;
  ask(R"({"cmd":"stop"})");
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> at(0, std::chrono::duration_cast<std::chrono::microseconds>(
                                                whole * 5 / 4).count());
  for (int round = 0; round < 20; round++) {
    const auto killAt = std::chrono::microseconds(at(rng));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                 ", killed after " + std::to_string(killAt.count()) + " us");
    auto c = root();
    ASSERT_TRUE(c);
    c->send(startLine(config) + "\n");
    // The kill point itself: no condition to wait for, by design.
    std::this_thread::sleep_for(killAt);
    const pid_t dead = helper_->pid();
    kill(dead, SIGKILL);
    helper_->wait();
    c.reset();
    SessionReaper reaper(dead);
    startHelper();
    EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
    EXPECT_EQ(strays(run), std::vector<std::string>{});
    EXPECT_TRUE(coreProcesses(sb_->binDir + "/quorlex-core").empty());
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  }
}

}  // namespace
}  // namespace ql::testing
