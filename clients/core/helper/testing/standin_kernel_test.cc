// The stand-in kernel's own answers, which the kernel tests' pruning and
// the end-to-end tests lean on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "clients/core/helper/testing/test_kit.h"
#include "common/fileutil.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

using ::testing::StartsWith;

// Its check follows what the configuration asks of it.
TEST(StandinKernel, CheckFollowsTheConfiguration) {
  struct Case {
    std::string config;
    bool ok;
    std::string output;  // combined; a prefix when it ends in '*'
  } cases[] = {
      {"{}", true, ""},
      {R"({"standin":5,"outbounds":{},"endpoints":[1,"x",null]})", true, ""},
      {R"({"outbounds":[{"tag":"a"},{"tag":"b","standin_broken":false}]})", true, ""},
      {R"({"outbounds":[{"tag":"a"},{"type":"vless","tag":"b","standin_broken":true}]})", false,
       "FATAL[0000] initialize outbound[1]: standin: broken node\n"},
      {R"({"outbounds":[{"type":"vless","tag":"proxy-a","standin_broken":"tag","standin_reason":"x y"}]})",
       false, "FATAL[0000] create service: initialize outbound/vless[proxy-a]: x y\n"},
      {R"({"endpoints":[{"type":"wireguard","tag":"wg","standin_broken":true}]})", false,
       "FATAL[0000] initialize endpoint[0]: standin: broken node\n"},
      {R"({"standin":{"check_fail":["a","b"]},"outbounds":[{"standin_broken":true}]})", false,
       "a\nb\n"},
      {R"({"standin":{"check_fail":[]}})", false, ""},
      {"[1]", false, "FATAL[0000] decode config at *"},
      {"{\"a\":", false, "FATAL[0000] decode config at *"},
  };
  // One directory serves all cases; each run reads the config.json just written over the previous
  // one.
  testing::TempDir dir;
  for (const Case& c : cases) {
    ASSERT_TRUE(writeFile(dir.file("config.json"), c.config, 0600).ok());
    Result<RunOutput> r = run({testing::standinKernel(), "check", "-c", dir.file("config.json"),
                               "-D", dir.path(), "--disable-color"},
                              {}, Capture::Combined);
    // A check that exits 1 still yields an ok Result; its status shows only in success().
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->success(), c.ok) << c.config;
    // The empty test must come first, since back() on an empty string is undefined; an empty
    // expectation thus demands no output at all. The '*' stands for the file's path, which varies
    // with the temporary directory.
    if (!c.output.empty() && c.output.back() == '*') {
      EXPECT_THAT(r->out, StartsWith(c.output.substr(0, c.output.size() - 1))) << c.config;
    } else {
      EXPECT_EQ(r->out, c.output) << c.config;
    }
  }
  Result<RunOutput> missing = run({testing::standinKernel(), "check", "-c",
                                   dir.file("config.json"), "-D", dir.file("nowhere")},
                                  {}, Capture::Combined);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->success());
  EXPECT_THAT(missing->out, StartsWith("FATAL[0000] set working directory: "));
  Result<RunOutput> version = run({testing::standinKernel(), "version"});
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->success());
  EXPECT_THAT(version->out, StartsWith("sing-box version 1.11.4\n\nEnvironment: "));
}

}  // namespace
}  // namespace ql
