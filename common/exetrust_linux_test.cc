#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/exetrust.h"
#include "common/fileutil.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

// Linux runs the open file itself: a program renamed over the checked path
// after the check is not what runs.
TEST(ExeTrustLinux, RunsTheFileThatWasCheckedNotWhatTheNameNowHolds) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string core = dir + "/core", other = dir + "/other";
  fs::copy_file("/bin/echo", core);
  fs::copy_file("/bin/true", other);
  chmod(core.c_str(), 0755);
  chmod(other.c_str(), 0755);

  Result<TrustedExe> exe = openTrusted(core);
  ASSERT_TRUE(exe.ok()) << exe.message();
  ASSERT_EQ(rename(other.c_str(), core.c_str()), 0);
  SpawnSpec spec;
  spec.argv = {core, "the checked file ran"};
  ASSERT_TRUE(exe->prepare(spec).ok());
  Result<RunOutput> out = run(std::move(spec), {}, Capture::Stdout);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out->out, "the checked file ran\n");
}

// A kernel that is a script still runs: its interpreter must be able to
// open it after exec, when the checked descriptor is gone.
TEST(ExeTrustLinux, AScriptRunsByItsCheckedPath) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string core = dir + "/core";
  ASSERT_TRUE(writeFile(core, "#!/bin/sh\necho \"$0 $1\"\n", 0755).ok());

  Result<TrustedExe> exe = openTrusted(core);
  ASSERT_TRUE(exe.ok()) << exe.message();
  SpawnSpec spec;
  spec.argv = {core, "ran"};
  ASSERT_TRUE(exe->prepare(spec).ok());
  Result<RunOutput> out = run(std::move(spec), {}, Capture::Stdout);
  ASSERT_TRUE(out.ok()) << out.message();
  EXPECT_EQ(out->out, core + " ran\n");
}

}  // namespace
}  // namespace ql
