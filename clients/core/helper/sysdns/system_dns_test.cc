#include "clients/core/helper/sysdns/system_dns.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "clients/core/helper/sysdns/dns_backup.h"
#include "clients/core/helper/sysdns/networksetup.h"
#include "clients/core/helper/sysdns/testing/fake_tools.h"
#include "common/fileutil.h"
#include "common/testing/small_fs.h"

namespace ql {
namespace {

using sysdnstest::exited;
using sysdnstest::FakeTools;
using sysdnstest::kWifiId;
using Strings = std::vector<std::string>;
using Calls = std::vector<Strings>;

// Both the address passed to override and the one canned reads report for a service that still
// points at the kernel. The clearing tests rely on the two being the same text.
constexpr const char* kTun = "172.19.0.2";

// GoogleTest builds a new fixture for each test, so canned answers, recorded calls and the
// directory never leak from one test to the next.
class SystemDNSTest : public sysdnstest::TempDirTest {
 protected:
  // A missing file comes back as a marker text instead of a dereferenced error, so a failed
  // comparison prints something readable. It looks only in dir_; tests that use a subdirectory as
  // run directory read the file themselves.
  std::string backupText() {
    Result<std::string> t = readFile(dnsBackupPath(dir_));
    return t.ok() ? *t : "<missing>";
  }
  // A failed ASSERT here leaves only this helper: the failure is recorded, but the calling test
  // runs on.
  void writeBackup(std::string_view text) {
    ASSERT_TRUE(writeFile(dnsBackupPath(dir_), text, 0600).ok());
  }
  FakeTools tools_;
};

TEST_F(SystemDNSTest, OverrideBacksUpThenSetsEveryEnabledService) {
  // The leading asterisk is how the tool marks a disabled service. The expected calls below
  // contain neither a read nor a set for it.
  tools_.listServices({"A", "*Disabled", "B"});
  tools_.dnsOf("A", {"192.0.2.1", "192.0.2.2"});
  // With an empty list the fake answers with the sentence "There aren't any DNS Servers set on B."
  // and exit status 0. The backup must record that as [], not take the sentence for a server.
  tools_.dnsOf("B", {});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\",\"192.0.2.2\"],\"B\":[]}");
  struct stat st;
  ASSERT_EQ(stat(dnsBackupPath(dir_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dnsBackupPath(dir_) + ".tmp"));
  EXPECT_TRUE(dnsBackupPending(dir_));
  // Comparing the whole list fixes the order too: both reads come before the first set. A set made
  // earlier could not be undone from a backup if a later read failed.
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
  // Reading A or B again would now yield the tun address, and saving that would destroy the user's
  // settings. The second override must take both from the existing file and read C alone.
  tools_.dnsOf("B", {kTun});
  tools_.dnsOf("C", {});
  tools_.listServices({"A", "B", "C"});
  tools_.calls.clear();
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\",\"192.0.2.2\"],\"B\":[],\"C\":[]}");
  // A and B are set again although they already report the tun address; only the reads are skipped
  // for services the backup knows.
  EXPECT_EQ(tools_.networksetupCalls(), (Calls{{"-listallnetworkservices"},
                                               {"-getdnsservers", "C"},
                                               {"-setdnsservers", "A", kTun},
                                               {"-setdnsservers", "B", kTun},
                                               {"-setdnsservers", "C", kTun}}));
  tools_.calls.clear();
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // "Empty" is the word networksetup takes to clear a server list, so a saved [] becomes that
  // argument, while A's two saved servers become two separate arguments.
  EXPECT_EQ(tools_.networksetupCalls(), (Calls{{"-listallnetworkservices"},
                                               {"-setdnsservers", "A", "192.0.2.1", "192.0.2.2"},
                                               {"-setdnsservers", "B", "Empty"},
                                               {"-setdnsservers", "C", "Empty"}}));
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, NoEnabledServices) {
  tools_.listServices({"*Wi-Fi"});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  // The backup is written even when there is nothing to save, and restore then removes it like any
  // other.
  EXPECT_EQ(backupText(), "{}");
  EXPECT_EQ(tools_.networksetupCalls().size(), 1u);
  SystemDNS(tools_, dir_).restore();
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, OverrideFailuresBeforeWritingChangeNothing) {
  // Listing fails.
  tools_.networksetup[{"-listallnetworkservices"}] = exited(1);
  EXPECT_EQ(SystemDNS(tools_, dir_).override(kTun).message(),
            "networksetup -listallnetworkservices: exit status 1 ");
  EXPECT_FALSE(dnsBackupPending(dir_));
  // Reading the second service fails: nothing written, nothing set.
  tools_.listServices({"A", "B", "C"});
  tools_.dnsOf("A", {});
  tools_.dnsOf("C", {});
  tools_.calls.clear();
  EXPECT_EQ(SystemDNS(tools_, dir_).override(kTun).message(),
            "networksetup B: exit status 1 B is not a recognized network service.");
  EXPECT_FALSE(dnsBackupPending(dir_));
  EXPECT_EQ(tools_.networksetupCalls(),
            (Calls{{"-listallnetworkservices"}, {"-getdnsservers", "A"}, {"-getdnsservers", "B"},
                   {"-listallnetworkservices"}}));
  // The backup cannot be written (no run directory).
  tools_.dnsOf("B", {});
  tools_.calls.clear();
  Status s = SystemDNS(tools_, dir_ + "/missing").override(kTun);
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
  // One byte per write uses up the last bit of space as well; the loop ends at the first write
  // that fails.
  while (write(fd, "f", 1) > 0) {
  }
  close(fd);
  // C is new, so the backup has to be rewritten with one more member, and that needs space the
  // disk no longer has.
  tools_.listServices({"A", "C"});
  tools_.dnsOf("C", {"192.0.2.3"});
  tools_.calls.clear();
  Status s = SystemDNS(tools_, run).override(kTun);
  EXPECT_NE(s.message().find("no space left on device"), std::string::npos) << s.message();
  // The old backup still holds A's own setting while A points at the kernel. Writing in place
  // could have truncated it, and that setting would be lost.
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
  // The services listed, read, set, and listed again after each failure.
  EXPECT_EQ(tools_.count("/usr/sbin/networksetup"), 9);
  EXPECT_TRUE(dnsBackupPending(dir_));

  tools_.networksetup.erase({"-setdnsservers", "A", kTun});
  EXPECT_EQ(SystemDNS(tools_, dir_).override(kTun).message(), "networksetup C: exit status 1 ");
}

// A service listed and then gone when it is read or set has nothing to
// override: it is skipped and logged. Whether it is gone is told by listing
// again; the tool's words, the same either way here, decide nothing.
TEST_F(SystemDNSTest, AServiceThatVanishesDuringTheOverrideIsSkipped) {
  // B answers "not recognized" to `call`; `gone` says whether a new listing
  // still holds it then.
  class Vanishing : public FakeTools {
   public:
    std::string call;
    bool gone = true;
    Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                          Capture capture) override {
      if (argv.size() > 2 && argv[1] == call && argv[2] == "B") {
        if (gone) listServices({"A"});
        calls.push_back(Call{argv, std::string(input), capture});
        return exited(4, "B is not a recognized network service.\n");
      }
      return FakeTools::run(argv, input, capture);
    }
  };
  struct Case {
    const char* call;
    bool gone;
    const char* error;  // "" for success
    const char* backup;
    Strings setsOf;  // the services set to the TUN address
  } cases[] = {
      {"-getdnsservers", true, "", "{\"A\":[\"192.0.2.1\"]}", {"A"}},
      {"-setdnsservers", true, "", "{\"A\":[\"192.0.2.1\"],\"B\":[]}", {"A"}},
      {"-getdnsservers", false,
       "networksetup B: exit status 4 B is not a recognized network service.", "<missing>", {}},
      {"-setdnsservers", false, "networksetup B: exit status 4 B is not a recognized network service.",
       "{\"A\":[\"192.0.2.1\"],\"B\":[]}", {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.gone ? " gone" : " still listed"));
    std::filesystem::remove(dnsBackupPath(dir_));
    Vanishing tools;
    tools.call = c.call;
    tools.gone = c.gone;
    tools.listServices({"A", "B"});
    tools.dnsOf("A", {"192.0.2.1"});
    tools.dnsOf("B", {});
    ::testing::internal::CaptureStderr();
    Status s = SystemDNS(tools, dir_).override(kTun);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(backupText(), c.backup);
    Strings sets;
    for (const Strings& call : tools.networksetupCalls()) {
      if (call[0] == "-setdnsservers" && call.size() == 3 && call[2] == kTun && call[1] != "B") {
        sets.push_back(call[1]);
      }
    }
    EXPECT_EQ(sets, c.setsOf);
    EXPECT_EQ(log.find("set system DNS: \"B\" is no longer a network service; skipped\n") !=
                  std::string::npos,
              c.gone)
        << log;
  }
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
  // A list holding nothing but the tun address is taken for the override itself and saved as [].
  // B's list has a second server, so it is saved as it stands, tun address included.
  tools_.dnsOf("A", {kTun});
  tools_.dnsOf("B", {kTun, "192.0.2.7"});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(backupText(), "{\"A\":[],\"B\":[\"" + std::string(kTun) + "\",\"192.0.2.7\"]}");
}

TEST_F(SystemDNSTest, RestoreWithoutBackupDoesNothing) {
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Not even the service list is asked for when there is no backup.
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, RestoreDeletesAnUnreadableBackupWithoutTouchingServices) {
  writeBackup("{\"A\":");
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" dns backup unreadable: EOF\n"), std::string::npos) << log;
  EXPECT_TRUE(tools_.calls.empty());
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, RestoreKeepsFailedMembersOfExistingServicesOnly) {
  writeBackup("{\"A\":[\"192.0.2.1\"],\"B\":[],\"Gone\":[\"192.0.2.9\"]}");
  // The listing decides what happens to a failed member. All three sets below fail, but only A is
  // listed as enabled, so only A is kept for another attempt; keeping the others could leave a
  // backup that never goes away.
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

  // A's set now succeeds, the last member is done and the file is removed.
  tools_.networksetup.erase({"-setdnsservers", "A", "192.0.2.1"});
  SystemDNS(tools_, dir_).restore();
  EXPECT_FALSE(dnsBackupPending(dir_));
}

// A restore that cannot give a service its own setting back must not leave it
// pointing at the kernel that is gone.
TEST_F(SystemDNSTest, RestoreClearsServicesStillAtTheTunAddressWhenTheBackupFails) {
  struct Case {
    const char* name;
    const char* backup;
    Strings listed;
    std::map<std::string, Strings> current;  // manual DNS after the restore attempt
    Calls wantSets;
    // Whether the log must say that a service was switched to Empty because it had no saved
    // setting.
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
    // Replacing the fake drops the previous case's answers as well as its calls; a leftover answer
    // could hide a read of the wrong service.
    tools_ = FakeTools{};
    tools_.listServices(c.listed);
    for (const auto& [name, servers] : c.current) tools_.dnsOf(name, servers);
    writeBackup(c.backup);
    ASSERT_TRUE(writeFile(dnsTunPath(dir_), kTun, 0600).ok());
    ::testing::internal::CaptureStderr();
    SystemDNS(tools_, dir_).restore();
    std::string log = ::testing::internal::GetCapturedStderr();
    Calls sets;
    for (const Strings& call : tools_.networksetupCalls()) {
      if (call[0] == "-setdnsservers") sets.push_back(call);
    }
    // The fake's answers do not change after a set, so in the last case A would still report the
    // tun address if asked. The single expected set proves that a service just given its setting
    // back is not cleared afterwards.
    EXPECT_EQ(sets, c.wantSets);
    EXPECT_EQ(log.find("now Empty") != std::string::npos, c.cleared) << log;
    EXPECT_FALSE(dnsBackupPending(dir_));
    EXPECT_FALSE(std::filesystem::exists(dnsTunPath(dir_)));
  }
}

// A service whose saved servers could not be set (its tool hung, say) has
// had its one attempt of the round: it is neither read again nor set to
// Empty, which would claim it had no setting of its own; the next round
// gives it its servers.
TEST_F(SystemDNSTest, AFailedMemberIsTriedOncePerRoundAndNeverEmptied) {
  writeBackup("{\"A\":[\"192.0.2.1\",\"192.0.2.2\"],\"B\":[]}");
  ASSERT_TRUE(writeFile(dnsTunPath(dir_), kTun, 0600).ok());
  tools_.listServices({"A", "B"});
  tools_.dnsOf("A", {kTun});
  tools_.networksetup[{"-setdnsservers", "A", "192.0.2.1", "192.0.2.2"}] =
      exited(1, "no answer in 20 s\n");
  ::testing::internal::CaptureStderr();
  SystemDNS dns(tools_, dir_);
  dns.restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tools_.networksetupCalls(),
            (Calls{{"-listallnetworkservices"},
                   {"-setdnsservers", "A", "192.0.2.1", "192.0.2.2"},
                   {"-setdnsservers", "B", "Empty"}}));
  EXPECT_EQ(log.find("no saved setting"), std::string::npos) << log;
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\",\"192.0.2.2\"]}");
  tools_.networksetup.erase({"-setdnsservers", "A", "192.0.2.1", "192.0.2.2"});
  tools_.calls.clear();
  dns.restore();
  EXPECT_EQ(tools_.networksetupCalls()[1], (Strings{"-setdnsservers", "A", "192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(dnsBackupPending(dir_));
}

TEST_F(SystemDNSTest, OverrideRemembersTheTunAddressUntilTheRestoreIsDone) {
  tools_.listServices({"A"});
  tools_.dnsOf("A", {});
  ASSERT_TRUE(SystemDNS(tools_, dir_).override(kTun).ok());
  EXPECT_EQ(*readFile(dnsTunPath(dir_)), kTun);
  // The member that fails stays in the backup, so the restore is unfinished and the address must
  // survive for the next attempt, which here is made by a new object.
  tools_.networksetup[{"-setdnsservers", "A", "Empty"}] = exited(1);
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(dnsTunPath(dir_)));
  tools_.networksetup.erase({"-setdnsservers", "A", "Empty"});
  SystemDNS(tools_, dir_).restore();
  EXPECT_FALSE(std::filesystem::exists(dnsTunPath(dir_)));
}

TEST_F(SystemDNSTest, RestoreKeepsEveryFailedMemberWhenServicesCannotBeListed) {
  writeBackup("{\"A\":[\"192.0.2.1\"],\"Gone\":[]}");
  // Without a listing, a service that is gone cannot be told from one that failed for the moment,
  // so both members stay. With a listing, Gone would have been dropped.
  tools_.networksetup[{"-listallnetworkservices"}] = exited(1);
  tools_.networksetup[{"-setdnsservers", "A", "192.0.2.1"}] = exited(1);
  tools_.networksetup[{"-setdnsservers", "Gone", "Empty"}] = exited(1);
  ::testing::internal::CaptureStderr();
  SystemDNS(tools_, dir_).restore();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(backupText(), "{\"A\":[\"192.0.2.1\"],\"Gone\":[]}");
}

// Objects at the backup path that no helper writes: reading never hangs or
// follows a link, the object goes aside for inspection, and a service the
// override pointed at the kernel does not stay there because of it.
TEST_F(SystemDNSTest, RestoreMovesAsideWhatIsNotASmallRegularFile) {
  const std::string path = dnsBackupPath(dir_);
  // The oversized object is valid JSON padded with kMaxDNSFile spaces, so its size alone is the
  // reason to reject it.
  for (const sysdnstest::StrangeObject& c : sysdnstest::strangeObjects(kMaxDNSFile)) {
    SCOPED_TRACE(c.what);
    // remove_all deletes a symbolic link itself and does not follow it, which matters because one
    // of the objects is a link to the root directory.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path + ".unreadable");
    c.make(path);
    tools_ = FakeTools{};
    tools_.listServices({"A", "B"});
    tools_.dnsOf("A", {kTun});
    tools_.dnsOf("B", {"192.0.2.5"});
    ASSERT_TRUE(writeFile(dnsTunPath(dir_), kTun, 0600).ok());
    ::testing::internal::CaptureStderr();
    SystemDNS dns(tools_, dir_);
    dns.restore();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" dns backup unreadable: " + path + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("; moved to " + path + ".unreadable\n"), std::string::npos) << log;
    EXPECT_NE(log.find("restore dns: A had no saved setting to return to"), std::string::npos)
        << log;
    EXPECT_FALSE(dns.pending());
    // symlink_status looks at the link, not its target, so this checks that the object itself was
    // moved.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path + ".unreadable")));
    EXPECT_FALSE(std::filesystem::exists(dnsTunPath(dir_)));
    Calls sets;
    for (const Strings& call : tools_.networksetupCalls()) {
      if (call[0] == "-setdnsservers") sets.push_back(call);
    }
    EXPECT_EQ(sets, (Calls{{"-setdnsservers", "A", "Empty"}}));
  }
}

// The same objects met by an override (a start) are set aside as well, and
// the start goes on with a fresh backup of the services' current settings.
TEST_F(SystemDNSTest, OverrideSetsAsideWhatIsNotASmallRegularFile) {
  for (const std::string& path : {dnsBackupPath(dir_), dnsTunPath(dir_)}) {
    SCOPED_TRACE(path);
    // The second pass must not find the files the first one wrote, so the directory is emptied and
    // made again.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    tools_.listServices({"A"});
    tools_.dnsOf("A", {"192.0.2.1"});
    ::testing::internal::CaptureStderr();
    SystemDNS dns(tools_, dir_);
    Status s = dns.override(kTun);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_NE(log.find(path + ": not a regular file; moved to " + path + ".unreadable"),
              std::string::npos)
        << log;
    // The backup is the same whichever of the two paths was blocked.
    EXPECT_EQ(backupText(), R"({"A":["192.0.2.1"]})");
    EXPECT_EQ(dns.tunAddress(), kTun);
  }
}

// A dns-tun file that cannot be read does not lose the address: the object
// remembers what it pointed the services at.
TEST_F(SystemDNSTest, TheTunAddressIsRememberedWhenItsFileIsUnreadable) {
  tools_.listServices({"A"});
  tools_.dnsOf("A", {"192.0.2.1"});
  SystemDNS dns(tools_, dir_);
  ASSERT_TRUE(dns.override(kTun).ok());
  ASSERT_TRUE(std::filesystem::remove(dnsTunPath(dir_)));
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open in
  // tunAddress would hang the test here.
  ASSERT_EQ(mkfifo(dnsTunPath(dir_).c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dns.tunAddress(), kTun);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("dns tun address unreadable: " + dnsTunPath(dir_) + ": not a regular file"),
            std::string::npos)
      << log;
}

// A run directory that turns read-only after the override: the restore
// gives every setting back, cannot remove the backup, says so once, and
// never sets those values again over what the user chooses afterwards.
TEST_F(SystemDNSTest, ARestoreWhoseBackupCannotBeRemovedIsStillARestore) {
  std::string run = dir_ + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  tools_.listServices({"A", "B"});
  tools_.dnsOf("A", {"192.0.2.1"});
  tools_.dnsOf("B", {});
  // One object serves the whole test, because the fact that the settings were given back can be
  // kept only in memory once the directory is read-only.
  SystemDNS dns(tools_, run);
  ASSERT_TRUE(dns.override(kTun).ok());
  if (!testing::SmallFileSystem::supported()) GTEST_SKIP() << "no read-only view here";
  // Needs root; helper_tests runs in a mount namespace of its own.
  auto readOnly = std::make_unique<testing::ReadOnlyView>(run);
  ASSERT_TRUE(readOnly->error().empty()) << readOnly->error();
  tools_.calls.clear();
  ::testing::internal::CaptureStderr();
  dns.restore();
  EXPECT_EQ(tools_.networksetupCalls(),
            (Calls{{"-listallnetworkservices"}, {"-setdnsservers", "A", "192.0.2.1"},
                   {"-setdnsservers", "B", "Empty"}}));
  // pending() goes by what the object knows, dnsBackupPending() by the file on disk. They disagree
  // here: nothing is left to restore, yet the file remains.
  EXPECT_FALSE(dns.pending());
  tools_.calls.clear();
  for (int i = 0; i < 3; i++) dns.restore();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(tools_.calls.empty());
  size_t at = log.find("restore dns: the saved settings are given back, but remove " +
                       dnsBackupPath(run) + ": read-only file system");
  EXPECT_NE(at, std::string::npos) << log;
  // The search resumes just past the first message, so a repeat from any of the three later
  // restores would be found.
  EXPECT_EQ(log.find("restore dns:", at + 1), std::string::npos) << "logged once: " << log;
  EXPECT_TRUE(dnsBackupPending(run));  // still on disk, for a later helper

  // Writable again: a new override reads the services anew, not the stale
  // file's settings, which were given back already.
  readOnly.reset();
  tools_.dnsOf("A", {"192.0.2.77"});
  ASSERT_TRUE(dns.override(kTun).ok());
  EXPECT_EQ(*readFile(dnsBackupPath(run)), R"({"A":["192.0.2.77"],"B":[]})");
  EXPECT_TRUE(dns.pending());
}

// Part of a restore fails while the directory is read-only: the members
// given back are not set again at the retries, only the failed one is.
TEST_F(SystemDNSTest, RetriesAfterAnUnwritableBackupSetOnlyWhatFailed) {
  std::string run = dir_ + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  tools_.listServices({"A", "B"});
  tools_.dnsOf("A", {"192.0.2.1"});
  tools_.dnsOf("B", {"192.0.2.2"});
  SystemDNS dns(tools_, run);
  ASSERT_TRUE(dns.override(kTun).ok());
  if (!testing::SmallFileSystem::supported()) GTEST_SKIP() << "no read-only view here";
  auto readOnly = std::make_unique<testing::ReadOnlyView>(run);
  ASSERT_TRUE(readOnly->error().empty()) << readOnly->error();
  tools_.networksetup[{"-setdnsservers", "B", "192.0.2.2"}] = exited(1, "busy\n");
  ::testing::internal::CaptureStderr();
  dns.restore();
  EXPECT_TRUE(dns.pending());
  tools_.calls.clear();
  dns.restore();
  // B failed again: its member waits for the next round, nothing else is
  // tried on it in this one.
  EXPECT_EQ(tools_.networksetupCalls(),
            (Calls{{"-listallnetworkservices"}, {"-setdnsservers", "B", "192.0.2.2"}}));
  tools_.networksetup.erase({"-setdnsservers", "B", "192.0.2.2"});
  tools_.calls.clear();
  dns.restore();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(tools_.networksetupCalls(),
            (Calls{{"-listallnetworkservices"}, {"-setdnsservers", "B", "192.0.2.2"}}));
  EXPECT_FALSE(dns.pending());
  readOnly.reset();
}

// A Mac with one primary service "Wi-Fi" in the tools' own output forms.
class ReadNetwork : public SystemDNSTest {
 protected:
  void SetUp() override {
    tools_.setGlobal(kWifiId, "192.168.1.1");
    tools_.setOrder({kWifiId, "B2"});
    tools_.setService(kWifiId, "Wi-Fi");
  }
  using SystemDNSTest::writeBackup;
  void writeBackup(const DNSBackup& b) { writeBackup(encodeDNSBackup(b)); }
};

TEST_F(ReadNetwork, ManualDNSComesFirst) {
  tools_.dnsOf("Wi-Fi", {"192.0.2.53", "2001:db8::53", "192.0.2.54"});
  tools_.setResolvers(kWifiId, {"10.0.0.1"});
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, (Strings{"192.0.2.53", "192.0.2.54", "2001:db8::53"}));
  EXPECT_EQ(n.services, (Strings{kWifiId, "B2"}));
  ASSERT_EQ(tools_.calls.size(), 3u);
  EXPECT_EQ(tools_.calls[0].input, "show State:/Network/Global/IPv4\nshow Setup:/Network/Global/IPv4\n");
  EXPECT_EQ(tools_.calls[1].input, std::string("show Setup:/Network/Service/") + kWifiId +
                                       "\nshow State:/Network/Service/" + kWifiId +
                                       "/DNS\nshow Setup:/Network/Service/" + kWifiId + "/DNS\n");
  EXPECT_EQ(tools_.networksetupCalls(), (std::vector<Strings>{{"-getdnsservers", "Wi-Fi"}}));
}

TEST_F(ReadNetwork, NoPrimaryServiceStillGivesTheOrder) {
  tools_.setGlobal("", "192.168.1.1");
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, Strings{});
  EXPECT_EQ(n.services, (Strings{kWifiId, "B2"}));
  EXPECT_EQ(tools_.calls.size(), 1u);

  tools_.scutilKeys.erase("State:/Network/Global/IPv4");
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{});
}

TEST_F(ReadNetwork, BackupBeatsTheOverriddenSystem) {
  // While overridden, networksetup and the resolver list report the TUN address.
  writeBackup({{"Wi-Fi", {"192.0.2.53"}}});
  tools_.dnsOf("Wi-Fi", {kTun});
  tools_.setResolvers(kWifiId, {kTun});
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, Strings{"192.0.2.53"});
  EXPECT_EQ(tools_.count("/usr/sbin/networksetup"), 0);
}

TEST_F(ReadNetwork, EmptyBackupFallsToResolversThenRouter) {
  writeBackup({{"Wi-Fi", {}}});
  tools_.setResolvers(kWifiId, {"10.0.0.1", kTun});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"10.0.0.1"});
  tools_.setResolvers(kWifiId, {kTun});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"192.168.1.1"});
  EXPECT_EQ(tools_.count("/usr/sbin/networksetup"), 0);
}

TEST_F(ReadNetwork, RouterIsTheLastResort) {
  tools_.dnsOf("Wi-Fi", {});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"192.168.1.1"});
  tools_.setGlobal(kWifiId, "");
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{});
  tools_.setGlobal(kWifiId, kTun);  // even the router is excluded when it is the TUN address
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{});
}

TEST_F(ReadNetwork, FailuresOnlyRemoveASource) {
  // networksetup fails (unknown to it): resolvers are used.
  tools_.setResolvers(kWifiId, {"10.0.0.1"});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"10.0.0.1"});
  // An unreadable backup is passed over: networksetup is asked.
  ASSERT_TRUE(writeFile(dnsBackupPath(dir_), "{broken", 0600).ok());
  tools_.dnsOf("Wi-Fi", {"192.0.2.9"});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"192.0.2.9"});
  // No name for the service: no manual source at all.
  tools_.scutilKeys.erase(std::string("Setup:/Network/Service/") + kWifiId);
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun).dns, Strings{"10.0.0.1"});
  // scutil fails altogether: nothing at all.
  tools_.scutilRaw = "";
  tools_.scutilExit = 1;
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun);
  EXPECT_EQ(n.dns, Strings{});
  EXPECT_EQ(n.services, Strings{});
}

// A guess of the primary service saves a tool start when it is right and
// never changes the snapshot.
TEST_F(ReadNetwork, PrimaryGuessOnlyChangesHowOftenScutilRuns) {
  tools_.setResolvers(kWifiId, {"10.0.0.1"});
  tools_.setService("B2", "LAN");
  tools_.setResolvers("B2", {"192.0.2.99"});
  struct Case {
    const char* guess;
    bool primary;  // the store has a primary service
    int scutilRuns;
  } cases[] = {
      {"", true, 2},   {kWifiId, true, 1}, {"B2", true, 2}, {"gone", true, 2},
      {"", false, 1},  {kWifiId, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("guess '") + c.guess + "'" + (c.primary ? "" : ", no primary"));
    tools_.setGlobal(c.primary ? kWifiId : "", "192.168.1.1");
    tools_.calls.clear();
    NetworkSnapshot want = SystemDNS(tools_, dir_).snapshot(kTun);
    tools_.calls.clear();
    NetworkSnapshot got = SystemDNS(tools_, dir_).snapshot(kTun, c.guess);
    EXPECT_EQ(got.dns, want.dns);
    EXPECT_EQ(got.services, want.services);
    EXPECT_EQ(got.primary, c.primary ? kWifiId : "");
    EXPECT_EQ(tools_.count("/usr/sbin/scutil"), c.scutilRuns);
  }
  // The one run asks for all five keys, the global ones first.
  tools_.setGlobal(kWifiId, "192.168.1.1");
  tools_.calls.clear();
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun, kWifiId).dns, Strings{"10.0.0.1"});
  ASSERT_EQ(tools_.calls.size(), 2u);  // scutil, then networksetup for the manual DNS
  EXPECT_EQ(tools_.calls[0].input, std::string("show State:/Network/Global/IPv4\n"
                                               "show Setup:/Network/Global/IPv4\n"
                                               "show Setup:/Network/Service/") +
                                       kWifiId + "\nshow State:/Network/Service/" + kWifiId +
                                       "/DNS\nshow Setup:/Network/Service/" + kWifiId + "/DNS\n");
}

// The manual setting as the store holds it now, read in the same run: what
// shows an override changed behind the helper's back. The DNS the network
// offers (the State key) never counts as that setting.
TEST_F(ReadNetwork, PrimaryManualSettingComesFromTheSetupKey) {
  tools_.setResolvers(kWifiId, {"10.0.0.1"});
  tools_.dnsOf("Wi-Fi", {});
  NetworkSnapshot n = SystemDNS(tools_, dir_).snapshot(kTun, kWifiId);
  EXPECT_EQ(n.primaryManual, Strings{});
  EXPECT_FALSE(n.primaryOverridden);

  writeBackup({{"Wi-Fi", {}}});
  tools_.setManual(kWifiId, {kTun});
  tools_.calls.clear();
  n = SystemDNS(tools_, dir_).snapshot(kTun, kWifiId);
  EXPECT_EQ(n.primaryManual, Strings{kTun});
  EXPECT_TRUE(n.primaryOverridden);
  EXPECT_EQ(n.dns, Strings{"10.0.0.1"});
  EXPECT_EQ(tools_.calls.size(), 1u);  // one scutil run, nothing else

  tools_.setManual(kWifiId, {"198.51.100.7"});
  EXPECT_EQ(SystemDNS(tools_, dir_).snapshot(kTun, kWifiId).primaryManual, Strings{"198.51.100.7"});
}

TEST_F(ReadNetwork, ManualDNSPrefersTheBackupEvenWhenEmpty) {
  tools_.dnsOf("Wi-Fi", {"192.0.2.1"});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("Wi-Fi"), Strings{"192.0.2.1"});
  writeBackup({{"Wi-Fi", {}}, {"Ethernet", {"fe80::1%en1"}}});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("Wi-Fi"), Strings{});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("Ethernet"), Strings{"fe80::1%en1"});
  EXPECT_EQ(SystemDNS(tools_, dir_).manualDNS("wi-fi"), Strings{});  // asks networksetup: unknown
  EXPECT_EQ(tools_.networksetupCalls().size(), 2u);
}

}  // namespace
}  // namespace ql
