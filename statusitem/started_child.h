// Finding the one child that a platform call forks without telling its pid.
// The administrator run's start forks the program as a child of the caller
// and leaves it to the caller to reap; inside a JVM, whose own children
// belong to java.lang.Process, only that exact pid may be waited for.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <vector>

namespace ql::statusitem {

// Held around a start and the child lists taken before and after it, so
// that two runs on different Java threads do not see each other's child.
std::mutex& childStartLock();

// The one pid in `after` that is not in `before`; 0 when there is none or
// more than one (a child the JVM started meanwhile makes the pick a guess,
// and reaping the JVM's child would steal its exit status: a zombie is the
// lesser harm).
pid_t startedChild(std::vector<pid_t> before, std::vector<pid_t> after);

// Waits for `pid` to end, retrying on signals; nothing for pid 0.
void reapChild(pid_t pid);

}  // namespace ql::statusitem
