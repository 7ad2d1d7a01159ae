/*
 * Records the reported path and working directory at start-up, then derives absolute paths from
 * that record alone, so a later chdir cannot change the answers.
 */
#include "clients/core/helper/service/exepath.h"

#include <unistd.h>

#include <cerrno>

#include "common/fileutil.h"

namespace ql {

StartupPath learnStartupPath() {
  StartupPath sp;
  sp.reported = reportedExecutablePath();
  char buf[4096];
  if (getcwd(buf, sizeof buf)) {
    sp.cwd = buf;
  } else {
    // Not fatal here: executablePath consults this error only when the reported path is relative.
    sp.cwdError = sysError("getwd", errno).message;
  }
  return sp;
}

Result<std::string> executablePath(const StartupPath& sp) {
  if (sp.reported.empty()) return Error{"cannot find executable path"};
  if (sp.reported[0] == '/') return sp.reported;
  if (!sp.cwdError.empty()) return Error{sp.cwdError};
  std::string rel = sp.reported;
  // Started in /opt as "./bin/h", this yields /opt/bin/h.
  if (rel.rfind("./", 0) == 0) rel.erase(0, 2);
  return joinPath(sp.cwd, rel);
}

Result<std::string> besideExecutable(const StartupPath& sp, const std::string& name) {
  Result<std::string> exe = executablePath(sp);
  if (!exe.ok()) return exe.error();
  return joinPath(dirName(*exe), name);
}

}  // namespace ql
