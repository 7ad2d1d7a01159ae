#include "clients/core/helper/service/startplan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "clients/core/helper/config/sanitize.h"
#include "common/fileutil.h"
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
      qlclient::GoogleCnSetup read = qlclient::googleCnPortsOf(kernelTree->root);
      const qlclient::GoogleCnSetup& planned = plan->googleCnFor(dns);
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

// A text handed over is freed once read, its room included, whether the plan
// comes of it or not; the plan is the one the text kept by the caller gives.
TEST(PlanStart, AHandedOverTextIsFreedOnceRead) {
  testing::TempDir dir;
  const std::string good = R"({"inbounds":[{"type":"tun","tag":"t","address":["172.19.0.1/30"]}],)"
                           R"("outbounds":[)" + std::string(200, ' ') + R"({"type":"direct","tag":"d"}]})";
  for (const std::string& sent : {good, std::string("{}"), std::string("[1")}) {
    Result<StartPlan> kept = planStart(std::string_view(sent), dir.path(), dir.file("run"));
    std::string handed = sent;
    Result<StartPlan> plan = planStart(std::move(handed), dir.path(), dir.file("run"));
    EXPECT_TRUE(handed.empty()) << sent;
    EXPECT_LE(handed.capacity(), std::string().capacity()) << sent;
    ASSERT_EQ(plan.ok(), kept.ok()) << sent;
    if (!plan.ok()) {
      EXPECT_EQ(plan.message(), kept.message());
      continue;
    }
    EXPECT_EQ(plan->config, kept->config);
    EXPECT_EQ(plan->tunDNS, kept->tunDNS);
  }
}

const std::string kLocalConfig =
    R"({"inbounds":[{"type":"tun","tag":"t","address":["172.19.0.1/30"]}],)"
    R"("dns":{"servers":[{"type":"local","tag":"l"},{"type":"udp","tag":"u","server":"9.9.9.9"}]}})";

// Set aside, the text is the file's and no longer the process's; a reload
// reads back exactly what the start worked out.
TEST(StartPlanSetAside, AReloadReadsBackWhatTheStartVetted) {
  testing::TempDir dir;
  const std::string path = dir.file("kept.json");
  Result<StartPlan> plan = planStart(kLocalConfig, dir.path(), dir.file("run"));
  ASSERT_TRUE(plan.ok()) << plan.message();
  const std::string vetted = plan->config;
  Result<std::string> held = plan->forKernel({"192.0.2.53"});
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(plan->setAside(path).ok());
  // Its memory went too, not just its length.
  EXPECT_EQ(plan->config.capacity(), std::string().capacity());
  EXPECT_TRUE(plan->inForce());
  EXPECT_EQ(readFile(path).value(), vetted);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<std::string> back = plan->forKernel({"192.0.2.53"});
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(*back, *held);
  plan->end();
  EXPECT_FALSE(plan->inForce());
  EXPECT_EQ(access(path.c_str(), F_OK), -1);  // the file goes with the start
}

// Whatever became of the file, a reload gets an error and never a text
// the start did not vet.
TEST(StartPlanSetAside, AFileThatIsNotWhatWasSetAsideIsNeverUsed) {
  const std::pair<const char*, std::function<void(const std::string& path)>> cases[] = {
      {"gone", [](const std::string& p) { unlink(p.c_str()); }},
      {"changed since the start",  // same size, one byte other
       [](const std::string& p) {
         std::string t = readFile(p).value();
         t[t.find("9.9.9.9")] = '8';
         ASSERT_TRUE(writeFile(p, t, 0600).ok());
       }},
      {"changed since the start",
       [](const std::string& p) { ASSERT_TRUE(writeFile(p, readFile(p).value() + " ", 0600).ok()); }},
      {"changed since the start",
       [](const std::string& p) {
         std::string t = readFile(p).value();
         ASSERT_TRUE(writeFile(p, t.substr(0, t.size() - 1), 0600).ok());
       }},
      {"a symbolic link",  // even to a faithful copy
       [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".copy").c_str()), 0);
         ASSERT_EQ(symlink((p + ".copy").c_str(), p.c_str()), 0);
       }},
      {"not a regular file",
       [](const std::string& p) {
         unlink(p.c_str());
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       }},
  };
  for (const auto& [why, spoil] : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("kept.json");
    Result<StartPlan> plan = planStart(kLocalConfig, dir.path(), dir.file("run"));
    ASSERT_TRUE(plan.ok()) << plan.message();
    ASSERT_TRUE(plan->setAside(path).ok());
    spoil(path);
    Result<std::string> back = plan->forKernel({"192.0.2.53"});
    ASSERT_FALSE(back.ok()) << why;
    EXPECT_EQ(back.message(), "vetted configuration " + path + ": " + why);
  }
}

// Without "local" servers no reload ever needs the text: nothing is
// written, and the file of an earlier start goes.
TEST(StartPlanSetAside, ATextNoReloadNeedsIsDropped) {
  testing::TempDir dir;
  const std::string path = dir.file("kept.json");
  ASSERT_TRUE(writeFile(path, "an earlier start's", 0600).ok());
  const std::string fixed = R"({"inbounds":[{"type":"tun","tag":"t","address":["172.19.0.1/30"]}]})";
  Result<StartPlan> plan = planStart(fixed, dir.path(), dir.file("run"));
  ASSERT_TRUE(plan.ok()) << plan.message();
  ASSERT_TRUE(plan->setAside(path).ok());
  EXPECT_EQ(plan->config.capacity(), std::string().capacity());
  EXPECT_TRUE(plan->inForce());
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_FALSE(plan->forKernel({"192.0.2.53"}).ok());
}

// A run directory that takes no file leaves the text in memory, where the
// reloads still find it.
TEST(StartPlanSetAside, AFailedWriteKeepsTheTextHeld) {
  testing::TempDir dir;
  Result<StartPlan> plan = planStart(kLocalConfig, dir.path(), dir.file("run"));
  ASSERT_TRUE(plan.ok()) << plan.message();
  Result<std::string> held = plan->forKernel({"192.0.2.53"});
  EXPECT_FALSE(plan->setAside(dir.file("missing/kept.json")).ok());
  EXPECT_FALSE(plan->config.empty());
  Result<std::string> still = plan->forKernel({"192.0.2.53"});
  ASSERT_TRUE(still.ok() && held.ok());
  EXPECT_EQ(*still, *held);
}

}  // namespace
}  // namespace ql
