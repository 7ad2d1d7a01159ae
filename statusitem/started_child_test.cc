#include "statusitem/started_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace ql::statusitem {
namespace {

TEST(StartedChild, OnlyASingleNewPidIsTaken) {
  struct Case {
    std::vector<pid_t> before, after;
    pid_t want;
  } cases[] = {
      {{}, {}, 0},
      {{}, {42}, 42},
      {{7, 9}, {9, 42, 7}, 42},
      {{7, 9}, {9}, 0},           // one ended, none started
      {{7}, {7, 42, 43}, 0},      // another owner's child started meanwhile
      {{7}, {42, 42}, 42},        // listed twice (two threads' lists)
  };
  for (const Case& c : cases) EXPECT_EQ(startedChild(c.before, c.after), c.want);
}

TEST(StartedChild, ReapLeavesNoZombie) {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  ASSERT_GT(pid, 0);
  reapChild(pid);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  reapChild(0);  // nothing to wait for
}

}  // namespace
}  // namespace ql::statusitem
