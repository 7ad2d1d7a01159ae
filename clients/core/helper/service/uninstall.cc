#include "clients/core/helper/service/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/exetrust.h"
#include "common/log.h"
#include "common/process.h"
#include "common/thread.h"

namespace ql {
namespace {

// An exclusive create never reuses a file another user planted in /tmp.
Result<std::pair<int, std::string>> createLog() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::string path;
  for (int attempt = 0; attempt < 10000; attempt++) {
    path = std::string(kUninstallLogDir) + "/quorlex-uninstall-" +
           std::to_string(gen() % 4000000000u) + ".log";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return pathError("open", path, errno);
  }
  return pathError("open", path, EEXIST);
}

// The shell reads the script from descriptor 3, the file that was checked,
// not from a name someone could point elsewhere after the check; the
// script's path is still its $0, so it finds its own place as it would when
// run by name.
constexpr int kScriptFd = 3;

SpawnSpec shellFor(const TrustedExe& script, int logFd) {
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", ". /dev/fd/" + std::to_string(kScriptFd), script.path()};
  spec.passFds = {{script.fd(), kScriptFd}};
  spec.in = Redirect::null();
  spec.out = Redirect::toFd(logFd);
  spec.errToOut = true;
  spec.newSession = true;
  return spec;
}

}  // namespace

Status startUninstall(const StartupPath& sp) {
  Result<std::string> script = besideExecutable(sp, "uninstall.sh");
  if (!script.ok()) return script.error();
  struct stat st;
  if (stat(script->c_str(), &st) != 0) return pathError("stat", *script, errno);
  Result<TrustedExe> checked = openTrusted(*script);
  if (checked.ok() && checked->fd() < 0) return pathError("stat", *script, ENOENT);
  if (!checked.ok()) {
    logLine("refused: uninstall script " + checked.message());
    return Error{"uninstall script " + checked.message()};
  }
  auto log = createLog();
  if (!log.ok()) return log.error();
  int fd = log->first;
  std::string path = log->second;
  Result<Child> child = spawn(shellFor(*checked, fd));
  if (!child.ok()) {
    close(fd);
    return child.error();
  }
  pid_t pid = child->pid;
  Status waiter = startThread([pid, fd] {
    (void)waitFor(pid);
    close(fd);
  }, 256 << 10);
  if (!waiter.ok()) logLine("uninstall: " + waiter.message());
  logf("uninstall started (pid %d, log %s)", static_cast<int>(pid), path.c_str());
  return Status();
}

}  // namespace ql
