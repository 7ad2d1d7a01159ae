#include "common/json_write.h"

#include <double-conversion/double-to-string.h>

#include <algorithm>
#include <cmath>

#include "common/unicode.h"

namespace ql::json {

void appendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      i++;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 15]);
      }
      i++;
      start = i;
      continue;
    }
    size_t w;
    char32_t r = decodeRune(s, i, &w);
    // U+FFFD itself is escaped like the invalid bytes it stands for, so that
    // text written here reads back and is written again byte for byte.
    if (r == kReplacementChar || r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
      i += w;
      start = i;
      continue;
    }
    i += w;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

bool nameBefore(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i] && static_cast<unsigned char>(a[i]) < 0x80) i++;
  if (i == n) return a.size() < b.size();
  auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
  if (x < 0x80 && y < 0x80) return x < y;
  // Everything before i is ASCII, so both texts are at a character boundary.
  size_t ia = i, ib = i;
  while (ia < a.size() && ib < b.size()) {
    size_t wa, wb;
    char32_t ra = decodeRune(a, ia, &wa), rb = decodeRune(b, ib, &wb);
    if (ra != rb) return ra < rb;
    ia += wa;
    ib += wb;
  }
  return ia >= a.size() && ib < b.size();
}

std::string formatNumber(double d) {
  // JSON has no such numbers.
  if (!std::isfinite(d)) return "null";
  // Shortest round-trip digits from double-conversion: std::to_chars for
  // doubles is missing from Apple's C++ library before macOS 13.3. The
  // plain form is laid out from the digits, because a fixed-format printer
  // gives the exact binary value of large integers rather than the shortest
  // digits.
  char buf[double_conversion::DoubleToStringConverter::kBase10MaximalLength + 1];
  bool negative = false;
  int length = 0;
  int point = 0;  // the value is 0.DIGITS times 10^point
  double_conversion::DoubleToStringConverter::DoubleToAscii(
      d, double_conversion::DoubleToStringConverter::SHORTEST, 0, buf, sizeof buf,
      &negative, &length, &point);
  std::string digits(buf, static_cast<size_t>(length));
  int exp10 = point - 1;
  double a = std::fabs(d);
  std::string out = negative ? "-" : "";
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp10 < 0 ? "e-" : "e+";
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return out;
  }
  if (a == 0) return out + "0";
  if (point <= 0) {
    out.append("0.").append(static_cast<size_t>(-point), '0').append(digits);
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point)).append(".").append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace ql::json
