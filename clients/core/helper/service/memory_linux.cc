#include <malloc.h>

#include "clients/core/helper/service/memory.h"

namespace ql {

// glibc gives every thread that allocates an arena of its own; a handful of
// mostly idle tasks do not need them, and each costs dirty pages.
void tuneMemory() { mallopt(M_ARENA_MAX, 1); }

// Without this glibc returns only a free top of the heap, and one live
// block above a freed megabyte keeps it all; malloc_trim also releases the
// free pages in the middle.
void releaseMemory() { malloc_trim(0); }

}  // namespace ql
