// Every moment a helper (or its kernel) can die at during the operations that
// change the system DNS, enumerated: the stand-ins count their runs and kill
// the helper, or the kernel, at the Nth; a fresh helper must then leave every
// service as the user had it, no kernel running and no backup or temporary
// file behind. N runs from 1 until the operation finishes without reaching it.
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "clients/core/helper/kernel/orphan.h"
#include "clients/core/helper/testing/e2e_fixture.h"
#include "common/testing/json_value.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;

// kTwoServices with a USB adapter plugged in, its own server set.
constexpr char kPluggedIn[] = R"({"services":[
  {"id":"A1","name":"Wi-Fi","interface":"en0","enabled":true,"manual_dns":["172.19.0.2"],"dhcp_dns":["10.0.0.1"]},
  {"id":"B2","name":"Ethernet","interface":"en1","enabled":true,"manual_dns":["172.19.0.2"],"dhcp_dns":["10.0.1.1"]},
  {"id":"C3","name":"VPN","interface":"utun3","enabled":false,"manual_dns":["9.9.9.9"],"dhcp_dns":[]},
  {"id":"D4","name":"USB LAN","interface":"en5","enabled":true,"manual_dns":["203.0.113.9"],"dhcp_dns":[]}],
 "primary":"A1","router":"10.0.0.254","order":["A1","D4","B2","C3"]})";

// What the user had before the first start.
const std::map<std::string, std::vector<std::string>> kOriginal = {
    {"Wi-Fi", {"192.0.2.1", "192.0.2.2"}},
    {"Ethernet", {}},
    {"VPN", {"9.9.9.9"}},
    {"USB LAN", {"203.0.113.9"}},
};

// Well above the runs any operation here makes, idle watcher ticks that fall
// inside a round included: reaching it means an operation never completes.
constexpr int kMaxPoint = 40;

enum class Victim { helper, kernel };

// Manual DNS of every service of the simulated Mac, read from its state.
std::map<std::string, std::vector<std::string>> manualDNS(const Sandbox& sb) {
  std::map<std::string, std::vector<std::string>> out;
  Result<std::string> text = readFile(sb.netState);
  Result<json::Value> root = text.ok() ? json::parse(*text) : Result<json::Value>(text.error());
  const json::Value* services = root.ok() ? root->find("services") : nullptr;
  if (!services) return out;
  for (const json::Value& s : services->items()) {
    std::vector<std::string>& list = out[std::string(s.stringField("name"))];
    if (const json::Value* m = s.find("manual_dns")) {
      for (const json::Value& a : m->items()) list.push_back(a.text());
    }
  }
  return out;
}

// A zombie or a pid that is gone has ended.
bool ended(pid_t pid) {
  Result<std::string> stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  size_t close = stat->rfind(')');
  return close == std::string::npos || stat->substr(close + 2, 1) == "Z";
}

std::string ask(const Sandbox& sb, const std::string& line) {
  auto c = RootClient::connect(sb.socketPath);
  return c.ok() ? (*c)->request(line) : std::string();
}

// One helper life cut short at one crash point, and the next helper's repair.
class Round {
 public:
  Round(std::unique_ptr<Sandbox> sb, Victim victim, int point)
      : victim_(victim), point_(point), sb_(std::move(sb)) {}

  // Starts the first helper; false (with the failure recorded) when it cannot.
  bool begin() {
    sb_->writeNetwork(kTwoServices);
    return startHelper(first_);
  }
  const Sandbox& sandbox() const { return *sb_; }
  HelperProcess& helper() { return *first_; }
  bool helperEnded() const { return ended(first_->pid()); }

  void arm() {
    fs::remove(sb_->root + "/crash-count");
    (void)writeFile(sb_->root + "/crash-at",
                    std::to_string(point_) + (victim_ == Victim::kernel ? " kernel" : " parent"),
                    0644);
  }
  // Stops counting; true when the crash point was reached.
  bool disarm() {
    fs::remove(sb_->root + "/crash-at");
    return count() >= point_;
  }
  int count() const {
    Result<std::string> t = readFile(sb_->root + "/crash-count");
    return t.ok() ? std::atoi(t->c_str()) : 0;
  }
  bool fired() const { return count() >= point_; }

  // The first helper is ended (by the knob, or here with SIGKILL when it
  // lived on), a fresh one starts, and the invariant is checked.
  void finish(const std::string& where) {
    SCOPED_TRACE(where);
    if (victim_ == Victim::kernel && !helperEnded()) checkNoDeadOverride();
    if (!helperEnded()) kill(first_->pid(), SIGKILL);
    first_->wait();
    // What is left of its session once the helper is gone (a child of its
    // between spawn and exec, say): named if the next start fails.
    leftOver_ = described(sessionMembers(first_->pid()));
    // Kernels and tools the dead helper left are ours now: reap each the
    // moment it ends, or its zombie would answer the next helper's probes.
    std::unique_ptr<HelperProcess> fresh;
    {
      SessionReaper reaper(first_->pid());
      bool ready = startHelper(fresh);
      if (ready) checkInvariant();
      if (fresh) fresh->signalAndWait(SIGTERM);
    }
    first_.reset();  // ends whatever of the session is left
  }

 private:
  bool startHelper(std::unique_ptr<HelperProcess>& hp) {
    auto p = HelperProcess::start(*sb_);
    if (!p.ok()) {
      ADD_FAILURE() << p.message();
      return false;
    }
    hp = std::move(*p);
    if (!hp->waitReady()) {
      ADD_FAILURE() << "helper not ready:\n"
                    << hp->log() << "left of the session of the helper before, once reaped:"
                    << leftOver_ << "\nhelper.lock now open in:"
                    << described(processesWithOpen(sb_->dataDir + "/helper.lock", hp->pid()));
      return false;
    }
    return true;
  }

  // What the test knows of those processes, for failure messages.
  static std::string described(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids) out += "\n  " + describeProcess(p);
    return out.empty() ? " none" : out;
  }

  // While the helper lives on, the DNS may point at a kernel only while one
  // runs: a killed kernel gives the user's settings back.
  void checkNoDeadOverride() {
    bool settled = eventually([&] {
      std::string st = field(ask(*sb_, R"({"cmd":"status"})"), "status");
      if (st == "running") return true;
      return st == "stopped" && !fs::exists(sb_->runDir() + "/dns-backup.json") &&
             enabledAsOriginal();
    });
    EXPECT_TRUE(settled) << first_->log();
  }

  bool enabledAsOriginal() const {
    for (const auto& [name, servers] : manualDNS(*sb_)) {
      if (kOriginal.at(name) != servers) return false;
    }
    return true;
  }

  void checkInvariant() {
    Result<std::string> state = readFile(sb_->netState);
    EXPECT_TRUE(enabledAsOriginal()) << (state.ok() ? *state : state.message());
    EXPECT_TRUE(coreProcesses(sb_->binDir + "/quorlex-core").empty());
    for (const auto& e : fs::directory_iterator(sb_->runDir())) {
      std::string name = e.path().filename();
      EXPECT_NE(e.path().extension(), ".tmp") << name;
      EXPECT_TRUE(name != "dns-backup.json" && name != "dns-tun" && name != "kernel.launch" &&
                  name != "kernel.pid")
          << name;
    }
  }

  Victim victim_;
  int point_;
  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<HelperProcess> first_;
  std::string leftOver_;
};

struct Operation {
  const char* name;
  // Brings the first helper to where the operation starts; runs unarmed.
  std::function<bool(Round&)> prepare;
  // The operation, armed; returns once it is over or the helper died.
  std::function<void(Round&)> run;
};

bool started(Round& r) {
  std::string answer = ask(r.sandbox(), startLine(kernelConfig()));
  EXPECT_EQ(field(answer, "status"), "running") << answer;
  return field(answer, "status") == "running";
}

// Waits for a watcher tick to do `done`, or for the knob to fire, then for
// the tick to end (a status request waits for the helper's lock).
void tick(Round& r, const std::string& state, const std::function<bool()>& done) {
  r.sandbox().writeNetwork(state);
  EXPECT_TRUE(eventually([&] { return r.fired() || done(); }, 60s)) << r.helper().log();
  if (!r.helperEnded()) ask(r.sandbox(), R"({"cmd":"status"})");
}

// The app's connection lives from the prepare step to the operation.
std::mutex gAppsMu;
std::map<const Round*, std::unique_ptr<RootClient>> gApps;

bool attachAndStart(Round& r) {
  auto c = RootClient::connect(r.sandbox().socketPath);
  if (!c.ok()) return false;
  (*c)->request(R"({"cmd":"attach"})");
  std::string answer = (*c)->request(startLine(kernelConfig()));
  EXPECT_EQ(field(answer, "status"), "running") << answer;
  std::lock_guard<std::mutex> l(gAppsMu);
  gApps[&r] = std::move(*c);
  return true;
}

void detach(Round& r) {
  {
    std::lock_guard<std::mutex> l(gAppsMu);
    gApps.erase(&r);
  }
  EXPECT_TRUE(eventually([&] {
    return r.fired() || r.helperEnded() ||
           field(ask(r.sandbox(), R"({"cmd":"status"})"), "status") == "stopped";
  })) << r.helper().log();
}

void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

const Operation kOperations[] = {
    {"start", [](Round&) { return true; },
     [](Round& r) { ask(r.sandbox(), startLine(kernelConfig())); }},
    {"watcher reload", started,
     [](Round& r) {
       // Ethernet becomes primary: the network's DNS is now the router's.
       std::string state = kTwoServices;
       state.replace(state.find(R"("primary":"A1")"), 14, R"("primary":"B2")");
       tick(r, state, [&] { return r.helper().log().find("reloading") != std::string::npos; });
     }},
    {"override of a new service", started,
     [](Round& r) {
       tick(r, kPluggedIn, [&] {
         return manualDNS(r.sandbox())["USB LAN"] == std::vector<std::string>{kTunDNS};
       });
     }},
    {"stop", started, [](Round& r) { ask(r.sandbox(), R"({"cmd":"stop"})"); }},
    {"last detach", attachAndStart, detach},
};

// One round; true when the crash point was reached (so the next is worth a try).
bool runRound(std::unique_ptr<Sandbox> sb, const Operation& op, Victim victim, int point) {
  Round r(std::move(sb), victim, point);
  if (!r.begin()) return false;
  if (!op.prepare(r)) return false;
  r.arm();
  op.run(r);
  bool reached = r.disarm();
  r.finish(std::string(op.name) + (victim == Victim::kernel ? ", kernel killed" : ", helper killed") +
           " at run " + std::to_string(point));
  return reached;
}

// Rounds go in small batches side by side: most of a round is waiting for
// the helper, its kernel or a watcher tick.
int enumerate(const Operation& op, Victim victim) {
  constexpr int kBatch = 8;
  for (int first = 1; first <= kMaxPoint; first += kBatch) {
    // Sandboxes copy executables; made while no thread of ours spawns, or a
    // child forked meanwhile would hold a copy open for writing and its exec
    // would fail with "text file busy".
    std::vector<std::unique_ptr<Sandbox>> sandboxes;
    for (int i = 0; i < kBatch; i++) {
      auto sb = Sandbox::create();
      if (!sb.ok()) {
        ADD_FAILURE() << sb.message();
        return 0;
      }
      sandboxes.push_back(std::move(*sb));
    }
    bool reached[kBatch] = {};
    std::vector<std::thread> batch;
    for (int i = 0; i < kBatch; i++) {
      batch.emplace_back([&, i] {
        reached[i] = runRound(std::move(sandboxes[static_cast<size_t>(i)]), op, victim, first + i);
      });
    }
    for (std::thread& t : batch) t.join();
    for (int i = 0; i < kBatch; i++) {
      if (!reached[i]) return first + i - 1;
    }
  }
  ADD_FAILURE() << op.name << ": still crashing at run " << kMaxPoint;
  return kMaxPoint;
}

class CrashE2E : public ::testing::TestWithParam<Operation> {};

TEST_P(CrashE2E, AFreshHelperRepairsEveryCrashPoint) {
  const Operation& op = GetParam();
  // Every round's helper names its own stand-in state; one left in our
  // environment by an earlier test would come first in the helper's.
  unsetenv("QL_STANDIN_NET");
  unsetenv("QL_STANDIN_LOG");
  for (Victim v : {Victim::helper, Victim::kernel}) {
    int points = enumerate(op, v);
    EXPECT_GT(points, 0);
    std::printf("%s: %d crash points (%s killed)\n", op.name, points,
                v == Victim::kernel ? "kernel" : "helper");
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashE2E, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& param) {
                           std::string n = param.param.name;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace ql::testing
