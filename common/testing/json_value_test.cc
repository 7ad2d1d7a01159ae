/*
 * Pins down how JSON text is read into a tree and written back. Texts go through parse, the tree
 * or the error is looked at, and what encode writes is compared byte for byte. Two tests also
 * parse that output again, since a second pass must change nothing. The rest covers the limits:
 * number range, nesting depth and the form of printed doubles.
 */
#include "common/testing/json_value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ql::json {
namespace {

// A depth of 3 gives [[[]]]: the innermost array is empty, so the depth is exactly the number of
// levels open at once.
std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, KeepsNumbersAndDuplicatesAsWritten) {
  auto v = parse(R"({"n": 12345678901234567890123, "f": -1.50e3, "k": 1, "k": 2})");
  ASSERT_TRUE(v.ok()) << v.message();
  EXPECT_EQ(v->find("n")->text(), "12345678901234567890123");
  EXPECT_EQ(v->find("f")->text(), "-1.50e3");
  EXPECT_EQ(v->members().size(), 4u);
  // Members come out sorted by name, the two k in the order they were read, and each number as its
  // own text.
  EXPECT_EQ(encode(*v), R"({"f":-1.50e3,"k":1,"k":2,"n":12345678901234567890123})");
}

TEST(JsonParse, Failures) {
  // atEnd tells a text that merely stops too early from one already wrong: "nul" could still
  // become null, but no continuation mends "01".
  struct Case {
    const char* in;
    bool atEnd;
  } cases[] = {{"", true}, {"  ", true}, {"{\"a\":", true}, {"[1,", true},
               {"{]", false}, {"01", false}, {"[1] x", false}, {"\"\x01\"", false},
               {"nul", true}, {"{\"a\" 1}", false}};
  for (const Case& c : cases) {
    ParseError e;
    auto v = parse(c.in, {}, &e);
    EXPECT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(e.atEnd, c.atEnd) << c.in << ": " << e.message;
    if (c.atEnd) {
      EXPECT_EQ(v.message(), kUnexpectedEnd);
    }
  }
  EXPECT_TRUE(parse("[1] x", {.ignoreTrailing = true}).ok());
  EXPECT_TRUE(parse(" null \n").ok());
  EXPECT_FALSE(parse("1e400").ok());
  // The range is checked although numbers are kept as text: 10e308 is 1e309, above the largest
  // double, which itself passes in the next check.
  EXPECT_EQ(parse("[10e308]").message(), "number 10e308 is out of range");
  EXPECT_TRUE(parse("[1.7976931348623157e308]").ok());
}

// Shared by the tree reader and the configuration's token reader: what each
// string escape reads as.
TEST(JsonParse, LoneSurrogatesReadAsReplacementCharacter) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("a\udbff")", "a\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\\\ud800")", "\\\xef\xbf\xbd"},
      {R"("\uD800\u0041")", "\xef\xbf\xbd\x41"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.message();
    EXPECT_EQ(v->text(), c.want) << c.in;
    // Written back, it reads the same again: nothing grows on each pass.
    std::string once = encode(*v);
    EXPECT_EQ(encode(*parse(once)), once) << c.in;
  }
  // Offsets of later errors are those of the text as sent.
  auto bad = parse(R"(["\ud800", x])");
  // The escape counts as its six source characters, not the three bytes it decodes to, which puts
  // the x at 11.
  EXPECT_EQ(bad.message(), "invalid value at offset 11");
}

// A name with invalid UTF-8 is written with U+FFFD in its place and sorted
// as written, so that reading and writing again keeps the order.
TEST(JsonEncode, NamesSortAsWritten) {
  // By raw bytes \xa5 would sort before \xda; written as U+FFFD (ef bf bd) it comes after both
  // valid names.
  auto v = parse("{\"\xa5" "b\":1,\"\xda\x92\":2,\"\xe2\x82\":3,\"\xe2\x82\xac\":4,\"a\":5}");
  ASSERT_TRUE(v.ok()) << v.message();
  std::string once = encode(*v);
  EXPECT_EQ(once, "{\"a\":5,\"\xda\x92\":2,\"\xe2\x82\xac\":4,\"\\ufffdb\":1,\"\\ufffd\\ufffd\":3}");
  EXPECT_EQ(encode(*parse(once)), once);
}

TEST(JsonParse, DepthLimitCountsTheOutermostLevel) {
  EXPECT_TRUE(parse(nested(10000), {.maxDepth = 10000}).ok());
  auto deep = parse(nested(10001), {.maxDepth = 10000});
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.message(), "exceeded max depth");
}

TEST(JsonParse, VeryDeepTreesNeedNoStack) {
  // Parsing, encoding and destroying must all work without recursion.
  std::string text = nested(200000);
  auto v = parse(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(encode(*v), text);
}

TEST(JsonEncode, SortsIndentsAndEscapes) {
  auto v = parse(R"({"b":[1,{}],"a":"<x> & \u2028\u2029 \"q\" \\ \n\b\f\u0001","c":[],"d":{"z":null,"y":true}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(encode(*v, {.indent = 2}),
            "{\n"
            "  \"a\": \"\\u003cx\\u003e \\u0026 \\u2028\\u2029 \\\"q\\\" \\\\ \\n\\b\\f\\u0001\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"y\": true,\n"
            "    \"z\": null\n"
            "  }\n"
            "}");
  std::string out;
  appendString(out, "ok\xff\xe2\x82z");
  // Each invalid byte gets its own U+FFFD: \xff, then \xe2 and \x82 of the sequence that z cuts
  // off.
  EXPECT_EQ(out, R"("ok\ufffd\ufffd\ufffdz")");
}

TEST(JsonEncode, NumbersInShortestForm) {
  // The cases sit on both sides of the switch to exponents: 1e20 and 1e-6 are written out, 1e21
  // and 1e-7 are not.
  struct Case {
    double in;
    const char* want;
  } cases[] = {{0, "0"},           {-0.0, "-0"},         {1, "1"},
               {0.1, "0.1"},       {1e20, "100000000000000000000"},
               {1e21, "1e+21"},    {1.5e300, "1.5e+300"}, {1e-6, "0.000001"},
               {1e-7, "1e-7"},     {1.25e-10, "1.25e-10"}, {123456789012345678.0, "123456789012345680"}, {0.000123, "0.000123"}, {1234.5, "1234.5"},
               {-2.5, "-2.5"},     {5e-324, "5e-324"}};
  for (const Case& c : cases) EXPECT_EQ(formatNumber(c.in), c.want) << c.in;
  auto v = parse("[1.0, 1E2, 12345678901234567890]");
  ASSERT_TRUE(v.ok());
  // Float64 sends each number through a double, so the last keeps 17 significant digits and is
  // filled up with zeros.
  EXPECT_EQ(encode(*v, {.numbers = Numbers::Float64}), "[1,100,12345678901234567000]");
}

}  // namespace
}  // namespace ql::json
