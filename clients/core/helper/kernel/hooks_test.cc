#include "clients/core/helper/kernel/hooks.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(RawArrayMember, KeepsElementTextsByteForByte) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"skipped":[]})", {}},
      {R"({"skipped": [ ] })", {}},
      {R"({"skipped":[{"tag":"a"}]})", {R"({"tag":"a"})"}},
      {R"({ "config" : "x", "skipped" : [ { "tag" : "a\"]" } , 12.50 ,"s",[1,[2]] , null ] })",
       {R"({ "tag" : "a\"]" })", "12.50", R"("s")", "[1,[2]]", "null"}},
      // Only a top-level member counts, and the first of duplicates.
      {R"({"x":{"skipped":[1]},"skipped":[2],"skipped":[3]})", {"2"}},
      // Names are compared decoded.
      {R"({"sk\u0069pped":["\u00e9"]})", {R"("\u00e9")"}},
      {R"({"skipped":"no"})", {}},
      {R"([{"skipped":[1]}])", {}},
      {"{\n\t\"skipped\":\r\n[\n1\n,\n2\n]\n}", {"1", "2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawArrayMember(c.text, "skipped"), c.want) << c.text;
  }
}

SkipFailedNodeFn canned(Result<std::string> out) {
  return [out](std::string_view, std::string_view) { return out; };
}

TEST(SkipFailedNode, RefusesEveryMalformedResult) {
  const char* bad[] = {
      "not json",
      R"(["config","skipped"])",
      R"({"skipped":[]})",
      R"({"config":"","skipped":[]})",
      R"({"config":7,"skipped":[]})",
      R"({"config":"{}"})",
      R"({"config":"{}","skipped":{}})",
      R"({"config":"{}","skipped":[]} trailing)",
  };
  for (const char* out : bad) {
    EXPECT_FALSE(skipFailedNode(canned(std::string(out)), "{}", "line")) << out;
  }
  EXPECT_FALSE(skipFailedNode(canned(Error{"报错里认不出是哪个节点"}), "{}", "line"));
  EXPECT_FALSE(skipFailedNode(nullptr, "{}", "line"));
}

TEST(SkipFailedNode, PassesArgumentsAndReturnsDecodedConfigAndRawEntries) {
  std::string gotConfig, gotLine;
  SkipFailedNodeFn fn = [&](std::string_view config, std::string_view line) -> Result<std::string> {
    gotConfig = config;
    gotLine = line;
    return std::string(
        "{\n  \"config\": \"{\\\"outbounds\\\":[]}\",\n  \"skipped\": [\n"
        "    {\n      \"tag\": \"proxy-a\",\n      \"reason\": \"kernel\",\n      \"detail\": \"x\"\n    }\n  ]\n}");
  };
  std::optional<Pruning> p = skipFailedNode(fn, R"({"outbounds":[{"tag":"proxy-a"}]})",
                                            "FATAL[0000] initialize outbound[0]: x");
  ASSERT_TRUE(p);
  EXPECT_EQ(gotConfig, R"({"outbounds":[{"tag":"proxy-a"}]})");
  EXPECT_EQ(gotLine, "FATAL[0000] initialize outbound[0]: x");
  EXPECT_EQ(p->config, R"({"outbounds":[]})");
  ASSERT_EQ(p->skipped.size(), 1u);
  EXPECT_EQ(p->skipped[0],
            "{\n      \"tag\": \"proxy-a\",\n      \"reason\": \"kernel\",\n      \"detail\": \"x\"\n    }");
}

TEST(ApplyGoogleCn, FailureIsLoggedAndIgnored) {
  std::string got;
  ::testing::internal::CaptureStderr();
  applyGoogleCn([&](std::string_view c) -> Status {
    got = c;
    return Error{"bad rewrite"};
  }, "{cfg}");
  applyGoogleCn(nullptr, "{cfg}");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "{cfg}");
  EXPECT_NE(err.find("google cn rewrite: bad rewrite\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace ql
