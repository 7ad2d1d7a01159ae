#include "common/json_reader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace ql::config {
namespace {

// A sink that looks at one token at a time.
struct EachToken : TokenSink {
  bool tokens(std::span<const Token> batch, std::string& failure) override {
    for (const Token& t : batch) {
      if (!token(t, failure)) return false;
    }
    return true;
  }
  virtual bool token(const Token& t, std::string& failure) = 0;
};

// Records every token as text: "{", "}", "[", "]", "k:name", "s:text",
// "n:literal", "true", "false", "null".
struct Recorder : EachToken {
  bool token(const Token& t, std::string& failure) override {
    switch (t.kind) {
      case TokenKind::BeginObject: seen.push_back("{"); break;
      case TokenKind::EndObject: seen.push_back("}"); break;
      case TokenKind::BeginArray: seen.push_back("["); break;
      case TokenKind::EndArray: seen.push_back("]"); break;
      case TokenKind::Key: seen.push_back("k:" + std::string(t.text)); break;
      case TokenKind::String: seen.push_back("s:" + std::string(t.text)); break;
      case TokenKind::Number: seen.push_back("n:" + std::string(t.text)); break;
      case TokenKind::Bool: seen.push_back(t.boolean ? "true" : "false"); break;
      case TokenKind::Null: seen.push_back("null"); break;
    }
    if (seen.size() == stopAfter) {
      failure = "stopped";
      return false;
    }
    return true;
  }
  std::vector<std::string> seen;
  size_t stopAfter = 0;
};

Status readOne(std::string_view json) {
  TokenReader reader(json);
  Recorder r;
  return reader.readValue(r);
}

TEST(TokenReader, HandsOutTokensInDocumentOrder) {
  TokenReader reader(R"( {"a\u0041": [1, -2.50e3, "x\"\n", true, false, null], "b": {}} )");
  Recorder r;
  ASSERT_TRUE(reader.readValue(r).ok());
  std::vector<std::string> want{"{", "k:aA", "[", "n:1", "n:-2.50e3", "s:x\"\n", "true",
                                "false", "null", "]", "k:b", "{", "}", "}"};
  EXPECT_EQ(r.seen, want);
  EXPECT_TRUE(reader.atEnd());
}

TEST(TokenReader, TextsKeepNulBytesAndInvalidUTF8) {
  TokenReader reader(std::string_view("[\"a\\u0000b\", \"\xff\xfe\"]"));
  Recorder r;
  ASSERT_TRUE(reader.readValue(r).ok());
  ASSERT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(r.seen[1], std::string("s:a\0b", 5));
  EXPECT_EQ(r.seen[2], "s:\xff\xfe");
}

TEST(TokenReader, LoneSurrogatesReadAsReplacementCharacter) {
  TokenReader reader(R"({"\udc00k": ["\ud800x", "\ud83d\ude00", "\\ud800"]})");
  Recorder r;
  ASSERT_TRUE(reader.readValue(r).ok());
  std::vector<std::string> want{"{", "k:\xef\xbf\xbdk", "[", "s:\xef\xbf\xbdx", "s:\xf0\x9f\x98\x80",
                                "s:\\ud800", "]", "}"};
  EXPECT_EQ(r.seen, want);
}

// The plain form of the mending: every "\u" escape of a surrogate that is
// not half of a pair becomes "\ufffd", scanning byte by byte.
std::string mendedPlainly(std::string s) {
  auto unit = [&](size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  for (size_t i = 0; i + 1 < s.size(); i++) {
    if (s[i] != '\\') continue;
    int u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      i++;
      continue;
    }
    int low = u <= 0xDBFF ? unit(i + 6) : -1;
    if (low >= 0xDC00 && low <= 0xDFFF) {
      i += 11;
      continue;
    }
    s.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return s;
}

// The tokens of the first value, or the failure.
std::vector<std::string> readAll(std::string_view json) {
  TokenReader reader(json);
  Recorder r;
  Status s = reader.readValue(r);
  if (!s.ok()) r.seen.push_back("failure: " + s.message());
  return r.seen;
}

TEST(TokenReader, LoneSurrogatesMendedAsAPlainScanWould) {
  // Texts made of the pieces that matter, backslashes far apart and close
  // together, ending anywhere: a mended document reads as the text would.
  const char* pieces[] = {"\\ud800", "\\uDBFF", "\\udc00", "\\uDFFF", "\\ud83d\\ude00", "\\\\", "\\\\u",
                          "\\u00e9", "\\n", "u", "d800", "x", "\\\"", "\\ud8", "abcdefghijklmnop"};
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; round++) {
    std::string text = "[\"";
    for (size_t n = rng() % 8; n > 0; n--) text += pieces[rng() % std::size(pieces)];
    text += rng() % 4 ? "\"]" : "";
    EXPECT_EQ(readAll(text), readAll(mendedPlainly(text))) << text;
  }
}

TEST(TokenReader, TextsOfEveryLengthUpToTheEnd) {
  // The reader scans texts and white space in blocks; a text or a run of
  // blanks that ends the input at any length reads whole.
  for (size_t n = 0; n < 70; n++) {
    std::string text(n, 'a');
    for (size_t i = 0; i < n; i += 7) text[i] = static_cast<char>('A' + i % 26);
    std::vector<std::string> want{"s:" + text};
    EXPECT_EQ(readAll("\"" + text + "\""), want) << n;
    EXPECT_EQ(readAll("\"" + text + "\"" + std::string(n, ' ')), want) << n;
    EXPECT_EQ(readAll(std::string(n, ' ') + "\"" + text + "\""), want) << n;
    EXPECT_EQ(readAll("\"" + text).back(), "failure: EOF") << n;
  }
}

TEST(TokenReader, Failures) {
  struct Case {
    const char* in;
    const char* want;  // exact message, or a prefix ending in '*'
  } cases[] = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{\"a\":", "EOF"},
      {"{\"a\":1", "EOF"},
      {"{\"a", "EOF"},
      {"[1,", "EOF"},
      {"tru", "EOF"},
      {"[1.", "EOF"},
      {"]", "unexpected JSON delimiter"},
      {" }", "unexpected JSON delimiter"},
      {"[1, ]", "unexpected JSON delimiter"},
      {"{\"a\": }", "unexpected JSON delimiter"},
      {"[tru]", "invalid value at offset 4"},
      {"{\"a\" 1}", "missing a colon after a name of object member at offset 5"},
      {"{\"a\":1,}", "missing a name for object member at offset 7"},
      {"[1 2]", "missing a comma or ']' after an array element at offset 3"},
      {"[01]", "missing a comma or ']' after an array element at offset 2"},
      {"\"\x01\"", "invalid encoding in string at offset 1*"},
      {"1e400", "number too big to be stored in double at offset 0"},
      {"[0, 10e308]", "number too big to be stored in double at offset 4"},
      {"[-1e309]", "number too big to be stored in double at offset 1"},
  };
  for (const Case& c : cases) {
    Status s = readOne(c.in);
    ASSERT_FALSE(s.ok()) << c.in;
    std::string want = c.want;
    if (want.back() == '*') {
      // RapidJSON words this one as it likes; only its place matters.
      EXPECT_NE(s.message().find("at offset 1"), std::string::npos) << c.in << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), want) << c.in;
    }
  }
}

TEST(TokenReader, TinyAndHugeNumbersWithinRangePass) {
  for (const char* in : {"1e-400", "5e-324", "1.7976931348623157e308", "-0", "123456789012345678901234567890"}) {
    EXPECT_TRUE(readOne(in).ok()) << in;
  }
}

TEST(TokenReader, SinkStopsTheRead) {
  TokenReader reader(R"({"a": [1, 2, 3]})");
  Recorder r;
  r.stopAfter = 4;
  Status s = reader.readValue(r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "stopped");
  EXPECT_EQ(r.seen.size(), 4u);
}

TEST(TokenReader, ReadsOneValueAtATime) {
  TokenReader reader(" [1] {\"a\":2}\n");
  Recorder r;
  ASSERT_TRUE(reader.readValue(r).ok());
  EXPECT_FALSE(reader.atEnd());
  ASSERT_TRUE(reader.readValue(r).ok());
  EXPECT_TRUE(reader.atEnd());
  EXPECT_EQ(reader.readValue(r).message(), "EOF");
  std::vector<std::string> want{"[", "n:1", "]", "{", "k:a", "n:2", "}"};
  EXPECT_EQ(r.seen, want);
}

TEST(TokenReader, AtEndSeesOnlyJsonWhiteSpace) {
  const std::string tails[] = {" x", "\v", std::string(1, '\0'), "{}", "\xc2\xa0"};
  for (const std::string& tail : tails) {
    TokenReader reader("{}" + tail);
    Recorder r;
    ASSERT_TRUE(reader.readValue(r).ok());
    EXPECT_FALSE(reader.atEnd()) << tail;
  }
}

TEST(TokenReader, TextsOutliveTheReader) {
  std::shared_ptr<const char[]> storage;
  struct Keep : EachToken {
    bool token(const Token& t, std::string&) override {
      if (t.kind == TokenKind::String) text = t.text;
      return true;
    }
    std::string_view text;
  } keep;
  {
    TokenReader reader(R"(["kept \u00e9"])");
    ASSERT_TRUE(reader.readValue(keep).ok());
    storage = reader.storage();
  }
  EXPECT_EQ(keep.text, "kept \xc3\xa9");
}

TEST(TokenReader, DepthCostsNoStack) {
  constexpr size_t kDepth = 200000;
  std::string doc = std::string(kDepth, '[') + std::string(kDepth, ']');
  struct Count : EachToken {
    bool token(const Token&, std::string&) override {
      n++;
      return true;
    }
    size_t n = 0;
  } count;
  TokenReader reader(doc);
  ASSERT_TRUE(reader.readValue(count).ok());
  EXPECT_EQ(count.n, 2 * kDepth);
}

}  // namespace
}  // namespace ql::config
