#include "statusitem/sim/authorization.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ql::statusitem::sim {
namespace {

// Starts `argv[0]` the way the real service does: one stream socket is the
// program's standard input and output, and the caller's end talks both ways.
// Returns the caller's end and the pid, or -1 when the program cannot be
// started.
int spawnWithStream(char* const* argv, pid_t* pid) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the child's copies only.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  int err = posix_spawn(pid, argv[0], &actions, nullptr, argv, environ);
  // The parent's copy of fds[1] is closed whether or not the spawn worked: while it stayed open, a
  // read on fds[0] would never see end of stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return -1;
  }
  return fds[0];
}

}  // namespace

std::size_t Output::read(void* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal only restarts the read; any other error looks like end of stream to the caller.
    if (errno != EINTR) return 0;
  }
}

int Output::fd() const { return fd_; }

void Output::close() {
  ::close(fd_);
  // The object must come from new, as in execute, and must not be used after this call.
  delete this;
}

AuthorizationService& AuthorizationService::shared() {
  static AuthorizationService* service = new AuthorizationService();
  return *service;
}

void AuthorizationService::setPlan(Plan plan) {
  std::lock_guard lock(mu_);
  plan_ = plan;
}

void AuthorizationService::setWhileAsking(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  whileAsking_ = std::move(fn);
}

std::vector<Session> AuthorizationService::sessions() const {
  std::lock_guard lock(mu_);
  return {sessions_.begin(), sessions_.end()};
}

std::int32_t AuthorizationService::create(Session** out) {
  std::lock_guard lock(mu_);
  // A refused create adds no record and leaves *out unset.
  if (plan_.verdict == Verdict::refuseCreate) return plan_.code;
  sessions_.emplace_back();
  *out = &sessions_.back();
  return 0;
}

std::int32_t AuthorizationService::copyRights(Session* session,
                                              const char* right,
                                              const char* envName,
                                              std::span<const char> envValue,
                                              std::uint32_t flags) {
  std::function<void()> meanwhile;
  {
    std::lock_guard lock(mu_);
    meanwhile = whileAsking_;
  }
  // Runs unlocked because mu_ is not recursive: a callback that calls setPlan or sessions would
  // deadlock. The plan is read only afterwards, so a plan set by the callback decides this very
  // request.
  if (meanwhile) meanwhile();
  std::lock_guard lock(mu_);
  std::int32_t result = 0;
  if (plan_.verdict == Verdict::cancel) result = kAuthCanceled;
  // refuseStart matches neither test, so the right is granted with 0 and the failure shows up in
  // execute.
  if (plan_.verdict == Verdict::refuse) result = plan_.code;
  session->requests.push_back(RightsRequest{
      right, envName, std::string(envValue.begin(), envValue.end()), flags,
      result});
  if (result == 0) session->granted = true;
  return result;
}

std::int32_t AuthorizationService::execute(Session* session, const char* path,
                                           std::uint32_t flags,
                                           char* const* args, Output** out) {
  std::vector<char*> argv{const_cast<char*>(path)};
  {
    std::lock_guard lock(mu_);
    // Recorded before the checks below, so a refused start still shows its path, flags and
    // arguments.
    session->startTried = true;
    session->path = path;
    session->startFlags = flags;
    for (char* const* a = args; *a != nullptr; ++a) {
      session->args.emplace_back(*a);
      // With path "/bin/x" and args {"a", null}, argv becomes {"/bin/x", "a", null} while the
      // record keeps just {"a"}.
      argv.push_back(*a);
    }
    if (plan_.verdict == Verdict::refuseStart) {
      return session->startResult = plan_.code;
    }
    if (!session->granted) return session->startResult = kAuthDenied;
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  int fd = spawnWithStream(argv.data(), &pid);
  std::lock_guard lock(mu_);
  if (fd < 0) return session->startResult = kToolExecuteFailure;
  session->pid = pid;
  *out = new Output(fd);
  return session->startResult = 0;
}

std::int32_t AuthorizationService::free(Session* session, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  // The record stays in sessions_, so the pointer remains valid and a repeated free is counted.
  ++session->frees;
  session->freeFlags = flags;
  return 0;
}

}  // namespace ql::statusitem::sim
