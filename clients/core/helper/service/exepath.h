// The helper's own executable, as the system reported it when the process
// started; the kernel and the uninstall script are found beside it.
#pragma once

#include <string>

#include "common/error.h"

namespace ql {

struct StartupPath {
  std::string reported;  // not resolved through symbolic links; may be relative
  std::string cwd;       // working directory at start
  std::string cwdError;  // why the working directory could not be learned
};

// Call once at the top of main.
StartupPath learnStartupPath();

// Platform seam: the executable path the system reported, or empty.
std::string reportedExecutablePath();

// The absolute executable path: a relative one is joined to the start-up
// working directory after dropping one leading "./".
Result<std::string> executablePath(const StartupPath& sp);

// A file beside the executable ("quorlex-core", "uninstall.sh").
Result<std::string> besideExecutable(const StartupPath& sp, const std::string& name);

}  // namespace ql
