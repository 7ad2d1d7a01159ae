// Hostile configurations through the control socket: the daemon refuses
// them before anything reaches the kernel or the run directory, and
// ordinary ones that the older name rules refused start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "clients/core/helper/config/helper_files.h"
#include "clients/core/helper/testing/e2e_fixture.h"
#include "common/unicode.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;
using VettingE2E = HelperE2E;

// The run directory's entries, for telling that a refusal left nothing.
std::string entries(const std::string& dir) {
  // Directory iteration has no fixed order. Sorting makes the string from before a refusal
  // comparable with the one from after it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

TEST_F(VettingE2E, HostileConfigurationsAreRefusedAtTheSocket) {
  startHelper();
  std::string run = sb_->runDir();
  // Errors are compared whole, so paths in them are built from this sandbox. In the "../.." case
  // the path counts from the run directory: from data/run it leads to the directory that holds
  // data, which is the path the error must name. The first case writes the helper's file name in
  // capitals and is still recognised.
  struct Case {
    std::string extra, error;
  } cases[] = {
      {R"("services":[{"type":"derp","listen":"::","config_path":"CONFIG.JSON.TMP/derp.key"}])",
       "config: config_path " + quote(run + "/CONFIG.JSON.TMP/derp.key") + " names a file of the helper"},
      {R"("services":[{"type":"ccm","listen":"127.0.0.1"}])", R"(config: services type "ccm" is not supported)"},
      {R"("certificate":{"certificate_path":["/etc/ssl/private/key.pem",null]})",
       "config: certificate_path must not hold an empty or null path"},
      {R"("endpoints":[{"type":"wireguard","tag":"wg"}],"experimental":{"clash_api":{"external_controller":"127.0.0.1:9090"}})",
       R"(config: clash_api.external_controller has no authentication and would be reachable from the network through endpoints "wg")"},
      {R"("route":{"rule_set":[{"type":"local","tag":"r","path":"../.."}]})",
       "config: path " + quote(fs::path(sb_->dataDir).parent_path().string()) + " is outside the allowed directories"},
      {R"("endpoints":[{"type":"zerotier"}])", R"(config: endpoints type "zerotier" is not supported)"},
  };
  // Taken once the helper is up, so the directories it makes at start-up count on both sides of
  // the comparison.
  std::string before = entries(run);
  for (const Case& c : cases) {
    std::string r = ask(startLine(kernelConfig(c.extra)));
    EXPECT_EQ(field(r, "ok"), "false") << r;
    EXPECT_EQ(field(r, "error"), c.error) << r;
  }
  EXPECT_EQ(entries(run), before);
  // The refusals must also leave no kernel running or starting.
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
}

// A link where every user may make one, aimed deep into the run directory:
// the daemon judges the path as the kernel's file server reads it, cleaned
// first, and the served directory is the one that holds the link.
TEST_F(VettingE2E, ALexicalEscapeThroughALinkIsRefused) {
  startHelper();
  std::string pub = sb_->root + "/pub";
  ASSERT_EQ(mkdir(pub.c_str(), 0755), 0);
  ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
  ASSERT_EQ(symlink((sb_->runDir() + "/www/a/b/c/d/e").c_str(), (pub + "/deep").c_str()), 0);
  struct Case {
    std::string directory, error;
  } cases[] = {
      {pub + "/deep/../../../..", "config: directory " + quote(pub + "/deep/../../../..") + " is outside the allowed directories"},
      {pub + "/deep/..", "config: directory " + quote(pub + "/deep/..") + " is outside the allowed directories"},
  };
  auto served = [](const std::string& directory) {
    return R"({"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]},)"
           R"({"type":"hysteria2","tag":"hy","listen":"127.0.0.1","listen_port":8443,)"
           R"("masquerade":{"type":"file","directory":)" + quote(directory) + "}}],"
           R"("outbounds":[{"type":"direct","tag":"direct"}]})";
  };
  std::string before = entries(sb_->runDir());
  for (const Case& c : cases) {
    std::string r = ask(startLine(served(c.directory)));
    EXPECT_EQ(field(r, "ok"), "false") << r;
    EXPECT_EQ(field(r, "error"), c.error) << r;
  }
  EXPECT_EQ(entries(sb_->runDir()), before);
  // Followed first, the same link leads to a place the kernel may serve.
  std::string r = ask(startLine(served("www/a/b/c/..")));
  EXPECT_EQ(field(r, "status"), "running") << r;
  EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
}

// Every file the helper leaves in its directories over a start, a reload
// and a stop is one the vetting keeps the kernel away from.
TEST_F(VettingE2E, EveryFileOfTheHelperIsOnItsList) {
  startHelper();
  auto look = [&](const char* when) {
    for (const auto& e : fs::directory_iterator(sb_->dataDir)) {
      std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "run" || config::helperName(config::HelperDir::Data, n)) << when << ": data/" << n;
    }
    for (const auto& e : fs::directory_iterator(sb_->runDir())) {
      std::string n = e.path().filename().string();
      bool dataFiles = std::find(std::begin(config::kDataFileDirs), std::end(config::kDataFileDirs), n) !=
                       std::end(config::kDataFileDirs);
      EXPECT_TRUE(dataFiles || config::helperName(config::HelperDir::Run, n)) << when << ": run/" << n;
    }
  };
  std::string r = ask(startLine(kernelConfig()));
  ASSERT_EQ(field(r, "status"), "running") << r;
  look("running");
  sb_->writeNetwork(R"({"services":[
  {"id":"A1","name":"Wi-Fi","interface":"en0","enabled":true,"manual_dns":["192.0.2.9"],"dhcp_dns":[]}],
 "primary":"A1","router":"10.0.0.254","order":["A1"]})");
  r = ask(startLine(kernelConfig()));
  ASSERT_EQ(field(r, "status"), "running") << r;
  look("reloaded");
  EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
  look("stopped");
}

// The counterpart to the refusals: a loopback controller written with a trailing dot,
// "localhost.", and a rule set path that stays inside the run directory must both pass the
// vetting.
TEST_F(VettingE2E, OrdinaryConfigurationStarts) {
  startHelper();
  std::string r = ask(startLine(kernelConfig(
      R"("experimental":{"clash_api":{"external_controller":"localhost.:9090"}},)"
      R"("route":{"rule_set":[{"type":"local","tag":"r","path":"rulesets/r.srs"}]})")));
  EXPECT_EQ(field(r, "status"), "running") << r;
  EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
}

}  // namespace
}  // namespace ql::testing
