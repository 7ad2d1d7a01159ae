#include <libproc.h>

#include <string>

#include "clients/core/helper/kernel/orphan.h"

namespace ql {

bool isCoreProcess(pid_t pid, const std::string& core) {
  // proc_pidpath (libproc.h) gives the executable's path as the kernel
  // keeps it, raw bytes. "ps -o comm=" was the other way, but under
  // launchd's C locale ps escapes every non-ASCII byte, so a helper
  // installed under such a path would never recognise its own orphan.
  char path[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, path, sizeof path);
  if (n <= 0) return false;  // no such process, or not ours to inspect
  return reportsCore(std::string(path, static_cast<size_t>(n)), core);
}

}  // namespace ql
