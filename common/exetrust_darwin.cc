#include <string>

#include "common/exetrust.h"

namespace ql {

// Darwin has neither fexecve nor a /proc to run an open file through, so the
// checked path itself is run. The window between check and exec is closed
// all the same: the check passed only if root owns the file and every
// directory and link on the way to it and nobody else may write to them (a
// sticky directory lets nobody else rename root's entries), so nobody but
// root can make the path lead elsewhere or change the file before the exec.
std::string execPathOf(const std::string& path, int /*fd*/) { return path; }

}  // namespace ql
