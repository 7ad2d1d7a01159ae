// The system DNS end to end: override with its backup, every path that gives
// it back, the start-up retries, and the network watcher.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stop_token>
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
  const pid_t pid = kernelPid();
  helper_->signalAndWait(SIGKILL);
  auto killed = std::move(helper_);
  // The kernel it left is ours now: reaped the moment it ends, or its zombie
  // would answer the next helper's probes.
  SessionReaper reaper(killed->pid());
  // The tool refuses the first restore attempts after the restart.
  std::string state = readFile(sb_->netState).value();
  sb_->writeNetwork(state.replace(state.rfind('}'), 1, R"(,"fail":{"networksetup":4}})"));
  startHelper();
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 60s)) << helper_->log();
  // The first restore failed. The backup itself may already be gone: the
  // stand-in's own state write is a network event, which retries at once.
  EXPECT_TRUE(eventually([&] { return helper_->log().find("restore dns: ") != std::string::npos; }, 60s))
      << helper_->log();
  EXPECT_TRUE(eventually([&] { return !backupExists(); }, 60s)) << helper_->log();
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
}

// The poll is put out of reach: only the system's announcement of the
// change, which the daemon's own entry point wires in, can wake the watcher.
TEST_F(DnsE2E, JoiningAnotherNetworkReloadsTheKernelWithItsDNS) {
  useShortLimits("networkPoll=600000");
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

// Between reloads the vetted configuration waits in the run directory, not
// in the helper's memory; a reload takes it back only as the start left it.
TEST_F(DnsE2E, AReloadTakesBackOnlyTheVettedTextTheStartLeft) {
  const std::string kept = sb_->runDir() + "/vetted-config.json";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"changed since the start",
       [&] {
         std::string text = readFile(kept).value();
         text.replace(text.find("local-dns"), 9, "local-dnz");
         ASSERT_TRUE(writeFile(kept, text, 0600).ok());
       }},
      {"gone", [&] { ASSERT_EQ(unlink(kept.c_str()), 0); }},
  };
  startHelper();
  for (const auto& [why, spoil] : cases) {
    SCOPED_TRACE(why);
    sb_->writeNetwork(kRouterOnly);
    ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
    struct stat st;
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    spoil();
    std::string state = readFile(sb_->netState).value();
    sb_->writeNetwork(state.replace(state.find("10.0.0.254"), 10, "10.9.0.254"));
    EXPECT_TRUE(helper_->waitLog("reload skipped: vetted configuration " + kept + ": " + why))
        << helper_->log();
    // The kernel keeps running what the start gave it.
    EXPECT_EQ(localServer(*sb_), R"({"server":"10.0.0.254","tag":"local-dns","type":"udp"})");
    EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "running");
    ask(R"({"cmd":"stop"})");
    EXPECT_NE(access(kept.c_str(), F_OK), 0);  // gone with the start
  }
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

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Both enabled services still point at a kernel an earlier helper ran, and
// the file that should hold their settings is something no helper writes.
// Nothing hangs, the object goes aside, the services are not left at the
// dead address, and starts work again.
TEST_F(DnsE2E, ObjectsAtTheBackupPathAreSetAsideAndNeverLeaveTheKernelsAddress) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"link to a directory",
       [](const std::string& p) { ASSERT_EQ(symlink("/etc", p.c_str()), 0); }},
      {"oversized garbage", [](const std::string& p) {
         std::string junk(8 << 20, '\x7f');
         ASSERT_TRUE(writeFile(p, junk, 0600).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper_.reset();
    std::filesystem::remove_all(sb_->runDir());
    std::filesystem::create_directories(sb_->runDir());
    sb_->writeNetwork(R"({"services":[
      {"id":"A1","name":"Wi-Fi","enabled":true,"manual_dns":["172.19.0.2"],"dhcp_dns":["10.0.0.1"]},
      {"id":"B2","name":"Ethernet","enabled":true,"manual_dns":["172.19.0.2"]}],
     "primary":"A1","router":"10.0.0.254"})");
    ASSERT_EQ(dnsOf("Wi-Fi"), kOverridden);
    ASSERT_TRUE(writeFile(sb_->runDir() + "/dns-tun", kTunDNS, 0600).ok());
    const std::string path = sb_->runDir() + "/dns-backup.json";
    c.make(path);

    startHelper();
    EXPECT_TRUE(helper_->waitLog("dns backup unreadable: " + path + ": ")) << helper_->log();
    EXPECT_NE(helper_->log().find("moved to " + path + ".unreadable"), std::string::npos)
        << helper_->log();
    EXPECT_EQ(dnsOf("Wi-Fi"), "There aren't any DNS Servers set on Wi-Fi.\n");
    EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path + ".unreadable")));

    ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running") << helper_->log();
    EXPECT_EQ(backup(), R"({"Ethernet":[],"Wi-Fi":[]})");
    ask(R"({"cmd":"stop"})");
    EXPECT_FALSE(backupExists());
    EXPECT_EQ(dnsOf("Wi-Fi"), "There aren't any DNS Servers set on Wi-Fi.\n");
  }
}

// A read of a service's DNS that fails, or that is neither the tool's
// sentence nor addresses, stops the start before any service changes, and
// the message names the service and what the tool said; the user's servers
// are never taken for "none" and erased at the stop.
TEST_F(DnsE2E, AFailedReadOfAServicesDNSNamesItAndNeverErasesItsServers) {
  struct Case {
    const char* fail;
    const char* error;
  };
  const Case cases[] = {
      // Two reads: the network snapshot's (which passes over a failure to
      // the next source) and the override's.
      {R"({"garbage":{"Wi-Fi":2}})",
       "set system DNS: networksetup Wi-Fi: unexpected output ** Error: The operation couldn't "
       "be completed. (simulated)"},
      {R"({"get":{"Wi-Fi":2}})",
       "set system DNS: networksetup Wi-Fi: exit status 1 ** Error: Unable to read the DNS "
       "servers of Wi-Fi (simulated)."},
  };
  startHelper();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    std::string state = kTwoServices;
    sb_->writeNetwork(state.replace(state.rfind('}'), 1, std::string(",\"fail\":") + c.fail + "}"));
    std::string r = ask(startLine(kernelConfig()));
    EXPECT_EQ(field(r, "error"), c.error) << r;
    EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "stopped");
    EXPECT_FALSE(backupExists());
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    ask(R"({"cmd":"stop"})");
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  }
}

// The run directory turns read-only while the kernel runs: the stop gives
// the settings back although the backup cannot go, says so once, and the
// helper never puts them back over what the user sets afterwards.
TEST_F(DnsE2E, ARestoreWhoseBackupCannotBeRemovedIsNeverImposedAgain) {
  startHelper();
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  const std::string dir = sb_->runDir();
  ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << errnoText(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << errnoText(errno);
  std::string r = ask(R"({"cmd":"stop"})");
  EXPECT_EQ(field(r, "status"), "stopped") << r;
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_TRUE(backupExists());
  // The user picks other servers; every later restore must leave them.
  ASSERT_TRUE(run({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "198.51.100.9"}).ok());
  ask(R"({"cmd":"stop"})");
  helper_->signalAndWait(SIGTERM);
  EXPECT_EQ(dnsOf("Wi-Fi"), "198.51.100.9\n") << helper_->log();
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_EQ(occurrences(helper_->log(), "they will not be set again"), 1u) << helper_->log();
}

// Another program resets the primary service's DNS the moment our override
// lands, before any check could see it in force: the helper points it back
// from the first check, at most five times a minute, then gives up with one
// log line and says so in `status`, while the kernel keeps running.
TEST_F(DnsE2E, AFastTramplerIsFoughtFromTheFirstCheckThenGivenUpOn) {
  startHelper();
  // Stopped and joined however the test ends.
  std::jthread trampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (dnsOf("Wi-Fi") == kOverridden) {
        (void)run({"/usr/sbin/networksetup", "-setdnsservers", "Wi-Fi", "198.51.100.7"});
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
  });
  std::string r = ask(startLine(kernelConfig()));
  bool gaveUp = helper_->waitLog("system DNS keeps being changed behind the helper");
  trampler.request_stop();
  trampler.join();
  ASSERT_EQ(field(r, "status"), "running") << r;
  ASSERT_TRUE(gaveUp) << helper_->log();
  std::string log = helper_->log();
  EXPECT_EQ(occurrences(log, "behind the helper; pointing it back at 172.19.0.2"), 5u) << log;
  EXPECT_EQ(occurrences(log, "keeps being changed"), 1u) << log;
  std::string st = ask(R"({"cmd":"status"})");
  EXPECT_EQ(field(st, "status"), "running") << st;
  EXPECT_EQ(field(st, "override"), "given up") << st;
  EXPECT_EQ(backup(), R"({"Ethernet":[],"Wi-Fi":["192.0.2.1","192.0.2.2"]})");
  ask(R"({"cmd":"stop"})");
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "override"), "");
}

}  // namespace
}  // namespace ql::testing
