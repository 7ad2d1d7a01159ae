#include "common/fileutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/testing/temp_dir.h"

namespace ql {
namespace {

class TempDir : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(TempDir, WriteFileReplacesWholeAndLeavesNoTemp) {
  std::string p = dir_ + "/config.json";
  ASSERT_TRUE(writeFile(p, "old", 0600).ok());
  ASSERT_TRUE(writeFile(p, "new content", 0600).ok());
  EXPECT_EQ(*readFile(p), "new content");
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Status bad = writeFile(dir_ + "/missing/x", "y", 0600);
  EXPECT_EQ(bad.message(), "open " + dir_ + "/missing/x.tmp: no such file or directory");
}

TEST_F(TempDir, ReadFromAndFileSize) {
  std::string p = dir_ + "/kernel.log";
  EXPECT_EQ(readFrom(p, 0), "");
  EXPECT_EQ(fileSize(p), 0);
  ASSERT_TRUE(writeFile(p, "0123456789", 0600).ok());
  EXPECT_EQ(fileSize(p), 10);
  EXPECT_EQ(readFrom(p, 0), "0123456789");
  EXPECT_EQ(readFrom(p, 7), "789");
  EXPECT_EQ(readFrom(p, 10), "");
  EXPECT_EQ(readFrom(p, 99), "");
}

TEST(LastLine, PicksTheLastNonBlankLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a\nb\n\n  ", "b"}, {"word", "word"}, {"x\r\ny\r\n", "y"},
               {"", ""},            {" \n\t\n", ""},  {"FATAL[0000] bad \xc2\xa0\n", "FATAL[0000] bad"}};
  for (const Case& c : cases) EXPECT_EQ(lastLine(c.in), c.want) << c.in;
}

TEST(Paths, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/../a", "/a"},
               {"a/./b/../c", "a/c"}, {"../../x", "../../x"}, {"/a/b/../../..", "/"}};
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/data/run", "../../etc"), "/etc");
  EXPECT_EQ(joinPath("/data/run", ""), "/data/run");
  EXPECT_EQ(dirName("/opt/x/quorlex-helper"), "/opt/x");
  EXPECT_EQ(dirName("quorlex-helper"), ".");
}

}  // namespace
}  // namespace ql
