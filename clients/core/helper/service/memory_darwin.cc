#include <malloc/malloc.h>

#include "clients/core/helper/service/memory.h"

namespace ql {

// The system allocator's magazines need no tuning here.
void tuneMemory() {}

// malloc/malloc.h (macOS 10.7 and later): malloc_zone_pressure_relief asks a
// zone to return its free pages to the system, a null zone meaning every
// zone and a goal of 0 as much as it can; it answers the bytes released.
void releaseMemory() { (void)malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace ql
