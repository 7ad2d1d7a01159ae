// The fixture every end-to-end test stands on: a fresh sandbox, one helper
// daemon, root connections, and a simulated Mac with two enabled services
// and a disabled one.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/core/helper/testing/sandbox.h"
#include "common/fileutil.h"
#include "common/process.h"

namespace ql::testing {

// Wi-Fi is primary with two manual servers; Ethernet has none; VPN is off.
inline constexpr char kTwoServices[] = R"({"services":[
  {"id":"A1","name":"Wi-Fi","interface":"en0","enabled":true,"manual_dns":["192.0.2.1","192.0.2.2"],"dhcp_dns":["10.0.0.1"]},
  {"id":"B2","name":"Ethernet","interface":"en1","enabled":true,"manual_dns":[],"dhcp_dns":["10.0.1.1"]},
  {"id":"C3","name":"VPN","interface":"utun3","enabled":false,"manual_dns":["9.9.9.9"],"dhcp_dns":[]}],
 "primary":"A1","router":"10.0.0.254","order":["A1","B2","C3"]})";

inline constexpr char kTunDNS[] = "172.19.0.2";

// A configuration the stand-in kernel starts with; `extra` is spliced in as
// further root members (", ..." form without the leading comma).
inline std::string kernelConfig(const std::string& extra = "") {
  std::string c = R"({"dns":{"servers":[{"type":"local","tag":"local-dns"}]},)"
                  R"("inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]}],)"
                  R"("outbounds":[{"type":"direct","tag":"direct"}])";
  if (!extra.empty()) c += "," + extra;
  return c + "}";
}

inline std::string startLine(const std::string& config) {
  return R"({"cmd":"start","config":)" + config + "}";
}

inline int exitCode(const RunOutput& r) {
  return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sb = Sandbox::create();
    ASSERT_TRUE(sb.ok()) << sb.message();
    sb_ = std::move(*sb);
    sb_->writeNetwork(kTwoServices);
    // The test's own looks at the simulated Mac go to this test's state and
    // stay out of the log of what the helper ran.
    setenv("QL_STANDIN_NET", sb_->netState.c_str(), 1);
    unsetenv("QL_STANDIN_LOG");
  }
  void TearDown() override { unsetenv("QL_TEST_LIMITS"); }
  // From here on the daemon is the one built with limits the test sets
  // through QL_TEST_LIMITS (see test_limits.cc).
  void useShortLimits(const std::string& limits) {
    std::filesystem::copy_file(buildBinDir() + "/quorlex-helper-testing", sb_->helperPath,
                               std::filesystem::copy_options::overwrite_existing);
    setenv("QL_TEST_LIMITS", limits.c_str(), 1);
  }
  // Starts the daemon and waits until it answers; a helper that does not
  // start ends the test here (see test_main.cc).
  void startHelper(std::vector<std::string> extra = {}) {
    auto hp = HelperProcess::start(*sb_, std::move(extra));
    ASSERT_TRUE(hp.ok()) << hp.message();
    helper_ = std::move(*hp);
    ASSERT_TRUE(helper_->waitReady()) << helper_->log();
  }
  std::unique_ptr<RootClient> root() {
    auto c = RootClient::connect(sb_->socketPath);
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // One request on a connection of its own.
  std::string ask(const std::string& line) {
    auto c = root();
    return c ? c->request(line) : std::string();
  }
  // Runs the helper program to its end with `args`, as `uid`.
  RunOutput runAs(uid_t uid, std::vector<std::string> args, std::string input = {}) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                     "--regid=20", "--clear-groups", sb_->helperPath};
    if (uid == 0) argv = {sb_->helperPath};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, input, Capture::Combined);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? *r : RunOutput{};
  }
  // What the stand-in networksetup reports for a service's manual DNS.
  std::string dnsOf(const std::string& service) {
    auto r = run({"/usr/sbin/networksetup", "-getdnsservers", service}, {}, Capture::Stdout);
    return r.ok() ? std::string(r->out) : std::string();
  }
  std::string backup() {
    auto r = readFile(sb_->runDir() + "/dns-backup.json");
    return r.ok() ? *r : std::string();
  }
  bool backupExists() { return fileSize(sb_->runDir() + "/dns-backup.json") > 0; }
  // The kernel's pid from a status answer (0 when stopped).
  int kernelPid() { return std::atoi(field(ask(R"({"cmd":"status"})"), "pid").c_str()); }

  std::unique_ptr<Sandbox> sb_;
  std::unique_ptr<HelperProcess> helper_;
};

inline constexpr char kOverridden[] = "172.19.0.2\n";
inline constexpr char kWifiOriginal[] = "192.0.2.1\n192.0.2.2\n";
inline constexpr char kEthernetOriginal[] = "There aren't any DNS Servers set on Ethernet.\n";

}  // namespace ql::testing
