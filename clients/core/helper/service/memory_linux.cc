#include <malloc.h>

#include "clients/core/helper/service/memory.h"

namespace ql {

// glibc gives every thread that allocates an arena of its own; a handful of
// mostly idle tasks do not need them, and each costs dirty pages.
void tuneMemory() { mallopt(M_ARENA_MAX, 1); }

}  // namespace ql
