#include "common/json_reading.h"

#include <rapidjson/error/en.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/unicode.h"

namespace ql::json {

bool finiteLiteral(std::string_view literal) {
  // Only an exponent or hundreds of digits can get beyond a double.
  if (literal.size() < 300 && literal.find_first_of("eE") == std::string_view::npos) return true;
  std::string copy(literal);
  return std::isfinite(std::strtod(copy.c_str(), nullptr));
}

namespace {

// The code unit of a "\uXXXX" escape at `i`, or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  return hexUnit(s.data() + i + 2);
}

// Calls `lone(i)` for the position of every surrogate escape that is not half
// of a pair. Backslashes pair up the same way inside every string, and one
// outside a string is a syntax error before anything rewritten here matters.
template <typename F>
void forEachLoneSurrogate(std::string_view s, F lone) {
  for (size_t i = 0; i + 1 < s.size(); i++) {
    // Escapes are rare in a configuration: jump to the next one.
    const void* next = std::memchr(s.data() + i, '\\', s.size() - 1 - i);
    if (next == nullptr) return;
    i = static_cast<size_t>(static_cast<const char*>(next) - s.data());
    int unit = escapedUnit(s, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i++;  // the escaped character, whatever it is
      continue;
    }
    if (unit <= 0xDBFF) {
      int low = i + 6 < s.size() ? escapedUnit(s, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    lone(i);
    i += 5;
  }
}

}  // namespace

std::string_view blankByteOrderMark(std::string_view text, std::string& copy) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (!text.starts_with(kMark)) return text;
  copy.assign(text);
  copy.replace(0, kMark.size(), kMark.size(), ' ');
  return copy;
}

int hexUnit(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v << 4 | d;
  }
  return v;
}

bool hasLoneSurrogateEscape(std::string_view text) {
  bool found = false;
  forEachLoneSurrogate(text, [&](size_t) { found = true; });
  return found;
}

void replaceLoneSurrogateEscapes(std::span<char> text) {
  std::string_view s(text.data(), text.size());
  forEachLoneSurrogate(s, [&](size_t i) { std::memcpy(text.data() + i + 2, "fffd", 4); });
}

std::string readerMessage(unsigned code, size_t offset, std::string_view text) {
  auto c = static_cast<rapidjson::ParseErrorCode>(code);
  if (c == rapidjson::kParseErrorDocumentEmpty || offset >= text.size()) {
    return std::string(kUnexpectedEnd);
  }
  std::string s = rapidjson::GetParseError_En(c);
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s + " at offset " + std::to_string(offset);
}

std::string trailingMessage(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    pos++;
  }
  if (pos >= text.size()) return "";
  return "invalid character " + quote(text.substr(pos, 1)) + " after top-level value at offset " +
         std::to_string(pos);
}

}  // namespace ql::json
