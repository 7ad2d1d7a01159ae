// Every long-lived task of ours runs on a thread with an explicit stack:
// secondary threads get only 512 KiB by default on macOS, too little for
// the deepest documents the control protocol admits.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "common/error.h"

namespace ql {

inline constexpr size_t kTaskStackSize = 64u << 20;  // reserved, touched only as used

// Starts `fn` on a new detached thread.
Status startThread(std::function<void()> fn, size_t stackSize = kTaskStackSize);

// Starts `fn` on a new thread that the caller must join exactly once
// (pthread_join). Only a join tells that the thread has left the C library
// too: a detached thread's exit can still open and close descriptors (glibc
// reads a /proc file when it trims an arena) after `fn` has returned.
Result<pthread_t> startJoinableThread(std::function<void()> fn,
                                      size_t stackSize = kTaskStackSize);

}  // namespace ql
