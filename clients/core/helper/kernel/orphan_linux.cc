#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include "clients/core/helper/kernel/orphan.h"

namespace ql {
namespace {

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

bool isCoreProcess(pid_t pid, const std::string& core) {
  // Linux's ps reports the command name without a path; the kernel keeps
  // the resolved path of the executable a process runs. A replaced or
  // deleted executable reads "PATH (deleted)" and is rightly not ours.
  return reportsCore(readLink("/proc/" + std::to_string(pid) + "/exe"), core);
}

}  // namespace ql

namespace ql {

std::vector<pid_t> coreProcesses(const std::string& core) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    std::optional<pid_t> pid = parsePid(e->d_name);
    if (pid && *pid != self && isCoreProcess(*pid, core)) found.push_back(*pid);
  }
  closedir(proc);
  return found;
}

}  // namespace ql
