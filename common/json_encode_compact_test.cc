// The compact form with numbers as read, which failed-node pruning writes,
// held against the general encoder on fixed and on generated documents.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_encode.h"
#include "common/testing/json_last_wins.h"
#include "common/testing/json_value.h"

namespace ql::config {
namespace {

// One case below has text after its closing brace, which `parseTree` accepts, so the general
// parser has to accept it too or there would be no expected text to compare with.
json::ParseOptions trailingIgnored() {
  json::ParseOptions o;
  o.ignoreTrailing = true;
  return o;
}

// What the general encoder writes for `text`, read as the tree reads it.
std::string viaGeneral(std::string_view text) {
  // EXPECT rather than ASSERT, since gtest's fatal checks return without a value and this function
  // returns a string. The early return then keeps a failed result from being dereferenced.
  Result<json::Value> v = json::parse(text, trailingIgnored());
  EXPECT_TRUE(v.ok()) << v.message();
  if (!v.ok()) return std::string();
  // Edits the parsed value in place, so it has to come before the encoding. It matters for
  // documents that repeat a name, as the case with two members "a" does.
  testing::keepLastOfEachName(*v);
  return json::encode(*v);
}

std::string compact(const Node& root, bool insideString = false) {
  EncodeStyle style;
  style.compact = true;
  style.literalNumbers = true;
  style.insideString = insideString;
  return encodeTree(root, style);
}

// `text` as the contents of a JSON string, as the general encoder writes a
// string (quotes stripped).
std::string asContents(const std::string& text) {
  std::string quoted;
  json::appendString(quoted, text);
  return quoted.substr(1, quoted.size() - 2);
}

void expectSameAsGeneral(std::string_view text) {
  // A failed ASSERT leaves this helper alone, so the caller's loop still goes on to its next case.
  Result<Tree> tree = parseTree(text);
  ASSERT_TRUE(tree.ok()) << text << ": " << tree.message();
  std::string want = viaGeneral(text);
  EXPECT_EQ(compact(tree->root), want) << text;
  EXPECT_EQ(compact(tree->root, true), asContents(want)) << text;
}

TEST(EncodeTreeCompact, WritesWhatTheGeneralEncoderWrites) {
  // The cases are C strings and end at their first zero byte, so a NUL can be given just in its
  // escaped form. The 20-digit number shows that literals are kept: its shortest double form is
  // 12345678901234567000.
  const char* const cases[] = {
      "{}",
      " \t\r\n{ } trailing text is not read [",
      R"({"b":1,"a":[],"c":{},"a":[true,false,null,{"z":0,"y":[[]]}]})",
      R"({"n":[-0,0.5,1.5e+07,1E-9,12345678901234567890,-1.0e-30,98765432109876543210987654321]})",
      R"({"s":"plain","t":"a<b>&c","u":"\u00e9\u2028\u2029\/\n\t\"\\\u0000\u001f\u007f","v":"é中文"})",
      "{\"raw\":\"\x7f \xe2\x80\xa8 \xff\xfe \xc3\"}",
      // U+FFFD as such, an overlong slash, an encoded surrogate, a 4-byte
      // character, a truncated sequence before the quote.
      ("{\"raw\":[\"\xef\xbf\xbd\",\"\xc0\xaf\",\"\xed\xa0\x80\",\"\xf0\x9f\x98\x80\",\"\xe4\xb8\"]"
       ","
       "\"\xe4\xb8\xad\":\"key\",\"\xff\":1}"),
      R"({"\u0062":1,"a":2,"\u00e9":3,"é":4,"":5})",
      "{\n  \"outbounds\": [\n    {\n      \"tag\": \"x\"\n    }\n  ]\n}",
      "{\r\n\t\"a\" :\t[ 1 ,\r\n                   2 ]        ,  \"b\":{ }          }",
  };
  for (const char* c : cases) expectSameAsGeneral(c);
}

TEST(EncodeTreeCompact, EveryByteInsideAString) {
  // Each byte value at several offsets, so that a scanner reading several
  // bytes at once would also be held to finding it where it is.
  for (int b = 1; b < 256; ++b) {
    // "s" is 20 to 36 bytes long, enough for the sixteen-byte steps, and at offset 16 the byte is
    // the first of the second block. "t" is 0 to 16 bytes long and so passes through the shorter
    // copying steps as well.
    for (size_t at = 0; at < 17; ++at) {
      std::string text = "{\"s\":\"" + std::string(at, 'a') + static_cast<char>(b) +
                         std::string(19, 'z') + "\",\"t\":\"" + std::string(at, 'c') + "\"}";
      Result<Tree> tree = parseTree(text);
      // JSON forbids raw control characters in a string, a quote ends it early, and a backslash
      // before "a" or "z" forms no valid escape here. Bytes from 0x80 are accepted, though each
      // stands alone and is written as U+FFFD.
      bool raw = b >= 0x20 && b != '"' && b != '\\';
      ASSERT_EQ(tree.ok(), raw) << b << " at " << at;
      if (!tree.ok()) continue;
      std::string want = viaGeneral(text);
      ASSERT_EQ(compact(tree->root), want) << b << " at " << at;
      ASSERT_EQ(compact(tree->root, true), asContents(want)) << b << " at " << at;
    }
  }
}

// The encoder keeps its open containers in a vector, not in recursive calls. The document has no
// blanks and one member, so it is its own expected output. Indented, this depth would take some 20
// billion blanks.
TEST(EncodeTreeCompact, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 100000;
  std::string text = "{\"a\":" + std::string(kDepth, '[') + "1" + std::string(kDepth, ']') + "}";
  Result<Tree> tree = parseTree(text);
  ASSERT_TRUE(tree.ok()) << tree.message();
  EXPECT_EQ(compact(tree->root), text);
}

// ---- generated documents against the general encoder ----

class DocMaker {
 public:
  // A seed gives the same document on each run with the same standard library; another library's
  // distribution may draw differently.
  explicit DocMaker(uint32_t seed) : rng_(seed) {}

  json::Value object(int depth) {
    json::Value o = json::Value::object();
    // Up to four members from nine names, so names can repeat. The braces fix the order of the
    // draws: the key before the value.
    for (int i = pick(5); i > 0; --i) o.members().push_back(json::Member{key(), value(depth + 1)});
    return o;
  }

 private:
  // Yields 0 to n - 1, so `n` must be at least 1, and the counts passed for the tables below must
  // match their sizes.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string key() {
    static const char* const kKeys[] = {"a", "b", "tag", "B", "\u00e9", "a\"b", "", "z<", "aa"};
    return kKeys[pick(9)];
  }
  std::string text() {
    static const char* const kTexts[] = {"x",        "proxy-a",  "\u4e2d\u6587", "<&>", "q\"\\/",
                                         "\n\t\x01", "\xff\xfe", "\xe2\x80\xa8", "",    "\u00e9"};
    return kTexts[pick(10)];
  }
  json::Value value(int depth) {
    // From depth 5 on, `k` is at most 4, which leaves the scalars. This ends the recursion with at
    // most five containers nested, the root included.
    int k = depth > 4 ? pick(5) : pick(7);
    switch (k) {
      case 0: return json::Value::null();
      case 1: return json::Value::boolean(pick(2) == 1);
      case 2: {
        static const char* const kNumbers[] = {
            "0", "-1", "2.50", "1e+07", "12345678901234567890", "-0.0E-5"};
        // Several of these are not in shortest form: "2.50" would come out as "2.5" if the
        // literals were not kept.
        return json::Value::number(kNumbers[pick(6)]);
      }
      case 3:
      case 4: return json::Value::string(text());
      case 5: {
        json::Value a = json::Value::array();
        for (int i = pick(4); i > 0; --i) a.items().push_back(value(depth + 1));
        return a;
      }
      default: return object(depth);
    }
  }

  std::mt19937 rng_;
};

TEST(EncodeTreeCompact, GeneratedDocumentsMatchTheGeneralEncoder) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    DocMaker maker(seed);
    json::Value made = maker.object(0);
    json::EncodeOptions layout;
    // Members stay in the order drawn, so that the tree has to put them in order itself.
    layout.sortKeys = false;
    layout.indent = static_cast<int>(seed % 3);
    std::string text = json::encode(made, layout);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
    Result<Tree> tree = parseTree(text);
    ASSERT_TRUE(tree.ok()) << tree.message();
    // Derived from the text rather than from `made`, which may still hold a name twice.
    std::string want = viaGeneral(text);
    ASSERT_EQ(compact(tree->root), want);
    ASSERT_EQ(compact(tree->root, true), asContents(want));
  }
}

}  // namespace
}  // namespace ql::config
