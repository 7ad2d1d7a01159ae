// The end-to-end sandbox: the real quorlex-helper runs as root in a private
// mount namespace where the macOS paths it uses hold our stand-ins:
// "/dev/console" is a file whose owner the test sets, test users exist for
// "/usr/bin/id" through a bind-mounted passwd and group, and the stand-in
// network tools sit at "/usr/sbin/networksetup" and "/usr/sbin/scutil". The
// host is never modified.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "clients/core/helper/testing/test_kit.h"
#include "common/error.h"

namespace ql::testing {

using namespace std::chrono_literals;

inline constexpr uid_t kAdminUser = 501;  // in group 80
inline constexpr uid_t kPlainUser = 502;  // not in group 80
inline constexpr gid_t kStaffGroup = 20;

// Call first thing in main, before any thread exists: moves this process
// into a private mount namespace. Failure is remembered and reported by
// every sandbox test instead of being skipped.
void enterPrivateMountNamespace();

// How long the kit waits for an answer on a connection, and for a process
// of ours to end, before the test fails there: far beyond any answer or
// shutdown within the helper's own limits, far below CTest's time-out.
inline constexpr std::chrono::seconds kAnswerLimit{120};
inline constexpr std::chrono::seconds kExitLimit{120};

// Paths of one test's sandbox; the namespace-wide mounts are made once.
class Sandbox {
 public:
  static Result<std::unique_ptr<Sandbox>> create();
  ~Sandbox();

  std::string root;        // this test's private directory
  std::string binDir;      // quorlex-helper, quorlex-core beside it
  std::string helperPath;  // binDir/quorlex-helper
  std::string dataDir;
  std::string socketPath;
  std::string netState;    // the stand-in network's state file
  std::string netLog;      // the stand-in network's invocation log

  std::string runDir() const { return dataDir + "/run"; }
  // Logs a console user in (uid > 0) or out (0).
  void setConsoleUser(uid_t uid) const;
  // Writes the stand-in network state, between two stand-in runs.
  void writeNetwork(const std::string& json) const;
  // Lines the stand-in network tools logged (one per run).
  std::vector<std::string> networkRuns() const;
};

// Reaps, while it lives, every zombie child of ours in session `sid` (a
// dead helper's kernels, each in a process group of its own, and their
// children), so that no zombie answers a later signal-0 probe.
class SessionReaper {
 public:
  explicit SessionReaper(pid_t sid);
  ~SessionReaper();
  SessionReaper(const SessionReaper&) = delete;
  SessionReaper& operator=(const SessionReaper&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// How a helper is started beyond the sandbox's -socket and -dir.
struct Launch {
  std::vector<std::string> extra;  // further arguments
  // When not empty, the helper runs in a mount namespace of its own where
  // this file (a FIFO, say) stands at /dev/null, which every child it spawns
  // opens for its standard streams before its exec.
  std::string nullDevice;
};

// A running quorlex-helper daemon with its standard error in a file.
class HelperProcess {
 public:
  // Starts binDir/quorlex-helper with the sandbox's -socket and -dir and
  // `extra` arguments. Does not wait for anything.
  static Result<std::unique_ptr<HelperProcess>> start(const Sandbox& sb,
                                                      std::vector<std::string> extra = {});
  static Result<std::unique_ptr<HelperProcess>> start(const Sandbox& sb, const Launch& how);
  ~HelperProcess();

  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits until the log holds `needle` (counting from the start).
  bool waitLog(const std::string& needle, std::chrono::milliseconds limit = 30s) const;
  // Waits until the helper listens and its start-up cleanup is over; false
  // at once when the helper has ended.
  bool waitReady(std::chrono::milliseconds limit = 60s) const;
  // Whether the process has ended (not yet reaped: wait() does that).
  bool ended() const;
  // Sends `sig` and waits for the exit; returns the raw wait status.
  int signalAndWait(int sig);
  // Waits for the exit without signalling. A helper that has not ended
  // within `limit` is killed and the test fails there.
  int wait(std::chrono::milliseconds limit = kExitLimit);

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  std::string socketPath_;
  bool reaped_ = false;
};

// A connection as root, straight to the socket. A read that waits longer
// than kAnswerLimit fails the test and reads as the end of the stream.
class RootClient {
 public:
  static Result<std::unique_ptr<RootClient>> connect(const std::string& socketPath);
  // Takes over a connection made elsewhere (by a child running as another
  // user, say: the helper sees the credentials of whoever connected).
  static std::unique_ptr<RootClient> adopt(int fd);
  ~RootClient();
  // Sends `line` (a line feed is added) and reads one answer line.
  std::string request(const std::string& line);
  // Sends raw bytes without reading.
  void send(const std::string& bytes);
  // Reads one answer line; empty at end of stream.
  std::string readLine();
  void shutdownWrite();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// A connection as another user: `quorlex-helper ctl` run under setpriv with
// that uid (and, if asked, CAP_DAC_OVERRIDE so the socket file's mode does
// not stop it before admission does). Reads and the wait for its end are
// held to kAnswerLimit and kExitLimit as RootClient's are.
class UserClient {
 public:
  static Result<std::unique_ptr<UserClient>> start(const Sandbox& sb, uid_t uid,
                                                   bool bypassFileMode = false);
  ~UserClient();
  std::string request(const std::string& line);
  // Closes standard input: ctl closes the connection and exits.
  int finish();
  // Kills ctl: the connection closes as when the application dies.
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// Processes other than `except` with a descriptor of `path` open.
std::vector<pid_t> processesWithOpen(const std::string& path, pid_t except = 0);
// Every process in session `sid`.
std::vector<pid_t> sessionMembers(pid_t sid);
// "pid N (state S, parent P, EXE)" from /proc, for failure messages.
std::string describeProcess(pid_t pid);

// Reads a JSON member of an answer line as text ("" when absent).
std::string field(const std::string& answerLine, const std::string& key);

}  // namespace ql::testing
