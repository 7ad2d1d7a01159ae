// UTF-8 and Unicode helpers: white space as Unicode defines it, the simple
// lower-case mapping, and the double-quoted form that messages show (%q).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ql {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character at s[i]. Invalid or truncated sequences, surrogates
// and overlong forms decode as U+FFFD with width 1. Requires i < s.size().
char32_t decodeRune(std::string_view s, size_t i, size_t* width);

// Appends the UTF-8 form of r.
void appendRune(std::string& out, char32_t r);

// Unicode White_Space (tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool isSpace(char32_t r);

// `s` without leading and trailing white space (decoded as UTF-8).
std::string_view trimSpace(std::string_view s);

// The Unicode simple lower-case mapping; characters without one map to themselves.
char32_t simpleLower(char32_t r);

// The character that stands for `r` when member names are compared without
// regard to letter case: its simple lower case, and 's' for the long s,
// which has none but folds to 's'.
char32_t foldNameRune(char32_t r);

// General categories L, M, N, P, S and the ASCII space.
bool isPrint(char32_t r);

// Double-quoted text with quotes, backslashes and non-printable characters
// escaped; invalid bytes appear as \xNN.
std::string quote(std::string_view s);

// A list of texts: each quoted, separated by single blanks, inside brackets.
std::string quoteList(const std::vector<std::string>& items);

}  // namespace ql
