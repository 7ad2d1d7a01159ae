/*
 * Checks that logLine stamps each line of a multi-line text, by capturing standard error, cutting
 * it at line feeds and comparing what follows each prefix with the expected texts.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace ql {
namespace {

TEST(LogLine, EveryLineCarriesTheTimePrefix) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"one", {"one"}},
      {"restore dns: networksetup Wi-Fi: exit status 4 ** Error: busy\nTry again\n",
       {"restore dns: networksetup Wi-Fi: exit status 4 ** Error: busy", "Try again"}},
      {"a\n\nb", {"a", "", "b"}},
      {"", {""}},
  };
  // regex_match must cover the whole line, so a missing prefix fails the test; group 1 is the text
  // after it, empty for the middle line of "a\n\nb".
  const std::regex prefixed(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    logLine(c.text);
    std::string out = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> got;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::smatch m;
      std::string line = out.substr(start, nl - start);
      ASSERT_TRUE(std::regex_match(line, m, prefixed)) << line;
      got.push_back(m[1]);
    }
    EXPECT_EQ(start, out.size());  // ends with a line feed
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace ql
