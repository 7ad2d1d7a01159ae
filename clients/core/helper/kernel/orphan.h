// Finding and ending a kernel that an earlier helper process left running.
// The orphan is not our child: it is known only by the pid it left in
// "kernel.pid", so it is signalled only after the pid has been shown to run
// the kernel executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace ql {

// How long a kernel may take to end on SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kKillGrace{10000};

// The pid in a "kernel.pid" text: white space around it is allowed, then an
// optional sign and decimal digits, nothing else. Missing for a malformed
// text and for any number below 2 (0, 1 and negatives would signal a process
// group, init or everything).
std::optional<pid_t> parsePid(std::string_view text);

// True when process `pid` runs the executable `core`. Platform code:
// "/bin/ps -p PID -o comm=" on macOS (its report is the path the process was
// started from); on Linux, whose ps reports no path, the process's own
// executable.
bool isCoreProcess(pid_t pid, const std::string& core);

// Every process other than this one whose executable is `core` (compared
// as isCoreProcess does). Platform code: the process table through /proc on
// Linux, proc_listallpids and proc_pidpath on macOS.
std::vector<pid_t> coreProcesses(const std::string& core);

// The decision on "/bin/ps -p PID -o comm=": it ran, exited 0 and its output,
// trimmed of white space, equals `core` byte for byte.
bool psNamesCore(const Result<RunOutput>& ps, std::string_view core);

// SIGTERM, then a signal-0 probe every 100 ms; when the process still answers
// after `grace`, SIGKILL without waiting further. Errors are ignored.
void terminateProcess(pid_t pid, std::chrono::milliseconds grace = kKillGrace);

}  // namespace ql
