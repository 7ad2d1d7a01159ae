/*
 * Runs the networksetup wrappers and SystemDNS against scripted tools and a temporary run
 * directory, then checks the commands issued, the files left and the text on stderr. Override
 * lists the enabled services, reads the DNS of those the backup lacks, stores the TUN address and
 * the backup, and sets the services last. Restore works from that backup and removes it once no
 * member is still owed. Most tests build a new SystemDNS for a call, so state passes between calls
 * through the files. The last test swaps in a runner that counts commands in flight.
 */
#include "clients/core/helper/sysdns/dns.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "clients/core/helper/sysdns/testing/fake_tools.h"
#include "common/fileutil.h"
#include "common/testing/small_fs.h"

namespace ql {
namespace {

using sysdnstest::exited;
using sysdnstest::FakeTools;
using Strings = std::vector<std::string>;
using Calls = std::vector<Strings>;

constexpr const char* kTun = "172.19.0.2";

class SystemDNSTest : public sysdnstest::TempDirTest {
 protected:
  // The fallback text is not JSON, so a missing file cannot pass for an expected backup.
  std::string backupText() {
    Result<std::string> t = readFile(dnsBackupPath(dir_));
    return t.ok() ? *t : "<missing>";
  }
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  void writeBackup(std::string_view text) {
    ASSERT_TRUE(writeFile(dnsBackupPath(dir_), text, 0600).ok());
  }
  // The fixture is built anew for every test, so scripted replies and recorded calls do not carry
  // over.
  FakeTools tools_;
};

TEST(DNSBackupFile, PathEncodingAndParsing) {
  EXPECT_EQ(dnsBackupPath("/Library/Application Support/Quor-Lex/run"),
            "/Library/Application Support/Quor-Lex/run/dns-backup.json");
  EXPECT_EQ(encodeDNSBackup({}), "{}");
  EXPECT_EQ(encodeDNSBackup({{"Wi-Fi", {"192.0.2.1", "fe80::1%en0"}}, {"A<&>", {}}}),
            "{\"A\\u003c\\u0026\\u003e\":[],\"Wi-Fi\":[\"192.0.2.1\",\"fe80::1%en0\"]}");

  Result<DNSBackup> b = parseDNSBackup(" {\"B\":null,\"A\":[\"1.1.1.1\"],\"A\":[\"2.2.2.2\"]} ");
  ASSERT_TRUE(b.ok()) << b.message();
  EXPECT_EQ(*b, (DNSBackup{{"A", {"2.2.2.2"}}, {"B", {}}}));
  // Null is accepted as the whole value of a member, as for B above, but neither as the root nor
  // inside an array. Text after the object fails the parse too.
  for (const char* bad : {"", "null", "[]", "{\"A\":\"1.1.1.1\"}", "{\"A\":[1]}", "{\"A\":[null]}",
                          "{\"A\":{}}", "{\"A\":[]}x"}) {
    EXPECT_FALSE(parseDNSBackup(bad).ok()) << bad;
  }
  EXPECT_EQ(parseDNSBackup("{\"A\":[1]}").message(), "member \"A\" is not an array of strings");
}

TEST(NetworksetupQueries, ListServices) {
  FakeTools tools;
  // Three of the five names survive: the starred one is disabled, the blank one is skipped, and
  // the padded one is kept without its padding.
  tools.listServices({"Wi-Fi", "*Bluetooth PAN", "  USB 10/100/1000 LAN  ", "", "Thunderbolt Bridge"});
  auto s = networkServices(tools);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, (Strings{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
  EXPECT_EQ(tools.calls[0].argv, (Strings{"/usr/sbin/networksetup", "-listallnetworkservices"}));

  // The first line is skipped whatever it says.
  tools.networksetup[{"-listallnetworkservices"}] = exited(0, "Wi-Fi\nEthernet");
  // The last name counts even when no newline ends it.
  EXPECT_EQ(*networkServices(tools), Strings{"Ethernet"});
  tools.networksetup[{"-listallnetworkservices"}] = exited(0, "");
  EXPECT_EQ(*networkServices(tools), Strings{});

  // A non-zero exit fails the query even though the output holds plausible names.
  tools.networksetup[{"-listallnetworkservices"}] = exited(2, "Wi-Fi\nEthernet\n");
  EXPECT_EQ(networkServices(tools).message(), "exit status 2");
  tools.missing.insert("/usr/sbin/networksetup");
  EXPECT_EQ(networkServices(tools).message(),
            "fork/exec /usr/sbin/networksetup: no such file or directory");
}

TEST(NetworksetupQueries, ServiceDNS) {
  FakeTools tools;
  // Blanks around an address are trimmed, but its zone and letter case are kept, so the text can
  // be handed back to networksetup as it was.
  tools.dnsOf("Wi-Fi", {"192.0.2.1", " fe80::1%en0 ", "2001:DB8::1"});
  EXPECT_EQ(*serviceDNS(tools, "Wi-Fi"), (Strings{"192.0.2.1", "fe80::1%en0", "2001:DB8::1"}));
  tools.dnsOf("Wi-Fi", {});
  EXPECT_EQ(*serviceDNS(tools, "Wi-Fi"), Strings{});
  // No reply is scripted for this service, and the fake answers such a read with exit status 1.
  // Later tests use this to make a read fail.
  EXPECT_EQ(serviceDNS(tools, "Gone").message(), "exit status 1");
  EXPECT_EQ(tools.calls.back().argv, (Strings{"/usr/sbin/networksetup", "-getdnsservers", "Gone"}));
}

TEST(NetworksetupQueries, SetServiceDNS) {
  FakeTools tools;
  // Sets without a scripted reply succeed in the fake, so a test scripts only those that must
  // fail.
  ASSERT_TRUE(setServiceDNS(tools, "Wi-Fi", {"192.0.2.1", "192.0.2.2"}).ok());
  // Clearing the manual servers takes the word Empty in place of addresses.
  ASSERT_TRUE(setServiceDNS(tools, "Wi-Fi", {}).ok());
  EXPECT_EQ(tools.networksetupCalls(),
            (Calls{{"-setdnsservers", "Wi-Fi", "192.0.2.1", "192.0.2.2"}, {"-setdnsservers", "Wi-Fi", "Empty"}}));
  EXPECT_EQ(tools.calls[0].capture, Capture::Combined);

  // The tool's output is trimmed and joined to the service name and exit status, so the message
  // stays on one line.
  tools.networksetup[{"-setdnsservers", "Wi-Fi", "Empty"}] =
      exited(4, "\n** Error: The parameters were not valid.\n");
  EXPECT_EQ(setServiceDNS(tools, "Wi-Fi", {}).message(),
            "networksetup Wi-Fi: exit status 4 ** Error: The parameters were not valid.");
  // The blank before the output stays when there is none, so the message ends in a space; the same
  // goes for a tool that cannot be started.
  tools.networksetup[{"-setdnsservers", "Wi-Fi", "Empty"}] = exited(1, "");
  EXPECT_EQ(setServiceDNS(tools, "Wi-Fi", {}).message(), "networksetup Wi-Fi: exit status 1 ");
  tools.missing.insert("/usr/sbin/networksetup");
  EXPECT_EQ(setServiceDNS(tools, "Wi-Fi", {}).message(),
            "networksetup Wi-Fi: fork/exec /usr/sbin/networksetup: no such file or directory ");
}

TEST_F(SystemDNSTest, OverrideBacksUpThenSetsEveryEnabledService) {
  tools_.listServices({"A", "*Disabled", "B"});
  tools_.dnsOf("A", {"192.0.2.1", "192.0.2.2"});
  tools_.dnsOf("B", {});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\",\"192.0.2.2\"],\"B\":[]}");
  struct stat st;
  ASSERT_EQ(stat(dnsBackupPath(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dnsBackupPath(dir_) + ".tmp"));
  EXPECT_TRUE(dnsBackupPending(dir_));
  // Both reads come before the first set. After a set, networksetup would report the TUN address
  // and the service's own servers could no longer be learned.
  EXPECT_EQ(tools_.networksetupCalls(), (Calls{{"-listallnetworkservices"},
                                               {"-getdnsservers", "A"},
                                               {"-getdnsservers", "B"},
                                               {"-setdnsservers", "A", kTun},
                                               {"-setdnsservers", "B", kTun}}));
}

TEST_F(SystemDNSTest, SecondOverrideReadsOnlyNewServicesAndRestorePutsAllBack) {
  tools_.listServices({"A", "B"});
  tools_.dnsOf("A", {"192.0.2.1", "192.0.2.2"});
  tools_.dnsOf("B", {});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  // Now the system reports the override; a new service C has appeared.
  tools_.dnsOf("A", {kTun});
  tools_.dnsOf("B", {kTun});
  tools_.dnsOf("C", {});
  tools_.listServices({"A", "B", "C"});
  tools_.calls.clear();
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  // A and B keep what the first override saved although they now report the TUN address. Reading
  // them again would replace their real settings with the override itself, so only C is read.
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\",\"192.0.2.2\"],\"B\":[],\"C\":[]}");
  EXPECT_EQ(tools_.networksetupCalls(), (Calls{{"-listallnetworkservices"},
                                               {"-getdnsservers", "C"},
                                               {"-setdnsservers", "A", kTun},
                                               {"-setdnsservers", "B", kTun},
                                               {"-setdnsservers", "C", kTun}}));
  tools_.calls.clear();
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // An empty list in the backup is restored as Empty, which takes the TUN address off B and C
  // again.
  EXPECT_EQ(tools_.networksetupCalls(), (Calls{{"-listallnetworkservices"},
                                               {"-setdnsservers", "A", "192.0.2.1", "192.0.2.2"},
                                               {"-setdnsservers", "B", "Empty"},
                                               {"-setdnsservers", "C", "Empty"}}));
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, NoEnabledServices) {
  tools_.listServices({"*Wi-Fi"});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  // With nothing to read or set, a backup of no members is still written, and its existence alone
  // marks a restore as owed.
  EXPECT_EQ(backupText(), "{}");
  EXPECT_EQ(tools_.networksetupCalls().size(), 1u);
  SystemDNS(tools_, dir_).restore();
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, OverrideFailuresBeforeWritingChangeNothing) {
  // Listing fails.
  tools_.networksetup[{"-listallnetworkservices"}] = exited(1);
  EXPECT_EQ(SystemDNS(tools_, dir_).override(kTun).message(), "exit status 1");
  EXPECT_FALSE(dnsBackupPending(dir_));
  // Reading the second service fails: nothing written, nothing set.
  tools_.listServices({"A", "B", "C"});
  // B is left without a reply, so its read fails after A's has worked, and C is not asked at all.
  tools_.dnsOf("A", {});
  tools_.dnsOf("C", {});
  tools_.calls.clear();
  EXPECT_EQ(SystemDNS(tools_, dir_).override(kTun).message(), "exit status 1");
  EXPECT_FALSE(dnsBackupPending(dir_));
  EXPECT_EQ(tools_.networksetupCalls(),
            (Calls{{"-listallnetworkservices"}, {"-getdnsservers", "A"}, {"-getdnsservers", "B"}}));
  // The backup cannot be written (no run directory).
  tools_.dnsOf("B", {});
  tools_.calls.clear();
  Status s = SystemDNS(tools_, dir_ + "/missing").override(kTun);
  // The TUN address file is the first one written, which is why its temporary name appears in the
  // error. The services have been read by then, but none may have been set.
  EXPECT_EQ(s.message(), "open " + dir_ + "/missing/dns-tun.tmp: no such file or directory");
  for (const Strings& c : tools_.networksetupCalls()) EXPECT_NE(c[0], "-setdnsservers");
}

TEST_F(SystemDNSTest, OverrideOnAFullDiskKeepsTheOldBackupAndChangesNoService) {
  std::string run = dir_ + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  if (!testing::SmallFileSystem::supported()) GTEST_SKIP() << "no small file system to fill here";
  // Needs root; helper_tests runs in a mount namespace of its own.
  testing::SmallFileSystem fs(run, 16);
  ASSERT_EQ(fs.error(), "");
  tools_.listServices({"A"});
  tools_.dnsOf("A", {"192.0.2.1"});
  ASSERT_TRUE(SystemDNS(tools_, run).override(kTun).ok());
  std::string before = *readFile(dnsBackupPath(run));
  int fd = open((run + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Writing single bytes until one is refused leaves no room for even a small file.
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
  tools_.listServices({"A", "C"});
  // C is not in the backup yet, so the next override has more to store than before.
  tools_.dnsOf("C", {"192.0.2.3"});
  tools_.calls.clear();
  Status s = SystemDNS(tools_, run).override(kTun);
  EXPECT_NE(s.message().find("no space left on device"), std::string::npos) << s.message();
  EXPECT_EQ(*readFile(dnsBackupPath(run)), before);
  for (const Strings& c : tools_.networksetupCalls()) EXPECT_NE(c[0], "-setdnsservers");
  for (const auto& e : std::filesystem::directory_iterator(run)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST_F(SystemDNSTest, OverrideSetFailuresAreJoinedAndTheRestStillSet) {
  tools_.listServices({"A", "B", "C"});
  for (const char* s : {"A", "B", "C"}) tools_.dnsOf(s, {});
  tools_.networksetup[{"-setdnsservers", "A", kTun}] = exited(1, "boom A\n");
  tools_.networksetup[{"-setdnsservers", "C", kTun}] = exited(1);
  Status s = SystemDNS(tools_, dir_).override(kTun);
  EXPECT_EQ(s.message(), "networksetup A: exit status 1 boom A\nnetworksetup C: exit status 1 ");
  // One listing, three reads and three sets make seven: the failure at A does not keep B and C
  // from being set.
  EXPECT_EQ(tools_.count("/usr/sbin/networksetup"), 7);
  // B has been changed, so the backup must outlive the failed override for a restore to undo it.
  EXPECT_TRUE(dnsBackupPending(dir_));

  tools_.networksetup.erase({"-setdnsservers", "A", kTun});
  EXPECT_EQ(SystemDNS(tools_, dir_).override(kTun).message(), "networksetup C: exit status 1 ");
}

TEST_F(SystemDNSTest, OverrideIgnoresAnUnparsableBackupAndKeepsGoneServices) {
  writeBackup("not json");
  tools_.listServices({"A"});
  tools_.dnsOf("A", {"192.0.2.1"});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\"]}");

  writeBackup("{\"Gone\":[\"192.0.2.9\"],\"A\":null}");
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[],\"Gone\":[\"192.0.2.9\"]}");
}

TEST_F(SystemDNSTest, AServiceStillPointingAtTheKernelIsNotBackedUpAsItsOwnSetting) {
  // The backup was lost while the override was in force.
  writeBackup("not json");
  tools_.listServices({"A", "B"});
  tools_.dnsOf("A", {kTun});
  // Only a list that is exactly the TUN address is taken for the override. B has a second server
  // beside it, so its list is saved as it stands, whereas A is saved as having none.
  tools_.dnsOf("B", {kTun, "192.0.2.7"});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[],\"B\":[\"" + std::string(kTun) + "\",\"192.0.2.7\"]}");
}

TEST_F(SystemDNSTest, RestoreWithoutBackupDoesNothing) {
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, RestoreDeletesAnUnreadableBackupWithoutTouchingServices) {
  writeBackup("{\"A\":");
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" dns backup unreadable: unexpected end of JSON input\n"), std::string::npos) << log;
  // There is no TUN address file here, so restore has no address to look for and does not even
  // list the services.
  EXPECT_TRUE(tools_.calls.empty());
  // Text that does not parse can give nothing back, so keeping it would leave a restore owed for
  // good.
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, RestoreKeepsFailedMembersOfExistingServicesOnly) {
  // All three members are tried, listed or not, as the three log lines below show. The listing
  // decides which failed members stay in the backup.
  writeBackup("{\"A\":[\"192.0.2.1\"],\"B\":[],\"Gone\":[\"192.0.2.9\"]}");
  tools_.listServices({"A", "*B"});
  tools_.networksetup[{"-setdnsservers", "A", "192.0.2.1"}] = exited(1, "busy\n");
  tools_.networksetup[{"-setdnsservers", "B", "Empty"}] = exited(1);
  tools_.networksetup[{"-setdnsservers", "Gone", "192.0.2.9"}] =
      exited(1, "Gone is not a recognized network service.\n");
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" restore dns: networksetup A: exit status 1 busy\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" restore dns: networksetup B: exit status 1 \n"), std::string::npos) << log;
  EXPECT_NE(log.find(" restore dns: networksetup Gone: exit status 1 Gone is not a recognized network service.\n"),
            std::string::npos)
      << log;
  // B is disabled, so not listed: like Gone, its member is dropped.
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\"]}");
  EXPECT_TRUE(dnsBackupPending(dir_));

  // With A's set working again, the one member left is restored and the backup goes away.
  tools_.networksetup.erase({"-setdnsservers", "A", "192.0.2.1"});
  SystemDNS(tools_, dir_).restore();
  EXPECT_FALSE(dnsBackupPending(dir_));
}

// A restore that cannot give a service its own setting back must not leave it
// pointing at the kernel that is gone.
TEST_F(SystemDNSTest, RestoreClearsServicesStillAtTheTunAddressWhenTheBackupFails) {
  // In the first case A is emptied because it still has the TUN address, while B keeps 192.0.2.5.
  // In the second the saved name Wi-Fi is set first, and then Wi-Fi 2, which the backup does not
  // know, is found at the TUN address and emptied.
  struct Case {
    const char* name;
    const char* backup;
    Strings listed;
    std::map<std::string, Strings> current;  // manual DNS after the restore attempt
    // The sets expected, in order; listings and reads are left out.
    Calls wantSets;
    // Whether the log must say that a service was emptied.
    bool cleared;
  } cases[] = {
      {"unparsable backup", "{\"A\":", {"A", "B"}, {{"A", {kTun}}, {"B", {"192.0.2.5"}}},
       {{"-setdnsservers", "A", "Empty"}}, true},
      {"renamed service", "{\"Wi-Fi\":[\"192.0.2.1\"]}", {"Wi-Fi 2"}, {{"Wi-Fi 2", {kTun}}},
       {{"-setdnsservers", "Wi-Fi", "192.0.2.1"}, {"-setdnsservers", "Wi-Fi 2", "Empty"}}, true},
      // A service given its own setting back is not looked at again.
      {"every member restored", "{\"A\":[\"192.0.2.1\"]}", {"A"}, {{"A", {kTun}}},
       {{"-setdnsservers", "A", "192.0.2.1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the replies and calls of the case before. The run directory is shared, but a passing
    // case ends with both files gone.
    tools_ = FakeTools{};
    tools_.listServices(c.listed);
    for (const auto& [name, servers] : c.current) tools_.dnsOf(name, servers);
    writeBackup(c.backup);
    // No override runs in this test, so the address restore compares services with has to be put
    // in place by hand.
    ASSERT_TRUE(writeFile(dnsTunPath(dir_), kTun, 0600).ok());
    ::testing::internal::CaptureStderr();
    SystemDNS(tools_, dir_).restore();
    std::string log = ::testing::internal::GetCapturedStderr();
    Calls sets;
    for (const Strings& call : tools_.networksetupCalls()) {
      if (call[0] == "-setdnsservers") sets.push_back(call);
    }
    EXPECT_EQ(sets, c.wantSets);
    EXPECT_EQ(log.find("now Empty") != std::string::npos, c.cleared) << log;
    EXPECT_FALSE(dnsBackupPending(dir_));
    EXPECT_FALSE(std::filesystem::exists(dnsTunPath(dir_)));
  }
}

TEST_F(SystemDNSTest, OverrideRemembersTheTunAddressUntilTheRestoreIsDone) {
  tools_.listServices({"A"});
  tools_.dnsOf("A", {});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(*readFile(dnsTunPath(dir_)), kTun);
  tools_.networksetup[{"-setdnsservers", "A", "Empty"}] = exited(1);
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  ::testing::internal::GetCapturedStderr();
  // The failed member is still owed, and the next restore needs the address to recognise services
  // left on the override.
  EXPECT_TRUE(std::filesystem::exists(dnsTunPath(dir_)));
  tools_.networksetup.erase({"-setdnsservers", "A", "Empty"});
  SystemDNS(tools_, dir_).restore();
  EXPECT_FALSE(std::filesystem::exists(dnsTunPath(dir_)));
}

TEST_F(SystemDNSTest, RestoreKeepsEveryFailedMemberWhenServicesCannotBeListed) {
  writeBackup("{\"A\":[\"192.0.2.1\"],\"Gone\":[]}");
  // Without a listing, a service that is gone cannot be told from one that is merely failing. Both
  // members therefore stay, where a working listing would have dropped Gone.
  tools_.networksetup[{"-listallnetworkservices"}] = exited(1);
  tools_.networksetup[{"-setdnsservers", "A", "192.0.2.1"}] = exited(1);
  tools_.networksetup[{"-setdnsservers", "Gone", "Empty"}] = exited(1);
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\"],\"Gone\":[]}");
}

}  // namespace
}  // namespace ql

namespace ql {
namespace {

// Counts tool runs in flight; override and restore must never overlap.
class OverlapRunner : public Runner {
 public:
  // Only the stretch between the two counter changes is measured; the reply is chosen afterwards
  // from the networksetup verb.
  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view,
                        Capture) override {
    int now = ++inFlight_;
    int seen = maxInFlight_.load();
    // Raises the maximum to this thread's count. A failed exchange reloads seen, so if now is 2
    // and another thread has just stored 3, the loop ends and leaves the 3.
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // Lets other threads run while this command still counts as in flight; otherwise an overlap
    // could easily pass unseen.
    std::this_thread::yield();
    --inFlight_;
    if (argv.at(1) == "-listallnetworkservices") {
      return exited(0, "An asterisk (*) denotes that a network service is disabled.\nA\nB\n");
    }
    if (argv.at(1) == "-getdnsservers") return exited(0, "192.0.2.1\n");
    return exited(0);
  }
  int maxInFlight() const { return maxInFlight_; }

 private:
  // Atomic because several threads would be in run at once if the calls did overlap, which is the
  // very case to be counted.
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

TEST_F(SystemDNSTest, OverrideAndRestoreNeverInterleave) {
  OverlapRunner runner;
  // All threads share this one object, so the test covers calls made through the same SystemDNS.
  SystemDNS dns(runner, dir_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        // Neighbouring threads do opposite things at the same i: at i = 0, thread 0 restores and
        // thread 1 overrides. Over the run that makes 100 calls of each kind.
        if ((t + i) % 2) {
          EXPECT_TRUE(dns.override(kTun).ok());
        } else {
          dns.restore();
        }
      }
    });
  }
  // The threads use dns and runner by reference, so they must end before the result is read and
  // those objects are destroyed.
  for (std::thread& th : threads) th.join();
  // Two or more would be an overlap, and zero would mean that no command ran at all.
  EXPECT_EQ(runner.maxInFlight(), 1);
}

}  // namespace
}  // namespace ql
