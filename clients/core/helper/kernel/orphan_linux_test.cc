// Linux specifics of the orphan check: the executable is learned from the
// process itself, and a real orphan (its parent gone) is adopted by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "clients/core/helper/kernel/kernel.h"
#include "clients/core/helper/kernel/testing/test_support.h"
#include "common/fileutil.h"
#include "common/process.h"

namespace ql {
namespace {

TEST(IsCoreProcess, ComparesTheProcessesOwnExecutable) {
  testing::TempDir dir;
  std::string core = testing::standinKernel();
  std::string link = dir.file("core-link");
  std::filesystem::create_symlink(core, link);
  SpawnSpec spec;
  ASSERT_TRUE(writeFile(dir.file("c.json"), "{}", 0600).ok());
  spec.argv = {link, "run", "-c", dir.file("c.json")};
  Result<Child> c = spawn(spec);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(isCoreProcess(c->pid, core));
  EXPECT_TRUE(isCoreProcess(c->pid, link));  // the same file by another name
  EXPECT_FALSE(isCoreProcess(c->pid, core + "x"));
  EXPECT_FALSE(isCoreProcess(c->pid, "/bin/sleep"));
  EXPECT_FALSE(isCoreProcess(getpid(), core));
  kill(c->pid, SIGKILL);
  (void)waitFor(c->pid);
  EXPECT_FALSE(isCoreProcess(c->pid, core));  // gone
}

// Makes this process adopt orphans while it runs, as init would if it reaped.
class Subreaper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    // A failed test must not hang on a kernel it never got stopped.
    if (reaper_.joinable() && orphan_ > 0) kill(orphan_, SIGKILL);
    if (reaper_.joinable()) reaper_.join();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  testing::TempDir dir_;

  // The shell plays the helper that launched the kernel and then died.
  pid_t launchOrphan(const std::string& core) {
    EXPECT_TRUE(writeFile(dir_.file("c.json"), "{}", 0600).ok());
    Result<RunOutput> sh = run({"/bin/sh", "-c",
                                "\"$0\" run -c \"$1\" -D \"$2\" --disable-color >\"$2/k.log\" 2>&1 & "
                                "echo $!",
                                core, dir_.file("c.json"), dir_.path()});
    EXPECT_TRUE(sh.ok() && sh->success());
    std::optional<pid_t> pid = parsePid(sh.ok() ? sh->out : "");
    EXPECT_TRUE(pid);
    reaper_ = std::thread([this, p = pid.value_or(0)] {
      Result<int> st = waitFor(p);  // adopted: ours to reap
      outcome_ = st.ok() ? describeExit(*st) : st.message();
    });
    EXPECT_TRUE(testing::eventually([&] {
      return readFrom(dir_.file("k.log"), 0).find("sing-box started") != std::string::npos;
    }));
    orphan_ = pid.value_or(0);
    return orphan_;
  }
  pid_t orphan_ = 0;
  std::thread reaper_;
  std::string outcome_;
};

TEST_F(Subreaper, KernelOfAVanishedHelperIsStopped) {
  pid_t pid = launchOrphan(testing::standinKernel());
  Kernel k(testing::standinKernel(), dir_.path(), KernelHooks{});
  ASSERT_TRUE(writeFile(k.pidPath(), std::to_string(pid) + "\n", 0600).ok());
  k.stopOrphan();
  // Ended, one way or the other (whether by SIGTERM or SIGKILL is the
  // business of StopOrphanTest): stopOrphan returns only once the probe
  // fails or SIGKILL went out, and the reaper sees the end.
  reaper_.join();
  EXPECT_TRUE(outcome_ == "" || outcome_ == "signal: killed") << outcome_;
  EXPECT_FALSE(std::filesystem::exists(k.pidPath()));
}

// A helper killed between the spawn and the pid file leaves only its launch
// record. The kernel runs from a private copy: every process of that
// executable is ended, and other tests' kernels must not be among them.
TEST_F(Subreaper, KernelOfAnInterruptedLaunchIsFoundByItsExecutable) {
  std::string core = dir_.file("quorlex-core");
  std::filesystem::copy_file(testing::standinKernel(), core);
  pid_t pid = launchOrphan(core);
  Kernel k(core, dir_.path(), KernelHooks{});
  EXPECT_EQ(coreProcesses(core), std::vector<pid_t>{pid});

  k.stopOrphan();  // no record, no pid file: a stray kernel is not ours to end
  EXPECT_TRUE(isCoreProcess(pid, core));

  ASSERT_TRUE(writeFile(k.launchRecordPath(), core, 0600).ok());
  k.stopOrphan();
  reaper_.join();
  EXPECT_TRUE(outcome_ == "" || outcome_ == "signal: killed") << outcome_;
  EXPECT_FALSE(std::filesystem::exists(k.launchRecordPath()));
  EXPECT_TRUE(coreProcesses(core).empty());
}

}  // namespace
}  // namespace ql
