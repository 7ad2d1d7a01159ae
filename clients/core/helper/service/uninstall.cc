#include "clients/core/helper/service/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

}  // namespace

Status startUninstall(const StartupPath& sp) {
  Result<std::string> script = besideExecutable(sp, "uninstall.sh");
  if (!script.ok()) return script.error();
  struct stat st;
  if (stat(script->c_str(), &st) != 0) return pathError("stat", *script, errno);
  auto log = createLog();
  if (!log.ok()) return log.error();
  int fd = log->first;
  std::string path = log->second;
  SpawnSpec spec;
  spec.argv = {"/bin/sh", *script};
  spec.in = Redirect::null();
  spec.out = Redirect::toFd(fd);
  spec.errToOut = true;
  spec.newSession = true;
  Result<Child> child = spawn(spec);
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
