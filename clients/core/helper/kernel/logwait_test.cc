/*
 * Drives LogWatch against real temporary files, telling an event wakeup from a timeout purely by
 * elapsed steady-clock time.
 */
#include "clients/core/helper/kernel/logwait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "clients/core/helper/kernel/testing/test_support.h"

namespace ql {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Creates the file if absent, so appending an empty text yields an empty file that can be watched.
void append(const std::string& path, std::string_view text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

TEST(LogWatch, WriteBeforeOrDuringTheWaitEndsIt) {
  testing::TempDir dir;
  std::string log = dir.file("kernel.log");
  append(log, "");
  LogWatch watch(log);
  ASSERT_TRUE(watch.active());

  // A write made before the wait is not lost.
  append(log, "one\n");
  auto t0 = steady_clock::now();
  watch.wait(milliseconds(60000));
  // A missed event would sleep the full 60 s, so 30 s separates the cases even on a slow machine.
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(30));

  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    append(log, "two\n");
  });
  t0 = steady_clock::now();
  // The first wait consumed the earlier append's events, so only the thread's write can end this
  // one early.
  watch.wait(milliseconds(60000));
  EXPECT_LT(steady_clock::now() - t0, std::chrono::seconds(30));
  writer.join();
}

TEST(LogWatch, WithoutChangesWaitsItsLimit) {
  testing::TempDir dir;
  std::string log = dir.file("kernel.log");
  append(log, "x");
  // "x" was written before the watch began, so it must not wake the wait; the missing path takes
  // the plain sleep.
  for (const std::string& path : {log, dir.file("missing.log")}) {
    LogWatch watch(path);
    EXPECT_EQ(watch.active(), path == log);
    auto t0 = steady_clock::now();
    watch.wait(milliseconds(50));
    EXPECT_GE(steady_clock::now() - t0, milliseconds(50)) << path;
  }
}

}  // namespace
}  // namespace ql
