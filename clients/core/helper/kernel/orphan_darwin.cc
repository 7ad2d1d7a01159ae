#include <string>

#include "clients/core/helper/kernel/orphan.h"

namespace ql {

bool isCoreProcess(pid_t pid, const std::string& core) {
  // ps exits non-zero when no process has the pid.
  return psNamesCore(run({"/bin/ps", "-p", std::to_string(pid), "-o", "comm="}), core);
}

}  // namespace ql
