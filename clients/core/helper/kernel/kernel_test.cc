#include "clients/core/helper/kernel/kernel.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "clients/core/helper/kernel/testing/codesign_standin.h"
#include "clients/core/helper/kernel/testing/test_support.h"
#include "common/testing/json_value.h"
#include "common/testing/needs_root.h"
#include "common/fileutil.h"

namespace ql {
namespace {

using std::chrono::milliseconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The entry fakePrune reports for a dropped node. Tests build their expected lists with the same
// function, so both sides agree on the reason text.
qlclient::skippedNode entry(const std::string& tag) { return {tag, "kernel", tag + " broken"}; }

// Stands in for failed-node pruning: drops the outbound the line names (by
// position or by tag) and reports it, plus one "detour" entry per count in
// the node's "extra".
Result<qlclient::PrunedConfig> fakePrune(std::string_view config, std::string_view line) {
  Result<json::Value> root = json::parse(config);
  if (!root.ok()) return Error{"not json"};
  json::Value* outs = root->find("outbounds");
  if (outs == nullptr || !outs->isArray()) return Error{"no outbounds"};
  std::vector<json::Value>& items = outs->items();
  // One past the end stands for "not found": a line that names no outbound, or a tag that is
  // absent, leaves idx here and is refused below.
  size_t idx = items.size();
  if (size_t p = line.find("outbound["); p != std::string_view::npos) {
    // Skips the 9 characters of "outbound[". stoul stops at the first non-digit, so "outbound[0]:
    // p0 broken" gives 0.
    idx = std::stoul(std::string(line.substr(p + 9)));
  } else if (size_t q = line.find("outbound/"); q != std::string_view::npos) {
    // The tag is what stands between the brackets after the match: "outbound/vless[proxy-a]" gives
    // "proxy-a".
    size_t b = line.find('[', q), e = line.find(']', q);
    std::string_view tag = line.substr(b + 1, e - b - 1);
    for (idx = 0; idx < items.size() && items[idx].stringField("tag") != tag; idx++) {
    }
  }
  // Also catches a position past the end, so the erase below gets a valid index.
  if (idx >= items.size()) return Error{"配置里没有"};
  // The tag and the count of extra entries are taken out before the erase, because the item and
  // any pointer into it are gone afterwards.
  std::string tag(items[idx].stringField("tag"));
  const json::Value* extra = items[idx].find("extra");
  int deps = extra != nullptr ? static_cast<int>(extra->asDouble()) : 0;
  items.erase(items.begin() + static_cast<ptrdiff_t>(idx));
  qlclient::PrunedConfig out{json::encode(*root), {entry(tag)}};
  for (int i = 0; i < deps; i++) {
    out.skipped.push_back({tag + "-dep" + std::to_string(i), "detour", tag});
  }
  return out;
}

// Joins the entries with single spaces, the form in which the log shows them between the brackets
// of "skipped nodes: [...]".
std::string compact(const std::vector<qlclient::skippedNode>& entries) {
  std::string s;
  for (const qlclient::skippedNode& e : entries) {
    if (!s.empty()) s += ' ';
    qlclient::appendCompact(s, e);
  }
  return s;
}

// n outbounds the stand-in's check refuses one after another, then a good one.
std::string brokenNodes(int n, int extraAt = -1) {
  // `extraAt` picks the node that carries "extra":1, for which fakePrune reports two entries
  // instead of one; the default -1 matches no node. Since the broken nodes come first, dropping
  // one moves the next to position 0, and successive checks complain about outbound[0] with p0,
  // p1, p2 and so on.
  std::string s = R"({"outbounds":[)";
  for (int i = 0; i < n; i++) {
    s += R"({"type":"vless","tag":"p)" + std::to_string(i) +
         R"(","standin_broken":true,"standin_reason":"p)" + std::to_string(i) + " broken\"";
    if (i == extraAt) s += R"(,"extra":1)";
    s += "},";
  }
  // The good outbound also closes the list after the loop's trailing comma, so the JSON is valid
  // even for n = 0.
  return s + R"({"type":"direct","tag":"direct"}]})";
}

std::string withStandin(const std::string& knobs) {
  return R"({"outbounds":[{"type":"direct","tag":"direct"}],"standin":)" + knobs + "}";
}

// Gives 0 for a path that cannot be looked up, so a missing file fails a comparison with 0600
// instead of passing unnoticed.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// Signal 0 only asks whether the process exists. A zombie still exists, so false means the process
// has been reaped as well.
bool alive(pid_t pid) { return kill(pid, 0) == 0; }

// Gives each test its own run directory and at most one current Kernel. The callback captures the
// fixture and counts into exits_, so exits_ must outlive kernel_, which the order of the members
// ensures.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QL_SKIP_UNLESS_ROOT("the helper runs a kernel only from root's files and directories, "
                        "and these tests copy the stand-in into directories of their own");
    Status trusted = checkRootOnly(testing::standinKernel());
    ASSERT_TRUE(trusted.ok()) << trusted.message()
                              << " (QL_TEST_STANDIN_KERNEL may name a root-owned copy)";
  }

  KernelHooks hooks() {
    KernelHooks h;
    h.pruneFailedNode = fakePrune;
    return h;
  }
  // Replaces the current Kernel: the new one is built first, then the old one is destroyed, which
  // ends a kernel it still runs. References from an earlier call dangle after that. The run
  // directory and the exit count carry over from one Kernel to the next.
  Kernel& make(std::string core, KernelHooks h, KernelLimits limits = {}) {
    kernel_ = std::make_unique<Kernel>(std::move(core), dir_.path(), std::move(h));
    kernel_->setOnExit([this] { exits_(); });
    kernel_->setLimits(limits);
    return *kernel_;
  }
  Kernel& make(KernelLimits limits = {}) { return make(testing::standinKernel(), hooks(), limits); }

  testing::TempDir dir_;
  testing::CallCounter exits_;
  std::unique_ptr<Kernel> kernel_;  // last: destroyed (and stopped) first
};

TEST_F(KernelTest, PathsAreInTheRunDirectory) {
  Kernel& k = make();
  EXPECT_EQ(k.configPath(), dir_.path() + "/config.json");
  EXPECT_EQ(k.logPath(), dir_.path() + "/kernel.log");
  EXPECT_EQ(k.pidPath(), dir_.path() + "/kernel.pid");
}

// The version is known without a launch because it is asked of the kernel file itself, while pid
// and since stay 0 until something runs.
TEST_F(KernelTest, NeverLaunchedIsStoppedWithVersionAndNoMessage) {
  Kernel& k = make();
  EXPECT_FALSE(k.running());
  KernelStatus r = k.status();
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.version, "1.11.4");
  EXPECT_EQ(r.exitError, "");
  EXPECT_EQ(r.pid, 0);
  EXPECT_EQ(r.since, 0);
  k.stop();  // nothing runs: returns at once
  // A stop with no process behind it must not report an exit.
  EXPECT_EQ(exits_.count(), 0);
}

TEST_F(KernelTest, LaunchWritesItsFilesAndStopEndsIt) {
  Kernel& k = make();
  std::string config = withStandin("{}");
  // The two clock readings enclose the launch, so `since`, in milliseconds since the epoch, has to
  // fall between them.
  auto before = std::chrono::system_clock::now();
  Result<qlclient::PrunedConfig> r = k.start(config);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->skipped.empty());
  ASSERT_TRUE(k.running());

  KernelStatus s = k.status();
  EXPECT_TRUE(s.running);
  EXPECT_GT(s.pid, 1);
  EXPECT_EQ(s.version, "1.11.4");
  EXPECT_GE(s.since, std::chrono::duration_cast<milliseconds>(before.time_since_epoch()).count());
  EXPECT_LE(s.since, std::chrono::duration_cast<milliseconds>(after.time_since_epoch()).count());
  EXPECT_EQ(*readFile(k.configPath()), config);
  // An exact comparison: the file holds the digits alone, with no line feed.
  EXPECT_EQ(*readFile(k.pidPath()), std::to_string(s.pid));
  EXPECT_THAT(*readFile(k.logPath()), HasSubstr("sing-box started"));
  for (const std::string& p : {k.configPath(), k.pidPath(), k.logPath()}) {
    EXPECT_EQ(modeOf(p), 0600u) << p;
  }
  // The config is written under this temporary name first; a finished start leaves none behind.
  EXPECT_FALSE(exists(k.configPath() + ".tmp"));
  // With nothing pruned, the config comes back byte for byte and is not encoded anew.
  EXPECT_EQ(r->config, config);

  k.stop();
  EXPECT_FALSE(k.running());
  EXPECT_FALSE(alive(static_cast<pid_t>(s.pid)));  // reaped, not a zombie
  EXPECT_FALSE(exists(k.pidPath()));
  // stop() may return before the callback has run, so this waits for the count instead of reading
  // it.
  EXPECT_EQ(exits_.waitFor(1), 1);
  KernelStatus after_stop = k.status();
  EXPECT_FALSE(after_stop.running);
  EXPECT_EQ(after_stop.exitError, "");  // ended with status 0 on SIGTERM
  EXPECT_EQ(after_stop.pid, 0);
  EXPECT_EQ(after_stop.since, 0);
  EXPECT_THAT(*readFile(k.logPath()), HasSubstr("sing-box closed"));  // log kept
}

// The callback needs the lock that the caller of stop() holds. If stop() waited for the callback,
// neither could go on; so it may wait for the process but not for onExit.
TEST_F(KernelTest, StopUnderTheOwnersLockDoesNotDeadlockWithOnExit) {
  std::mutex mu;  // the helper's lock, which its exit callback takes
  // Declared after the mutex and so destroyed before it: a callback that is still under way can
  // lock `mu` to the end.
  Kernel k(testing::standinKernel(), dir_.path(), hooks());
  k.setOnExit([&] {
    std::lock_guard<std::mutex> l(mu);
    exits_();
  });
  // More than one round, because a start must also work while the callback of the previous round
  // may still be waiting for the lock.
  for (int i = 0; i < 3; i++) {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_TRUE(k.start(withStandin("{}")).ok());
    k.stop();
    EXPECT_FALSE(k.running());
  }
  // Checked once the lock is free; the callbacks held up during the loop can all finish now.
  EXPECT_EQ(exits_.waitFor(3), 3);
}

TEST_F(KernelTest, ReloadKeepsPidSinceAndLogAndWaitsForNewText) {
  Kernel& k = make();
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  KernelStatus first = k.status();
  std::string firstLog = *readFile(k.logPath());

  // The delay separates the signal from the answer. The log already holds one "sing-box started",
  // so a wait that read from its beginning would return before the second one is written.
  std::string second = withStandin(R"({"start_delay_ms":50})");
  Result<qlclient::PrunedConfig> r = k.start(second);
  ASSERT_TRUE(r.ok()) << r.message();
  KernelStatus s = k.status();
  EXPECT_EQ(s.pid, first.pid);
  EXPECT_EQ(s.since, first.since);
  std::string log = *readFile(k.logPath());
  // A reload appends to the log; only a launch starts a new one.
  EXPECT_THAT(log, StartsWith(firstLog));
  EXPECT_EQ(count(log, "sing-box started"), 2);
  EXPECT_EQ(*readFile(k.configPath()), second);

  // The log already says started; only the answer to this signal counts.
  std::string refused = withStandin(R"({"fail_reload":true})");
  r = k.start(refused);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), StartsWith("reload failed: ERROR["));
  EXPECT_THAT(r.message(), EndsWith("] reload service: standin: reload refused"));
  // A refused reload leaves the new config on disk; the old one is not put back.
  EXPECT_EQ(*readFile(k.configPath()), refused);

  // A reload that never reports is not stopped either.
  k.setLimits(KernelLimits{.started = milliseconds(300)});
  r = k.start(withStandin(R"({"start_delay_ms":600000})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "kernel did not report started in time");
  // Unlike a launch that times out, which is stopped, a reload that times out leaves the running
  // kernel with its pid, and no exit is reported.
  EXPECT_TRUE(k.running());
  EXPECT_EQ(k.status().pid, first.pid);
  EXPECT_EQ(exits_.count(), 0);
}

TEST_F(KernelTest, RelaunchAfterStopTruncatesTheLogAndWritesTheNewPid) {
  Kernel& k = make();
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  pid_t old = static_cast<pid_t>(k.status().pid);
  k.stop();
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  KernelStatus s = k.status();
  EXPECT_NE(s.pid, old);
  // One marker and not two: the second launch emptied the log of the first.
  EXPECT_EQ(count(*readFile(k.logPath()), "sing-box started"), 1);
  // The first watcher's removal of "kernel.pid" came before the new write.
  EXPECT_EQ(*readFile(k.pidPath()), std::to_string(s.pid));
}

TEST_F(KernelTest, KilledFromOutsideCallsOnExitAndReportsTheSignal) {
  Kernel& k = make();
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  pid_t pid = static_cast<pid_t>(k.status().pid);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(exits_.waitFor(1), 1);
  EXPECT_FALSE(k.running());  // already false when onExit ran
  KernelStatus s = k.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.exitError, "signal: killed");
  EXPECT_FALSE(exists(k.pidPath()));
  // The exit has already been reported, so stopping afterwards must not call onExit a second time.
  k.stop();
  EXPECT_EQ(exits_.count(), 1);
}

// start() must not leave a half-started process behind. The error tells why the start failed,
// while status() tells how the process ended: by its own exit code, with status 0 on SIGTERM (an
// empty text), or by SIGKILL once the grace is over.
TEST_F(KernelTest, LaunchThatDoesNotReportStartedIsStopped) {
  struct Case {
    const char* knobs;
    milliseconds grace;
    const char* error;
    const char* outcome;  // status message afterwards
  } cases[] = {
      {R"({"exit_before_start":true,"exit_code":3})", timeLimits().kernelGrace,
       "kernel exited: FATAL[0000] start service: standin: exit before start", "exit status 3"},
      {R"({"start_delay_ms":600000})", timeLimits().kernelGrace,
       "kernel did not report started in time", ""},
      {R"({"start_delay_ms":600000,"ignore_sigterm":true})", milliseconds(300),
       "kernel did not report started in time", "signal: killed"},
  };
  // The count is cumulative, as exits_ belongs to the fixture and not to the Kernel made anew for
  // each case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    // Long enough for the stand-in to have read its knobs before SIGTERM.
    Kernel& k = make(KernelLimits{.started = milliseconds(1500), .grace = c.grace});
    Result<qlclient::PrunedConfig> r = k.start(withStandin(c.knobs));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
    EXPECT_FALSE(k.running());
    EXPECT_EQ(k.status().exitError, c.outcome);
    EXPECT_EQ(exits_.waitFor(++n), n);
    EXPECT_FALSE(exists(k.pidPath()));
  }
}

TEST_F(KernelTest, SlowStartWithinTheLimitSucceeds) {
  Kernel& k = make();
  Result<qlclient::PrunedConfig> r = k.start(withStandin(R"({"start_delay_ms":300})"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(k.running());
}

TEST_F(KernelTest, KernelIgnoringSigtermIsKilledAfterTheGrace) {
  // launchd's ExitTimeOut for the helper is sized for this grace plus the
  // DNS restore, so a shorter or longer default must be a decision.
  EXPECT_EQ(Kernel(testing::standinKernel(), dir_.path(), hooks()).limits().grace,
            std::chrono::seconds(10));
  // A short grace, so the test waits 300 ms for the SIGKILL instead of the default ten seconds.
  Kernel& k = make(KernelLimits{.grace = milliseconds(300)});
  ASSERT_TRUE(k.start(withStandin(R"({"ignore_sigterm":true})")).ok());
  k.stop();
  EXPECT_FALSE(k.running());
  EXPECT_EQ(k.status().exitError, "signal: killed");
}

// The error carries the last non-blank line of the check's output, trimmed: from "first", "  last
// \r", "" and " " it is "last". A check that prints nothing, or a kernel file that does not exist,
// leaves the text after the colon empty.
TEST_F(KernelTest, CheckFailureNamesTheLastLine) {
  struct Case {
    std::string core;
    std::string knobs;
    std::string error;
  } cases[] = {
      {testing::standinKernel(), R"({"check_fail":"FATAL[0000] boom"})",
       "config check failed: FATAL[0000] boom"},
      {testing::standinKernel(), R"({"check_fail":["first","  last \r",""," "]})",
       "config check failed: last"},
      {testing::standinKernel(), R"({"check_fail":""})", "config check failed: "},
      {dir_.file("missing-core"), "{}", "config check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knobs);
    Kernel& k = make(c.core, hooks());
    std::string config = withStandin(c.knobs);
    // None of these lines names an outbound, so fakePrune refuses them and the start ends after
    // its first check.
    Result<qlclient::PrunedConfig> r = k.start(config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
    // The config is written before the check and stays there after a failure; the log and the pid
    // file belong to the launch, which is not reached.
    EXPECT_EQ(*readFile(k.configPath()), config);
    EXPECT_FALSE(exists(k.logPath()));
    EXPECT_FALSE(exists(k.pidPath()));
  }
}

TEST_F(KernelTest, RefusedPruningEndsWithTheCheckLine) {
  KernelHooks h = hooks();
  h.pruneFailedNode = [](std::string_view, std::string_view) -> Result<qlclient::PrunedConfig> {
    return Error{"报错指向的不是节点"};
  };
  Kernel& k = make(testing::standinKernel(), h);
  Result<qlclient::PrunedConfig> r = k.start(brokenNodes(1));
  ASSERT_FALSE(r.ok());
  // The answer is the kernel's own line; the hook's reason for refusing does not reach the caller.
  EXPECT_EQ(r.message(), "config check failed: FATAL[0000] initialize outbound[0]: p0 broken");
}

TEST_F(KernelTest, PrunesUpToTwentyEntriesInOrder) {
  Kernel& k = make();
  ::testing::internal::CaptureStderr();
  // Twenty is still allowed: twenty checks fail and drop a node each, and the next one passes with
  // only "direct" left.
  Result<qlclient::PrunedConfig> r = k.start(brokenNodes(20));
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.message();
  std::vector<qlclient::skippedNode> want;
  for (int i = 0; i < 20; i++) want.push_back(entry("p" + std::to_string(i)));
  EXPECT_EQ(r->skipped, want);
  // Each pruning step writes a line of its own with just the entries of that step, not the list so
  // far.
  EXPECT_EQ(count(log, "skipped nodes: "), 20);
  EXPECT_THAT(log, HasSubstr(" skipped nodes: [" + compact({want[0]}) + "]\n"));
  EXPECT_THAT(log, HasSubstr(" skipped nodes: [" + compact({want[19]}) + "]\n"));
  // Encoding after a pruning puts "tag" before "type", although brokenNodes writes them the other
  // way round.
  EXPECT_EQ(*readFile(k.configPath()), R"({"outbounds":[{"tag":"direct","type":"direct"}]})");
  EXPECT_EQ(r->config, *readFile(k.configPath()));  // what the kernel runs
}

TEST_F(KernelTest, MoreThanTwentyEntriesFailTheStart) {
  struct Case {
    std::string config;
    std::string error;
    int logged;
  } cases[] = {
      // The 21st check fails: its node is not dropped.
      {brokenNodes(21), "config check failed: FATAL[0000] initialize outbound[0]: p20 broken", 20},
      // A pruning that would bring 19 to 21 fails at once.
      {brokenNodes(25, 19), "config check failed: FATAL[0000] initialize outbound[0]: p19 broken",
       19},
  };
  for (const Case& c : cases) {
    Kernel& k = make();
    ::testing::internal::CaptureStderr();
    Result<qlclient::PrunedConfig> r = k.start(c.config);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
    // The step that would pass the limit is not logged. In the second case p0 to p18 make 19
    // entries, and p19 with its extra one would make 21, so 19 lines are written and the error
    // names p19.
    EXPECT_EQ(count(log, "skipped nodes: "), c.logged);
    EXPECT_FALSE(k.running());
  }
}

TEST_F(KernelTest, TagFormAndEntriesOfOneStepAreLoggedTogether) {
  Kernel& k = make();
  // The broken node is second in the list and the check names it by tag, which takes fakePrune
  // through its search by tag. Its "extra":2 adds two "detour" entries to the node's own.
  std::string config =
      R"({"outbounds":[{"type":"direct","tag":"direct"},)"
      R"({"type":"vless","tag":"proxy-a","standin_broken":"tag","extra":2}]})";
  ::testing::internal::CaptureStderr();
  Result<qlclient::PrunedConfig> r = k.start(config);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.message();
  std::vector<qlclient::skippedNode> want = {
      entry("proxy-a"),
      {"proxy-a-dep0", "detour", "proxy-a"},
      {"proxy-a-dep1", "detour", "proxy-a"}};
  EXPECT_EQ(r->skipped, want);
  EXPECT_THAT(log, HasSubstr(" skipped nodes: [" + compact(want) + "]\n"));
}

TEST_F(KernelTest, FileErrorsAreReturned) {
  {
    // The temporary config is the first file a start writes, so a missing run directory shows up
    // as an error about that name.
    Kernel k(testing::standinKernel(), dir_.file("missing"), hooks());
    Result<qlclient::PrunedConfig> r = k.start("{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(),
              "open " + dir_.file("missing") + "/config.json.tmp: no such file or directory");
  }
  Kernel& k = make();
  // A directory in the log's place gets past the config check and fails the launch when the log is
  // opened, before there is a process or a pid file.
  ASSERT_EQ(mkdir(k.logPath().c_str(), 0700), 0);
  Result<qlclient::PrunedConfig> r = k.start(withStandin("{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "open " + k.logPath() + ": is a directory");
  EXPECT_FALSE(k.running());
  EXPECT_FALSE(exists(k.pidPath()));
}

// A kernel file that is root's but whose signature the check refuses (on
// macOS: not from the helper's team) is neither written for nor run, and
// each reason is logged once however often it is asked for.
TEST_F(KernelTest, AKernelWhoseSignatureIsRefusedIsNeverRun) {
  std::vector<std::string> asked;
  // The verdict stands in for the signature check while this object lives, and notes each path it
  // is asked about.
  testing::ScopedSignatureVerdict refuse([&](const std::string& path) -> Status {
    asked.push_back(path);
    return Error{"code signature: not accepted: another team"};
  });
  Kernel& k = make();
  const std::string want =
      "kernel " + testing::standinKernel() + ": code signature: not accepted: another team";
  ::testing::internal::CaptureStderr();
  Result<qlclient::PrunedConfig> r = k.start(withStandin("{}"));
  EXPECT_EQ(r.message(), want);
  // The version query would run the file too, so it is refused in the same way and answers with
  // nothing.
  EXPECT_EQ(k.version(), "");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(log, "refused: " + want + "\n"), 1) << log;
  EXPECT_FALSE(k.running());
  // The refusal comes before the config is written, not merely before the launch.
  EXPECT_FALSE(exists(k.configPath()));
  EXPECT_FALSE(exists(k.logPath()));
  // Asked twice, once for the start and once for the version: a refusal is not remembered in place
  // of a new check, only its log line is held back.
  EXPECT_EQ(asked, std::vector<std::string>(2, testing::standinKernel()));
}

// "Started" wins over a reload failure whichever comes first in the text, and the last line counts
// only when neither marker is found. The offset 22 is the length of "INFO sing-box started\n", so
// that marker lies before the part that is read; an offset of 1000 lies past the end and reads
// nothing.
TEST_F(KernelTest, WaitStartedReadsFromTheOffsetAndTestsInOrder) {
  struct Case {
    std::string log;
    int64_t offset;
    std::string error;  // empty: started
  } cases[] = {
      {"INFO sing-box started\nERROR reload service: x\n", 0, ""},
      {"ERROR reload service: x\nINFO sing-box started\n", 0, ""},
      {"INFO a\nERROR[0001] reload service: bad\n\n  \n", 0,
       "reload failed: ERROR[0001] reload service: bad"},
      {"INFO a\nFATAL last words\r\n", 0, "kernel exited: FATAL last words"},
      {"INFO sing-box started\nFATAL after\n", 22, "kernel exited: FATAL after"},
      {"INFO sing-box started\n", 1000, "kernel exited: "},
      {"", 0, "kernel exited: "},
      // Read in pieces: a marker across two of them, a last line longer
      // than one.
      {std::string(65530, 'x') + "sing-box started\n", 0, ""},
      {std::string(65530, 'x') + "reload service: y\n", 0,
       "reload failed: " + std::string(65530, 'x') + "reload service: y"},
      {"a\n" + std::string(70000, 'y') + "\n\n", 0, "kernel exited: " + std::string(70000, 'y')},
  };
  Kernel& k = make();  // never launched: the kernel reads as ended
  for (const Case& c : cases) {
    // Written straight to the path: without a launch the record holds no descriptor of the log and
    // opens the file when it reads.
    ASSERT_TRUE(writeFile(k.logPath(), c.log, 0600).ok());
    Status s = k.waitStarted(c.offset, milliseconds(60000));
    // Compared by hand and cut to 80 characters, so a failure does not print lines of 70000 bytes.
    EXPECT_TRUE(s.message() == c.error) << c.log.substr(0, 80) << "...: " << s.message().substr(0, 80);
    EXPECT_EQ(s.ok(), c.error.empty());
  }
}

// A kernel that dies without a word (killed outright, say during a reload)
// is answered with how it ended, as status reports it later.
TEST_F(KernelTest, KernelExitedWithoutWordsGivesTheOutcome) {
  Kernel& k = make();
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  // The wait begins at the end of the log, so there is no last line to quote and the outcome of
  // the process takes its place.
  int64_t offset = fileSize(k.logPath());
  ASSERT_EQ(kill(static_cast<pid_t>(k.status().pid), SIGKILL), 0);
  // Waits until the exit has been recorded; the outcome asked for below is known from then on.
  ASSERT_EQ(exits_.waitFor(1), 1);
  EXPECT_EQ(k.waitStarted(offset, milliseconds(60000)).message(), "kernel exited: signal: killed");
  EXPECT_EQ(k.status().exitError, "signal: killed");
}

// Whatever the kernel forks goes with it: on stop, and when the kernel
// itself is killed from outside.
TEST_F(KernelTest, ForkedChildrenEndWithTheKernel) {
  auto child = [&](Kernel& k) {
    std::string log = *readFile(k.logPath());
    size_t at = log.find("standin child ");
    // 14 is the length of "standin child "; the pid follows it. Without such a line the result is
    // 0, which the caller's check for more than 1 rejects.
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(log.c_str() + at + 14));
  };
  // Our subreaper inherits the child; reaping it tells that it ended.
  auto gone = [](pid_t pid) {
    // Without reaping, a dead child would remain as a zombie and kill() would go on finding it.
    // WNOHANG keeps the poll from blocking while the child lives.
    waitpid(pid, nullptr, WNOHANG);
    return kill(pid, 0) != 0;
  };
  for (bool fromOutside : {false, true}) {
    SCOPED_TRACE(fromOutside ? "kernel killed" : "stop");
    Kernel& k = make();
    ASSERT_TRUE(k.start(withStandin(R"({"fork_child":true})")).ok());
    pid_t c = child(k);
    ASSERT_GT(c, 1);
    ASSERT_EQ(getpgid(c), static_cast<pid_t>(k.status().pid));  // the kernel leads its group
    if (fromOutside) {
      // Signals the kernel alone, not its group, so the child's end has to come from the Kernel
      // noticing the exit.
      kill(static_cast<pid_t>(k.status().pid), SIGKILL);
    } else {
      k.stop();
    }
    EXPECT_TRUE(testing::eventually([&] { return gone(c); })) << c;
  }
}

// Nothing of the helper's environment reaches the kernel: not HOME, SUDO_*
// nor ENABLE_DEPRECATED_*, for the check, the run and the version query.
TEST_F(KernelTest, KernelRunsWithAFixedEnvironment) {
  // The exact text expected: kKernelPath is the whole environment, so one more variable would
  // break the comparison.
  const std::string want = std::string("environment: ") + kKernelPath;
  const char* home = getenv("HOME");
  // Copied, because the setenv below may invalidate the text getenv returned. Afterwards `home`
  // serves only to tell whether the variable was set.
  const std::string savedHome = home ? home : "";
  setenv("HOME", "/home/someone", 1);
  setenv("SUDO_UID", "501", 1);
  setenv("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS", "true", 1);
  Kernel& k = make();
  Result<qlclient::PrunedConfig> check = k.start(withStandin(R"({"print_env":"check"})"));
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.message(), "config check failed: " + want);
  ASSERT_TRUE(k.start(withStandin(R"({"print_env":"run"})")).ok());
  EXPECT_THAT(*readFile(k.logPath()), HasSubstr(want + "\n"));
  k.stop();
  // A script in the kernel's place prints its environment as its version. It leaves out PWD, which
  // the shell sets itself, and turns line feeds into spaces, since only the first line counts; the
  // trailing space is trimmed.
  std::string script = dir_.file("script-core");
  ASSERT_TRUE(writeFile(script,
                        "#!/bin/sh\necho \"sing-box version $(env | grep -v '^PWD=' | tr '\\n' ' ')\"\n",
                        0700)
                  .ok());
  EXPECT_EQ(make(script, hooks()).version(), kKernelPath);
  unsetenv("SUDO_UID");
  unsetenv("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS");
  home ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
}

// The log stays near its bound whatever the kernel writes; `logs` (the
// tail), the start wait and the reload offset stay right across rotations.
TEST_F(KernelTest, LogIsRotatedAtItsBound) {
  KernelLimits limits;
  // 65536 bytes, so the 300000 a chatty run writes take the log well past the bound.
  limits.logRotateAt = 64 << 10;
  Kernel& k = make(limits);
  auto rotated = [&] {
    return testing::eventually(
        [&] { return exists(k.previousLogPath()) && fileSize(k.logPath()) < (64 << 10); });
  };
  // The previous file followed by the current one, in the order they were written. The tail must
  // equal the end of this text even when it spans both files.
  auto whole = [&] { return *readFile(k.previousLogPath()) + *readFile(k.logPath()); };
  ASSERT_TRUE(k.start(withStandin(R"({"chatty_bytes":300000})")).ok());
  ASSERT_TRUE(rotated());
  // The logical size goes on counting what was rotated away, although the file itself is below the
  // bound by now.
  EXPECT_GE(k.logSize(), 300000);
  std::string all = whole();
  EXPECT_EQ(k.tail(65536), all.substr(all.size() - 65536));
  // Each reload answers with text after a rotation; a wrong offset would
  // read nothing (or old text) and time out.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(k.start(withStandin(R"({"chatty_bytes":300000})")).ok()) << i;
    ASSERT_TRUE(rotated());
  }
  Result<qlclient::PrunedConfig> refused =
      k.start(withStandin(R"({"fail_reload":true})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("reload service: standin: reload refused"));
  // The limit comes to 562144 bytes, while the launch and the two reloads ask for 900000 between
  // them, so a log that kept everything would fail here.
  EXPECT_LT(fileSize(k.previousLogPath()) + fileSize(k.logPath()), 4 * (64 << 10) + 300000);
  // A new launch begins a new log.
  k.stop();
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  // A previous file left in place would let the tail mix text of the old launch into the new one.
  EXPECT_FALSE(exists(k.previousLogPath()));
  EXPECT_EQ(count(*readFile(k.logPath()), "sing-box started"), 1);
}

// A check or version query that never answers is ended at its limit.
TEST_F(KernelTest, HungCheckAndVersionAreEnded) {
  KernelLimits limits;
  limits.check = milliseconds(300);
  limits.version = milliseconds(300);
  limits.grace = milliseconds(100);
  Kernel& k = make(limits);
  Result<qlclient::PrunedConfig> r =
      k.start(withStandin(R"({"check_delay_ms":600000})"));
  ASSERT_FALSE(r.ok());
  // The reason for ending the check takes the place of the kernel's last line in the same error.
  EXPECT_EQ(r.message(), "config check failed: standin-kernel check: no answer in 300 ms");
  EXPECT_FALSE(k.running());
  std::string script = dir_.file("hung-core");
  // exec makes the sleep replace the shell, so the process to be ended is the one that hangs and
  // no child is left over.
  ASSERT_TRUE(writeFile(script, "#!/bin/sh\nexec sleep 600\n", 0700).ok());
  Kernel& hung = make(script, hooks(), limits);
  EXPECT_EQ(hung.version(), "");
}

TEST_F(KernelTest, WaitStartedWakesOnNewTextAndTimesOut) {
  // The log is read again only after ten minutes, later than the wait's own
  // limit: only the log watch can end the second wait with success.
  Kernel& k = make(KernelLimits{.reread = std::chrono::minutes(10)});
  ASSERT_TRUE(k.start(withStandin("{}")).ok());
  int64_t offset = fileSize(k.logPath());
  // Nothing is appended during this wait. The marker from the launch lies before the offset and
  // must not count as an answer.
  Status s = k.waitStarted(offset, milliseconds(200));
  EXPECT_EQ(s.message(), "kernel did not report started in time");

  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // A descriptor of its own in append mode, so the line lands after whatever the kernel has
    // written.
    int fd = open(k.logPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    std::string line = "INFO[0001] sing-box started (from test)\n";
    (void)!write(fd, line.data(), line.size());
    close(fd);
  });
  s = k.waitStarted(offset, milliseconds(60000));
  // Joined before the result is looked at, as destroying a thread that is still joinable would end
  // the program.
  writer.join();
  EXPECT_TRUE(s.ok()) << s.message();
}

TEST(VersionText, TakesTheFirstLineLessThePrefix) {
  struct Case {
    const char* out;
    const char* want;
  } cases[] = {
      {"sing-box version 1.11.4\n\nEnvironment: go1.23.4\n", "1.11.4"},
      {"sing-box version 1.2.3", "1.2.3"},
      {"sing-box version\n", ""},
      {"sing-box versio\n", "sing-box versio"},
      {"  2.0.0 \r\nmore", "2.0.0"},
      {"Sing-box version 1", "Sing-box version 1"},
      {"sing-box version\t1.0-beta \u00a0\nx", "1.0-beta"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(versionText(c.out), c.want) << c.out;
}

// An empty answer is not kept, so a kernel file that appears later is asked again. Once known, the
// version is answered even after the file is gone.
TEST_F(KernelTest, VersionIsCachedOnlyOnceKnown) {
  std::string core = dir_.file("core");
  Kernel& k = make(core, hooks());
  EXPECT_EQ(k.version(), "");
  EXPECT_EQ(k.status().version, "");
  std::filesystem::copy_file(testing::standinKernel(), core);
  EXPECT_EQ(k.version(), "1.11.4");
  std::filesystem::remove(core);
  EXPECT_EQ(k.version(), "1.11.4");
}

TEST_F(KernelTest, TailCutsBytesFromTheEnd) {
  Kernel& k = make();
  // A log that does not exist yet reads as empty and is not an error.
  EXPECT_EQ(k.tail(10), "");
  ASSERT_TRUE(writeFile(k.logPath(), "0123456789", 0600).ok());
  EXPECT_EQ(k.tail(4), "6789");
  // Asking for exactly the size, or for more, gives the whole text.
  EXPECT_EQ(k.tail(10), "0123456789");
  EXPECT_EQ(k.tail(4096), "0123456789");
}

TEST_F(KernelTest, DestroyingTheRecordEndsItsKernel) {
  pid_t pid;
  {
    Kernel k(testing::standinKernel(), dir_.path(), hooks());
    k.setOnExit([this] { exits_(); });
    ASSERT_TRUE(k.start(withStandin("{}")).ok());
    pid = static_cast<pid_t>(k.status().pid);
  }
  // Read without waiting: unlike stop(), the destructor returns only after the callback has run,
  // so nothing can call into the owner once the Kernel is gone.
  EXPECT_EQ(exits_.count(), 1);  // the watcher had finished
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace ql
