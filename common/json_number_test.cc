// The number printer against the C++ library's own shortest round-trip
// printer, where the library has one (not Apple's before macOS 13.3).
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json_write.h"

namespace ql::json {
namespace {

// The significant digits of a decimal text, without sign, point, exponent
// or the zeros that only place them.
std::string significand(const std::string& text) {
  std::string digits;
  for (char c : text) {
    // Exponent digits are not significant: without this stop, "1e+21" would give "121" instead of
    // "1".
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  size_t first = digits.find_first_not_of('0');
  // Zero has no nonzero digit, so "0" and "0e+00" both come out as "0".
  if (first == std::string::npos) return "0";
  size_t last = digits.find_last_not_of('0');
  // Cutting the zeros at both ends makes layouts comparable: "0.00120" collects "000120" and gives
  // "12", as "1.2e-03" does.
  return digits.substr(first, last - first + 1);
}

std::vector<double> samples() {
  std::vector<double> out = {
      0.0, -0.0, 1.0, -1.0, 0.1, 0.2, 0.3, 1.0 / 3, 2.0 / 3, 1e-6, 9.999999999999999e-7,
      1e21, 9.999999999999999e20, 1e22, 123456789012345680.0, 5e-324, 2.2250738585072014e-308,
      2.225073858507201e-308, std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(), 9007199254740993.0, 4.35, 0.000001234,
  };
  // At -325 the power underflows to zero, whose upper neighbour is the smallest subnormal.
  for (int e = -325; e <= 308; e++) {
    double p = std::pow(10.0, e);
    out.insert(out.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)});
  }
  // The fixed seed repeats the same samples on every run.
  std::mt19937_64 random(20240613);
  for (int i = 0; i < 60000; i++) {
    double d = std::bit_cast<double>(random());
    // Random bits can form an infinity or a NaN, which have no digits to compare.
    if (std::isfinite(d)) out.push_back(d);
    // The random shift spreads the integers over all magnitudes; unshifted ones may be negative.
    out.push_back(static_cast<double>(static_cast<int64_t>(random() >> (random() % 64))));
    out.push_back(static_cast<double>(random() % 100000) / 1000.0);
  }
  return out;
}

TEST(FormatNumber, ShortestDigitsAndRoundTripAgainstToChars) {
  int shown = 0;
  for (double d : samples()) {
    std::string got = formatNumber(d);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // to_chars writes no terminator, so its end pointer bounds the text.
    std::string want(buf, res.ptr);
    double back = std::strtod(got.c_str(), nullptr);
    // Since -0.0 == 0.0, the sign needs its own comparison.
    bool ok = significand(got) == significand(want) && back == d &&
              std::signbit(back) == std::signbit(d);
    // Only failures advance the counter, and just the first ten are printed.
    if (!ok && shown++ < 10) ADD_FAILURE() << got << " vs " << want;
  }
  EXPECT_EQ(shown, 0);
}

TEST(FormatNumber, NonFiniteValuesHaveNoJsonNumber) {
  EXPECT_EQ(formatNumber(INFINITY), "null");
  EXPECT_EQ(formatNumber(-INFINITY), "null");
  EXPECT_EQ(formatNumber(NAN), "null");
}

}  // namespace
}  // namespace ql::json
