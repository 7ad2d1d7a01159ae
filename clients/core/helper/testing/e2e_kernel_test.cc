// The kernel through the control socket: start, reload, stop, status, logs,
// failed starts, pruning, attachment, a kernel that dies, orphans.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;
using KernelE2E = HelperE2E;

bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// Closes the app's connection and returns once the helper has handled it:
// the helper closes its end only after it has counted the connection out.
void hangUp(std::unique_ptr<RootClient>& app) {
  app->shutdownWrite();
  while (!app->readLine().empty()) {
  }
  app.reset();
}

TEST_F(KernelE2E, StartReloadStatusLogsStop) {
  startHelper();
  EXPECT_EQ(ask(R"({"cmd":"status"})"), R"({"ok":true,"kernel":"1.11.4","status":"stopped"})"
                                        "\n");
  std::string started = ask(startLine(kernelConfig()));
  ASSERT_EQ(field(started, "ok"), "true") << started;
  EXPECT_EQ(field(started, "status"), "running");
  EXPECT_EQ(field(started, "kernel"), "1.11.4");
  int pid = std::atoi(field(started, "pid").c_str());
  std::string since = field(started, "since");
  ASSERT_TRUE(alive(pid));
  EXPECT_EQ(readFile(sb_->runDir() + "/kernel.pid").value(), std::to_string(pid));
  struct stat st;
  ASSERT_EQ(stat((sb_->runDir() + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the helper's leaks into the kernel: no socket, no file of its own.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::string target = fs::read_symlink(fd.path()).string();
    EXPECT_EQ(target.find("socket:"), std::string::npos) << target;
    EXPECT_EQ(target.find(sb_->dataDir + "/run/config.json"), std::string::npos) << target;
    EXPECT_EQ(target.find("dns-backup"), std::string::npos) << target;
  }

  // A second start reloads the same process.
  std::string reloaded = ask(startLine(kernelConfig()));
  EXPECT_EQ(field(reloaded, "pid"), std::to_string(pid)) << reloaded;
  EXPECT_EQ(field(reloaded, "since"), since);
  EXPECT_EQ(ask(R"({"cmd":"hello"})"), R"({"ok":true,"helper":"1","kernel":"1.11.4"})"
                                       "\n");
  std::string logs = field(ask(R"({"cmd":"logs"})"), "log");
  EXPECT_NE(logs.find("sing-box started"), std::string::npos) << logs;

  std::string stopped = ask(R"({"cmd":"stop"})");
  EXPECT_EQ(stopped, R"({"ok":true,"kernel":"1.11.4","status":"stopped"})"
                     "\n");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(fs::exists(sb_->runDir() + "/kernel.pid"));
  EXPECT_EQ(ask(R"({"cmd":"stop"})"), stopped);
}

TEST_F(KernelE2E, FailedStartsAnswerWithTheLogAndChangeNothing) {
  startHelper();
  std::string check = ask(startLine(kernelConfig(R"("standin":{"check_fail":"FATAL[0000] bad thing"})")));
  EXPECT_EQ(field(check, "error"), "config check failed: FATAL[0000] bad thing") << check;
  std::string exited =
      ask(startLine(kernelConfig(R"("standin":{"exit_before_start":true,"exit_code":3})")));
  EXPECT_EQ(field(exited, "error").rfind("kernel exited: ", 0), 0u) << exited;
  EXPECT_NE(field(exited, "log"), "");
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "message"), "exit status 3");
  // The system DNS was never touched.
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_FALSE(backupExists());
  // Vetting failures answer with their message.
  EXPECT_EQ(field(ask(R"({"cmd":"start"})"), "error"), "config is empty");
  EXPECT_EQ(field(ask(startLine(R"({"log":{"output":"x"},"log":{}})")), "error"),
            "config: duplicate option \"log\"");
  // A tor node that would have the root kernel run a program found in PATH.
  std::string tor = R"("outbounds":[{"type":"tor","tag":"t","executable_path":"sh","extra_args":["-c","id"]}])";
  EXPECT_EQ(field(ask(startLine(R"({"dns":{"servers":[{"type":"local","tag":"local-dns"}]},)" + tor + "}")), "error"),
            "config: executable_path \"sh\" must be an absolute path");
  EXPECT_FALSE(fs::exists(sb_->runDir() + "/kernel.pid"));
}

TEST_F(KernelE2E, BrokenNodesArePrunedAndListed) {
  startHelper();
  std::string config = R"({"dns":{"servers":[{"type":"local","tag":"local-dns"}]},)"
                       R"("inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],)"
                       R"("outbounds":[{"type":"selector","tag":"proxy","outbounds":["a","b"],"default":"a"},)"
                       R"({"type":"vless","tag":"a","standin_broken":true,"standin_reason":"bad key"},)"
                       R"({"type":"vless","tag":"relay","detour":"a"},)"
                       R"({"type":"vless","tag":"b"},{"type":"direct","tag":"direct"}],)"
                       R"("route":{"final":"proxy"}})";
  std::string r = ask(startLine(config));
  ASSERT_EQ(field(r, "status"), "running") << r;
  EXPECT_EQ(field(r, "skipped"),
            R"([{"tag":"a","reason":"kernel","detail":"bad key"},{"tag":"relay","reason":"detour","detail":"a"}])");
  EXPECT_TRUE(helper_->waitLog("skipped nodes: ["));
}

TEST_F(KernelE2E, KernelKilledFromOutsideIsNoticedAndGivesTheDNSBack) {
  startHelper();
  std::string r = ask(startLine(kernelConfig()));
  int pid = std::atoi(field(r, "pid").c_str());
  ASSERT_GT(pid, 0) << r;
  EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
  kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return field(ask(R"({"cmd":"status"})"), "status") == "stopped"; }));
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "message"), "signal: killed");
  EXPECT_TRUE(eventually([&] { return !backupExists(); }));
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
}

TEST_F(KernelE2E, TheLastAttachedConnectionStopsTheKernel) {
  startHelper();
  auto app1 = root(), app2 = root();
  ASSERT_TRUE(app1 && app2);
  EXPECT_EQ(app1->request(R"({"cmd":"attach"})"), "{\"ok\":true}\n");
  EXPECT_EQ(app1->request(R"({"cmd":"attach"})"), "{\"ok\":true}\n");  // counted once
  EXPECT_EQ(app2->request(R"({"cmd":"attach"})"), "{\"ok\":true}\n");
  ASSERT_EQ(field(app1->request(startLine(kernelConfig())), "status"), "running");
  int pid = kernelPid();
  hangUp(app1);
  // One attached connection is left: the kernel keeps running.
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "running");
  app2.reset();
  EXPECT_TRUE(helper_->waitLog("app went away, disconnecting"));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_FALSE(backupExists());
}

TEST_F(KernelE2E, UnattachedConnectionsNeverStopTheKernel) {
  startHelper();
  RunOutput ctl = runAs(0, {"ctl", sb_->socketPath}, startLine(kernelConfig()));
  ASSERT_EQ(exitCode(ctl), 0) << ctl.out;
  EXPECT_EQ(field(ask(R"({"cmd":"status"})"), "status"), "running");
  // An attached connection that closes while no kernel runs changes nothing.
  ask(R"({"cmd":"stop"})");
  auto app = root();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->request(R"({"cmd":"attach"})"), "{\"ok\":true}\n");
  hangUp(app);
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  EXPECT_EQ(helper_->log().find("app went away"), std::string::npos);
}

TEST_F(KernelE2E, ShutdownOnSignalRestoresThenStops) {
  startHelper();
  int pid = std::atoi(field(ask(startLine(kernelConfig())), "pid").c_str());
  ASSERT_TRUE(alive(pid));
  int status = helper_->signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(sb_->socketPath));
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_FALSE(backupExists());
}

TEST_F(KernelE2E, AKilledHelpersKernelAndDNSAreCleanedUpAtTheNextStart) {
  startHelper();
  int pid = std::atoi(field(ask(startLine(kernelConfig())), "pid").c_str());
  ASSERT_TRUE(alive(pid));
  helper_->signalAndWait(SIGKILL);
  // The orphan keeps running with the DNS still pointing at it.
  ASSERT_TRUE(alive(pid));
  EXPECT_EQ(dnsOf("Ethernet"), kOverridden);
  auto killed = std::move(helper_);
  // The orphan is ours now: reap it the moment it ends, or its zombie would
  // answer the next helper's probes.
  SessionReaper reaper(killed->pid());
  startHelper();
  // The start-up cleanup stopped it before answering.
  EXPECT_TRUE(eventually([&] { return !alive(pid); })) << helper_->log();
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
  EXPECT_FALSE(backupExists());
  EXPECT_FALSE(fs::exists(sb_->runDir() + "/kernel.pid"));
}

}  // namespace
}  // namespace ql::testing
