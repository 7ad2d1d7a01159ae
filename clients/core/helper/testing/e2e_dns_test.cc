// The system DNS end to end: override with its backup, every path that gives
// it back, the start-up retries, and the network watcher.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "clients/core/helper/testing/e2e_fixture.h"
#include "common/json.h"

namespace ql::testing {
namespace {

using DnsE2E = HelperE2E;

// Wi-Fi has no manual servers here, so while overridden the network's DNS
// comes from the router.
constexpr char kRouterOnly[] = R"({"services":[
  {"id":"A1","name":"Wi-Fi","interface":"en0","enabled":true,"manual_dns":[],"dhcp_dns":[]},
  {"id":"B2","name":"Ethernet","interface":"en1","enabled":true,"manual_dns":[],"dhcp_dns":[]}],
 "primary":"A1","router":"10.0.0.254","order":["A1","B2"]})";

// The "local" DNS server of the configuration the kernel was given.
std::string localServer(const Sandbox& sb) {
  auto config = json::parse(readFile(sb.runDir() + "/config.json").value());
  if (!config.ok()) return "";
  const json::Value* dns = config->find("dns");
  const json::Value* servers = dns ? dns->find("servers") : nullptr;
  if (!servers || !servers->isArray() || servers->items().empty()) return "";
  return json::encode(servers->items()[0]);
}

TEST_F(DnsE2E, StartPointsEveryEnabledServiceAtTheKernelAndStopGivesItBack) {
  startHelper();
  EXPECT_EQ(ask(R"({"cmd":"network-dns"})"), "{\"ok\":true,\"dns\":[\"192.0.2.1\",\"192.0.2.2\"]}\n");
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  EXPECT_EQ(backup(), R"({"Ethernet":[],"Wi-Fi":["192.0.2.1","192.0.2.2"]})");
  struct stat st;
  ASSERT_EQ(stat((sb_->runDir() + "/dns-backup.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
  EXPECT_EQ(dnsOf("Ethernet"), kOverridden);
  EXPECT_EQ(dnsOf("VPN"), "9.9.9.9\n");  // disabled: untouched
  // The kernel's "local" server was filled with the network's DNS.
  EXPECT_EQ(localServer(*sb_),
            R"({"servers":["192.0.2.1","192.0.2.2"],"tag":"local-dns","type":"local"})");
  // The network's DNS is still what the services had, never the TUN address.
  EXPECT_EQ(field(ask(R"({"cmd":"network-dns"})"), "dns"), R"(["192.0.2.1","192.0.2.2"])");

  ask(R"({"cmd":"stop"})");
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_FALSE(backupExists());
}

TEST_F(DnsE2E, AFailedOverrideUndoesTheStart) {
  sb_->writeNetwork(std::string(kTwoServices).replace(
      std::string(kTwoServices).rfind('}'), 1, R"(,"fail":{"set":{"Ethernet":1}}})"));
  startHelper();
  std::string r = ask(startLine(kernelConfig()));
  EXPECT_EQ(field(r, "error").rfind("set system DNS: networksetup Ethernet: exit status 1", 0), 0u)
      << r;
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_FALSE(backupExists());
}

TEST_F(DnsE2E, StartUpRestoreIsRetriedWhileTheNetworkRefuses) {
  startHelper();
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  int pid = kernelPid();
  helper_->signalAndWait(SIGKILL);
  std::thread reaper([pid] { waitpid(pid, nullptr, 0); });
  // The tool refuses the first restore attempts after the restart.
  std::string state = readFile(sb_->netState).value();
  sb_->writeNetwork(state.replace(state.rfind('}'), 1, R"(,"fail":{"networksetup":4}})"));
  auto killed = std::move(helper_);
  startHelper();
  reaper.join();
  EXPECT_TRUE(backupExists());  // the first restore failed
  EXPECT_TRUE(eventually([&] { return !backupExists(); }, 60s)) << helper_->log();
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
}

TEST_F(DnsE2E, JoiningAnotherNetworkReloadsTheKernelWithItsDNS) {
  sb_->writeNetwork(kRouterOnly);
  startHelper();
  std::string r = ask(startLine(kernelConfig()));
  ASSERT_EQ(field(r, "status"), "running") << r;
  std::string pid = field(r, "pid");
  EXPECT_EQ(localServer(*sb_), R"({"server":"10.0.0.254","tag":"local-dns","type":"udp"})");
  std::string state = readFile(sb_->netState).value();
  sb_->writeNetwork(state.replace(state.find("10.0.0.254"), 10, "10.9.0.254"));
  EXPECT_TRUE(helper_->waitLog(
      R"(network DNS ["10.0.0.254"] -> ["10.9.0.254"], reloading)"))
      << helper_->log();
  EXPECT_TRUE(eventually([&] {
    return localServer(*sb_) == R"({"server":"10.9.0.254","tag":"local-dns","type":"udp"})";
  }));
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "pid"), pid);  // reloaded, not restarted
}

TEST_F(DnsE2E, ANewServiceIsOverriddenAndBackedUp) {
  startHelper();
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  // An adapter is plugged in; the others carry the override by now.
  std::string state = R"({"services":[
    {"id":"A1","name":"Wi-Fi","enabled":true,"manual_dns":["172.19.0.2"],"dhcp_dns":["10.0.0.1"]},
    {"id":"B2","name":"Ethernet","enabled":true,"manual_dns":["172.19.0.2"],"dhcp_dns":["10.0.1.1"]},
    {"id":"C3","name":"VPN","enabled":false,"manual_dns":["9.9.9.9"]},
    {"id":"D4","name":"USB LAN","enabled":true,"manual_dns":["203.0.113.9"]}],
   "primary":"A1","router":"10.0.0.254","order":["A1","D4","B2","C3"]})";
  sb_->writeNetwork(state);
  EXPECT_TRUE(eventually([&] { return dnsOf("USB LAN") == kOverridden; })) << helper_->log();
  EXPECT_EQ(backup(),
            R"({"Ethernet":[],"USB LAN":["203.0.113.9"],"Wi-Fi":["192.0.2.1","192.0.2.2"]})");
  ask(R"({"cmd":"stop"})");
  EXPECT_EQ(dnsOf("USB LAN"), "203.0.113.9\n");
}

TEST_F(DnsE2E, AnOverrideChangedBehindTheHelpersBackIsPointedBack) {
  startHelper();
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  std::string before = backup();
  // Only an override the helper has seen in force counts as changed behind
  // its back: let one watcher tick read the overridden system first. Ticks
  // run one after another, so a second tool run means the first one's
  // reading is complete.
  size_t runs = sb_->networkRuns().size();
  ASSERT_TRUE(eventually([&] { return sb_->networkRuns().size() >= runs + 2; }));
  std::string state = readFile(sb_->netState).value();
  size_t at = state.find(R"("manual_dns": [)");
  ASSERT_NE(at, std::string::npos) << state;
  // Another program sets Wi-Fi, the primary service, to its own server.
  state.replace(at, state.find(']', at) - at + 1, R"("manual_dns": ["198.51.100.7"])");
  sb_->writeNetwork(state);
  EXPECT_TRUE(eventually([&] { return dnsOf("Wi-Fi") == kOverridden; })) << helper_->log();
  EXPECT_NE(helper_->log().find(R"(system DNS changed to ["198.51.100.7"] behind the helper)"),
            std::string::npos)
      << helper_->log();
  EXPECT_EQ(backup(), before);  // never the trampler's value
  ask(R"({"cmd":"stop"})");
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
}

}  // namespace
}  // namespace ql::testing
