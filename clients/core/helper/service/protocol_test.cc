#include "clients/core/helper/service/protocol.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

// The arrays sit inside the request object, so the innermost one is at depth levels + 1.
std::string nestedConfig(size_t levels) {
  return R"({"cmd":"start","config":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(DecodeRequest, ReadsEveryField) {
  auto r = decodeRequest(
      R"({"cmd":"write-file","name":"rulesets/a.srs","data":"aGVsbG8=","keep":["a",null],"link":"l","dns":"d","other":[1]})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->cmd, "write-file");
  EXPECT_EQ(r->name, "rulesets/a.srs");
  EXPECT_EQ(r->data, "hello");
  EXPECT_TRUE(r->keep == (NameList{"a", ""}));
  EXPECT_EQ(r->link, "l");
  EXPECT_EQ(r->dns, "d");
}

TEST(DecodeRequest, KeysMatchExactlyThenWithoutCase) {
  EXPECT_EQ(decodeRequest(R"({"CMD":"hello"})")->cmd, "hello");
  // Both spellings name the same field and the later value overwrites the earlier; an exact match
  // takes no precedence.
  EXPECT_EQ(decodeRequest(R"({"Cmd":"a","cmd":"b"})")->cmd, "b");
  EXPECT_EQ(decodeRequest("{\"lin\xe2\x84\xaa\":\"x\"}")->link, "x");  // Kelvin sign folds to k
  EXPECT_EQ(decodeRequest(R"({"cmdx":"hello"})")->cmd, "");
}

TEST(DecodeRequest, HoldsConfigByteForByte) {
  const char* configs[] = {R"({ "b" : 1.50 , "a":[ true,null ] })", "null", "12e3", R"("te\"xt")",
                           "[]", "{}", "false"};
  for (const char* c : configs) {
    // The blanks around the colon and before the comma must stay out of the captured text, while
    // those inside the value stay in.
    auto r = decodeRequest(std::string(R"({"cmd":"start", "config" :  )") + c + " , \"x\":1}");
    ASSERT_TRUE(r.ok()) << c << ": " << r.message();
    EXPECT_EQ(r->config, c);
  }
  EXPECT_EQ(decodeRequest(R"({"cmd":"start"})")->config, "");
}

TEST(DecodeRequest, NullAndBadLines) {
  auto n = decodeRequest("null");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->cmd, "");
  // In "a===" the first pad comes after one character, but a group needs at least two before
  // padding.
  const char* bad[] = {"not json", "[1]", "\"hello\"", "{\"cmd\":1}", "{\"cmd\":\"a\"} x",
                       "{\"data\":\"a===\"}", "{\"data\":\"####\"}", "{\"keep\":\"a\"}",
                       "{\"keep\":[1]}", "{\"cmd\":\"hello\"", "{\"name\":{}}"};
  for (const char* b : bad) EXPECT_FALSE(decodeRequest(b).ok()) << b;
  EXPECT_EQ(decodeRequest("{\"cmd\":\"hello\"").message(), "unexpected end of JSON input");
  EXPECT_TRUE(decodeRequest(R"({"data":null,"cmd":null} )").ok());
}

TEST(DecodeRequest, NumbersBeyondADoubleAreRefusedWhereverTheyStand) {
  // The configuration's reader refuses them; so does the line's, wherever
  // the number stands, at the place it starts (RapidJSON's own check
  // passes 1.52222e313 and refuses 1e400).
  const struct {
    const char* line;
    size_t offset;
  } cases[] = {
      {R"({"config":1.52222e313})", 10},
      {R"({"cmd":"start","config":{"a":[1e400]}})", 30},
      {R"({"config":[0,10e308]})", 13},
      {R"({"cmd":-1e309})", 7},
      {R"({"x":{"y":2e308}})", 10},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.message(), "number too big to be stored in double at offset " + std::to_string(c.offset)) << c.line;
  }
  for (const char* within : {R"({"config":1.7976931348623157e308})", R"({"config":[1e-400,5e-324]})"}) {
    EXPECT_TRUE(decodeRequest(within).ok()) << within;
  }
}

TEST(DecodeRequest, NestingLimitCountsTheRequestObject) {
  // A configuration as deep as its own reader admits passes, one level
  // more does not, whatever follows: the line is refused at the bracket.
  constexpr size_t kConfigLevels = config::kMaxNesting;
  static_assert(kMaxRequestDepth == kConfigLevels + 1);
  auto ok = decodeRequest(nestedConfig(kConfigLevels));
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->config.size(), 2 * kConfigLevels);
  for (const std::string& line : {nestedConfig(kConfigLevels + 1), nestedConfig(10000),
                                  R"({"cmd":"start","config":)" + std::string(1 << 20, '[')}) {
    auto deep = decodeRequest(line);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.message(), "exceeded max depth");
  }
  // The other fields are no deeper than two levels.
  EXPECT_EQ(decodeRequest(R"({"keep":[[]]})").message(), "cannot decode array into an element of field keep");
}

TEST(EncodeResponse, KeyOrderOmissionAndEscapes) {
  Response r = Response::success();
  EXPECT_EQ(encodeResponse(r), "{\"ok\":true}\n");
  r.ok = false;
  r.error = "bad <x> & \xe2\x80\xa8";
  r.helper = "1";
  r.kernel = "1.11.4";
  r.status = "running";
  r.pid = 42;
  r.since = 1700000000123;
  r.log = "tail\xff";
  r.message = "exit status 1";
  // Listed out of order on purpose: the map yields flip/a first.
  r.files = {{"rulesets/b", "bb"}, {"flip/a", "aa"}};
  r.dns = {"192.0.2.1"};
  r.skipped = {{"a", "kernel", "x <y>"}, {"b", "detour", "a"}};
  EXPECT_EQ(encodeResponse(r),
            R"({"ok":false,"error":"bad \u003cx\u003e \u0026 \u2028","helper":"1","kernel":"1.11.4",)"
            R"("status":"running","pid":42,"since":1700000000123,"log":"tail\ufffd",)"
            R"("message":"exit status 1","files":{"flip/a":"aa","rulesets/b":"bb"},)"
            R"("dns":["192.0.2.1"],"skipped":[)"
            R"({"tag":"a","reason":"kernel","detail":"x \u003cy\u003e"},)"
            R"({"tag":"b","reason":"detour","detail":"a"}]})"
            "\n");
}

}  // namespace
}  // namespace ql
