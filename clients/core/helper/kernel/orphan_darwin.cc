#include <libproc.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clients/core/helper/kernel/orphan.h"

namespace ql {

bool isCoreProcess(pid_t pid, const std::string& core) {
  // proc_pidpath (libproc.h) gives the executable's path as the kernel
  // keeps it, raw bytes. "ps -o comm=" would be the other way, but under
  // launchd's C locale ps escapes every non-ASCII byte, so a helper
  // installed under such a path would never recognise its own orphan.
  char path[PROC_PIDPATHINFO_MAXSIZE];
  int n = proc_pidpath(pid, path, sizeof path);
  if (n <= 0) return false;  // no such process, or not ours to inspect
  return reportsCore(std::string(path, static_cast<size_t>(n)), core);
}

std::vector<pid_t> coreProcesses(const std::string& core) {
  std::vector<pid_t> found;
  // proc_listallpids with no buffer answers how many pids there are; the
  // table can grow before the second call, so leave room and trust only
  // the count that call returns.
  int estimate = proc_listallpids(nullptr, 0);
  if (estimate <= 0) return found;
  std::vector<pid_t> pids(static_cast<size_t>(estimate) + 64);
  int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (n <= 0) return found;
  char resolved[PATH_MAX];
  std::string real = realpath(core.c_str(), resolved) ? resolved : core;
  const pid_t self = getpid();
  for (int i = 0; i < n && static_cast<size_t>(i) < pids.size(); i++) {
    pid_t pid = pids[static_cast<size_t>(i)];
    if (pid <= 1 || pid == self) continue;
    // proc_pidpath gives the path of the executable the process runs
    // (PROC_PIDPATHINFO_MAXSIZE bytes suffice), or 0 for a pid that has gone.
    char path[PROC_PIDPATHINFO_MAXSIZE];
    int len = proc_pidpath(pid, path, sizeof path);
    if (len <= 0) continue;
    std::string exe(path, static_cast<size_t>(len));
    if (exe == core || exe == real) found.push_back(pid);
  }
  return found;
}

}  // namespace ql
