#include "common/json_reader.h"

#include "common/json.h"
#include "common/json_encode.h"
#include "common/json_tree.h"
#include "common/testing/json_reading_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// A container one level past the limit fails the read before its first
// token, and a sink sees every token before it.
TEST(TokenReader, NestingPastTheLimitIsRefusedBeforeItsFirstToken) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;  // empty: passes
    size_t tokens;     // handed to the sink
  } cases[] = {
      {"[[[]]]", 3, "", 6},
      {"[[[[]]]]", 3, "exceeded max depth", 3},
      {R"({"a":{"b":[{}]}})", 3, "exceeded max depth", 5},
      {R"({"a":{"b":[1]}})", 3, "", 9},
      {"[1,[2,[3,[4 x", 3, "exceeded max depth", 6},  // before the broken end
      {"[1 x,[[[[", 3, "missing a comma or ']' after an array element at offset 3", 2},
      {std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']'), kMaxNesting, "", 2 * kMaxNesting},
      {std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']'), kMaxNesting, "exceeded max depth",
       kMaxNesting},
      {std::string(100000, '['), kMaxNesting, "exceeded max depth", kMaxNesting},
  };
  for (const Case& c : cases) {
    TokenReader reader(c.in, c.limit);
    Recorder r;
    Status s = reader.readValue(r);
    EXPECT_EQ(s.ok() ? "" : s.message(), c.want) << c.in;
    EXPECT_EQ(r.seen.size(), c.tokens) << c.in;
  }
  // The default is the configuration's limit.
  EXPECT_EQ(readOne(std::string(kMaxNesting + 1, '[')).message(), "exceeded max depth");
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
  TokenReader reader(doc, SIZE_MAX);
  ASSERT_TRUE(reader.readValue(count).ok());
  EXPECT_EQ(count.n, 2 * kDepth);
}

}  // namespace
}  // namespace ql::config

namespace ql::config {
namespace {

// Keeps the tokens as handed out and looks at their texts only once the
// read is over, so that texts the reader changed afterwards would show;
// stops, with a failure of its own, at the token `stopAt` (counted from 1)
// or at a text "stop".
struct Kept : TokenSink {
  bool tokens(std::span<const Token> batch, std::string& failure) override {
    for (const Token& t : batch) {
      seen.push_back(t);
      if (seen.size() == stopAt || t.text == "stop") {
        failure = "sink stopped at " + std::to_string(seen.size());
        return false;
      }
    }
    return true;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Token& t : seen) {
      out.push_back(std::to_string(static_cast<int>(t.kind)) + (t.boolean ? "+" : "-") + std::string(t.text));
    }
    return out;
  }
  std::vector<Token> seen;
  size_t stopAt = 0;
};

// Everything a read shows: the tokens, the outcome, and where it left off.
struct Outcome {
  std::vector<std::string> tokens;
  std::string result;
  bool operator==(const Outcome&) const = default;
};

Outcome readWith(std::string_view json, size_t stopAt) {
  TokenReader reader(json);
  Outcome o;
  for (int value = 0; value < 2; value++) {
    Kept sink;
    sink.stopAt = stopAt;
    Status s = reader.readValue(sink);
    for (std::string& t : sink.texts()) o.tokens.push_back(std::move(t));
    o.result += s.ok() ? std::string(reader.atEnd() ? "ok, at end; " : "ok; ") : s.message() + "; ";
    if (!s.ok()) break;
  }
  return o;
}

// Random JSON-like text from pieces that matter to a reader: every kind of
// value, escapes good and bad, surrogates, raw control and non-ASCII bytes,
// numbers at the edges of a double; now and then a piece out of place.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

 private:
  size_t pick(size_t n) { return rng_() % n; }

  void space(std::string& out) {
    static const char* kSpace[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += kSpace[pick(std::size(kSpace))];
  }

  void text(std::string& out) {
    static const char* kGood[] = {
        "a", "plain text of some length", "\\n", "\\\"", "\\\\", "\\/", "\\b\\f\\r\\t", "\\u00e9",
        "\\u0000", "\\ud83d\\ude00", "\\ud800", "\\udc00x", "\\uDBFF\\uDFFF", "\xe9\xa6\x99",
        "\xf0\x9f\x87\xad", "\xff", "\x7f", "\\ud800\\u0041", "stop", "0123456789abcdef"};
    static const char* kBad[] = {"\x1a", "\x01", "\\x", "\\u12", "\\uZZZZ", "\\"};
    out += '"';
    for (size_t n = pick(5); n > 0; n--) {
      out += pick(40) == 0 ? kBad[pick(std::size(kBad))] : kGood[pick(std::size(kGood))];
    }
    if (pick(40) != 0) out += '"';
  }

  void number(std::string& out) {
    static const char* kNumbers[] = {"0", "-0", "1", "-12", "3.25", "1e5", "1E+2", "2.5e-3", "01", "1.", "-",
                                     "1e", ".5", "1e400", "-1e309", "1.7976931348623157e308", "5e-324",
                                     "0.001e310", "123456789012345678901234567890", "1x"};
    out += kNumbers[pick(pick(4) == 0 ? std::size(kNumbers) : 8)];
    if (pick(30) == 0) out += std::string(300 + pick(20), '9');
  }

  void value(std::string& out, int depth) {
    space(out);
    size_t kind = depth > 3 ? 2 + pick(4) : pick(7);
    switch (kind) {
      case 0:
      case 1: {
        bool object = kind == 0;
        out += object ? '{' : '[';
        // Now and then more tokens than the reader hands out at once.
        bool many = depth == 0 && pick(6) == 0;
        size_t n = many ? 300 : pick(5);
        for (size_t i = 0; i < n; i++) {
          if (i > 0 || pick(60) == 0) out += ',';
          space(out);
          if (object) {
            text(out);
            space(out);
            if (pick(60) != 0) out += ':';
          }
          value(out, many ? 3 : depth + 1);
        }
        space(out);
        if (pick(40) != 0) out += object ? '}' : ']';
        break;
      }
      case 2: text(out); break;
      case 3: number(out); break;
      case 4: {
        static const char* kWords[] = {"true", "false", "null", "tru", "nul", "falsey", "]", "}", ":", ","};
        out += kWords[pick(pick(4) == 0 ? std::size(kWords) : 3)];
        break;
      }
      default: text(out); break;
    }
    space(out);
  }

  std::mt19937 rng_;
};

// The reader against the general reader (the same library over a plain
// memory stream, without the reader's scan of plain runs and its in-place
// decoding): the same documents accepted, each read into the same tree
// (where no name repeats: the tree keeps only a repeated name's last
// value), plain marks that hold, and a sink that stops the read seeing a
// prefix of the tokens; also for inputs cut off anywhere or with a hostile
// byte put in.
TEST(TokenReader, ReadsAsTheGeneralReader) {
  static const char kHostile[] = {'\0', '\x1a', '\x1f', '"', '\\', '{', '}', '[', ']', ',', ':', '\xc3', '\xff', 'e', '.', '-', 'u'};
  Generator gen(2024);
  size_t accepted = 0, compared = 0, marked = 0;
  json::ParseOptions firstValue;
  firstValue.ignoreTrailing = true;
  for (size_t round = 0; round < 1000; round++) {
    std::string doc = gen.document();
    if (round % 3 == 0) doc += gen.document();  // a second value, or trailing text
    std::vector<std::string> inputs{doc};
    if (doc.size() < 200) {
      for (size_t cut = 0; cut < doc.size(); cut++) inputs.push_back(doc.substr(0, cut));
    } else {
      for (size_t k = 0; k < 20; k++) inputs.push_back(doc.substr(0, (round * 7919 + k * 104729) % doc.size()));
    }
    for (size_t k = 0; k < 8 && !doc.empty(); k++) {
      std::string hostile = doc;
      hostile[(round * 31 + k * 977) % doc.size()] = kHostile[(round + k) % std::size(kHostile)];
      inputs.push_back(hostile);
    }
    for (const std::string& in : inputs) {
      TokenReader reader(in, SIZE_MAX);
      TreeBuilder builder(reader.storage());
      Status s = reader.readValue(builder);
      Result<json::Value> general = json::parse(in, firstValue);
      ASSERT_EQ(s.ok(), general.ok()) << in << ": " << (s.ok() ? general.message() : s.message());
      Outcome whole = readWith(in, 0), stopped = readWith(in, 1 + round % 5);
      ASSERT_LE(stopped.tokens.size(), whole.tokens.size()) << in;
      ASSERT_TRUE(std::equal(stopped.tokens.begin(), stopped.tokens.end(), whole.tokens.begin())) << in;
      if (!s.ok()) continue;
      accepted++;
      Tree tree = builder.take();
      ASSERT_TRUE(ql::testing::plainMarksHold(tree.root, marked)) << in;
      if (ql::testing::repeatsAName(*general)) continue;
      compared++;
      ASSERT_EQ(encodeTree(tree.root, EncodeStyle{true, true, false}), json::encode(*general)) << in;
    }
  }
  EXPECT_GT(accepted, 3000u);
  EXPECT_GT(compared, 2000u);
  EXPECT_GT(marked, 1000u);  // the writer's fast path is taken
}

// Asked about every object whose names need a closer look; refuses the
// `refuseAt`-th of them (counted from 1), so that a refusal of the
// builder's own lands at every kind of place.
struct CountingCheck : NameCheck {
  bool object(std::span<const Member> members, const std::string_view* key, std::string& failure) override {
    asked += "(" + std::to_string(members.size()) + (key ? ":" + std::string(*key) : std::string()) + ")";
    if (++calls != refuseAt) return true;
    failure = "refused object " + std::to_string(calls);
    return false;
  }
  std::string asked;
  size_t calls = 0;
  size_t refuseAt = 0;
};

// A tree as text, every node's kind, bytes and plain mark included.
void dump(const Node& n, std::string& out) {
  out += std::to_string(static_cast<int>(n.kind)) + (n.plain ? "p" : "");
  switch (n.kind) {
    case Kind::Bool: out += n.boolean ? "t" : "f"; break;
    case Kind::Number:
    case Kind::String: out += "<" + std::string(n.str()) + ">"; break;
    case Kind::Array:
      out += "[";
      for (const Node& e : n.elements()) dump(e, out);
      out += "]";
      break;
    case Kind::Object:
      out += "{";
      for (const Member& m : n.fields()) {
        out += std::string(m.key()) + (m.namePlain ? "p" : "") + "=";
        dump(m.value, out);
      }
      out += "}";
      break;
    case Kind::Null: break;
  }
}

// Two values read in a row into trees, as the builder's tokens() takes
// them in batches (`direct` false) or handed over one by one.
std::string buildWith(std::string_view json, bool direct, size_t refuseAt) {
  TokenReader reader(json);
  std::string out;
  for (int value = 0; value < 2; value++) {
    CountingCheck check;
    check.refuseAt = refuseAt;
    TreeBuilder builder(reader.storage(), &check);
    Status s = direct ? reader.readValue(builder) : reader.readValue(static_cast<TokenSink&>(builder));
    out += check.asked + " ";
    if (!s.ok()) return out + s.message();
    dump(builder.take().root, out);
    out += reader.atEnd() ? "; at end; " : "; ";
  }
  return out;
}

// The reader handing tokens to the builder one by one must build what the
// batches build, refuse alike and leave off at the same place, also when
// the builder refuses an object.
TEST(TokenReader, BuildingTheTreeAsItScansBuildsWhatTheTokensBuild) {
  static const char kHostile[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', '\xc3', 'A', 'e'};
  Generator gen(77);
  size_t built = 0;
  for (size_t round = 0; round < 1000; round++) {
    std::string doc = gen.document();
    if (round % 3 == 0) doc += gen.document();
    std::vector<std::string> inputs{doc};
    for (size_t k = 0; k < 10 && !doc.empty(); k++) inputs.push_back(doc.substr(0, (round * 7919 + k * 104729) % doc.size()));
    for (size_t k = 0; k < 6 && !doc.empty(); k++) {
      std::string hostile = doc;
      hostile[(round * 31 + k * 977) % doc.size()] = kHostile[(round + k) % std::size(kHostile)];
      inputs.push_back(hostile);
    }
    for (const std::string& in : inputs) {
      for (size_t refuseAt : {size_t{0}, size_t{1 + round % 3}}) {
        std::string want = buildWith(in, false, refuseAt);
        ASSERT_EQ(buildWith(in, true, refuseAt), want) << in << " refuse at " << refuseAt;
        built += want.find('{') != std::string::npos;
      }
    }
  }
  EXPECT_GT(built, 1000u);  // trees with objects, not only refusals
}

TEST(TokenReader, ManyTokensAndLongDecodedTexts) {
  // Past a full batch of tokens, and texts decoded in place, however many
  // and however long: every text handed out before a refusal stays as it
  // was decoded.
  std::string many = "[";
  std::vector<std::string> want;
  for (int i = 0; i < 3000; i++) {
    many += std::string(i ? "," : "") + "\"t\\u00e9xt" + std::to_string(i) + "\"";
    want.push_back("5-t\xc3\xa9xt" + std::to_string(i));
  }
  for (size_t n : {size_t{40000}, size_t{5}}) {
    many += ",\"" + std::string(n, 'x') + "\\n\"";
    want.push_back("5-" + std::string(n, 'x') + "\n");
  }
  struct Tail {
    std::string text, result;
  } tails[] = {
      {"]", "ok, at end; EOF; "},
      {",]", "unexpected JSON delimiter; "},
      {", 1e999]", "number too big to be stored in double at offset " + std::to_string(many.size() + 2) + "; "},
      {",\"\\q\"]", "invalid escape character in string at offset " + std::to_string(many.size() + 2) + "; "},
      {"", "EOF; "},
      {", \"stop\"]", "sink stopped at 3004; "},
  };
  for (const Tail& tail : tails) {
    Outcome o = readWith(many + tail.text, 0);
    EXPECT_EQ(o.result, tail.result) << tail.text;
    ASSERT_GE(o.tokens.size(), want.size() + 1) << tail.text;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), o.tokens.begin() + 1)) << tail.text;
  }
}

}  // namespace
}  // namespace ql::config
