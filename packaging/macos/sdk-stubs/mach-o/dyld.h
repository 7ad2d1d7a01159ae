// mach-o/dyld.h, macOS SDK: dyld(3)'s _NSGetExecutablePath. Returns 0 and
// fills `buf`, or -1 and sets *bufsize to the size needed.
#pragma once
#include <stdint.h>

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);
