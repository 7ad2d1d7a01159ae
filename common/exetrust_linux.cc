#include <string>

#include "common/exetrust.h"

namespace ql {

// posix_spawn has no descriptor form. Executing /proc/self/fd/N is what the
// C library's fexecve falls back to: the kernel follows that entry to the
// open file itself, never to a name, so a file swapped in at the checked path
// after the check is not what runs. The child holds N until exec succeeds
// (close-on-exec acts only then), so the entry is there to be followed.
std::string execPathOf(const std::string& /*path*/, int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace ql
