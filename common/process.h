// Child processes started from an argument vector (posix_spawn, never a
// shell), with their standard streams redirected or captured, and waited for
// by their own pid only, so no other part's child is ever reaped by mistake.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ql {

struct Redirect {
  enum Kind { Inherit, Null, Fd, Pipe };
  Kind kind = Null;
  int fd = -1;  // for Fd: the descriptor the child gets (the caller keeps its own)
  static Redirect inherit() { return {Inherit, -1}; }
  static Redirect null() { return {Null, -1}; }
  static Redirect toFd(int f) { return {Fd, f}; }
  static Redirect pipe() { return {Pipe, -1}; }
};

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the executable's path
  std::string path;  // the program run instead of argv[0], when not empty
  Redirect in = Redirect::null();
  Redirect out = Redirect::null();
  Redirect err = Redirect::null();
  bool errToOut = false;    // standard error goes wherever standard output goes
  bool newSession = false;  // setsid: a new process group, no controlling terminal
  bool newGroup = false;    // a process group of its own in our session
  std::vector<std::string> extraEnv;  // "NAME=value" entries added to ours
  bool onlyExtraEnv = false;          // the child gets extraEnv alone, nothing of ours
  // {ours, the child's}: descriptors the child gets beyond its standard
  // streams. Ours must not be 0 to 2 nor any child number listed here.
  std::vector<std::pair<int, int>> passFds;
};

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // parent ends of Pipe redirects; caller closes
};

// Starts the program. The child gets default signal dispositions and an empty
// signal mask whatever the caller's threads block or ignore.
Result<Child> spawn(const SpawnSpec& spec);

// Waits for exactly `pid`; returns the raw wait status.
Result<int> waitFor(pid_t pid);

// "exit status N", "signal: killed", ... for a wait status that is not success;
// empty for exit status 0.
std::string describeExit(int status);

// The lower-case name of signal `sig` ("terminated", "killed"), the same
// words on every platform; "signal N" for a number without a name.
std::string signalName(int sig);

struct RunOutput {
  int status = 0;    // raw wait status
  std::string out;   // standard output (and standard error when combined)
  // Set when the program was ended for outliving its time limit or the run
  // cutoff: "no answer in 20 s", "cut short by shutdown". `status` then
  // tells how it ended and `out` holds what it wrote until then.
  std::string overtime;
  bool success() const;
};

enum class Capture { Stdout, Combined };

// Runs a program to its end, feeding `input` on its standard input and
// capturing its output. Standard error is discarded unless combined. An error
// means the program could not be started.
Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input = {},
                      Capture capture = Capture::Stdout);
// The same for a prepared spec; its standard streams are set here.
Result<RunOutput> run(SpawnSpec spec, std::string_view input, Capture capture);
// The same with a time limit. A program still running after `limit` (zero:
// no limit of its own) or at the run cutoff is sent SIGTERM, then SIGKILL
// after `grace` (never later than the cutoff), and reaped; the result then
// carries `overtime`. Past the cutoff nothing is started.
Result<RunOutput> run(SpawnSpec spec, std::string_view input, Capture capture,
                      std::chrono::milliseconds limit,
                      std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

// The run cutoff: one moment for the whole process after which no child run
// or kernel wait goes on (shutdown sets it so that a hung tool cannot hold
// the process past the system's exit timeout). It may be moved either way
// at any time; runs in flight notice within kCutoffSlice. Default: never.
using SteadyTime = std::chrono::steady_clock::time_point;
void setRunCutoff(SteadyTime cutoff);
SteadyTime runCutoff();
inline constexpr std::chrono::milliseconds kCutoffSlice{200};
// The smaller of `limit` and the time left before the cutoff (never below 0).
std::chrono::milliseconds withinCutoff(std::chrono::milliseconds limit);
inline constexpr const char* kCutShort = "cut short by shutdown";

// "no answer in 20 s" (or "in 150 ms" for a limit that is no whole second).
std::string noAnswerIn(std::chrono::milliseconds limit);

// The seam through which system tools are run, so tests can substitute a
// fake that records argv and returns canned output.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                                Capture capture) = 0;
};

// The real runner (ql::run) with the time limits of toolLimit(); a run
// ended for its limit is an error whose message is `overtime` ("no answer
// in 20 s"), which callers prefix with the tool and its subject.
// Stateless, shared by everyone.
Runner& systemRunner();

// How long the system tool `exe` (an absolute path) may run.
std::chrono::milliseconds toolLimit(std::string_view exe);

}  // namespace ql
