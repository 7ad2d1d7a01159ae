/*
 * Holds configDoc to the json::Value path: the same text goes through configDoc::parse and encode
 * on one side and json::parse and json::encode on the other, and the bytes must match. Fixed
 * texts, a sweep over byte values, very deep nesting and seeded random documents feed this
 * comparison, the random ones also with values left out. Texts that configDoc must decline and its
 * lookup methods are checked directly, without a tree.
 */
#include "clients/core/qlclient/skip_node_doc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.h"

namespace ql::qlclient {
namespace {

// configDoc::parse stops at the root's closing brace, so the tree parser must ignore the rest too;
// otherwise the case with text after the object could not be compared.
json::ParseOptions trailingIgnored() {
  json::ParseOptions o;
  o.ignoreTrailing = true;
  return o;
}

// What the json::Value way writes for `text`.
std::string viaTree(std::string_view text) {
  Result<json::Value> v = json::parse(text, trailingIgnored());
  // EXPECT rather than ASSERT, which cannot return from a function with a result. The empty string
  // returned on failure then fails the caller's comparison as well, since an encoded object is at
  // least "{}".
  EXPECT_TRUE(v.ok()) << v.message();
  return v.ok() ? json::encode(*v) : std::string();
}

// `compact` as the contents of a JSON string.
std::string escaped(std::string_view compact) {
  std::string out;
  for (char c : compact) {
    // Doubling these two is enough because json::encode has already turned control characters into
    // escapes: the two characters \n become \\n.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void expectSameAsTree(std::string_view text) {
  std::optional<configDoc> doc = configDoc::parse(text);
  ASSERT_TRUE(doc) << text;
  std::string out;
  // An empty leaveOut keeps everything, as the encoder treats indices past its end as not left
  // out.
  doc->encode(out, {}, false);
  EXPECT_EQ(out, viaTree(text)) << text;
  // The prefix shows that encode appends to its output instead of replacing it.
  std::string inString = "prefix";
  doc->encode(inString, {}, true);
  EXPECT_EQ(inString, "prefix" + escaped(viaTree(text))) << text;
}

TEST(ConfigDoc, EncodesAsTheTreeDoes) {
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
  for (const char* c : cases) expectSameAsTree(c);
}

TEST(ConfigDoc, EveryByteInsideAString) {
  // Each byte value at several offsets, so that a scanner reading several
  // bytes at once would also be held to finding it where it is.
  for (int b = 1; b < 256; ++b) {
    for (size_t at = 0; at < 17; ++at) {
      // The byte is followed by "z" or preceded by "a", never by a continuation byte, so each
      // value from 0x80 up is malformed UTF-8 here and takes the rewriting path.
      std::string text = "{\"s\":\"" + std::string(at, 'a') + static_cast<char>(b) +
                         std::string(19, 'z') + "\",\"t\":\"" + std::string(at, 'c') + "\"}";
      std::optional<configDoc> doc = configDoc::parse(text);
      bool plainByte = b >= 0x20 && b < 0x80 && b != '"' && b != '\\' && b != '<' && b != '>' &&
                       b != '&';
      if (plainByte || b >= 0x80 || b == '<' || b == '>' || b == '&') {
        ASSERT_TRUE(doc) << b << " at " << at;
      }
      // Control bytes, a quote or a backslash before "z" may be declined; whatever is accepted
      // must still encode like the tree.
      if (!doc) continue;
      std::string out;
      doc->encode(out, {}, false);
      ASSERT_EQ(out, viaTree(text)) << b << " at " << at;
    }
  }
}

TEST(ConfigDoc, DeepNestingNeedsNoStack) {
  // Parser and encoder keep open containers in vectors, so depth costs heap, not call stack. The
  // comparison sends this text through json::parse and json::encode too, which must cope with the
  // same depth.
  constexpr int kDepth = 100000;
  std::string text = "{\"a\":" + std::string(kDepth, '[') + "1" + std::string(kDepth, ']') + "}";
  expectSameAsTree(text);
}

TEST(ConfigDoc, DeclinesWhatTheTreeMightReadOtherwise) {
  // Some of these are valid JSON that the view still declines: other roots, a surrogate pair, a
  // three-digit exponent, a number of 65 characters where 64 is the limit. In "01" the number ends
  // after the 0, and the 1 fails as neither comma nor closing brace.
  const char* const cases[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      "[]",
      "null",
      "\"text\"",
      "{",
      "{\"a\":1",
      "{\"a\":1,}",
      "{\"a\":[1,]}",
      "{,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":.5}",
      "{\"a\":+1}",
      "{\"a\":1e}",
      "{\"a\":1e400}",
      "{\"a\":1e100}",
      "{\"a\":12345678901234567890123456789012345678901234567890123456789012345}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\t\"}",
      "{\"a\":\"unterminated}",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\u12G4\"}",
      "{\"a\":\"\\ud800\\udc00\"}",
      "{\"a\":\"\\uDFFF\"}",
      "{\"a\":[}",
      "{\"a\":{]}",
  };
  // A case converted from a char pointer ends at its first NUL, so the NUL text below needs its
  // length, 7, spelled out.
  for (const char* c : cases) EXPECT_FALSE(configDoc::parse(c)) << c;
  // A NUL byte where a value should be.
  EXPECT_FALSE(configDoc::parse(std::string_view("{\"a\":\0}", 7)));
}

TEST(ConfigDoc, ReadsMembersAndDecodedTexts) {
  std::optional<configDoc> doc = configDoc::parse(
      R"({"tag":"x","t\u0061g":"second","n":5,"obj":{"k":"v\u00e9\"","k":"later"},"list":["a",1]})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->stringField(doc->root(), "tag"), "x");
  EXPECT_EQ(doc->stringField(doc->root(), "n"), "");
  EXPECT_EQ(doc->stringField(doc->root(), "missing"), "");
  configDoc::index obj = doc->find(doc->root(), "obj");
  ASSERT_TRUE(doc->isObject(obj));
  EXPECT_EQ(doc->stringField(obj, "k"), "v\u00e9\"");
  // Looking inside a number or kNone gives kNone, which lets lookups be chained without a test at
  // each step.
  EXPECT_EQ(doc->find(doc->find(doc->root(), "n"), "k"), configDoc::kNone);
  EXPECT_EQ(doc->find(configDoc::kNone, "k"), configDoc::kNone);
  configDoc::index list = doc->find(doc->root(), "list");
  ASSERT_TRUE(doc->isArray(list));
  std::vector<configDoc::kind> kinds;
  for (configDoc::index i = doc->firstChild(list); i < doc->endOfChildren(list);
       i = doc->nextSibling(i)) {
    kinds.push_back(doc->kindOf(i));
  }
  EXPECT_EQ(kinds,
            (std::vector<configDoc::kind>{configDoc::kind::String, configDoc::kind::Number}));
}

// ---- random documents against the tree ----

class docMaker {
 public:
  explicit docMaker(uint32_t seed) : rng_(seed) {}

  json::Value object(int depth) {
    json::Value o = json::Value::object();
    // Up to four members with names from a list of nine, so duplicates are common and stable
    // ordering is exercised. Braces evaluate left to right, so the name is drawn before the value
    // and a seed gives a fixed order of draws.
    for (int i = pick(5); i > 0; --i) o.members().push_back(json::Member{key(), value(depth + 1)});
    return o;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string key() {
    static const char* const kKeys[] = {"a", "b", "tag", "B", "\u00e9", "a\"b", "", "z<", "aa"};
    // The argument must equal the number of entries in the array, here and in the similar picks
    // below.
    return kKeys[pick(9)];
  }
  std::string text() {
    static const char* const kTexts[] = {"x",        "proxy-a",  "\u4e2d\u6587", "<&>", "q\"\\/",
                                         "\n\t\x01", "\xff\xfe", "\xe2\x80\xa8", "",    "\u00e9"};
    return kTexts[pick(10)];
  }
  json::Value value(int depth) {
    // Below depth 4 only the scalar cases 0 to 4 can be drawn, which ends the recursion.
    int k = depth > 4 ? pick(5) : pick(7);
    switch (k) {
      case 0: return json::Value::null();
      case 1: return json::Value::boolean(pick(2) == 1);
      case 2: {
        static const char* const kNumbers[] = {
            "0", "-1", "2.50", "1e+07", "12345678901234567890", "-0.0E-5"};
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

// Marks random members and items of `doc` to leave out and removes the same
// ones from `tree`, which holds the same document.
void leaveOutRandomly(const configDoc& doc, configDoc::index v, json::Value& tree,
                      std::vector<bool>& leaveOut, std::mt19937& rng) {
  // True one time in four; the generator is captured by reference so that each draw advances it
  // for the whole walk.
  auto coin = [&rng] { return std::uniform_int_distribution<int>(0, 3)(rng) == 0; };
  if (doc.isArray(v)) {
    std::vector<json::Value> kept;
    size_t n = 0;
    for (configDoc::index i = doc.firstChild(v); i < doc.endOfChildren(v);
         i = doc.nextSibling(i), ++n) {
      if (coin()) {
        // leaveOut must already have doc.size() entries. Nothing below a dropped value needs a
        // mark, since the encoder does not descend into it.
        leaveOut[i] = true;
        continue;
      }
      // Prune the child before copying it into kept, or the copy would still hold the dropped
      // values. n counts dropped items too, because tree keeps its original positions until the
      // loop ends.
      leaveOutRandomly(doc, i, tree.items()[n], leaveOut, rng);
      kept.push_back(tree.items()[n]);
    }
    tree.items() = kept;
  } else if (doc.isObject(v)) {
    std::vector<json::Member> kept;
    size_t n = 0;
    for (configDoc::index k = doc.firstChild(v); k < doc.endOfChildren(v);
         k = doc.nextMember(k), ++n) {
      if (coin()) {
        // Members are marked by the index of their value, one past the key, which is where the
        // encoder looks.
        leaveOut[k + 1] = true;
        continue;
      }
      leaveOutRandomly(doc, k + 1, tree.members()[n].value, leaveOut, rng);
      kept.push_back(tree.members()[n]);
    }
    tree.members() = kept;
  }
}

TEST(ConfigDoc, RandomDocumentsMatchTheTree) {
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    docMaker maker(seed);
    json::Value made = maker.object(0);
    json::EncodeOptions layout;
    // Unsorted members leave the ordering to the encoders under test; the indent cycles through 0,
    // 1 and 2 to vary the blanks.
    layout.sortKeys = false;
    layout.indent = static_cast<int>(seed % 3);
    std::string text = json::encode(made, layout);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + text);
    std::optional<configDoc> doc = configDoc::parse(text);
    ASSERT_TRUE(doc);
    // Read back from text rather than taken from made, whose strings may hold malformed UTF-8 that
    // encoding rewrites.
    json::Value tree = *json::parse(text);
    std::string out;
    doc->encode(out, {}, false);
    ASSERT_EQ(out, json::encode(tree));

    std::vector<bool> leaveOut(doc->size());
    std::mt19937 rng(seed);
    leaveOutRandomly(*doc, doc->root(), tree, leaveOut, rng);
    // encode appends, so the first result must be cleared.
    out.clear();
    doc->encode(out, leaveOut, true);
    ASSERT_EQ(out, escaped(json::encode(tree)));
  }
}

}  // namespace
}  // namespace ql::qlclient
