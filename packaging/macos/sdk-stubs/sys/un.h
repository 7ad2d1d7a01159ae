// sys/un.h, macOS SDK: the local-socket options of unix(4) beyond what
// Linux's header declares.
#pragma once
#include_next <sys/un.h>

#define SOL_LOCAL 0
#define LOCAL_PEERCRED 0x001
#define LOCAL_PEERPID 0x002
