// libproc.h, macOS SDK: proc_pidpath(3), proc_listchildpids and
// proc_listallpids as the SDK header declares them; like the SDK's, it
// takes PROC_PIDPATHINFO_MAXSIZE from sys/proc_info.h.
#pragma once
#include <stdint.h>
#include <sys/proc_info.h>
#include <sys/types.h>

extern "C" {
// Fills `buffer` with the path of the executable of `pid`; returns the
// length of the path, or 0 (errno set) on failure.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
// Fills `buffer` with the pids of the children of `ppid`; returns their
// number, or -1 on failure.
int proc_listchildpids(pid_t ppid, void* buffer, int buffersize);
// Fills `buffer` (`buffersize` bytes) with the pids of every process;
// returns their number, or -1 on failure. With a null buffer it returns how
// many there are now, a figure that may grow before the next call.
int proc_listallpids(void* buffer, int buffersize);
}
