/*
 * Sorts both pid lists, takes their set difference to pick out a newly started child, and waits
 * for one pid so that it leaves no zombie.
 */
#include "statusitem/started_child.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace ql::statusitem {

std::mutex& childStartLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

pid_t startedChild(std::vector<pid_t> before, std::vector<pid_t> after) {
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  // set_difference keeps surplus duplicates: {42, 42} would otherwise count as two new pids and
  // give 0.
  after.erase(std::unique(after.begin(), after.end()), after.end());
  std::vector<pid_t> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added.size() == 1 ? added.front() : 0;
}

void reapChild(pid_t pid) {
  if (pid <= 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace ql::statusitem
