#include "common/fileutil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/testing/small_fs.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

using TempDir = testing::TempDirTest;

TEST_F(TempDir, WriteFileReplacesWholeAndLeavesNoTemp) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(writeFile(p, "old", 0600).ok());
  ASSERT_TRUE(writeFile(p, "new content", 0600).ok());
  EXPECT_EQ(*readFile(p), "new content");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The failure comes from opening the temporary file, so the error names x.tmp rather than the
  // target.
  Status bad = writeFile(dir_ + "/missing/x", "y", 0600);
  EXPECT_EQ(bad.message(), "open " + dir_ + "/missing/x.tmp: no such file or directory");
}

// Fills the file system holding `dir` to the last byte.
void fill(const std::string& dir) {
  int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  // A 4096-byte block may no longer fit while some bytes are still free; single bytes use those
  // up.
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
}

// A failed replacement must leave the old bytes in place and no temporary
// file that a later reader or a full disk would trip over.
TEST_F(TempDir, FailedWriteFileKeepsTheTargetAndRemovesItsTemp) {
  std::string small = dir_ + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  if (!testing::SmallFileSystem::supported()) GTEST_SKIP() << "no small file system to fill here";
  // Needs root; helper_tests runs in a mount namespace of its own.
  testing::SmallFileSystem fs(small, 64);
  ASSERT_EQ(fs.error(), "");
  const std::string old = "{\"Wi-Fi\":[\"192.0.2.1\"]}";
  // `arrange` brings about the condition just before the write, and `wantError` is only a part of
  // the message, since the rest contains paths.
  struct Case {
    const char* name;
    std::string target;
    std::function<void()> arrange;
    const char* wantError;
  } cases[] = {
      {"full file system", small + "/dns-backup.json",
       [&] {
         ASSERT_TRUE(writeFile(small + "/dns-backup.json", old, 0600).ok());
         fill(small);
       },
       "no space left on device"},
      {"rename onto a directory", dir_ + "/busy",
       [&] { ASSERT_TRUE(std::filesystem::create_directories(dir_ + "/busy/x")); }, "rename "},
  };
  // The order is harmless although the first row leaves its file system full: the second row's
  // target lies in dir_, outside it.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Status s = writeFile(c.target, std::string(100000, 'n'), 0600);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.wantError), std::string::npos) << s.message();
    EXPECT_FALSE(std::filesystem::exists(c.target + ".tmp"));
    // In the rename row the target is a directory, so there are no old bytes to compare; that the
    // temporary file is gone is all that can be checked.
    if (!std::filesystem::is_directory(c.target)) {
      EXPECT_EQ(*readFile(c.target), old);
    }
  }
}

TEST_F(TempDir, ReadFromAndFileSize) {
  std::string p = dir_ + "/kernel.log";
  // Before the file exists both helpers answer as they would for an empty one, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(readFrom(p, 0), "");
  EXPECT_EQ(fileSize(p), 0);
  ASSERT_TRUE(writeFile(p, "0123456789", 0600).ok());
  EXPECT_EQ(fileSize(p), 10);
  EXPECT_EQ(readFrom(p, 0), "0123456789");
  EXPECT_EQ(readFrom(p, 7), "789");
  EXPECT_EQ(readFrom(p, 10), "");
  EXPECT_EQ(readFrom(p, 99), "");
}

// The last row ends in "\xc2\xa0", the UTF-8 form of a no-break space, which shows that trimming
// goes beyond ASCII blanks.
TEST(LastLine, PicksTheLastNonBlankLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a\nb\n\n  ", "b"}, {"word", "word"}, {"x\r\ny\r\n", "y"},
               {"", ""},            {" \n\t\n", ""},  {"FATAL[0000] bad \xc2\xa0\n", "FATAL[0000] bad"}};
  for (const Case& c : cases) EXPECT_EQ(lastLine(c.in), c.want) << c.in;
}

// In "/a/b/../../.." the first two ".." remove b and a, and the third is dropped at the root,
// leaving "/".
TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/../a", "/a"},
               {"a/./b/../c", "a/c"}, {"../../x", "../../x"}, {"/a/b/../../..", "/"}};
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  // The joined text is cleaned as a whole, so ".." in the name can climb out of the directory;
  // joinPath does not confine its result to `dir`.
  EXPECT_EQ(joinPath("/data/run", "../../etc"), "/etc");
  EXPECT_EQ(joinPath("/data/run", ""), "/data/run");
  EXPECT_EQ(dirName("/opt/x/quorlex-helper"), "/opt/x");
  EXPECT_EQ(dirName("quorlex-helper"), ".");
}

}  // namespace
}  // namespace ql

namespace ql {
namespace {

// What is at a path the helper owns decides how it is read: only a regular
// file within the cap, never through a link, never blocking on a FIFO.
TEST_F(TempDir, ReadOwnFileReadsOnlySmallRegularFiles) {
  const std::string p = dir_ + "/own";
  // Gives the link row a small regular file to point at, one that would be accepted at its own
  // path, so only the link itself can be the reason for refusal.
  ASSERT_TRUE(writeFile(dir_ + "/target", "linked", 0600).ok());
  using S = OwnFile::State;
  struct Case {
    const char* what;
    std::function<void()> make;
    S state;
    // The data when the state is `read`, otherwise the reason, which stays empty for `absent`.
    std::string dataOrWhy;
  };
  const Case cases[] = {
      {"nothing", [] {}, S::absent, ""},
      {"small file", [&] { ASSERT_TRUE(writeFile(p, "abc", 0600).ok()); }, S::read, "abc"},
      {"empty file", [&] { ASSERT_TRUE(writeFile(p, "", 0600).ok()); }, S::read, ""},
      {"at the cap", [&] { ASSERT_TRUE(writeFile(p, "12345678", 0600).ok()); }, S::read,
       "12345678"},
      {"over the cap", [&] { ASSERT_TRUE(writeFile(p, "123456789", 0600).ok()); },
       S::unreadable, "larger than 8 bytes"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, S::unreadable,
       "not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, S::unreadable,
       "not a regular file"},
      {"link to a file", [&] { ASSERT_EQ(symlink("target", p.c_str()), 0); }, S::unreadable,
       "a symbolic link"},
      {"dangling link", [&] { ASSERT_EQ(symlink("missing", p.c_str()), 0); }, S::unreadable,
       "a symbolic link"},
  };
  for (const Case& c : cases) {
    // Takes away whatever the previous row made, since mkfifo, mkdir and symlink fail on an
    // existing name. A link is removed itself, so dir_/target survives.
    std::filesystem::remove_all(p);
    c.make();
    // In the FIFO row nobody writes, so an open that blocked would hang the test here instead of
    // failing it.
    OwnFile f = readOwnFile(p, 8);
    EXPECT_EQ(f.state, c.state) << c.what;
    EXPECT_EQ(c.state == S::read ? f.data : f.why, c.dataOrWhy) << c.what;
  }
  EXPECT_EQ(readOwnFile(dir_ + "/missing-dir/own", 8).state, S::absent);
}

TEST_F(TempDir, MoveAsideFindsAFreeName) {
  const std::string p = dir_ + "/own";
  // Earlier results stay in place, so each round finds one more name taken and moves on to the
  // next number. Using a directory shows that not only files are moved.
  for (const char* want : {"/own.unreadable", "/own.unreadable.1", "/own.unreadable.2"}) {
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    Result<std::string> to = moveAside(p);
    ASSERT_TRUE(to.ok()) << to.message();
    EXPECT_EQ(*to, dir_ + want);
    EXPECT_FALSE(std::filesystem::exists(p));
  }
  // Nothing is at p any more. With the plain name, .1 and .2 taken, .3 is the first free one, and
  // the rename to it fails.
  EXPECT_EQ(moveAside(p).message(),
            "rename " + p + " " + p + ".unreadable.3: no such file or directory");
}

}  // namespace
}  // namespace ql
