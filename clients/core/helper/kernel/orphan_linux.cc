#include <limits.h>
#include <stdlib.h>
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
  std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (exe.empty()) return false;
  if (exe == core) return true;
  char resolved[PATH_MAX];
  return realpath(core.c_str(), resolved) != nullptr && exe == resolved;
}

}  // namespace ql
