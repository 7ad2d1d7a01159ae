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

// The pid in a "kernel.pid" text: white space around it is allowed, then an
// optional sign and decimal digits, nothing else. Missing for a malformed
// text and for any number below 2 (0, 1 and negatives would signal a process
// group, init or everything).
std::optional<pid_t> parsePid(std::string_view text);

// True when process `pid` runs the executable `core`. Platform code: the
// path the system keeps for the process's executable (proc_pidpath on
// macOS, /proc/PID/exe on Linux), compared with reportsCore.
bool isCoreProcess(pid_t pid, const std::string& core);

// The decision on the executable path reported for a process: it equals
// `core` byte for byte, or `core` with its symbolic links resolved (the
// system reports the file it opened). Empty reports match nothing.
bool reportsCore(const std::string& reported, const std::string& core);

// Every process other than this one whose executable is `core` (compared
// as isCoreProcess does). Platform code: the process table through /proc on
// Linux, proc_listallpids and proc_pidpath on macOS.
std::vector<pid_t> coreProcesses(const std::string& core);

// SIGTERM, then a signal-0 probe every 100 ms; when the process still answers
// after `grace`, SIGKILL without waiting further. A process that leads its
// own process group (a kernel) is signalled with its whole group, and the
// group gets SIGKILL at the end in any case, so nothing the kernel forked
// outlives it. Errors are ignored.
void terminateProcess(pid_t pid, std::chrono::milliseconds grace);

}  // namespace ql
