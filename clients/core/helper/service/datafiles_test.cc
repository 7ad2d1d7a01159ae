/*
 * Runs the data-file functions against a real directory tree. The fixture gives each test its own
 * data directory; a test then plants entries straight in the run directory, calls the function and
 * looks at what the file system holds afterwards. Many refusals are compared by their full text,
 * so rewording an error in datafiles.cc means changing it here too.
 */
#include "clients/core/helper/service/datafiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/fileutil.h"
#include "common/testing/needs_root.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

class DataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.file("data");
    // writeDataFile would create the directories itself, but put does not, so they must stand
    // before a test plants anything.
    ASSERT_TRUE(ensureDirs(dir_).ok());
    run_ = runDirOf(dir_);
  }
  testing::TempDir tmp_;
  // Bypasses writeDataFile, so a test can plant names which that refuses, such as
  // rulesets/.hidden. The path is taken relative to the run directory.
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(writeFile(run_ + "/" + rel, content, 0644).ok());
  }
  std::string dir_, run_;
};

// splitName decides this before any directory is created or opened, so a refused name leaves no
// trace on disk.
TEST_F(DataFiles, NamesOutsideTheTwoFlatDirectoriesAreRefused) {
  const char* bad[] = {"rulesets", "rulesets/", "rulesets/.hidden", "rulesets/a/b", "flip/..",
                       "other/a", "/rulesets/a", "flip/a\\b", ""};
  for (std::string_view n : bad) {
    EXPECT_EQ(writeDataFile(dir_, n, "x").message(),
              "write-file: name must be rulesets/<file> or flip/<file>")
        << n;
  }
  // Cut at the NUL, the system would see "flip/a" and write it directly.
  for (std::string_view n : {std::string_view("flip/a\0b", 8), std::string_view("flip/a\0", 7),
                             std::string_view("rulesets/\0", 10)}) {
    // The lengths are spelled out because a string_view made from a bare literal ends at its first
    // NUL: the first name would shrink to flip/a, which is valid, and be stored.
    EXPECT_EQ(writeDataFile(dir_, n, "x").message(),
              "write-file: name must be rulesets/<file> or flip/<file>");
  }
  EXPECT_FALSE(fs::exists(run_ + "/flip/a"));
  // dataPath only composes the path and never looks at the disk, so flip/x.json need not exist.
  EXPECT_EQ(*dataPath(run_, "flip/x.json"), run_ + "/flip/x.json");
}

TEST_F(DataFiles, WriteThenListWithDigests) {
  ASSERT_TRUE(writeDataFile(dir_, "rulesets/a.srs", "hello").ok());
  ASSERT_TRUE(writeDataFile(dir_, "flip/empty", "").ok());
  struct stat st;
  ASSERT_EQ(stat((run_ + "/rulesets/a.srs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The listing drops this one by name, as splitName refuses a leading dot. The subdirectory and
  // the link below are dropped by type: entries are examined without following them, so a link to
  // a regular file still counts as a link.
  put("rulesets/.hidden", "h");
  put("rulesets/a.srs.tmp", "left by a failed rename");
  fs::create_directory(run_ + "/flip/sub");
  fs::create_symlink(run_ + "/rulesets/a.srs", run_ + "/flip/link");
  auto files = *listDataFiles(run_);
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"flip/empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                       {"rulesets/a.srs", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
                       {"rulesets/a.srs.tmp", files["rulesets/a.srs.tmp"]}}));
  EXPECT_EQ(files.size(), 3u);
}

// Pruning goes by type and the keep list alone. Unlike the listing it does not ask whether a name
// is valid, which is why the hidden file goes as well.
TEST_F(DataFiles, PruneKeepsOnlyNamedRegularFiles) {
  put("rulesets/a", "1");
  put("rulesets/.hidden", "2");
  put("flip/x", "3");
  put("flip/y", "4");
  fs::create_directory(run_ + "/rulesets/sub");
  fs::create_symlink("/etc/passwd", run_ + "/flip/link");
  ASSERT_TRUE(pruneDataFiles(run_, {"flip/x"}).ok());
  EXPECT_FALSE(fs::exists(run_ + "/rulesets/a"));
  EXPECT_FALSE(fs::exists(run_ + "/rulesets/.hidden"));
  EXPECT_TRUE(fs::exists(run_ + "/flip/x"));
  EXPECT_FALSE(fs::exists(run_ + "/flip/y"));
  EXPECT_TRUE(fs::is_directory(run_ + "/rulesets/sub"));
  EXPECT_TRUE(fs::is_symlink(run_ + "/flip/link"));
  // An empty keep list protects nothing, so the last regular file goes too.
  ASSERT_TRUE(pruneDataFiles(run_, {}).ok());
  EXPECT_FALSE(fs::exists(run_ + "/flip/x"));
}

// Names up to the file system's limit are stored whole, with no stray
// temporary file; one byte more is the system's own refusal.
TEST_F(DataFiles, NamesAsLongAsTheFileSystemTakesAreStored) {
  long max = pathconf(run_.c_str(), _PC_NAME_MAX);
  ASSERT_GE(max, 255);
  // With a limit of 255 the lengths are 250, 251, 252, 254 and 255. The first two leave room for
  // ".tmp" (251 + 4 = 255); from 252 on the temporary name is a dot, the first 250 bytes and
  // ".tmp", again 255.
  for (size_t len : {size_t{250}, size_t(max) - 4, size_t(max) - 3, size_t(max) - 1, size_t(max)}) {
    std::string file(len, 'a');
    file[len - 1] = 'z';
    ASSERT_TRUE(writeDataFile(dir_, "rulesets/" + file, "v" + std::to_string(len)).ok()) << len;
    EXPECT_EQ(*readFile(run_ + "/rulesets/" + file), "v" + std::to_string(len)) << len;
  }
  // Two bytes of a character past the cut: the hidden name keeps it whole.
  std::string wide(size_t(max) - 2, 'b');
  // At a limit of 255 this makes 253 + 2 = 255 bytes. tempName measures bytes, not characters.
  wide += "\xc3\xa9";
  ASSERT_TRUE(writeDataFile(dir_, "flip/" + wide, "w").ok());
  EXPECT_EQ(fs::directory_iterator(run_ + "/flip") == fs::directory_iterator(), false);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(run_ + "/rulesets")) {
    EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
    entries++;
  }
  // One entry for each of the five lengths, which all differ; a temporary file left behind would
  // be a sixth.
  EXPECT_EQ(entries, 5);
  // The temporary file can still be created, since its name is cut to fit; the rename to the full
  // name is what fails. Hence the message shows both names, the hidden one with max - 5 letters.
  EXPECT_EQ(writeDataFile(dir_, "rulesets/" + std::string(size_t(max) + 1, 'c'), "x").message(),
            "rename " + run_ + "/rulesets/." + std::string(size_t(max) - 5, 'c') + ".tmp " + run_ +
                "/rulesets/" + std::string(size_t(max) + 1, 'c') + ": file name too long");
}

// Whatever sits at the temporary name is replaced, never written through:
// a link to a file elsewhere, a hard link, a FIFO, a directory tree.
TEST_F(DataFiles, WhatSitsAtTheTemporaryNameIsReplaced) {
  std::string outside = tmp_.file("outside");
  ASSERT_TRUE(writeFile(outside, "theirs", 0644).ok());
  struct Case {
    const char* what;
    // An ASSERT that fails in here returns from the lambda only, not from the test.
    std::function<void(const std::string& tmp)> plant;
  };
  std::vector<Case> cases = {
      {"link", [&](const std::string& t) { fs::create_symlink(outside, t); }},
      {"dangling link", [&](const std::string& t) { fs::create_symlink(tmp_.file("none"), t); }},
      {"hard link", [&](const std::string& t) { fs::create_hard_link(outside, t); }},
      {"fifo", [&](const std::string& t) { ASSERT_EQ(mkfifo(t.c_str(), 0644), 0); }},
      {"directory tree",
       [&](const std::string& t) {
         fs::create_directories(t + "/a/b");
         fs::create_symlink(outside, t + "/a/link");
         ASSERT_TRUE(writeFile(t + "/a/b/f", "f", 0644).ok());
       }},
  };
  for (const Case& c : cases) {
    std::string tmp = run_ + "/rulesets/x.srs.tmp";
    c.plant(tmp);
    ASSERT_TRUE(writeDataFile(dir_, "rulesets/x.srs", c.what).ok()) << c.what;
    // Each case writes its own label, so content left by the case before cannot pass for this
    // one's.
    EXPECT_EQ(*readFile(run_ + "/rulesets/x.srs"), c.what);
    // symlink_status looks at the entry itself. A plain exists would follow a dangling link and
    // report nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.what;
    // Matters most for the hard link: truncating the temporary name instead of unlinking it would
    // empty this file.
    EXPECT_EQ(*readFile(outside), "theirs") << c.what;
    EXPECT_TRUE(fs::is_regular_file(outside));
  }
}

// A data-file directory replaced by a link, or one that someone else could
// change, is refused by every command, and nothing is written, listed or
// deleted through it.
TEST_F(DataFiles, DirectoriesThatAreNotTheHelpersAreRefused) {
  QL_SKIP_UNLESS_ROOT("one case chowns the data directory to uid 501");
  std::string elsewhere = tmp_.file("elsewhere");
  fs::create_directory(elsewhere);
  // Shares its name with the file written below: a write through the link would change it, and a
  // prune with an empty keep list would delete it.
  ASSERT_TRUE(writeFile(elsewhere + "/victim", "v", 0644).ok());
  struct Case {
    const char* dir;
    std::function<void(const std::string& path)> make;
    std::string why;
    std::string writeError = "";  // when the creation of the directories says it first
  };
  std::vector<Case> cases = {
      {"flip", [&](const std::string& p) { fs::create_directory_symlink(elsewhere, p); },
       "a symbolic link"},
      {"rulesets", [&](const std::string& p) { fs::create_directory_symlink(elsewhere, p); },
       "a symbolic link"},
      {"flip",
       [&](const std::string& p) {
         fs::create_directory(p);
         ASSERT_EQ(chown(p.c_str(), 501, 20), 0);
       },
       "owned by uid 501"},
      {"rulesets",
       [&](const std::string& p) {
         fs::create_directory(p);
         // A separate chmod, because the mode a directory is created with is reduced by the umask.
         ASSERT_EQ(chmod(p.c_str(), 0777), 0);
       },
       "writable by other users"},
      {"flip", [&](const std::string& p) { ASSERT_TRUE(writeFile(p, "", 0644).ok()); },
       "not a directory", "mkdir " + run_ + "/flip: not a directory"},
  };
  for (const Case& c : cases) {
    std::string path = run_ + "/" + c.dir;
    fs::remove_all(path);
    c.make(path);
    std::string why = path + ": " + c.why;
    // A plain file in the directory's place is already noticed by ensureDirs, whose error comes
    // back without the "write-file: " prefix. Links and wrong owners or modes pass there and are
    // refused when the directory is opened.
    EXPECT_EQ(writeDataFile(dir_, std::string(c.dir) + "/victim", "mine").message(),
              c.writeError.empty() ? "write-file: " + why : c.writeError);
    EXPECT_EQ(listDataFiles(run_).message(), "files: " + why);
    EXPECT_EQ(pruneDataFiles(run_, {}).message(), "prune-files: " + why);
    EXPECT_EQ(*readFile(elsewhere + "/victim"), "v") << c.why;
    // Takes away a link, not its target, and a directory only if empty: it would throw had a
    // command left a file inside.
    fs::remove(path);
    ASSERT_TRUE(ensureDirs(dir_).ok());
  }
  fs::remove_all(run_);
  fs::create_directory_symlink(elsewhere, run_);
  EXPECT_EQ(listDataFiles(run_).message(), "files: " + run_ + ": a symbolic link");
}

// The regular files of both directories together stay within the bound; a
// file being replaced counts with its new size only. Sparse files stand in
// for large ones.
TEST_F(DataFiles, TotalSizeIsBounded) {
  // truncate extends the empty file without writing data, and checkRoom adds up st_size, so the
  // full length counts.
  auto sized = [&](const std::string& rel, int64_t size) {
    put(rel, "");
    ASSERT_EQ(truncate((run_ + "/" + rel).c_str(), size), 0);
  };
  sized("rulesets/big", kMaxDataBytes - 100);
  sized("flip/.hidden", 40);
  fs::create_directory(run_ + "/flip/sub");  // not counted
  // 100 bytes below the bound less the hidden file's 40 leaves 60: this write lands exactly on the
  // bound, which is still allowed. One byte more is refused next.
  ASSERT_TRUE(writeDataFile(dir_, "flip/fits", std::string(60, 'x')).ok());
  EXPECT_EQ(writeDataFile(dir_, "flip/more", "y").message(),
            "write-file: the data files would take " + std::to_string(kMaxDataBytes + 1) +
                " bytes, more than the " + std::to_string(kMaxDataBytes) +
                " allowed; prune-files removes those no longer needed");
  // The room is checked before the temporary file is made, so a refusal leaves neither name
  // behind.
  EXPECT_FALSE(fs::exists(run_ + "/flip/more"));
  EXPECT_FALSE(fs::exists(run_ + "/flip/more.tmp"));
  // Replacing counts the old content out, and a stale temporary file too.
  sized("flip/fits.tmp", 1000);
  // Neither the old 60 bytes nor the stale 1000 count, so 60 fit again and 61 do not.
  EXPECT_TRUE(writeDataFile(dir_, "flip/fits", std::string(60, 'z')).ok());
  EXPECT_FALSE(writeDataFile(dir_, "flip/fits", std::string(61, 'z')).ok());
  EXPECT_EQ(*readFile(run_ + "/flip/fits"), std::string(60, 'z'));
}

// The keep list is walked once against the entries: a long list of names
// that match nothing (and of empty ones) keeps exactly what it names.
TEST_F(DataFiles, PruneWalksALongKeepListOnce) {
  put("rulesets/a", "1");
  put("flip/b", "2");
  put("flip/c", "3");
  NameList keep;
  for (int i = 0; i < 200000; i++) keep.add(i % 2 ? "" : "flip/x" + std::to_string(i));
  // Added after 200000 other names, so it is found only if the walk reaches the end. Its repeat
  // finds the entry already taken off the list, which does no harm.
  keep.add("flip/c");
  keep.add("flip/c");
  ASSERT_TRUE(pruneDataFiles(run_, keep).ok());
  EXPECT_FALSE(fs::exists(run_ + "/rulesets/a"));
  EXPECT_FALSE(fs::exists(run_ + "/flip/b"));
  EXPECT_TRUE(fs::exists(run_ + "/flip/c"));
}

TEST_F(DataFiles, EnsureDirsReportsTheFailingDirectory) {
  // Lands beside the run directory, as dir_/blocker.
  put("../blocker", "");
  Status s = ensureDirs(run_ + "/../blocker/data");
  // mkdirAll climbs to the parent, finds a file there and names that element, not the full path
  // asked for. The ".." is gone because dirName has resolved it.
  EXPECT_EQ(s.message(), "mkdir " + dir_ + "/blocker: not a directory");
}

}  // namespace
}  // namespace ql
