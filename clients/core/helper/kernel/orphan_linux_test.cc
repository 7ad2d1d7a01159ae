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
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  testing::TempDir dir_;
};

TEST_F(Subreaper, KernelOfAVanishedHelperIsStopped) {
  ASSERT_TRUE(writeFile(dir_.file("c.json"), "{}", 0600).ok());
  // The shell plays the helper that launched the kernel and then died.
  Result<RunOutput> sh = run({"/bin/sh", "-c",
                              "\"$0\" run -c \"$1\" -D \"$2\" --disable-color >\"$2/k.log\" 2>&1 & "
                              "echo $!",
                              testing::standinKernel(), dir_.file("c.json"), dir_.path()});
  ASSERT_TRUE(sh.ok() && sh->success());
  std::optional<pid_t> pid = parsePid(sh->out);
  ASSERT_TRUE(pid);
  std::string outcome;
  std::thread reaper([&] {
    Result<int> st = waitFor(*pid);  // adopted: ours to reap
    outcome = st.ok() ? describeExit(*st) : st.message();
  });
  ASSERT_TRUE(testing::eventually(
      [&] { return readFrom(dir_.file("k.log"), 0).find("sing-box started") != std::string::npos; }));

  Kernel k(testing::standinKernel(), dir_.path(), KernelHooks{});
  ASSERT_TRUE(writeFile(k.pidPath(), std::to_string(*pid) + "\n", 0600).ok());
  k.stopOrphan();
  // Ended, one way or the other (whether by SIGTERM or SIGKILL is the
  // business of StopOrphanTest): stopOrphan returns only once the probe
  // fails or SIGKILL went out, and the reaper sees the end.
  reaper.join();
  EXPECT_TRUE(outcome == "" || outcome == "signal: killed") << outcome;
  EXPECT_FALSE(std::filesystem::exists(k.pidPath()));
}

}  // namespace
}  // namespace ql
