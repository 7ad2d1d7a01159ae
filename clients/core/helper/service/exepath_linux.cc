#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>

#include "clients/core/helper/service/exepath.h"

namespace ql {

// AT_EXECFN is the path handed to execve, unresolved, like the path macOS
// reports; /proc/self/exe would already have followed links.
StartupPath learnStartupPath() {
  StartupPath sp;
  if (auto* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) sp.reported = fn;
  char buf[4096];
  if (getcwd(buf, sizeof buf)) {
    sp.cwd = buf;
  } else {
    sp.cwdError = sysError("getwd", errno).message;
  }
  return sp;
}

}  // namespace ql
