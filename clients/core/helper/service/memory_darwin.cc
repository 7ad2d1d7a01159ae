#include "clients/core/helper/service/memory.h"

namespace ql {

// The system allocator's magazines need no tuning here.
void tuneMemory() {}

}  // namespace ql
