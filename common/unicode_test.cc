#include "common/unicode.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(Quote, EscapesLikeMessagesShowThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"tag", R"("tag")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo \xe7\xbd\x91", "\"h\xc3\xa9llo \xe7\xbd\x91\""},
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // a format character
      {"\xe2\x84\xaa", "\"\xe2\x84\xaa\""},      // Kelvin sign prints as it is
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({"192.0.2.1", "a\"b"}), R"(["192.0.2.1" "a\"b"])");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trimSpace(" \t\r\n\v\f x y \xc2\x85\xc2\xa0\xe3\x80\x80"), "x y");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not white
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("\xffx\xff"), "\xffx\xff");
  EXPECT_EQ(trimSpace("x\xc3"), "x\xc3");  // a cut-off character is kept
}

TEST(SimpleLower, UsesTheUnicodeMapping) {
  EXPECT_EQ(simpleLower(U'A'), U'a');
  EXPECT_EQ(simpleLower(0x212A), U'k');     // Kelvin sign
  EXPECT_EQ(simpleLower(0x0130), U'i');     // capital I with dot above
  EXPECT_EQ(simpleLower(0x017F), 0x017Fu);  // long s has no lower-case mapping
  EXPECT_EQ(simpleLower(0x0400), 0x0450u);
  EXPECT_EQ(simpleLower(U'7'), U'7');
}

TEST(DecodeRune, RefusesMalformedSequences) {
  const char* bad[] = {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
  for (const char* s : bad) {
    size_t w;
    EXPECT_EQ(decodeRune(s, 0, &w), kReplacementChar) << s;
    EXPECT_EQ(w, 1u);
  }
}

}  // namespace
}  // namespace ql
