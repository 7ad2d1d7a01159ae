/*
 * Exercises the data file functions on real directories under a temporary one. The fixture creates
 * the layout through ensureDirs, and the tests then plant files, directories and links in it
 * directly, to see which of them listing and pruning touch.
 */
#include "clients/core/helper/service/datafiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/fileutil.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

class DataFiles : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests can rely on run_ being set
  // and its directories existing.
  void SetUp() override {
    dir_ = tmp_.file("data");
    ASSERT_TRUE(ensureDirs(dir_).ok());
    run_ = runDirOf(dir_);
  }
  testing::TempDir tmp_;
  // Bypasses dataPath, so names that writeDataFile refuses can be planted; the target directory
  // must already exist.
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(writeFile(run_ + "/" + rel, content, 0644).ok());
  }
  std::string dir_, run_;
};

TEST_F(DataFiles, NamesOutsideTheTwoFlatDirectoriesAreRefused) {
  // "/rulesets/a" fails because the text before its first slash is empty, and "flip/a\\b" holds a
  // single backslash.
  const char* bad[] = {"rulesets", "rulesets/", "rulesets/.hidden", "rulesets/a/b", "flip/..",
                       "other/a", "/rulesets/a", "flip/a\\b", ""};
  for (const char* n : bad) {
    EXPECT_EQ(writeDataFile(dir_, n, "x").message(),
              "write-file: name must be rulesets/<file> or flip/<file>")
        << n;
  }
  EXPECT_EQ(*dataPath(run_, "flip/x.json"), run_ + "/flip/x.json");
}

TEST_F(DataFiles, WriteThenListWithDigests) {
  ASSERT_TRUE(writeDataFile(dir_, "rulesets/a.srs", "hello").ok());
  ASSERT_TRUE(writeDataFile(dir_, "flip/empty", "").ok());
  struct stat st;
  ASSERT_EQ(stat((run_ + "/rulesets/a.srs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  put("rulesets/.hidden", "h");
  // The name does not start with a dot, so it passes dataPath and is listed like any other file.
  put("rulesets/a.srs.tmp", "left by a failed rename");
  fs::create_directory(run_ + "/flip/sub");
  // The target is a regular file, yet the link must not be listed, because the walk uses lstat.
  fs::create_symlink(run_ + "/rulesets/a.srs", run_ + "/flip/link");
  auto files = listDataFiles(run_);
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"flip/empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                       {"rulesets/a.srs", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
                       {"rulesets/a.srs.tmp", files["rulesets/a.srs.tmp"]}}));
  EXPECT_EQ(files.size(), 3u);
}

TEST_F(DataFiles, PruneKeepsOnlyNamedRegularFiles) {
  put("rulesets/a", "1");
  put("rulesets/.hidden", "2");
  put("flip/x", "3");
  put("flip/y", "4");
  fs::create_directory(run_ + "/rulesets/sub");
  // Pruning must neither follow this link nor remove it.
  fs::create_symlink("/etc/passwd", run_ + "/flip/link");
  pruneDataFiles(run_, {"flip/x"});
  EXPECT_FALSE(fs::exists(run_ + "/rulesets/a"));
  EXPECT_FALSE(fs::exists(run_ + "/rulesets/.hidden"));
  EXPECT_TRUE(fs::exists(run_ + "/flip/x"));
  EXPECT_FALSE(fs::exists(run_ + "/flip/y"));
  EXPECT_TRUE(fs::is_directory(run_ + "/rulesets/sub"));
  EXPECT_TRUE(fs::is_symlink(run_ + "/flip/link"));
  pruneDataFiles(run_, {});
  EXPECT_FALSE(fs::exists(run_ + "/flip/x"));
}

TEST_F(DataFiles, EnsureDirsReportsTheFailingDirectory) {
  // Lands beside run, as a regular file where the next call needs a directory.
  put("../blocker", "");
  // The climb from the missing run directory stops at blocker, which exists but is no directory,
  // so the error names it and not the deeper path.
  Status s = ensureDirs(run_ + "/../blocker/data");
  EXPECT_EQ(s.message(), "mkdir " + dir_ + "/blocker: not a directory");
}

}  // namespace
}  // namespace ql
