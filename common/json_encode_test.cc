#include "common/json_encode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/testing/json_value.h"

namespace ql::config {
namespace {

std::string encoded(std::string_view json) {
  auto t = parseTree(json);
  EXPECT_TRUE(t.ok()) << json << ": " << t.message();
  return t.ok() ? encodeTree(t->root) : "";
}

TEST(EncodeTree, LayoutSortedAndIndented) {
  EXPECT_EQ(encoded(R"( {"b" : [1, {"d":{}, "c":[]}], "a":"x" ,"e":{"f":null,"g":true,"h":false}} )"),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": [],\n"
            "      \"d\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": null,\n"
            "    \"g\": true,\n"
            "    \"h\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(encoded("{}"), "{}");
  EXPECT_EQ(encoded("null"), "null");
  EXPECT_EQ(encoded("[[]]"), "[\n  []\n]");
}

TEST(EncodeTree, Escapes) {
  EXPECT_EQ(encoded(R"(["<a href='x'>&amp;</a>"])"), "[\n  \"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\"\n]");
  EXPECT_EQ(encoded(R"(["\u2028\u2029 \u0001\u001f\b\f\n\r\t\"\\/"])"),
            "[\n  \"\\u2028\\u2029 \\u0001\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\"\n]");
  // Valid UTF-8 stays as it is; every invalid byte becomes U+FFFD.
  EXPECT_EQ(encoded("[\"\xe2\x82\xac \xf0\x9f\x87\xad \xff\xc3\x28 \xed\xa0\x80 \xc0\xaf\"]"),
            "[\n  \"\xe2\x82\xac \xf0\x9f\x87\xad \\ufffd\\ufffd( \\ufffd\\ufffd\\ufffd \\ufffd\\ufffd\"\n]");
  EXPECT_EQ(encoded(R"({"<k>":1})"), "{\n  \"\\u003ck\\u003e\": 1\n}");
}

// `s` as a text node encodes as the shared encoder writes it.
testing::AssertionResult encodesAsShared(const std::string& s) {
  Node n;
  n.kind = Kind::String;
  n.size = static_cast<uint32_t>(s.size());
  n.text = s.data();
  std::string want;
  json::appendString(want, s);
  std::string got = encodeTree(n);
  if (got == want) return testing::AssertionSuccess();
  return testing::AssertionFailure() << json::encode(json::Value::string(s)) << " encodes as " << got << ", not "
                                     << want;
}

TEST(EncodeTree, TextsEncodeAsTheSharedEncoderDoes) {
  // Random texts biased towards the bytes that need care, of every length
  // around the eight-byte steps of the fast path.
  std::mt19937 rng(7);
  const unsigned char alphabet[] = {'a', 'Z', '"', '\\', '<', '>', '&', 0x01, 0x1f, 0x7f, 0x80, 0xbf,
                                    0xc2, 0xdf, 0xe0, 0xe2, 0xa8, 0xa9, 0xed, 0xa0, 0xf0, 0xf4, 0x90, 0xff, 0xef, 0xbd};
  for (int round = 0; round < 20000; round++) {
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_TRUE(encodesAsShared(s));
  }
}

TEST(EncodeTree, PlainRunsEndAtTheFirstSpecialByte) {
  // Plain texts of every length around the word and block steps with one
  // or two bytes that need care at every place: what comes after the first
  // is written as it should be, and nothing before it is lost.
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\xc3\xa9", "\xe2\x80\xa8",
                                  "\xef\xbf\xbd", "\xf0\x9f\x87\xad", "\xff", "\xe2\x82"};
  for (size_t n = 0; n <= 40; n++) {
    for (size_t at = 0; at <= n; at++) {
      for (const std::string& special : specials) {
        std::string s(n, 'x');
        for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
        s.insert(at, special);
        if (at % 5 == 0) s.insert(s.size() - (n - at) / 2, special);
        ASSERT_TRUE(encodesAsShared(s));
      }
    }
  }
}

TEST(EncodeTree, NumbersInShortestDoubleForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0", "0"},
      {"-0", "-0"},
      {"0.0", "0"},
      {"-0.0", "-0"},
      {"1.0", "1"},
      {"1E2", "100"},
      {"1.5e1", "15"},
      {"443", "443"},
      {"-17", "-17"},
      {"0.1", "0.1"},
      {"1e-6", "0.000001"},
      {"1.5e-6", "0.0000015"},
      {"9.99e-7", "9.99e-7"},
      {"1e-7", "1e-7"},
      {"-1.25e-8", "-1.25e-8"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901", "123456789012345680000"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"999999999999999", "999999999999999"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"100.50", "100.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(std::string("[") + c.in + "]"), std::string("[\n  ") + c.want + "\n]") << c.in;
  }
}

TEST(EncodeTree, DeepestRequestDocument) {
  constexpr size_t kDepth = 10000;
  std::string doc = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string out = encoded(doc);
  // Every bracket, and a line break with indentation before each bracket
  // but the first and the innermost pair.
  size_t want = 2 * kDepth;
  for (size_t d = 1; d < kDepth; d++) want += 1 + 2 * d;      // opening
  for (size_t d = 0; d + 1 < kDepth; d++) want += 1 + 2 * d;  // closing
  EXPECT_EQ(out.size(), want);
  EXPECT_EQ(out.substr(0, 6), "[\n  [\n");
  EXPECT_EQ(out.substr(out.size() - 3), "]\n]");
}

// Every marked node's span holds exactly what the node encodes to at its
// depth, so that text can be cut there and a value of the same depth put in.
TEST(EncodeTree, SpansOfMarkedNodesHoldTheirOwnEncoding) {
  auto t = parseTree(R"({"b":[1,{"d":{},"c":[[true],"<&>"]}],"a":"x","e":{"f":null,"g":{"h":[1.50]}}})");
  ASSERT_TRUE(t.ok());
  Node& root = t->root;
  Node* b = Tree::find(root, "b");
  Node* inner = &b->items[1];
  Node* c = Tree::find(*inner, "c");
  Node* e = Tree::find(root, "e");
  Node* g = Tree::find(*e, "g");
  Node other;
  const Node* marked[] = {&root, b, &b->items[0], inner, Tree::find(*inner, "d"), c, &c->items[1],
                          Tree::find(root, "a"), g, Tree::find(*g, "h"), &other, inner};
  std::vector<TextSpan> spans;
  std::string text = encodeTree(root, 0, marked, spans);
  EXPECT_EQ(text, encodeTree(root));
  ASSERT_EQ(spans.size(), std::size(marked));
  for (size_t i = 0; i < spans.size(); i++) {
    const TextSpan& s = spans[i];
    if (marked[i] == &other) {
      EXPECT_EQ(s.begin + s.end + s.depth, 0u);
      continue;
    }
    ASSERT_LE(s.begin, s.end);
    ASSERT_LE(s.end, text.size());
    EXPECT_EQ(text.substr(s.begin, s.end - s.begin), encodeTreeAt(*marked[i], s.depth)) << i;
  }
  EXPECT_EQ(spans[0].depth, 0u);
  EXPECT_EQ(spans[1].depth, 1u);
  EXPECT_EQ(spans[6].depth, 4u);
  EXPECT_EQ(spans[9].depth, 3u);
}

}  // namespace
}  // namespace ql::config
