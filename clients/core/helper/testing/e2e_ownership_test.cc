// Root runs only what root alone can change: the kernel and the uninstall
// script are refused when another user could replace them, and the refusal
// starts nothing and leaves the system DNS alone.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;
using OwnershipE2E = HelperE2E;

// One helper serves all the cases: each breaks the layout with `make`, asks for one start, checks
// the outcome and repairs the layout with `undo`, so a case that did not restore it would spoil
// the next.
TEST_F(OwnershipE2E, KernelThatOthersCouldReplaceIsNeverRun) {
  startHelper();
  const std::string bin = sb_->binDir, core = bin + "/quorlex-core", mine = sb_->root + "/mine";
  struct Case {
    const char* name;
    std::function<void()> make, undo;
    std::string error;  // empty: the kernel starts
  } cases[] = {
      {"file owned by another user", [&] { (void)!chown(core.c_str(), kAdminUser, 0); },
       [&] { (void)!chown(core.c_str(), 0, 0); },
       "kernel " + core + " is writable by uid 501"},
      {"group-writable file", [&] { chmod(core.c_str(), 0775); },
       [&] { chmod(core.c_str(), 0755); }, "kernel " + core + " is writable by group 0"},
      {"world-writable parent", [&] { chmod(bin.c_str(), 0777); },
       [&] { chmod(bin.c_str(), 0755); },
       "kernel " + core + ": " + bin + " is writable by every user"},
      {"sticky world-writable parent holding a root-owned directory",
       [&] { chmod(sb_->root.c_str(), 01777); }, [&] { chmod(sb_->root.c_str(), 0755); }, ""},
      {"symbolic link to a user-owned file",
       [&] {
         // The copy belongs to the user while the link and the original stay as they were, so a
         // check that looked only at the link would miss it. The expected error names the link's
         // target.
         fs::copy_file(core, mine);
         (void)!chown(mine.c_str(), kAdminUser, 0);
         // Moved aside, not deleted, so that `undo` can put the same file back.
         fs::rename(core, core + ".real");
         // A relative target resolves from the link's own directory: "../mine" seen from the bin
         // directory is `mine` in the sandbox root.
         fs::create_symlink("../mine", core);
       },
       [&] {
         // Removing a symbolic link leaves its target, so `mine` needs its own removal below.
         fs::remove(core);
         fs::rename(core + ".real", core);
         fs::remove(mine);
       },
       "kernel " + core + ": " + mine + " is writable by uid 501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string answer = ask(startLine(kernelConfig()));
    // Only the sticky case comes here: in a 01777 directory other users can add entries but cannot
    // rename or delete root's, so the kernel's path stays fixed.
    if (c.error.empty()) {
      EXPECT_EQ(field(answer, "status"), "running") << answer;
      EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
      EXPECT_EQ(field(ask(R"({"cmd":"stop"})"), "status"), "stopped");
    } else {
      EXPECT_EQ(field(answer, "error"), c.error) << answer;
      EXPECT_TRUE(helper_->waitLog("refused: " + c.error)) << helper_->log();
      EXPECT_EQ(kernelPid(), 0);
      EXPECT_FALSE(fs::exists(sb_->runDir() + "/config.json"));
      EXPECT_FALSE(fs::exists(sb_->runDir() + "/kernel.log"));
    }
    // Holds on both paths: a refused start never touched the DNS, and a started one was stopped
    // above.
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
    EXPECT_FALSE(backupExists());
    c.undo();
    // Leftovers of a kernel that did start would fail the next case's checks that these files are
    // absent.
    fs::remove(sb_->runDir() + "/config.json");
    fs::remove(sb_->runDir() + "/kernel.log");
  }
  // The ordinary layout runs, and the version is asked of the same file.
  std::string answer = ask(startLine(kernelConfig()));
  EXPECT_EQ(field(answer, "status"), "running") << answer;
  EXPECT_EQ(field(answer, "kernel"), "1.11.4");
}

TEST_F(OwnershipE2E, VersionOfARefusedKernelIsNotAskedAndLoggedOnce) {
  const std::string core = sb_->binDir + "/quorlex-core";
  // Mode 0757 gives write to others but not to the group, so the refusal names every user. It is
  // set before the helper starts, so no earlier look finds an acceptable kernel.
  chmod(core.c_str(), 0757);
  startHelper();
  // The exact comparison shows that the answer carries no kernel version.
  EXPECT_EQ(ask(R"({"cmd":"hello"})"), "{\"ok\":true,\"helper\":\"1\"}\n");
  EXPECT_EQ(ask(R"({"cmd":"status"})"), "{\"ok\":true,\"status\":\"stopped\"}\n");
  std::string line = "refused: kernel " + core + " is writable by every user";
  std::string log = helper_->log();
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching from one past the first match finds any second copy of the line.
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(OwnershipE2E, UninstallScriptThatOthersCouldChangeIsNeverRun) {
  startHelper();
  const std::string script = sb_->binDir + "/uninstall.sh", marker = sb_->root + "/ran";
  ASSERT_TRUE(writeFile(script, "echo \"$0\" > " + marker + "\n", 0700).ok());
  // chmod ignores the umask, so the group write bit is certain to be set.
  chmod(script.c_str(), 0775);
  std::string refused = "uninstall script " + script + " is writable by group 0";
  EXPECT_EQ(field(ask(R"({"cmd":"uninstall"})"), "error"), refused);
  EXPECT_TRUE(helper_->waitLog("refused: " + refused)) << helper_->log();
  EXPECT_EQ(helper_->log().find("uninstall started"), std::string::npos);

  // Put right, it runs, and still knows itself by its path.
  chmod(script.c_str(), 0755);
  EXPECT_EQ(ask(R"({"cmd":"uninstall"})"), "{\"ok\":true}\n");
  // The shell creates the marker empty before echo writes to it, so the wait is for content, not
  // existence.
  ASSERT_TRUE(eventually([&] { return fileSize(marker) > 0; })) << helper_->log();
  EXPECT_EQ(readFile(marker).value(), script + "\n");
  std::smatch m;
  std::string log;
  // `m` holds iterators into `log`, so the string is declared outside the lambda and matched
  // afresh after each assignment.
  ASSERT_TRUE(eventually([&] {
    log = helper_->log();
    return std::regex_search(log, m, std::regex(R"(uninstall started \(pid \d+, log (\S+)\))"));
  })) << log;
  unlink(m[1].str().c_str());
}

}  // namespace
}  // namespace ql::testing
