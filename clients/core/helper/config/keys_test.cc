#include "clients/core/helper/config/keys.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace ql {
namespace {

using config::Token;
using config::TokenKind;
using config::TokenReader;
using config::TokenSink;

Status validate(std::string_view json) {
  TokenReader reader(json);
  return validateConfigKeys(reader);
}

// The same rules judged object by object while a tree is built.
Status checkWhileBuilding(std::string_view json) {
  TokenReader reader(json);
  OptionNameCheck names;
  config::TreeBuilder builder(reader.storage(), &names);
  return reader.readValue(builder);
}

TEST(FileKey, NamesAndSuffixes) {
  for (const char* k : {"path", "directory", "config_path", "log_file", "rule_files", "data_directory",
                        "_path", "_file", "_files", "_paths", "_directories", "process_path",
                        "executable_path", "working_directory", "certificate_path", "key_paths"}) {
    EXPECT_TRUE(fileKey(k)) << k;
  }
  for (const char* k : {"cache_dir", "files", "paths", "file", "dir", "Path", "PATH", "config_Path",
                        "pathname", "path_", "directory_", "filepath", "", "_pathx"}) {
    EXPECT_FALSE(fileKey(k)) << k;
  }
}

TEST(NormalForm, SimpleLowerCaseMapping) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Tag", "tag"},
      {"MyOption", "myoption"},
      {"\xc5\xbftack", "stack"},           // U+017F long s
      {"\xe2\x84\xaa" "ernel_path", "kernel_path"},  // U+212A Kelvin sign
      {"\xc4\xb0P", "ip"},                 // U+0130 capital I with dot above
      {"\xc3\x84RGER", "\xc3\xa4rger"},     // Ä
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},  // Σ has no final-sigma context
      {"\xe1\xba\x9e", "\xc3\x9f"},         // capital sharp s to ß
      {"stra\xc3\x9f" "e", "stra\xc3\x9f" "e"},  // ß has no simple lower or upper change
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, outside the BMP
      {"a\xff", "a\xef\xbf\xbd"},           // invalid byte reads as U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(normalForm(c.in), c.want) << c.in;
}

TEST(ValidateConfigKeys, Refusals) {
  const std::string longS = "\xc5\xbf";
  const std::string kelvin = "\xe2\x84\xaa";
  struct Case {
    std::string in;
    std::string want;  // empty: passes
  } cases[] = {
      {R"({"tag":1,"TAG":2})", R"(duplicate option "TAG")"},
      {R"({"a":{"tag":1},"b":{"TAG":2}})", ""},
      {R"({")" + longS + R"(tack":1,"stack":2})", R"(duplicate option "stack")"},
      {R"({"tag":1,"tag":2})", R"(duplicate option "tag")"},
      // Other spellings of one name are left to the canonical form; only
      // two of them in one object are refused.
      {R"({"Output":1,"PATH":2,"Certificate_Path":3,"Type":4,"Level":5})", ""},
      {R"({"clash_api":1,"x":{"cla)" + longS + R"(h_api":1}})", ""},
      {R"({")" + kelvin + R"(ernel_path":1,"kernel_path":2})", R"(duplicate option "kernel_path")"},
      {R"({"Process_Path":[],"process_path":[]})", R"(duplicate option "process_path")"},
      {R"({"Tag":1,"Server":2,"MyOption":3,"cache_Dir":4})", ""},
      {R"({"a":[{"tag":1},{"tag":2}],"tag":3})", ""},
      {R"([{"tag":1,"x":[{"TAG":1}]},{"TAG":2}])", ""},
      {R"({"a":"Tag","b":"TAG"})", ""},
      // The later member is named, as written, even when the earlier one
      // was the odd spelling.
      {R"({"TAG":1,"tag":2})", R"(duplicate option "tag")"},
      // Escapes are resolved before names are compared.
      {R"({"tag":1,"t\u0061g":2})", R"(duplicate option "tag")"},
      {R"({"\u0050ath":1,"path":2})", R"(duplicate option "path")"},
      // Quoted with escapes in the message.
      {R"({"a\"\n":1,"A\"\n":2})", R"(duplicate option "A\"\n")"},
      // Invalid bytes read as U+FFFD on both sides.
      {"{\"a\xff\":1,\"a\xfe\":2}", R"(duplicate option "a\xfe")"},
  };
  for (const Case& c : cases) {
    Status s = validate(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.in << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want) << c.in;
    }
  }
}

// Judged while the tree is built, a document passes exactly when it passes
// the validation in document order (whose refusal, the first in the
// document, a syntax error's included, the vetting reports).
TEST(OptionNameCheck, PassesWhatTheValidationPasses) {
  const std::string longS = "\xc5\xbf";
  std::vector<std::string> docs{
      R"({"tag":1,"TAG":2})", R"({"a":{"tag":1},"b":{"TAG":2}})", R"({")" + longS + R"(tack":1,"stack":2})",
      R"({"tag":1,"tag":2})", R"({"Output":1})", R"({"Tag":1,"Server":2,"MyOption":3,"cache_Dir":4})",
      R"({"a":[{"tag":1},{"tag":2}],"tag":3})", R"([{"tag":1,"x":[{"TAG":1}]},{"TAG":2}])", R"({"a":"Tag","b":"TAG"})",
      R"({"tag":1,"t\u0061g":2})", R"({"\u0050ath":1})", "{\"a\xff\":1,\"a\xfe\":2}",
      // The names of free maps are data: only repeats count there.
      R"({"headers":{"Host":"a","Path":"b"}})", R"({"headers":{"Host":"a","host":"b"}})",
      R"({"headers":[{"Path":"b"}]})", R"({"x":{"headers":{"Host":"a"}},"Headers":{"Path":1}})",
      R"({"a":[1 2],"A":2})", R"({"a":1,"A":2 x)", R"({"log":{"level":"info"})", "null", "[]", "\"Path\""};
  // Names of every length, with a capital or a twin anywhere.
  for (size_t n = 1; n <= 20; n++) {
    std::string name = std::string(n, 'a');
    for (size_t at = 0; at < n; at++) {
      std::string capital = name;
      capital[at] = 'A';
      docs.push_back("{\"" + name + "\":1,\"" + capital + "\":2}");
      docs.push_back("{\"" + capital + "_path\":1}");
    }
    docs.push_back("{\"" + name + "\":1,\"" + name + "\":2}");
  }
  // Objects of many members, with and without a twin.
  for (size_t members : {33, 200}) {
    std::string doc = "{";
    for (size_t i = 0; i < members; i++) doc += "\"k" + std::to_string(i) + "\":{\"k0\":0},";
    docs.push_back(doc + "\"last\":1}");
    docs.push_back(doc + "\"K" + std::to_string(members / 2) + "\":1}");
    docs.push_back(doc + "\"k" + std::to_string(members / 2) + "\":1}");
  }
  // Generated documents, names drawn from spellings that collide, differ
  // only in case or in invalid bytes, or are file keys and vetted names.
  const std::string names[] = {"tag", "TAG", "Tag", longS + "tack", "stack", "path", "PATH", "headers",
                               "Host", "host", "x_path", "X_Path", "a\\u00ff", "a\xff", "a\xfe",
                               "clash_api", "level", "Level", "output", "server_name_and_more", "server_name_And_more"};
  std::mt19937 rng(23);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    size_t kind = depth > 3 ? 0 : pick(4);
    if (kind == 0) return "1";
    if (kind == 1) {
      std::string a = "[";
      for (size_t i = 0, n = pick(3); i < n; i++) a += (i ? "," : "") + value(depth + 1);
      return a + "]";
    }
    std::string o = "{";
    for (size_t i = 0, n = pick(5); i < n; i++) {
      o += (i ? ",\"" : "\"") + names[pick(std::size(names))] + "\":" + value(depth + 1);
    }
    return o + "}";
  };
  for (int i = 0; i < 3000; i++) docs.push_back(value(0));

  size_t refused = 0;
  for (const std::string& doc : docs) {
    Status want = validate(doc), got = checkWhileBuilding(doc);
    EXPECT_EQ(got.ok(), want.ok()) << doc << ": " << want.message() << " / " << got.message();
    if (!want.ok()) refused++;
  }
  // The generated documents hold both kinds in numbers.
  EXPECT_GT(refused, docs.size() / 5);
  EXPECT_LT(refused, docs.size() * 4 / 5);
}

TEST(ValidateConfigKeys, FirstFailureInDocumentOrderWins) {
  EXPECT_EQ(validate(R"({"a":1,"A":2,"Path":3)").message(), R"(duplicate option "A")");
  EXPECT_EQ(validate(R"({"Path":1,"a":1,"A":2,"path":3})").message(), R"(duplicate option "A")");
  EXPECT_EQ(validate(R"({"a":1,"A":2 x)").message(), R"(duplicate option "A")");
  EXPECT_EQ(validate(R"({"a":[1 2],"A":2})").message(),
            "missing a comma or ']' after an array element at offset 8");
}

TEST(ValidateConfigKeys, ReaderFailuresPassUnchanged) {
  EXPECT_EQ(validate("").message(), "EOF");
  EXPECT_EQ(validate("  ").message(), "EOF");
  EXPECT_EQ(validate(R"({"log":{"level":"info"})").message(), "EOF");
  EXPECT_EQ(validate(R"({"a":})").message(), "unexpected JSON delimiter");
  EXPECT_EQ(validate("]").message(), "unexpected JSON delimiter");
  EXPECT_TRUE(validate("null").ok());
  EXPECT_TRUE(validate("\"text\"").ok());
}

TEST(ValidateConfigKeys, LargeObjects) {
  // Past a few dozen members the names are kept in a hash set; both ways
  // must find the same duplicates.
  for (size_t members : {10, 31, 32, 33, 200}) {
    std::string doc = "{";
    for (size_t i = 0; i < members; i++) doc += "\"k" + std::to_string(i) + "\":{\"k0\":0},";
    std::string dup = doc + "\"K" + std::to_string(members / 2) + "\":1}";
    doc += "\"last\":1}";
    EXPECT_TRUE(validate(doc).ok()) << members;
    EXPECT_EQ(validate(dup).message(), "duplicate option \"K" + std::to_string(members / 2) + "\"") << members;
  }
}

TEST(ValidateConfigKeys, NamesOfEveryLength) {
  // Names are looked at a word at a time; a capital or a non-ASCII byte at
  // any place of a name of any length counts, and two names that differ in
  // one byte anywhere are not twins.
  for (size_t n = 5; n <= 30; n++) {
    std::string name = std::string(n - 5, 'a') + "_path";
    EXPECT_TRUE(validate("{\"" + name + "\":1}").ok()) << name;
    EXPECT_EQ(validate("{\"" + name + "\":1,\"" + name + "\":2}").message(), "duplicate option \"" + name + "\"");
    for (size_t at = 0; at < n; at++) {
      std::string capital = name;
      if (capital[at] == '_') continue;
      capital[at] = static_cast<char>(capital[at] - 'a' + 'A');
      EXPECT_TRUE(validate("{\"" + capital + "\":1}").ok()) << capital;
      EXPECT_EQ(validate("{\"" + name + "\":1,\"" + capital + "\":2}").message(),
                "duplicate option \"" + capital + "\"");
      std::string other = name;
      other[at] = '9';
      EXPECT_TRUE(validate("{\"" + name + "\":1,\"" + other + "\":2}").ok()) << other;
      std::string wide = name;
      wide.replace(at, 1, "\xc3\xa0");  // à, whose normal form is itself
      EXPECT_TRUE(validate("{\"" + name + "\":1,\"" + wide + "\":2}").ok()) << wide;
    }
  }
}

TEST(ValidateConfigKeys, ConsumesExactlyOneValue) {
  TokenReader reader(R"({"a":[1,{"b":2}]}  {"A":1,"a":2})");
  ASSERT_TRUE(validateConfigKeys(reader).ok());
  EXPECT_FALSE(reader.atEnd());
  EXPECT_EQ(validateConfigKeys(reader).message(), R"(duplicate option "a")");
}

// Records the kinds of the tokens handed on.
struct Tee : TokenSink {
  bool tokens(std::span<const Token> batch, std::string& failure) override {
    for (const Token& t : batch) {
      kinds.push_back(t.kind);
      if (t.kind == TokenKind::Number && t.text == "13") {
        failure = "unlucky";
        return false;
      }
    }
    return true;
  }
  std::vector<TokenKind> kinds;
};

TEST(ValidateConfigKeys, HandsOnTokensThatPass) {
  Tee tee;
  TokenReader reader(R"({"a":[1],"b":2})");
  EXPECT_TRUE(validateConfigKeys(reader, &tee).ok());
  std::vector<TokenKind> want{TokenKind::BeginObject, TokenKind::Key,    TokenKind::BeginArray,
                              TokenKind::Number,      TokenKind::EndArray, TokenKind::Key,
                              TokenKind::Number,      TokenKind::EndObject};
  EXPECT_EQ(tee.kinds, want);

  // A long document goes by in several batches; a refusal in a later one
  // still comes first.
  std::string doc = "[";
  for (int i = 0; i < 3000; i++) doc += R"({"k":"v"},)";
  doc += R"({"k":1,"K":2}, 13])";
  Tee many;
  TokenReader long_reader(doc);
  EXPECT_EQ(validateConfigKeys(long_reader, &many).message(), R"(duplicate option "K")");
  EXPECT_GT(many.kinds.size(), 1000u);

  Tee stopping;
  TokenReader second(R"({"a":[12,13,14]})");
  EXPECT_EQ(validateConfigKeys(second, &stopping).message(), "unlucky");
}

TEST(ValidateConfigKeys, DeepestDocumentRead) {
  constexpr size_t kDepth = config::kMaxNesting - 1;  // and the object inside
  std::string doc;
  for (size_t i = 0; i < kDepth; i++) doc += i % 2 ? "[" : "{\"a\":";
  doc += "{\"tag\":1,\"TAG\":2}";
  for (size_t i = kDepth; i-- > 0;) doc += i % 2 ? "]" : "}";
  EXPECT_EQ(validate(doc).message(), R"(duplicate option "TAG")");
  std::string fine = std::string(kDepth + 1, '[') + std::string(kDepth + 1, ']');
  EXPECT_TRUE(validate(fine).ok());
  std::string deeper = std::string(kDepth + 2, '[') + std::string(kDepth + 2, ']');
  EXPECT_EQ(validate(deeper).message(), "exceeded max depth");
}

}  // namespace
}  // namespace ql
