#include "clients/core/helper/service/startplan.h"

#include <gtest/gtest.h>

#include "clients/core/helper/config/sanitize.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

using Strings = std::vector<std::string>;
// The plan against the steps it replaces, each of which decoded the text
// again: the vetted text, the TUN address, the local-server test, the text
// for the kernel and the Google CN responder's ports read from that text.
TEST(PlanStart, AgreesWithDecodingTheTextAtEveryStep) {
  const std::string tun = R"({"type":"tun","tag":"t","address":["172.19.0.1/30"]})";
  const std::string gcnIn = R"({"type":"direct","tag":"qlgcn-dns-in","listen":"127.0.0.1","listen_port":5301})";
  const std::string gcnServer = R"("tag":"qlgcn-rewrite","server":"127.0.0.1","server_port":5300)";
  const std::string configs[] = {
      R"({"inbounds":[)" + tun + "]}",
      R"({"inbounds":[)" + tun + R"(],"dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"<&>"}]}})",
      R"({"inbounds":[)" + tun + "," + gcnIn + R"(],"dns":{"servers":[{"type":"udp",)" + gcnServer + "}]}}",
      // A filled server names no port, so the rewrite's ports go bad with it.
      R"({"inbounds":[)" + tun + "," + gcnIn + R"(],"dns":{"servers":[{"type":"local",)" + gcnServer +
          R"(},{"type":"local","tag":{"x":[1.50,"é"]}}]},"n":[1e21,0.0000001,-0]})",
      R"({"inbounds":[)" + tun + R"(],"dns":{"servers":[{"type":"local",)" + gcnServer + "}]}}",
      R"({"inbounds":[)" + tun + "," + gcnIn + "]}",
  };
  const Strings lists[] = {{}, {"192.0.2.53"}, {"2001:DB8::53", "192.0.2.53", "bogus"}, {"0.0.0.0"}};
  testing::TempDir dir;
  for (const std::string& sent : configs) {
    Result<StartPlan> plan = planStart(sent, dir.path(), dir.file("run"));
    ASSERT_TRUE(plan.ok()) << sent << ": " << plan.message();
    Result<std::string> vetted = sanitizeConfig(sent, {dir.path()}, dir.file("run"));
    ASSERT_TRUE(vetted.ok());
    EXPECT_EQ(plan->config, *vetted);
    EXPECT_EQ(plan->tunDNS, *tunDNSAddress(*vetted));
    EXPECT_EQ(plan->localDNS, hasLocalDNS(*vetted));
    for (const Strings& dns : lists) {
      Result<std::string> want = rewriteLocalDNS(*vetted, dns);
      Result<std::string> got = plan->forKernel(dns);
      ASSERT_TRUE(want.ok() && got.ok()) << sent;
      EXPECT_EQ(*got, *want) << sent;
      Result<config::Tree> kernelTree = config::parseTree(*got);
      ASSERT_TRUE(kernelTree.ok());
      qlclient::googleCnSetup read = qlclient::googleCnPortsOf(kernelTree->root);
      const qlclient::googleCnSetup& planned = plan->googleCnFor(dns);
      ASSERT_EQ(planned.ok(), read.ok()) << sent << " with " << dns.size() << " addresses";
      if (read.ok()) {
        EXPECT_EQ(*planned, *read) << sent;
      } else {
        EXPECT_EQ(planned.message(), read.message()) << sent;
      }
    }
  }
}

TEST(PlanStart, FailsAsTheVettingAndTheTUNAddressDo) {
  testing::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "config is empty"},
      {"[1]", "config: root is an array, not an object"},
      {"{}", "config has no tun inbound with an IPv4 address"},
      {R"({"inbounds":[{"type":"tun","address":["10.0.0.3/30"]}]})",
       "tun address 10.0.0.3/30 has no room for a DNS address"},
  };
  for (const auto& [sent, message] : cases) {
    Result<StartPlan> plan = planStart(sent, dir.path(), dir.file("run"));
    ASSERT_FALSE(plan.ok()) << sent;
    EXPECT_EQ(plan.message(), message) << sent;
  }
}

}  // namespace
}  // namespace ql
