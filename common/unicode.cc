/*
 * Decodes and encodes UTF-8 one character at a time, and builds space trimming, lower-casing and
 * quoting on that. Malformed input never stops decoding: a bad byte comes back as kReplacementChar
 * with width 1. The table lookups are binary searches, so kLowerMap must stay sorted by from, and
 * kPrintable by lo without overlaps.
 */
#include "common/unicode.h"

#include <algorithm>
#include <iterator>

namespace ql {
namespace {

struct LowerPair {
  char32_t from, to;
};
struct RuneRange {
  char32_t lo, hi;
};
#include "common/unicode_tables.inc"

}  // namespace

// Requires i < s.size(). The bytes E2 82 AC build up as 0x2, 0x82, 0x20AC, with width 3. Every
// failure leaves the width at 1, so a caller can resume at the next byte.
char32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  auto b0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  // The last byte needed is at i + need; a sequence cut off by the end of the text is refused
  // before it is read.
  if (i + need >= s.size()) return kReplacementChar;
  for (size_t k = 1; k <= need; k++) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return kReplacementChar;
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacementChar;
  *width = need + 1;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w;
    char32_t r = decodeRune(s, start, &w);
    if (!isSpace(r) || (r == kReplacementChar && w == 1)) break;
    start += w;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) b--;
    size_t w;
    char32_t r = decodeRune(s, b, &w);
    // In an a followed by a stray byte 80, b steps back to the a, whose width 1 falls short of
    // end, so trimming stops.
    if (b + w != end) {  // not a whole character ending at `end`
      break;
    }
    if (!isSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

// Long s (U+017F) becomes a plain s before any table lookup, so names spelled with either fold
// alike.
char32_t foldNameRune(char32_t r) { return r == 0x017F ? U's' : simpleLower(r); }

char32_t simpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  auto it = std::lower_bound(std::begin(kLowerMap), std::end(kLowerMap), r,
                             [](const LowerPair& p, char32_t v) { return p.from < v; });
  return (it != std::end(kLowerMap) && it->from == r) ? it->to : r;
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // This finds the first range starting after r; only the range just before it can contain r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

std::string quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    // Width 1 tells a bad byte from a genuine replacement character in the text, which takes three
    // bytes.
    if (w == 1 && r == kReplacementChar) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      i += 1;
      continue;
    }
    i += w;
    // Both are printable, so they must be escaped before the isPrint test lets them through.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    int digits;
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      digits = 2;
    } else if (r < 0x10000) {
      out += "\\u";
      digits = 4;
    } else {
      out += "\\U";
      digits = 8;
    }
    for (int k = digits - 1; k >= 0; k--) out.push_back(kHex[(r >> (4 * k)) & 15]);
  }
  out.push_back('"');
  return out;
}

// An empty list gives []. Quoting each item keeps spaces inside it distinct from the separators.
std::string quoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out.push_back(' ');
    out += quote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace ql
