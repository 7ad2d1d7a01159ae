#include <mach-o/dyld.h>

#include <vector>

#include "clients/core/helper/service/exepath.h"

namespace ql {

// dyld keeps the path the process was executed with, unresolved.
std::string reportedExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  return buf.data();
}

}  // namespace ql
