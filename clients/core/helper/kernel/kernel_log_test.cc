#include "clients/core/helper/kernel/kernel_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/fileutil.h"
#include "common/testing/needs_root.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

namespace fs = std::filesystem;

void append(int fd, const std::string& s) {
  ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += "line " + std::to_string(i) + "\n";
  return s;
}

class KernelLogTest : public ::testing::Test {
 protected:
  std::string file(const char* name) const { return dir_.file(name); }
  std::string read(const char* name) const {
    Result<std::string> r = readFile(file(name));
    return r.ok() ? *r : std::string();
  }
  // Launches a log whose kernel descriptor the test writes through.
  int launch(KernelLog& log) {
    Result<int> fd = log.openForLaunch();
    EXPECT_TRUE(fd.ok()) << fd.message();
    if (fd.ok()) fds_.push_back(*fd);
    return fd.ok() ? *fd : -1;
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  testing::TempDir dir_;
  std::vector<int> fds_;
};

// What the kernel writes while the rotation copies is copied too: nothing
// between the copy and the truncation is lost, and every position stays
// right for the reader that follows the log.
TEST_F(KernelLogTest, RotationKeepsWhatIsWrittenDuringTheCopy) {
  KernelLog log(dir_.path(), 1000);
  int fd = launch(log);
  const std::string before = numbered(0, 200), during = numbered(200, 260),
                    after = numbered(260, 300);
  append(fd, before);
  log.setBeforeTruncate([&] { append(fd, during); });
  ASSERT_TRUE(log.rotateIfDue(log.generation()));
  log.setBeforeTruncate(nullptr);
  append(fd, after);
  EXPECT_EQ(read(kPreviousLogName), before + during);
  EXPECT_EQ(read(kLogName), after);
  EXPECT_EQ(log.size(), int64_t((before + during + after).size()));
  EXPECT_FALSE(fs::exists(file(kPreviousLogTmpName)));
  int64_t pos = 0;
  std::string seen;
  log.readOn(pos, [&](std::string_view s) { seen.append(s); });
  EXPECT_EQ(seen, before + during + after);
  EXPECT_EQ(pos, log.size());
}

// A reader that started before one rotation (or two) goes on where it was,
// as far as the files still hold the text; an old launch's rotation stops.
TEST_F(KernelLogTest, ReadersFollowTheLogAcrossRotations) {
  KernelLog log(dir_.path(), 100);
  int fd = launch(log);
  const int gen = log.generation();
  std::string all;
  auto put = [&](const std::string& s) {
    append(fd, s);
    all += s;
  };
  int64_t pos = 0;
  std::string seen;
  auto pass = [&] { log.readOn(pos, [&](std::string_view s) { seen.append(s); }); };
  put(numbered(0, 10));
  pass();
  put(numbered(10, 30));
  ASSERT_TRUE(log.rotateIfDue(gen));
  put(numbered(30, 32));
  pass();
  EXPECT_EQ(seen, all) << "one rotation between two reads";
  const int64_t twoAgo = pos;
  put(numbered(32, 60));
  ASSERT_TRUE(log.rotateIfDue(gen));
  put(numbered(60, 90));
  ASSERT_TRUE(log.rotateIfDue(gen));
  put("tail\n");
  pass();
  // Text rotated out of both files is skipped; what is left reads whole.
  EXPECT_EQ(seen.substr(0, size_t(twoAgo)), all.substr(0, size_t(twoAgo)));
  EXPECT_EQ(seen.substr(seen.size() - (numbered(60, 90).size() + 5)), numbered(60, 90) + "tail\n");
  EXPECT_EQ(pos, log.size());
  launch(log);
  EXPECT_FALSE(log.rotateIfDue(gen));
  EXPECT_EQ(log.size(), 0);
  EXPECT_FALSE(fs::exists(file(kPreviousLogName)));
}

// The tail never holds more than asked, from one file or two, while the
// kernel writes or not, and nothing from before hideAll().
TEST_F(KernelLogTest, TailIsBoundedAcrossARotationAndHidesWhatCameBefore) {
  KernelLog log(dir_.path(), 100);
  int fd = launch(log);
  append(fd, std::string(150, 'a'));
  ASSERT_TRUE(log.rotateIfDue(log.generation()));
  append(fd, std::string(40, 'b'));
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {10, std::string(10, 'b')},
      {40, std::string(40, 'b')},
      {60, std::string(20, 'a') + std::string(40, 'b')},
      {190, std::string(150, 'a') + std::string(40, 'b')},
      {1000, std::string(150, 'a') + std::string(40, 'b')},
  };
  for (const Case& c : cases) EXPECT_EQ(log.tail(c.n), c.want) << c.n;
  log.hideAll();
  EXPECT_EQ(log.tail(1000), "");
  append(fd, "after the change\n");
  EXPECT_EQ(log.tail(1000), "after the change\n");
  launch(log);
  append(fds_.back(), "new launch\n");
  EXPECT_EQ(log.tail(1000), "new launch\n");

  // A kernel writing all the while: a tail long enough to take a while is
  // still cut at the size it began with.
  KernelLog busy(dir_.path(), int64_t(1) << 40);
  int fd2 = launch(busy);
  const std::string chunk(64 << 10, 'c');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done && busy.size() < (int64_t(48) << 20)) append(fd2, chunk);
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (busy.size() < (4 << 20) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 20; i++) ASSERT_LE(busy.tail(3 << 20).size(), size_t{3} << 20) << i;
  done = true;
  writer.join();
}

// Nothing planted at the log's names, or in place of the run directory, is
// written, truncated or shown.
TEST_F(KernelLogTest, PlantedLinksAndOtherFilesAreNeverFollowed) {
  QL_SKIP_UNLESS_ROOT("one case chowns the run directory to uid 501");
  const std::string target = file("target");
  const std::string runDir = file("run");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;  // of the launch; empty: launched
  } cases[] = {
      {"a link at the log", [&] { fs::create_symlink(target, runDir + "/kernel.log"); },
       "open " + runDir + "/kernel.log: a symbolic link"},
      {"a FIFO at the log", [&] { ASSERT_EQ(mkfifo((runDir + "/kernel.log").c_str(), 0600), 0); },
       "open " + runDir + "/kernel.log: no such device or address"},
      {"the run directory a link", [&] {
         fs::rename(runDir, file("real-run"));
         fs::create_directory_symlink(file("real-run"), runDir);
       },
       runDir + ": a symbolic link"},
      {"the run directory another user's", [&] { ASSERT_EQ(chown(runDir.c_str(), 501, 0), 0); },
       runDir + ": owned by uid 501"},
      {"a link at the rotation's copy",
       [&] { fs::create_symlink(target, runDir + "/kernel.log.1.tmp"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runDir);
    fs::remove_all(file("real-run"));
    fs::create_directory(runDir);
    ASSERT_TRUE(writeFile(target, "precious\n", 0600).ok());
    c.plant();
    KernelLog log(runDir, 10);
    Result<int> fd = log.openForLaunch();
    if (!c.error.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.message(), c.error);
      EXPECT_EQ(log.tail(100), "");
    } else {
      ASSERT_TRUE(fd.ok()) << fd.message();
      append(*fd, "kernel text past the bound\n");
      log.rotateIfDue(log.generation());
      close(*fd);
    }
    EXPECT_EQ(*readFile(target), "precious\n");
  }
}

TEST_F(KernelLogTest, LeftoverCopyIsRemoved) {
  ASSERT_TRUE(writeFile(file(kPreviousLogTmpName), "half a copy", 0600).ok());
  KernelLog log(dir_.path(), 100);
  log.removeLeftovers();
  EXPECT_FALSE(fs::exists(file(kPreviousLogTmpName)));
}

}  // namespace
}  // namespace ql
