// The one logger: standard error, local time prefix "2024/03/05 07:08:09 ",
// no levels. Log where an error is handled, not where it is made.
#pragma once

#include <string_view>

namespace ql {

// Writes one line (prefix, text, line feed) with a single write so lines of
// concurrent threads never interleave. A text of several lines (a tool's
// error output) is written as one prefixed line per line, in that same
// write; one trailing line feed is dropped.
void logLine(std::string_view text);

// printf-style convenience over logLine.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ql
