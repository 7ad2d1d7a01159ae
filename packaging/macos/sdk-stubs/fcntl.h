// fcntl.h, macOS SDK: open(2)'s O_EVTONLY (a descriptor for event
// notifications only) beyond what Linux's header declares.
#pragma once
#include_next <fcntl.h>

#define O_EVTONLY 0x00008000
