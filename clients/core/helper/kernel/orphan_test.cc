#include "clients/core/helper/kernel/orphan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "clients/core/helper/kernel/kernel.h"
#include "clients/core/helper/kernel/testing/test_support.h"
#include "common/fileutil.h"

namespace ql {
namespace {

using std::chrono::milliseconds;

TEST(ParsePid, AcceptsOnlyASignedDecimalAboveOne) {
  struct Case {
    const char* text;
    std::optional<pid_t> want;
  } cases[] = {
      {"123", 123},       {"123\n", 123},     {" \t+42 \r\n", 42}, {"2", 2},
      {"", std::nullopt}, {" \n", std::nullopt}, {"abc", std::nullopt}, {"12abc", std::nullopt},
      {"1 2", std::nullopt}, {"0", std::nullopt}, {"1", std::nullopt}, {"-1", std::nullopt},
      {"-42", std::nullopt}, {"+", std::nullopt}, {"--5", std::nullopt}, {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"4294967298", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePid(c.text), c.want) << c.text;
}

TEST(ReportsCore, ComparesThePathByteForByteOrResolved) {
  testing::TempDir dir;
  const std::string core = dir.path() + "/Quör-Lex/quorlex-core";
  const std::string link = dir.path() + "/link";
  std::filesystem::create_directories(dir.path() + "/Quör-Lex");
  ASSERT_TRUE(writeFile(core, "", 0755).ok());
  std::filesystem::create_symlink(core, link);
  struct Case {
    std::string reported, core;
    bool want;
  } cases[] = {
      {core, core, true},
      {core, link, true},  // the system reports the file it opened
      {link, core, false},
      {core + "2", core, false},
      {dir.path() + "/Quor-Lex/quorlex-core", core, false},
      {dir.path() + "/Qu\\xc3\\xb6r-Lex/quorlex-core", core, false},  // an escaped report
      {"quorlex-core", core, false},
      {"", core, false},
      {"/Library/Quor-Lex/quorlex-core", "/Library/Quor-Lex/quorlex-core", true},  // need not exist
  };
  for (const Case& c : cases) EXPECT_EQ(reportsCore(c.reported, c.core), c.want) << c.reported;
}

// A stand-in kernel started in a session of its own, as a kernel outlives
// the helper that launched it, with a thread reaping it so that its end is
// visible to signal-0 probes.
class Orphan {
 public:
  Orphan(const std::string& exe, const std::string& dir, const std::string& knobs) {
    std::string config = dir + "/orphan.json";
    std::string log = dir + "/orphan.log";
    EXPECT_TRUE(writeFile(config, R"({"standin":)" + knobs + "}", 0600).ok());
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    SpawnSpec spec;
    spec.argv = {exe, "run", "-c", config, "-D", dir, "--disable-color"};
    spec.out = Redirect::toFd(fd);
    spec.errToOut = true;
    spec.newSession = true;
    Result<Child> c = spawn(spec);
    close(fd);
    EXPECT_TRUE(c.ok()) << c.message();
    pid_ = c.ok() ? c->pid : -1;
    if (pid_ > 0) {
      reaper_ = std::thread([this] {
        Result<int> st = waitFor(pid_);
        outcome_ = st.ok() ? describeExit(*st) : st.message();
      });
    }
    // Its knobs (ignoring SIGTERM) are in force once it reports started.
    EXPECT_TRUE(testing::eventually(
        [&] { return readFrom(log, 0).find("sing-box started") != std::string::npos; }));
  }
  ~Orphan() {
    if (reaper_.joinable()) {
      kill(pid_, SIGKILL);
      reaper_.join();
    }
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && kill(pid_, 0) == 0; }
  // How it ended ("" for status 0); waits for the end.
  std::string outcome() {
    reaper_.join();
    return outcome_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
  std::string outcome_;
};

class StopOrphanTest : public ::testing::Test {
 protected:
  Kernel& kernel(std::chrono::milliseconds grace = timeLimits().kernelGrace) {
    kernel_ = std::make_unique<Kernel>(testing::standinKernel(), dir_.path(), KernelHooks{});
    kernel_->setLimits(KernelLimits{.grace = grace});
    return *kernel_;
  }
  testing::TempDir dir_;
  std::unique_ptr<Kernel> kernel_;
};

TEST_F(StopOrphanTest, NoPidFileDoesNothing) {
  Kernel& k = kernel();
  ASSERT_TRUE(writeFile(k.configPath(), "{}", 0600).ok());
  k.stopOrphan();
  EXPECT_TRUE(std::filesystem::exists(k.configPath()));
  EXPECT_FALSE(std::filesystem::exists(k.pidPath()));
}

TEST_F(StopOrphanTest, MalformedOrForeignPidFilesAreRemovedAndNothingSignalled) {
  Orphan orphan(testing::standinKernel(), dir_.path(), "{}");
  std::string pid = std::to_string(orphan.pid());
  SpawnSpec sleeper;
  sleeper.argv = {"/bin/sleep", "600"};
  Result<Child> other = spawn(sleeper);
  ASSERT_TRUE(other.ok());
  const std::string cases[] = {
      "",      "\n",   "abc",        "0",          "1",    "+1",
      "-" + pid,  // the orphan's process group: signalling it would end the orphan
      "-1",    pid + "abc", pid + " " + pid, "99999999999999999999",
      std::to_string(other->pid) + "\n",  // alive, but not the kernel executable
  };
  Kernel& k = kernel();
  for (const std::string& text : cases) {
    ASSERT_TRUE(writeFile(k.pidPath(), text, 0600).ok());
    k.stopOrphan();
    EXPECT_FALSE(std::filesystem::exists(k.pidPath())) << text;
    EXPECT_TRUE(orphan.alive()) << text;
    EXPECT_EQ(kill(other->pid, 0), 0) << text;
  }
  kill(other->pid, SIGKILL);
  (void)waitFor(other->pid);
}

// Something else than a small file at "kernel.pid" (planted, or left by a
// broken disk) neither blocks the start-up cleanup nor hides the orphan:
// it is set aside and the kernels of the executable are ended.
TEST_F(StopOrphanTest, AnObjectThatIsNotAPidFileIsSetAsideAndTheOrphanStillEnds) {
  const std::string elsewhere = dir_.file("elsewhere");
  struct Case {
    const char* what;
    std::function<void(const std::string& path, pid_t pid)> make;
  } cases[] = {
      {"fifo", [](const std::string& p, pid_t) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory",
       [](const std::string& p, pid_t) { ASSERT_TRUE(std::filesystem::create_directory(p)); }},
      {"link to a pid file",
       [&](const std::string& p, pid_t pid) {
         ASSERT_TRUE(writeFile(elsewhere, std::to_string(pid), 0600).ok());
         std::filesystem::create_symlink(elsewhere, p);
       }},
      {"large file",
       [](const std::string& p, pid_t pid) {
         ASSERT_TRUE(writeFile(p, std::to_string(pid) + std::string(1 << 20, ' '), 0600).ok());
       }},
  };
  // A copy of its own: every process of the executable is ended, and the
  // stand-in's own path is shared with tests running beside this one.
  const std::string core = dir_.file("own-core");
  std::filesystem::copy_file(testing::standinKernel(), core);
  for (const Case& c : cases) {
    Orphan orphan(core, dir_.path(), "{}");
    Kernel k(core, dir_.path(), KernelHooks{});
    c.make(k.pidPath(), orphan.pid());
    ::testing::internal::CaptureStderr();
    k.stopOrphan();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(orphan.outcome(), "") << c.what;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::symlink_status(k.pidPath(), ec).type(),
              std::filesystem::file_type::not_found)
        << c.what;
    EXPECT_NE(std::filesystem::symlink_status(k.pidPath() + ".unreadable", ec).type(),
              std::filesystem::file_type::not_found)
        << c.what;
    EXPECT_NE(log.find("kernel pid file unreadable: " + k.pidPath()), std::string::npos) << log;
    std::filesystem::remove_all(k.pidPath() + ".unreadable");
  }
}

TEST_F(StopOrphanTest, KernelEndingOnSigtermIsNotKilled) {
  Orphan orphan(testing::standinKernel(), dir_.path(), "{}");
  Kernel& k = kernel();
  ASSERT_TRUE(writeFile(k.pidPath(), std::to_string(orphan.pid()) + "\n", 0600).ok());
  k.stopOrphan();
  EXPECT_EQ(orphan.outcome(), "");  // status 0: it closed on SIGTERM
  EXPECT_FALSE(std::filesystem::exists(k.pidPath()));
}

TEST_F(StopOrphanTest, KernelIgnoringSigtermIsKilled) {
  Orphan orphan(testing::standinKernel(), dir_.path(), R"({"ignore_sigterm":true})");
  Kernel& k = kernel(milliseconds(300));
  ASSERT_TRUE(writeFile(k.pidPath(), std::to_string(orphan.pid()), 0600).ok());
  k.stopOrphan();
  EXPECT_EQ(orphan.outcome(), "signal: killed");
  EXPECT_FALSE(std::filesystem::exists(k.pidPath()));
}

TEST_F(StopOrphanTest, KernelFromAnotherPathIsLeftRunning) {
  std::string copy = dir_.file("old-core");
  std::filesystem::copy_file(testing::standinKernel(), copy);
  Orphan orphan(copy, dir_.path(), "{}");
  Kernel& k = kernel();
  ASSERT_TRUE(writeFile(k.pidPath(), std::to_string(orphan.pid()), 0600).ok());
  EXPECT_TRUE(isCoreProcess(orphan.pid(), copy));
  EXPECT_FALSE(isCoreProcess(orphan.pid(), testing::standinKernel()));
  k.stopOrphan();
  EXPECT_TRUE(orphan.alive());
  EXPECT_FALSE(std::filesystem::exists(k.pidPath()));
}

TEST(TerminateProcess, GoneProcessCostsNothing) {
  // Both end quietly: a pid with no process, and one that ends on SIGTERM.
  SpawnSpec spec;
  spec.argv = {"/bin/sleep", "600"};
  Result<Child> c = spawn(spec);
  ASSERT_TRUE(c.ok());
  std::string outcome;
  std::thread reaper([&] { outcome = describeExit(*waitFor(c->pid)); });
  terminateProcess(c->pid, milliseconds(60000));
  reaper.join();
  EXPECT_EQ(outcome, "signal: terminated");
  terminateProcess(c->pid, milliseconds(60000));  // now gone: returns after one probe
}

}  // namespace
}  // namespace ql
