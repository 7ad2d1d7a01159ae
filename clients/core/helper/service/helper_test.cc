// The helper's own decisions, over canned tools and a kernel that only
// records what it is told: no root, no processes. Commands go through the
// dispatcher, as the server sends them.
#include "clients/core/helper/service/helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "clients/core/helper/service/dispatcher.h"
#include "clients/core/helper/sysdns/system_dns.h"
#include "clients/core/helper/sysdns/testing/fake_tools.h"
#include "common/fileutil.h"

namespace ql {
namespace {

using sysdnstest::exited;
using sysdnstest::FakeTools;
using sysdnstest::kWifiId;
using Strings = std::vector<std::string>;

constexpr const char* kTun = "172.19.0.2";

// One line per kernel action and per DNS change, in the order they happened.
using Events = std::vector<std::string>;

// Records every DNS change, and keeps the store's manual setting of Wi-Fi
// (the primary service) in step with what networksetup set, as macOS does.
class RecordingTools : public FakeTools {
 public:
  explicit RecordingTools(Events& events) : events_(events) {}
  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                        Capture capture) override {
    Result<RunOutput> r = FakeTools::run(argv, input, capture);
    if (argv.size() > 2 && argv[1] == "-setdnsservers") {
      std::string line = "dns " + argv[2];
      for (size_t i = 3; i < argv.size(); i++) line += " " + argv[i];
      events_.push_back(line);
      if (argv[2] == "Wi-Fi" && r.ok() && r->success()) {
        setManual(kWifiId, argv[3] == "Empty" ? Strings{} : Strings(argv.begin() + 3, argv.end()));
      }
      if (argv[3] == kTun && onOverride) onOverride();
    }
    return r;
  }
  // Called as each service is pointed at the kernel.
  std::function<void()> onOverride;

 private:
  Events& events_;
};

class FakeKernel : public KernelControl {
 public:
  explicit FakeKernel(Events& events) : events_(events) {}

  Result<qlclient::PrunedConfig> start(std::string config) override {
    events_.push_back(running_ ? "kernel reload" : "kernel start");
    configs.emplace_back(config);
    if (failStart) return Error{"config check failed: bad"};
    if (!running_) died_ = false;
    running_ = true;
    return qlclient::PrunedConfig{config + "-pruned", {}};
  }
  void stop() override {
    if (running_) events_.push_back("kernel stop");
    running_ = false;
  }
  bool running() const override { return running_; }
  bool alive() const override { return running_ && !died_; }
  KernelStatus status() override {
    KernelStatus s;
    s.running = running_;
    if (died_ && !running_) s.exitError = "exit status 3";
    return s;
  }
  std::string tail(int64_t) const override { return "the kernel's last words"; }
  void hideLog() override {}
  std::string version() override { return "1.11.4"; }
  bool versionKnown() const override { return true; }
  void setOnExit(std::function<void()> onExit) override { onExit_ = std::move(onExit); }
  void stopOrphan() override {}

  // The process ended; its watcher has not noticed yet.
  void dieUnnoticed() { died_ = true; }
  // The process ended without being asked to.
  void exitOnItsOwn() {
    running_ = false;
    events_.push_back("kernel exited");
    onExit_();
  }

  bool failStart = false;
  Strings configs;  // every text start() was given

 private:
  Events& events_;
  bool running_ = false;
  bool died_ = false;
  std::function<void()> onExit_;
};

// A configuration whose "local" DNS server follows the network.
std::string localConfig() {
  return R"({"dns":{"servers":[{"type":"local","tag":"local-dns"}]},)"
         R"("inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],)"
         R"("outbounds":[{"type":"direct","tag":"direct"}]})";
}

// The same with a fixed DNS server: the network's DNS does not concern it.
std::string fixedConfig() {
  std::string config = localConfig();
  config.replace(config.find(R"("type":"local")"), 14, R"("type":"udp","server":"9.9.9.9")");
  return config;
}

// `config` with the Google CN responder's two entries, on ports 5300 and 5301.
std::string withGoogleCn(std::string config, int rewritePort = 5300) {
  config.replace(config.find(R"({"type":"tun")"), 0,
                 R"({"type":"direct","tag":"qlgcn-dns-in","listen":"127.0.0.1","listen_port":)" +
                     std::to_string(rewritePort + 1) + "},");
  config.replace(config.find(R"("servers":[)") + 11, 0,
                 R"({"type":"udp","tag":"qlgcn-rewrite","server":"127.0.0.1","server_port":)" +
                     std::to_string(rewritePort) + "},");
  return config;
}

// A Mac with one enabled service "Wi-Fi" (no manual DNS of its own) behind a
// router at 192.168.1.1, and a helper over it.
class HelperDecisions : public sysdnstest::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tools_.listServices({"Wi-Fi"});
    tools_.dnsOf("Wi-Fi", {});
    setNetwork("192.168.1.1", {kWifiId});
    tools_.setService(kWifiId, "Wi-Fi");
    auto kernel = std::make_unique<FakeKernel>(events_);
    kernel_ = kernel.get();
    HelperDeps deps;
    deps.runner = &tools_;
    deps.kernel = std::move(kernel);
    deps.googleCn.apply = [this](const qlclient::GoogleCnSetup& setup) -> Status {
      googleCn_.push_back("apply " + (!setup.ok() ? setup.message()
                                      : !*setup   ? std::string("none")
                                                  : std::to_string((*setup)->Rewrite) + "<-" +
                                                        std::to_string((*setup)->DNSIn)));
      return googleCnFails_ ? Status(Error{"端口被占用"}) : Status();
    };
    deps.googleCn.stop = [this] { googleCn_.push_back("stop"); };
    deps.now = [this] { return now_; };
    Result<std::unique_ptr<Helper>> h = Helper::create(dir_, std::move(deps));
    ASSERT_TRUE(h.ok()) << h.message();
    helper_ = std::move(*h);
  }

  // Wi-Fi stays the primary service, behind `router`, with the services in
  // `order`.
  void setNetwork(const std::string& router, const Strings& order) {
    tools_.setGlobal(kWifiId, router);
    tools_.setOrder(order);
  }

  Response ask(const std::string& cmd, const std::string& config = {}) {
    Request req;
    req.cmd = cmd;
    req.config = config;
    return Dispatcher(*helper_).handle(Peer{}, req);
  }
  void startOK(const std::string& config = localConfig()) {
    Response r = ask("start", config);
    ASSERT_TRUE(r.ok) << r.error;
    events_.clear();
  }
  bool backupPending() { return dnsBackupPending(helper_->runDir()); }
  // shutdown() keeps the helper's lock for the rest of the process, so the
  // helper may not be destroyed; a static keeps it reachable.
  void shutdownForGood() NO_THREAD_SAFETY_ANALYSIS {
    helper_->shutdown();
    static std::vector<std::unique_ptr<Helper>> leftLocked;
    leftLocked.push_back(std::move(helper_));
  }

  Events events_;
  Events googleCn_;  // what the responder was told, in order
  bool googleCnFails_ = false;
  NetworkWatch::Clock::time_point now_{};  // the watcher's clock
  RecordingTools tools_{events_};
  FakeKernel* kernel_ = nullptr;  // owned by helper_
  std::unique_ptr<Helper> helper_;
};

TEST_F(HelperDecisions, StartRunsTheKernelWithTheNetworkDNSThenOverrides) {
  Response r = ask("start", localConfig());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(events_, (Events{"kernel start", std::string("dns Wi-Fi ") + kTun}));
  ASSERT_EQ(kernel_->configs.size(), 1u);
  EXPECT_NE(kernel_->configs[0].find("192.168.1.1"), std::string::npos) << kernel_->configs[0];
  EXPECT_TRUE(backupPending());
}

TEST_F(HelperDecisions, AFailedOverrideRollsTheStartBack) {
  tools_.networksetup[{"-setdnsservers", "Wi-Fi", kTun}] = exited(1, "refused\n");
  Response r = ask("start", localConfig());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("set system DNS: networksetup Wi-Fi: exit status 1", 0), 0u) << r.error;
  // The saved setting goes back before the kernel it pointed at goes away.
  EXPECT_EQ(events_, (Events{"kernel start", std::string("dns Wi-Fi ") + kTun, "dns Wi-Fi Empty",
                             "kernel stop"}));
  EXPECT_FALSE(kernel_->running());
  EXPECT_FALSE(backupPending());
  // Nothing is in force: the watcher leaves the kernel and the DNS alone.
  events_.clear();
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});
}

// A kernel that dies right after it reported started, while the override
// is made: the start is undone under the same lock and answered with the
// kernel's exit, for a launch and for a reload alike.
TEST_F(HelperDecisions, AKernelThatDiesDuringTheOverrideRollsTheStartBack) {
  for (bool reload : {false, true}) {
    SCOPED_TRACE(reload ? "reload" : "launch");
    if (reload) startOK();
    tools_.onOverride = [this] { kernel_->dieUnnoticed(); };
    Response r = ask("start", localConfig());
    tools_.onOverride = nullptr;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "kernel exited: exit status 3");
    EXPECT_EQ(r.log, "the kernel's last words");
    EXPECT_EQ(events_, (Events{reload ? "kernel reload" : "kernel start",
                               std::string("dns Wi-Fi ") + kTun, "dns Wi-Fi Empty", "kernel stop"}));
    EXPECT_FALSE(backupPending());
    events_.clear();
    helper_->checkNetwork();
    EXPECT_EQ(events_, Events{});
  }
}

TEST_F(HelperDecisions, AKernelThatFailsToStartLeavesTheDNSAlone) {
  kernel_->failStart = true;
  Response r = ask("start", localConfig());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "config check failed: bad");
  EXPECT_EQ(r.log, "the kernel's last words");
  EXPECT_EQ(events_, Events{"kernel start"});
  EXPECT_FALSE(backupPending());
}

TEST_F(HelperDecisions, OnlyTheLastDetachStopsTheKernelAndRestores) {
  startOK();
  helper_->attach();
  helper_->attach();
  helper_->detach();
  EXPECT_EQ(events_, Events{});
  EXPECT_TRUE(kernel_->running());
  helper_->detach();
  EXPECT_EQ(events_, (Events{"dns Wi-Fi Empty", "kernel stop"}));
  EXPECT_FALSE(backupPending());
  // A later tick finds no start in force and does nothing.
  events_.clear();
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});
}

TEST_F(HelperDecisions, AKernelThatEndsOnItsOwnGivesTheDNSBack) {
  startOK();
  kernel_->exitOnItsOwn();
  EXPECT_EQ(events_, (Events{"kernel exited", "dns Wi-Fi Empty"}));
  EXPECT_FALSE(backupPending());
}

TEST_F(HelperDecisions, ANetworkDNSChangeReloadsWithTheNewServers) {
  startOK();
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});  // same network: no reload
  setNetwork("10.0.0.1", {kWifiId});
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{"kernel reload"});
  ASSERT_EQ(kernel_->configs.size(), 2u);
  EXPECT_NE(kernel_->configs[1].find("10.0.0.1"), std::string::npos) << kernel_->configs[1];
  events_.clear();
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});  // reloaded once for that change
}

// A reload that keeps failing (no room for the configuration, say) is
// retried with waits that double, is logged once for its list, and status
// says the kernel runs with an earlier network's DNS until a reload takes
// effect or the network comes back.
TEST_F(HelperDecisions, AFailingReloadBacksOffAndStatusSaysItIsFailing) {
  startOK();
  kernel_->failStart = true;
  setNetwork("10.0.0.1", {kWifiId});
  using std::chrono::seconds;
  struct Step {
    int at;       // seconds on the watcher's clock
    bool fails;   // what a reload does now
    bool tried;   // whether the check reloads
    const char* reload;  // status's "reload" after it
  } steps[] = {
      {0, true, true, "failing"},  {0, true, false, "failing"},  {2, true, false, "failing"},
      {3, true, true, "failing"},  {8, true, false, "failing"},  {9, true, true, "failing"},
      {20, true, false, "failing"}, {21, false, true, ""},       {80, false, false, ""},
  };
  ::testing::internal::CaptureStderr();
  const auto t0 = now_;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.at);
    now_ = t0 + seconds(st.at);
    kernel_->failStart = st.fails;
    events_.clear();
    helper_->checkNetwork();
    EXPECT_EQ(events_, st.tried ? Events{"kernel reload"} : Events{});
    EXPECT_EQ(ask("status").dnsReload, st.reload);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(", reloading\n"), 1u) << log;
  EXPECT_EQ(count(" reload: config check failed: bad"), 1u) << log;
  EXPECT_EQ(count(R"( reload for ["10.0.0.1"] took effect at attempt 4)"), 1u) << log;

  // Failing for a new list, then the network the kernel runs with is back.
  kernel_->failStart = true;
  setNetwork("10.0.0.2", {kWifiId});
  helper_->checkNetwork();
  EXPECT_EQ(ask("status").dnsReload, "failing");
  setNetwork("10.0.0.1", {kWifiId});
  events_.clear();
  ::testing::internal::CaptureStderr();
  helper_->checkNetwork();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events_, Events{});
  EXPECT_EQ(ask("status").dnsReload, "");
  // A stop ends it all.
  setNetwork("10.0.0.2", {kWifiId});
  ::testing::internal::CaptureStderr();
  helper_->checkNetwork();
  ::testing::internal::GetCapturedStderr();
  ask("stop");
  EXPECT_EQ(ask("status").dnsReload, "");
}

// The responder runs beside the kernel, on the ports the configuration
// names, and goes whenever the kernel goes.
TEST_F(HelperDecisions, TheGoogleCnResponderFollowsTheKernel) {
  struct Step {
    const char* what;
    std::function<void()> act;
    Events told;  // to the responder, by this step
  };
  const std::string config = withGoogleCn(fixedConfig());
  Step steps[] = {
      {"start", [&] { startOK(config); }, {"apply 5300<-5301"}},
      {"stop", [&] { ask("stop"); }, {"stop"}},
      {"failed launch", [&] {
         kernel_->failStart = true;
         ask("start", config);
         kernel_->failStart = false;
       }, {"apply 5300<-5301", "stop"}},
      {"start again", [&] { startOK(config); }, {"apply 5300<-5301"}},
      {"failed reload to other ports", [&] {
         kernel_->failStart = true;
         ask("start", withGoogleCn(fixedConfig(), 5400));
         kernel_->failStart = false;
       }, {"apply 5400<-5401", "apply 5300<-5301"}},
      {"failed reload without the rewrite", [&] {
         kernel_->failStart = true;
         ask("start", fixedConfig());
         kernel_->failStart = false;
       }, {}},
      {"kernel ends on its own", [&] { kernel_->exitOnItsOwn(); }, {"stop"}},
      {"start, last detach", [&] {
         startOK(config);
         helper_->attach();
         helper_->detach();
       }, {"apply 5300<-5301", "stop"}},
  };
  for (const Step& st : steps) {
    googleCn_.clear();
    st.act();
    EXPECT_EQ(googleCn_, st.told) << st.what;
  }
}

// A responder that cannot hold its port fails the start before the kernel
// is handed that port; the watcher's reload logs it.
TEST_F(HelperDecisions, AGoogleCnFailureFailsTheStart) {
  googleCnFails_ = true;
  Response r = ask("start", withGoogleCn(localConfig()));
  EXPECT_EQ(r.error, "google cn rewrite: 端口被占用");
  EXPECT_FALSE(kernel_->running());
  googleCnFails_ = false;
  startOK(withGoogleCn(localConfig()));
  googleCnFails_ = true;
  // A reload for a new network DNS asks the responder again.
  googleCn_.clear();
  setNetwork("10.0.0.1", {kWifiId});
  ::testing::internal::CaptureStderr();
  helper_->checkNetwork();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(googleCn_, Events{"apply 5300<-5301"});
}

// The vetted text waits on disk between reloads; if it is not what the
// start left there, the reload is skipped with a log line and the kernel
// keeps running what it runs.
TEST_F(HelperDecisions, AReloadNeverRunsAVettedTextThatChangedOnDisk) {
  startOK();
  const std::string kept = helper_->runDir() + "/vetted-config.json";
  std::string text = readFile(kept).value();
  ASSERT_NE(text.find("local-dns"), std::string::npos) << text;
  text.replace(text.find("local-dns"), 9, "local-dnz");
  ASSERT_TRUE(writeFile(kept, text, 0600).ok());
  setNetwork("10.0.0.1", {kWifiId});
  ::testing::internal::CaptureStderr();
  helper_->checkNetwork();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(events_, Events{});
  EXPECT_EQ(kernel_->configs.size(), 1u);
  EXPECT_NE(log.find(" reload skipped: vetted configuration " + kept + ": changed since the start\n"),
            std::string::npos)
      << log;
  // A stop takes the file with it.
  ASSERT_TRUE(ask("stop").ok);
  EXPECT_FALSE(readFile(kept).ok());
}

TEST_F(HelperDecisions, NoLocalServersNoReload) {
  startOK(fixedConfig());
  setNetwork("10.0.0.1", {kWifiId});
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});
}

TEST_F(HelperDecisions, ANewServiceGetsTheOverride) {
  startOK();
  tools_.listServices({"Wi-Fi", "USB LAN"});
  tools_.dnsOf("USB LAN", {"192.0.2.7"});
  setNetwork("192.168.1.1", {kWifiId, "B2"});
  helper_->checkNetwork();
  EXPECT_EQ(events_,
            (Events{std::string("dns Wi-Fi ") + kTun, std::string("dns USB LAN ") + kTun}));
  // The new service's own setting was saved before it changed.
  std::optional<DNSBackup> backup = readDNSBackup(helper_->runDir());
  ASSERT_TRUE(backup);
  EXPECT_EQ((*backup)["USB LAN"], Strings{"192.0.2.7"});
}

// A program that resets the primary service's DNS right after our override
// (before any check could have seen it in force) is fought from the first
// check on, within the budget; then the override is reported as given up.
TEST_F(HelperDecisions, ATrampledOverrideIsPutBackWithinItsBudgetFromTheFirstCheck) {
  // The trampler's server would otherwise also reload a "local" server.
  startOK(fixedConfig());
  const Events reapplied{std::string("dns Wi-Fi ") + kTun};
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{}) << "the override in force is left alone";
  for (int round = 0; round < ReapplyBudget::kPerMinute; round++) {
    tools_.setManual(kWifiId, {"8.8.8.8"});
    events_.clear();
    helper_->checkNetwork();
    EXPECT_EQ(events_, reapplied) << "round " << round;
    EXPECT_EQ(ask("status").dnsOverride, "") << "round " << round;
  }
  for (int round = 0; round < 2; round++) {
    tools_.setManual(kWifiId, {"8.8.8.8"});
    events_.clear();
    helper_->checkNetwork();
    EXPECT_EQ(events_, Events{}) << "given up, round " << round;
  }
  Response st = ask("status");
  EXPECT_EQ(st.status, "running");
  EXPECT_EQ(st.dnsOverride, "given up");
  // A new start renews the budget.
  startOK(fixedConfig());
  EXPECT_EQ(ask("status").dnsOverride, "");
  tools_.setManual(kWifiId, {});  // cleared by someone: trampled too
  helper_->checkNetwork();
  EXPECT_EQ(events_, reapplied);
  ask("stop");
  EXPECT_EQ(ask("status").dnsOverride, "");
}

// The budget counts re-applies in a sliding minute of the watcher's clock:
// an occasional reset never exhausts it.
TEST_F(HelperDecisions, TheReapplyBudgetSlidesWithTheClock) {
  startOK(fixedConfig());
  for (int round = 0; round < 3 * ReapplyBudget::kPerMinute; round++) {
    now_ += std::chrono::seconds(15);
    tools_.setManual(kWifiId, {"8.8.8.8"});
    events_.clear();
    helper_->checkNetwork();
    EXPECT_EQ(events_, Events{std::string("dns Wi-Fi ") + kTun}) << "round " << round;
  }
}

// What the network offers the service (DHCP) and a primary service the
// override does not cover are not ours to fight.
TEST_F(HelperDecisions, OnlyTheManualSettingOfAnOverriddenPrimaryCountsAsTrampled) {
  startOK(fixedConfig());
  tools_.setResolvers(kWifiId, {"8.8.8.8"});
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});
  // The primary service becomes one networksetup does not list.
  tools_.setService(kWifiId, "VPN (Other)");
  tools_.setManual(kWifiId, {"8.8.8.8"});
  helper_->checkNetwork();
  EXPECT_EQ(events_, Events{});
}

TEST_F(HelperDecisions, StopRestoresBeforeTheKernelEnds) {
  startOK();
  Response r = ask("stop");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, "stopped");
  EXPECT_EQ(events_, (Events{"dns Wi-Fi Empty", "kernel stop"}));
}

TEST_F(HelperDecisions, ShutdownRestoresBeforeTheKernelEnds) {
  startOK();
  const std::string runDir = helper_->runDir();
  shutdownForGood();
  // The shutdown's cutoff is process-wide: the other tests run on.
  setRunCutoff(std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(events_, (Events{"dns Wi-Fi Empty", "kernel stop"}));
  EXPECT_FALSE(dnsBackupPending(runDir));
}

// Each command's answer, and whether the server may have it on the loop
// that reads every connection (tryHandle), which must never wait: only what
// answers from memory, and nothing while another command holds the lock but
// the refusal of an unknown name.
TEST_F(HelperDecisions, EveryCommandAnswersWithItsOwnLine) {
  AdminTest no = [] { return false; };
  struct Case {
    std::string cmd;
    const AdminTest* admin;
    std::string name;
    std::string line;
    bool waits = false;  // left to a task that may wait for the lock
  } cases[] = {
      {"hello", nullptr, "", R"({"ok":true,"helper":"1","kernel":"1.11.4"})"},
      {"Hello", nullptr, "", R"({"ok":false,"error":"unknown command \"Hello\""})"},
      {"", nullptr, "", R"({"ok":false,"error":"unknown command \"\""})"},
      {"status", nullptr, "", R"({"ok":true,"status":"stopped"})"},
      {"stop", nullptr, "", R"({"ok":true,"status":"stopped"})", true},
      {"logs", nullptr, "", R"({"ok":true,"log":"the kernel's last words"})", true},
      {"prune-files", nullptr, "", R"({"ok":true})", true},
      {"write-file", nullptr, "x",
       R"({"ok":false,"error":"write-file: name must be rulesets/\u003cfile\u003e)"
       R"( or flip/\u003cfile\u003e"})",
       true},
      {"wifi", nullptr, "", R"({"ok":false,"error":"wifi: not supported on macOS"})"},
      {"handshake", nullptr, "",
       R"({"ok":false,"error":"handshake: not supported on this platform"})"},
      {"install-update", nullptr, "",
       R"({"ok":false,"error":"install-update: not supported on this platform"})"},
      {"uninstall", nullptr, "",
       R"({"ok":false,"error":"only an administrator account can uninstall Quor-Lex"})", true},
      {"uninstall", &no, "",
       R"({"ok":false,"error":"only an administrator account can uninstall Quor-Lex"})", true},
  };
  auto answers = [&](const Case& c, bool mayWait) {
    Request req;
    req.cmd = c.cmd;
    req.name = c.name;
    Peer peer{0, c.admin ? *c.admin : AdminTest()};
    if (mayWait) return encodeResponse(Dispatcher(*helper_).handle(peer, req));
    std::optional<Response> r = Dispatcher(*helper_).tryHandle(peer, req);
    return r ? encodeResponse(*r) : std::string("waits");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(answers(c, true), c.line + "\n");
    EXPECT_EQ(answers(c, false), c.waits ? "waits" : c.line + "\n");
  }
  for (const char* cmd : {"start", "files", "network-dns"}) {
    EXPECT_EQ(answers(Case{cmd, nullptr, "", ""}, false), "waits") << cmd;
  }
  EXPECT_TRUE(events_.empty());

  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    MutexLock lock(helper_->commandLock());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  for (const Case& c : cases) {
    bool unknown = c.line.find("unknown command") != std::string::npos;
    EXPECT_EQ(answers(c, false), unknown ? c.line + "\n" : "waits") << c.cmd;
  }
  done.set_value();
  holder.join();
}

}  // namespace
}  // namespace ql
