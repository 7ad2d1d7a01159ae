#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "clients/core/helper/service/exepath.h"

namespace ql {

// dyld keeps the path the process was executed with, unresolved.
StartupPath learnStartupPath() {
  StartupPath sp;
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) == 0) sp.reported = buf.data();
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) {
    sp.cwd = cwd;
  } else {
    sp.cwdError = sysError("getwd", errno).message;
  }
  return sp;
}

}  // namespace ql
