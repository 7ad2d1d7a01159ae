// libproc.h, macOS SDK: proc_pidpath(3) and proc_listchildpids as the SDK
// header declares them; PROC_PIDPATHINFO_MAXSIZE is 4 * MAXPATHLEN.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)

extern "C" {
// Fills `buffer` with the path of the executable of `pid`; returns the
// length of the path, or 0 (errno set) on failure.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
// Fills `buffer` with the pids of the children of `ppid`; returns their
// number, or -1 on failure.
int proc_listchildpids(pid_t ppid, void* buffer, int buffersize);
}
