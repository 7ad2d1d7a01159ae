#include <sys/auxv.h>

#include "clients/core/helper/service/exepath.h"

namespace ql {

// AT_EXECFN is the path handed to execve, unresolved, like the path macOS
// reports; /proc/self/exe would already have followed links.
std::string reportedExecutablePath() {
  auto* fn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return fn ? fn : "";
}

}  // namespace ql
