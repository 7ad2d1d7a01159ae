// The sysdns units against the stand-in networksetup and scutil programs:
// proves that the stand-ins print what the parsers expect and that the
// override/restore cycle works on the simulated Mac end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <thread>

#include "clients/core/helper/sysdns/networksetup.h"
#include "clients/core/helper/sysdns/system_dns.h"
#include "clients/core/helper/sysdns/testing/fake_tools.h"
#include "clients/core/helper/sysdns/network.h"
#include "clients/core/helper/sysdns/scutil.h"
#include "clients/core/helper/testing/test_kit.h"
#include "common/fileutil.h"
#include "common/json.h"

namespace ql {
namespace {

using Strings = std::vector<std::string>;

// Runs the built stand-ins where the code names the macOS tools, with the
// state and log of one test passed through env(1) so no test touches our
// own environment.
class StandinRunner : public Runner {
 public:
  StandinRunner(std::string state, std::string log) : state_(std::move(state)), log_(std::move(log)) {}
  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                        Capture capture) override {
    std::vector<std::string> mapped{"/usr/bin/env", "QL_STANDIN_NET=" + state_,
                                    "QL_STANDIN_LOG=" + log_};
    if (argv[0] == "/usr/sbin/networksetup") {
      mapped.push_back(testing::buildBinDir() + "/standin-networksetup");
    } else if (argv[0] == "/usr/sbin/scutil") {
      mapped.push_back(testing::buildBinDir() + "/standin-scutil");
    } else {
      return Error{"unexpected program " + argv[0]};
    }
    mapped.insert(mapped.end(), argv.begin() + 1, argv.end());
    return systemRunner().run(mapped, input, capture);
  }

 private:
  std::string state_, log_;
};

const char* kMac = R"({
  "services": [
    {"id": "A-ID", "name": "Wi-Fi", "interface": "en0",
     "manual_dns": ["192.0.2.1", "192.0.2.2"], "dhcp_dns": ["10.0.0.1"]},
    {"id": "B-ID", "name": "USB 10/100/1000 LAN", "interface": "en5", "dhcp_dns": ["10.0.0.1"]},
    {"id": "C-ID", "name": "Bluetooth PAN", "enabled": false, "manual_dns": ["198.51.100.1"]}
  ],
  "primary": "A-ID",
  "router": "10.0.0.1",
  "order": ["B-ID", "A-ID", "C-ID"]
})";

constexpr const char* kTun = "172.19.0.2";

class StandinTools : public sysdnstest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    state_ = dir_ + "/network.json";
    log_ = dir_ + "/network.log";
    runDir_ = dir_ + "/run";
    ASSERT_EQ(mkdir(runDir_.c_str(), 0755), 0);
    setState(kMac);
    runner_ = std::make_unique<StandinRunner>(state_, log_);
  }
  void setState(const std::string& json) { ASSERT_TRUE(writeFile(state_, json, 0644).ok()); }
  // Rewrites the state through its JSON tree.
  template <class Fn>
  void editState(Fn fn) {
    Result<json::Value> v = json::parse(*readFile(state_));
    ASSERT_TRUE(v.ok());
    fn(*v);
    json::EncodeOptions o;
    o.indent = 2;
    setState(json::encode(*v, o));
  }
  // The manual DNS of a service in the state file.
  Strings manual(const std::string& name) {
    Result<json::Value> v = json::parse(*readFile(state_));
    for (const json::Value& s : v->find("services")->items()) {
      if (s.stringField("name") != name) continue;
      Strings out;
      if (const json::Value* m = s.find("manual_dns")) {
        for (const json::Value& a : m->items()) out.push_back(a.text());
      }
      return out;
    }
    return {"<no such service>"};
  }
  // The logged runs, one JSON line each, and then forgotten.
  Strings takeRuns() {
    Result<std::string> text = readFile(log_);
    unlink(log_.c_str());
    Strings out;
    if (!text.ok()) return out;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text->substr(start, nl - start));
    }
    return out;
  }
  std::string state_, log_, runDir_;
  std::unique_ptr<StandinRunner> runner_;
};

TEST_F(StandinTools, ToolOutputsParse) {
  auto services = networkServices(*runner_);
  ASSERT_TRUE(services.ok()) << services.message();
  EXPECT_EQ(*services, (Strings{"USB 10/100/1000 LAN", "Wi-Fi"}));
  EXPECT_EQ(*serviceDNS(*runner_, "Wi-Fi"), (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(*serviceDNS(*runner_, "USB 10/100/1000 LAN"), Strings{});
  EXPECT_EQ(serviceDNS(*runner_, "Nope").message(),
            "networksetup Nope: exit status 1 Nope is not a recognized network service.");
  EXPECT_EQ(setServiceDNS(*runner_, "Nope", {}).message(),
            "networksetup Nope: exit status 1 Nope is not a recognized network service.");
  ASSERT_TRUE(setServiceDNS(*runner_, "Wi-Fi", {"2001:db8::53", "fe80::1%en0"}).ok());
  EXPECT_EQ(*serviceDNS(*runner_, "Wi-Fi"), (Strings{"2001:db8::53", "fe80::1%en0"}));
  ASSERT_TRUE(setServiceDNS(*runner_, "Wi-Fi", {}).ok());
  EXPECT_EQ(manual("Wi-Fi"), Strings{});
  EXPECT_EQ(takeRuns().size(), 8u);
}

TEST_F(StandinTools, SnapshotFollowsTheSimulatedNetwork) {
  NetworkSnapshot n = SystemDNS(*runner_, runDir_).snapshot(kTun);
  EXPECT_EQ(n.dns, (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(n.services, (Strings{"B-ID", "A-ID", "C-ID"}));

  // Join another network: no manual DNS, DHCP hands out other resolvers.
  editState([](json::Value& v) {
    json::Value& wifi = v.find("services")->items()[0];
    wifi.set("manual_dns", json::Value::array());
    json::Value dhcp = json::Value::array();
    dhcp.items().push_back(json::Value::string("2001:db8::53"));
    dhcp.items().push_back(json::Value::string("203.0.113.53"));
    wifi.set("dhcp_dns", std::move(dhcp));
  });
  EXPECT_EQ(SystemDNS(*runner_, runDir_).snapshot(kTun).dns, (Strings{"203.0.113.53", "2001:db8::53"}));

  // Leave it: no primary service.
  editState([](json::Value& v) { v.set("primary", json::Value::string("")); });
  n = SystemDNS(*runner_, runDir_).snapshot(kTun);
  EXPECT_EQ(n.dns, Strings{});
  EXPECT_EQ(n.services, (Strings{"B-ID", "A-ID", "C-ID"}));
}

// The stand-in store keeps apart what macOS keeps apart: the manual setting
// networksetup writes (Setup:), what the network offers (State: of the
// service) and the merged result the resolver uses (State: global).
TEST_F(StandinTools, StoreKeysForDNSModelTheMac) {
  auto dnsKeys = [&] {
    std::vector<ScutilResult> r = scutilShow(
        *runner_, {"Setup:/Network/Service/A-ID/DNS", "State:/Network/Service/A-ID/DNS",
                   "State:/Network/Global/DNS", "Setup:/Network/Service/B-ID/DNS",
                   "Setup:/Network/Service/A-ID/DNS/x", "State:/Network/Service/A-ID"});
    std::vector<Strings> out;
    for (const ScutilResult& k : r) out.push_back(scutilArray(scutilFind(k, "ServerAddresses")));
    return out;
  };
  using Lists = std::vector<Strings>;
  EXPECT_EQ(dnsKeys(), (Lists{{"192.0.2.1", "192.0.2.2"}, {"10.0.0.1"}, {"192.0.2.1", "192.0.2.2"},
                              {}, {}, {}}));
  ASSERT_TRUE(setServiceDNS(*runner_, "Wi-Fi", {kTun}).ok());
  EXPECT_EQ(dnsKeys(), (Lists{{kTun}, {"10.0.0.1"}, {kTun}, {}, {}, {}}));
  ASSERT_TRUE(setServiceDNS(*runner_, "Wi-Fi", {}).ok());
  EXPECT_EQ(dnsKeys(), (Lists{{}, {"10.0.0.1"}, {"10.0.0.1"}, {}, {}, {}}));
  NetworkSnapshot n = SystemDNS(*runner_, runDir_).snapshot(kTun);
  EXPECT_EQ(n.primaryManual, Strings{});
  EXPECT_EQ(n.dns, Strings{"10.0.0.1"});
}

TEST_F(StandinTools, OverrideAndRestoreCycle) {
  ASSERT_TRUE(SystemDNS(*runner_, runDir_).override(kTun).ok());
  EXPECT_EQ(*readFile(dnsBackupPath(runDir_)),
            "{\"USB 10/100/1000 LAN\":[],\"Wi-Fi\":[\"192.0.2.1\",\"192.0.2.2\"]}");
  EXPECT_EQ(manual("Wi-Fi"), Strings{kTun});
  EXPECT_EQ(manual("USB 10/100/1000 LAN"), Strings{kTun});
  EXPECT_EQ(manual("Bluetooth PAN"), Strings{"198.51.100.1"});  // disabled: untouched
  takeRuns();

  // While overridden the system reports the TUN address; the backup speaks
  // for the primary service and networksetup is not asked.
  EXPECT_EQ(SystemDNS(*runner_, runDir_).snapshot(kTun).dns, (Strings{"192.0.2.1", "192.0.2.2"}));
  for (const std::string& run : takeRuns()) EXPECT_EQ(run.find("networksetup"), std::string::npos) << run;

  // An adapter is plugged in: only it is read; the others keep their backup.
  editState([](json::Value& v) {
    json::Value s = json::Value::object();
    s.set("id", json::Value::string("D-ID"));
    s.set("name", json::Value::string("Thunderbolt Ethernet"));
    json::Value m = json::Value::array();
    m.items().push_back(json::Value::string("198.51.100.53"));
    s.set("manual_dns", std::move(m));
    v.find("services")->items().push_back(std::move(s));
    v.find("order")->items().push_back(json::Value::string("D-ID"));
  });
  ASSERT_TRUE(SystemDNS(*runner_, runDir_).override(kTun).ok());
  Strings gets;
  for (const std::string& run : takeRuns()) {
    if (run.find("-getdnsservers") != std::string::npos) gets.push_back(run);
  }
  EXPECT_EQ(gets, Strings{R"({"argv":["networksetup","-getdnsservers","Thunderbolt Ethernet"]})"});
  EXPECT_EQ(manual("Thunderbolt Ethernet"), Strings{kTun});

  SystemDNS(*runner_, runDir_).restore();
  EXPECT_EQ(manual("Wi-Fi"), (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(manual("USB 10/100/1000 LAN"), Strings{});
  EXPECT_EQ(manual("Thunderbolt Ethernet"), Strings{"198.51.100.53"});
  EXPECT_FALSE(dnsBackupPending(runDir_));
}

TEST_F(StandinTools, ToolsThatFailForAWhile) {
  // networksetup cannot list: nothing is written or changed.
  editState([](json::Value& v) {
    json::Value f = json::Value::object();
    f.set("networksetup", json::Value::number("1"));
    json::Value set = json::Value::object();
    set.set("Wi-Fi", json::Value::number("2"));
    f.set("set", std::move(set));
    f.set("scutil", json::Value::number("1"));
    v.set("fail", std::move(f));
  });
  EXPECT_EQ(SystemDNS(*runner_, runDir_).override(kTun).message(),
            "networksetup -listallnetworkservices: exit status 1 ");
  EXPECT_FALSE(dnsBackupPending(runDir_));

  // Setting Wi-Fi fails; the other service is still set and the backup stays.
  Status s = SystemDNS(*runner_, runDir_).override(kTun);
  EXPECT_EQ(s.message(),
            "networksetup Wi-Fi: exit status 1 ** Error: Unable to commit changes to the network "
            "configuration (simulated).");
  EXPECT_EQ(manual("Wi-Fi"), (Strings{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(manual("USB 10/100/1000 LAN"), Strings{kTun});

  // The restore of Wi-Fi fails once more: its member is kept for later.
  ::testing::internal::CaptureStderr();
  SystemDNS(*runner_, runDir_).restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("restore dns: networksetup Wi-Fi: exit status 1"), std::string::npos) << log;
  EXPECT_EQ(*readFile(dnsBackupPath(runDir_)), "{\"Wi-Fi\":[\"192.0.2.1\",\"192.0.2.2\"]}");
  EXPECT_EQ(manual("USB 10/100/1000 LAN"), Strings{});
  SystemDNS(*runner_, runDir_).restore();
  EXPECT_FALSE(dnsBackupPending(runDir_));

  // scutil fails once: an empty snapshot, then the network again.
  EXPECT_EQ(SystemDNS(*runner_, runDir_).snapshot(kTun).services, Strings{});
  EXPECT_EQ(SystemDNS(*runner_, runDir_).snapshot(kTun).services, (Strings{"B-ID", "A-ID", "C-ID"}));
}

// A service unplugged between the listing and its set: the stand-in drops
// it from the system and answers as networksetup does for a name it does
// not know; the override skips it.
TEST_F(StandinTools, AServiceThatVanishesAtItsSet) {
  editState([](json::Value& v) {
    json::Value f = json::Value::object();
    json::Value vanish = json::Value::object();
    vanish.set("USB 10/100/1000 LAN", json::Value::number("2"));
    f.set("vanish", std::move(vanish));
    v.set("fail", std::move(f));
  });
  ::testing::internal::CaptureStderr();
  Status s = SystemDNS(*runner_, runDir_).override(kTun);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_NE(log.find("\"USB 10/100/1000 LAN\" is no longer a network service; skipped"),
            std::string::npos)
      << log;
  EXPECT_EQ(manual("Wi-Fi"), Strings{kTun});
  EXPECT_EQ(manual("USB 10/100/1000 LAN"), Strings{"<no such service>"});
  EXPECT_EQ(SystemDNS(*runner_, runDir_).snapshot(kTun).services, (Strings{"A-ID", "C-ID"}));
  Result<RunOutput> gone = runner_->run(
      {"/usr/sbin/networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, {}, Capture::Combined);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->out, "USB 10/100/1000 LAN is not a recognized network service.\n");
}

TEST_F(StandinTools, ConcurrentRunsLoseNoUpdate) {
  const Strings names{"Wi-Fi", "USB 10/100/1000 LAN", "Bluetooth PAN"};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < names.size(); t++) {
    threads.emplace_back([&, t] {
      StandinRunner runner(state_, log_);
      for (int i = 0; i < 5; i++) {
        std::string addr = "198.51.100." + std::to_string(10 * t + static_cast<size_t>(i));
        EXPECT_TRUE(setServiceDNS(runner, names[t], {addr}).ok());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (size_t t = 0; t < names.size(); t++) {
    EXPECT_EQ(manual(names[t]), Strings{"198.51.100." + std::to_string(10 * t + 4)}) << names[t];
  }
  EXPECT_EQ(takeRuns().size(), 15u);
}

TEST_F(StandinTools, BrokenStateFailsLoudly) {
  setState(R"({"services":[{"id":"A","name":"Wi-Fi","manual":["1.1.1.1"]}]})");
  Result<RunOutput> r =
      runner_->run({"/usr/sbin/networksetup", "-listallnetworkservices"}, {}, Capture::Combined);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(describeExit(r->status), "exit status 2");
  EXPECT_EQ(r->out, "standin-networksetup: state: unknown member services[0].manual\n");
}

}  // namespace
}  // namespace ql
