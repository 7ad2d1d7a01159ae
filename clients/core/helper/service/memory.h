// Process-wide memory settings for a daemon that idles most of its life.
#pragma once

namespace ql {

// Call once at start, before any thread exists.
void tuneMemory();

// Hands the allocator's free pages back to the system. Call after work that
// used far more memory than the helper keeps (a large start, a burst of
// connections): the allocator would otherwise hold those pages for good.
// Costs a walk of the free lists; safe from any thread.
void releaseMemory();

}  // namespace ql
