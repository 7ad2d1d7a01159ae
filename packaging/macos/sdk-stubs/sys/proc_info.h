// sys/proc_info.h, macOS SDK: the path buffer size libproc's proc_pidpath
// needs (4 * MAXPATHLEN).
#pragma once

#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)
