// The text form of a vetted configuration.
#pragma once

#include <string>

#include "common/json_tree.h"

namespace ql::config {

// Encodes `root` with two-blank indentation, one member or element per line,
// members in ascending byte order of their names, "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 as U+FFFD, and numbers in the shortest form
// that reads back as the same double (plain from 1e-6 up to 1e21, else with
// a minimal exponent). No line feed at the end. `sizeHint` (the input size,
// say) only presizes the output.
std::string encodeTree(const Node& root, size_t sizeHint = 0);

}  // namespace ql::config
