/*
 * Runs SystemDNS against fake system tools that record their calls, and checks usableDNS with a
 * table. Tests set up the fake store, the networksetup answers and the backup file, then read them
 * through a fresh SystemDNS. Together they fix the order of sources: the backup or else
 * networksetup for the manual setting, then the network's resolvers, then the router, with the TUN
 * address left out of the result. Tool runs are counted as well as results.
 */
#include "clients/core/helper/sysdns/network.h"

#include <gtest/gtest.h>

#include "clients/core/helper/sysdns/system_dns.h"
#include "clients/core/helper/sysdns/testing/fake_tools.h"
#include "common/fileutil.h"

namespace ql {
namespace {

using sysdnstest::exited;
using sysdnstest::FakeTools;
using Strings = std::vector<std::string>;

// The store knows the service by this identifier, while networksetup and the backup know it by the
// name "Wi-Fi"; UserDefinedName in the service's Setup key links the two.
constexpr const char* kId = "8F1A2B3C-0000-4000-8000-00000000000A";
constexpr const char* kTun = "172.19.0.2";

// A Mac with one primary service "Wi-Fi" in the tools' own output forms.
class ReadNetwork : public sysdnstest::TempDirTest {
 protected:
  // The store starts with a router but no resolvers and no manual DNS, so each test adds the
  // sources it needs. B2 appears in the service order only and has no keys of its own yet.
  void SetUp() override {
    TempDirTest::SetUp();
    setGlobal(kId, "192.168.1.1");
    tools_.scutilKeys["Setup:/Network/Global/IPv4"] =
        "<dictionary> {\n" + sysdnstest::scutilArrayText("ServiceOrder", {kId, "B2"}) + "}\n";
    tools_.scutilKeys[std::string("Setup:/Network/Service/") + kId] =
        "<dictionary> {\n  IPv4 : <dictionary> {\n    ConfigMethod : DHCP\n  }\n"
        "  UserDefinedName : Wi-Fi\n}\n";
  }
  // Replaces the whole key, so both values are given each time; an empty one leaves its line out
  // of the dictionary.
  void setGlobal(const std::string& primary, const std::string& router) {
    std::string body = "<dictionary> {\n  PrimaryInterface : en0\n";
    if (!primary.empty()) body += "  PrimaryService : " + primary + "\n";
    if (!router.empty()) body += "  Router : " + router + "\n";
    tools_.scutilKeys["State:/Network/Global/IPv4"] = body + "}\n";
  }
  // Fills the State key, which holds what the network offers; the manual setting lives under the
  // Setup key of the same service.
  void setResolvers(const Strings& servers) {
    tools_.scutilKeys[std::string("State:/Network/Service/") + kId + "/DNS"] =
        "<dictionary> {\n" + sysdnstest::scutilArrayText("ServerAddresses", servers) + "}\n";
  }
  void writeBackup(const DNSBackup& b) {
    ASSERT_TRUE(writeFile(dnsBackupPath(dir_), encodeDNSBackup(b), 0600).ok());
  }
  FakeTools tools_;
};

TEST_F(ReadNetwork, ManualDNSComesFirst) {
  tools_.dnsOf("Wi-Fi", {"192.0.2.53", "2001:db8::53", "192.0.2.54"});
  setResolvers({"10.0.0.1"});
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, (Strings{"192.0.2.53", "192.0.2.54", "2001:db8::53"}));
  EXPECT_EQ(n.services, (Strings{kId, "B2"}));
  // The second scutil run needs the service identifier from the first one's answer; the third call
  // asks networksetup for the manual servers.
  ASSERT_EQ(tools_.calls.size(), 3u);
  EXPECT_EQ(tools_.calls[0].input, "show State:/Network/Global/IPv4\nshow Setup:/Network/Global/IPv4\n");
  EXPECT_EQ(tools_.calls[1].input, std::string("show Setup:/Network/Service/") + kId +
                                       "\nshow State:/Network/Service/" + kId +
                                       "/DNS\nshow Setup:/Network/Service/" + kId + "/DNS\n");
  EXPECT_EQ(tools_.networksetupCalls(), (std::vector<Strings>{{"-getdnsservers", "Wi-Fi"}}));
}

// Without a primary service there are no service keys to ask for, hence the single run, and the
// router is not used although the store has one. The service order comes from the Setup key and
// does not depend on the primary service.
TEST_F(ReadNetwork, NoPrimaryServiceStillGivesTheOrder) {
  setGlobal("", "192.168.1.1");
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, Strings{});
  EXPECT_EQ(n.services, (Strings{kId, "B2"}));
  EXPECT_EQ(tools_.calls.size(), 1u);

  tools_.scutilKeys.erase("State:/Network/Global/IPv4");
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{});
}

TEST_F(ReadNetwork, BackupBeatsTheOverriddenSystem) {
  // While overridden, networksetup and the resolver list report the TUN address.
  writeBackup({{"Wi-Fi", {"192.0.2.53"}}});
  tools_.dnsOf("Wi-Fi", {kTun});
  setResolvers({kTun});
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, Strings{"192.0.2.53"});
  // networksetup is not even started: a backup entry for the service settles the manual setting.
  EXPECT_EQ(tools_.count("/usr/sbin/networksetup"), 0);
}

TEST_F(ReadNetwork, EmptyBackupFallsToResolversThenRouter) {
  writeBackup({{"Wi-Fi", {}}});
  setResolvers({"10.0.0.1", kTun});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"10.0.0.1"});
  setResolvers({kTun});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"192.168.1.1"});
  EXPECT_EQ(tools_.count("/usr/sbin/networksetup"), 0);
}

TEST_F(ReadNetwork, RouterIsTheLastResort) {
  tools_.dnsOf("Wi-Fi", {});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"192.168.1.1"});
  setGlobal(kId, "");
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{});
  setGlobal(kId, kTun);  // even the router is excluded when it is the TUN address
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{});
}

TEST_F(ReadNetwork, FailuresOnlyRemoveASource) {
  // networksetup fails (unknown to it): resolvers are used.
  setResolvers({"10.0.0.1"});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"10.0.0.1"});
  // An unreadable backup is passed over: networksetup is asked.
  ASSERT_TRUE(writeFile(dnsBackupPath(dir_), "{broken", 0600).ok());
  tools_.dnsOf("Wi-Fi", {"192.0.2.9"});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"192.0.2.9"});
  // No name for the service: no manual source at all.
  tools_.scutilKeys.erase(std::string("Setup:/Network/Service/") + kId);
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"10.0.0.1"});
  // scutil fails altogether: nothing at all.
  tools_.scutilRaw = "";
  tools_.scutilExit = 1;
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  // A snapshot carries no error, so a failed scutil reads the same as a machine without a network.
  EXPECT_EQ(n.dns, Strings{});
  EXPECT_EQ(n.services, Strings{});
}

// A guess of the primary service saves a tool start when it is right and
// never changes the snapshot.
TEST_F(ReadNetwork, PrimaryGuessOnlyChangesHowOftenScutilRuns) {
  setResolvers({"10.0.0.1"});
  tools_.scutilKeys["Setup:/Network/Service/B2"] = "<dictionary> {\n  UserDefinedName : LAN\n}\n";
  tools_.scutilKeys["State:/Network/Service/B2/DNS"] =
      "<dictionary> {\n" + sysdnstest::scutilArrayText("ServerAddresses", {"192.0.2.99"}) + "}\n";
  // A second scutil run is needed only when the store names a primary service and the guess was
  // not that one. A right guess therefore costs one run, a wrong or empty one costs two, and
  // without a primary service one run is enough with or without a guess.
  struct Case {
    const char* guess;
    bool primary;  // the store has a primary service
    int scutilRuns;
  } cases[] = {
      {"", true, 2},   {kId, true, 1}, {"B2", true, 2}, {"gone", true, 2},
      {"", false, 1},  {kId, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("guess '") + c.guess + "'" + (c.primary ? "" : ", no primary"));
    setGlobal(c.primary ? kId : "", "192.168.1.1");
    tools_.calls.clear();
    NetworkSnapshot want = SystemDNS(tools_, dir_).snapshot(kTun);
    // Cleared again so that the count covers only the run with the guess.
    tools_.calls.clear();
    NetworkSnapshot got = SystemDNS(tools_, dir_).snapshot(kTun, c.guess);
    EXPECT_EQ(got.dns, want.dns);
    EXPECT_EQ(got.services, want.services);
    EXPECT_EQ(got.primary, c.primary ? kId : "");
    EXPECT_EQ(tools_.count("/usr/sbin/scutil"), c.scutilRuns);
  }
  // The one run asks for all five keys, the global ones first.
  setGlobal(kId, "192.168.1.1");
  tools_.calls.clear();
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun, kId).dns, Strings{"10.0.0.1"});
  ASSERT_EQ(tools_.calls.size(), 2u);  // scutil, then networksetup for the manual DNS
  EXPECT_EQ(tools_.calls[0].input, std::string("show State:/Network/Global/IPv4\n"
                                               "show Setup:/Network/Global/IPv4\n"
                                               "show Setup:/Network/Service/") +
                                       kId + "\nshow State:/Network/Service/" + kId +
                                       "/DNS\nshow Setup:/Network/Service/" + kId + "/DNS\n");
}

// The manual setting as the store holds it now, read in the same run: what
// shows an override changed behind the helper's back. The DNS the network
// offers (the State key) never counts as that setting.
TEST_F(ReadNetwork, PrimaryManualSettingComesFromTheSetupKey) {
  const std::string setupDNS = std::string("Setup:/Network/Service/") + kId + "/DNS";
  setResolvers({"10.0.0.1"});
  tools_.dnsOf("Wi-Fi", {});
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun, kId);
  EXPECT_EQ(n.primaryManual, Strings{});
  EXPECT_FALSE(n.primaryOverridden);

  // The state while the override is in force: the backup lists the service and the Setup key holds
  // the TUN address. primaryManual reports that address unfiltered, while dns leaves it out and
  // falls to the resolvers.
  writeBackup({{"Wi-Fi", {}}});
  tools_.scutilKeys[setupDNS] =
      "<dictionary> {\n" + sysdnstest::scutilArrayText("ServerAddresses", {kTun}) + "}\n";
  tools_.calls.clear();
  n = SystemDNS(tools_, dir_).snapshot(kTun, kId);
  EXPECT_EQ(n.primaryManual, Strings{kTun});
  EXPECT_TRUE(n.primaryOverridden);
  EXPECT_EQ(n.dns, Strings{"10.0.0.1"});
  EXPECT_EQ(tools_.calls.size(), 1u);  // one scutil run, nothing else

  // Another server now stands where the TUN address was, with the backup still in place. The value
  // comes back as stored, so a caller can tell it from the TUN address.
  tools_.scutilKeys[setupDNS] = "<dictionary> {\n" +
      sysdnstest::scutilArrayText("ServerAddresses", {"198.51.100.7"}) + "}\n";
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun, kId).primaryManual, Strings{"198.51.100.7"});
}

// manualDNS returns the entries as they were kept: the zoned fe80::1%en1 comes back whole,
// although usableDNS would drop it.
TEST_F(ReadNetwork, ManualDNSPrefersTheBackupEvenWhenEmpty) {
  tools_.dnsOf("Wi-Fi", {"192.0.2.1"});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("Wi-Fi"), Strings{"192.0.2.1"});
  writeBackup({{"Wi-Fi", {}}, {"Ethernet", {"fe80::1%en1"}}});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("Wi-Fi"), Strings{});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("Ethernet"), Strings{"fe80::1%en1"});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("wi-fi"), Strings{});  // asks networksetup: unknown
  // The two calls are the first lookup, made before there was a backup, and "wi-fi", whose letter
  // case misses the backup entry.
  EXPECT_EQ(tools_.networksetupCalls().size(), 2u);
}

TEST(UsableDNS, CleansOrdersAndExcludes) {
  struct Case {
    const char* name;
    Strings in;
    const char* exclude;
    Strings want;
  };
  const Case cases[] = {
      {"mixed", {"2001:db8::1", "192.0.2.1", "192.0.2.1", "fe80::1%en0", "0.0.0.0"}, "",
       {"192.0.2.1", "2001:db8::1"}},
      {"canonical", {"2001:0DB8:0:0:0:0:0:1", " 192.0.2.1\t", "2001:db8::1"}, "",
       {"192.0.2.1", "2001:db8::1"}},
      {"exclude everywhere", {kTun, "192.0.2.1", " 172.19.0.2 "}, kTun, {"192.0.2.1"}},
      {"exclude is compared canonically", {"2001:DB8::0:1"}, "2001:db8::1", {}},
      {"empty exclude drops nothing", {kTun}, "", {kTun}},
      {"unspecified", {"::", "0:0::0", "0.0.0.0"}, "", {}},
      {"garbage", {"", "dns.example", "192.0.2.01", "1.2.3.4%en0", "There aren't any"}, "", {}},
      {"classes kept", {"127.0.0.1", "fe80::1", "224.0.0.251", "10.0.0.1"}, "",
       {"127.0.0.1", "224.0.0.251", "10.0.0.1", "fe80::1"}},
      {"mapped counts as IPv6", {"::ffff:192.0.2.1", "192.0.2.1", "::FFFF:c000:201"}, "",
       {"192.0.2.1", "::ffff:192.0.2.1"}},
      {"unicode white space", {"\u00a0192.0.2.7\u3000"}, "", {"192.0.2.7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(usableDNS(c.in, c.exclude), c.want) << c.name;
}

}  // namespace
}  // namespace ql
