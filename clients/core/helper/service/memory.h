// Process-wide memory settings for a daemon that idles most of its life.
#pragma once

namespace ql {

// Call once at start, before any thread exists.
void tuneMemory();

}  // namespace ql
