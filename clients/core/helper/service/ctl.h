// `quorlex-helper ctl [SOCKET]`: relays request lines from standard input to
// the control socket and prints each answer line.
#pragma once

#include <string>

#include "common/error.h"

namespace ql {

inline constexpr char kDefaultSocket[] = "/var/run/quorlex-helper.sock";

// Connects to `socketPath` and relays `in` to it, one answer per non-blank
// line, until `in` ends. On a failure the part of an answer read so far has
// been written to `out` and the error is returned.
Status runCtl(const std::string& socketPath, int in, int out);

}  // namespace ql
