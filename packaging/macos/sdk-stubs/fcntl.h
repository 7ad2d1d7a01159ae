// fcntl.h, macOS SDK: open(2)'s O_EVTONLY (a descriptor for event
// notifications only) and fcntl(2)'s F_FULLFSYNC (flush the drive's own
// cache too) beyond what Linux's header declares.
#pragma once
#include_next <fcntl.h>

#define O_EVTONLY 0x00008000
#define F_FULLFSYNC 51
