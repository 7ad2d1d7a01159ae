// The pieces of JSON text that every writer of ours writes alike: a string,
// a number in its shortest form, and the order of an object's names.
#pragma once

#include <string>
#include <string_view>

namespace ql::json {

// Appends s as a JSON string: standard escapes, "<", ">", "&", U+2028 and
// U+2029 as \u escapes, and every invalid UTF-8 byte as \ufffd, as is U+FFFD
// itself.
void appendString(std::string& out, std::string_view s);

// The order members are written in: by the bytes of their names as written,
// so an invalid UTF-8 byte sorts as the U+FFFD it becomes, and writing what
// was read back keeps the order. For valid UTF-8 this is plain byte order.
bool nameBefore(std::string_view a, std::string_view b);

// Shortest text that reads back as d: plain from 1e-6 up to 1e21, otherwise
// with an exponent that has no leading zeros ("1e+21", "1e-7").
std::string formatNumber(double d);

}  // namespace ql::json
