// The daemon end to end: entry, protocol, admission, data files, uninstall.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "clients/core/helper/testing/e2e_fixture.h"
#include "common/fileutil.h"
#include "common/process.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;

using ServiceE2E = HelperE2E;


// The option cases run as root, so the root check cannot be what decides their exit codes: 0 for
// help, 2 for a usage error. The last run gives valid options as a plain user, which leaves only
// the root check to end it with 1.
TEST_F(ServiceE2E, OptionsUsageAndRootCheck) {
  struct Case {
    std::vector<std::string> args;
    int code;
    // Searched for anywhere in the output, so a case may look for a usage line instead of the
    // error itself: "-core" stands last without its value, exits with 2 and is recognised by the
    // usage text for -core.
    std::string says;
  } cases[] = {
      {{"-h"}, 0, "control socket (default \"/var/run/quorlex-helper.sock\")"},
      {{"--help"}, 0, "helper data directory (root only)"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--socket"}, 2, "flag needs an argument: -socket"},
      {{"-dir=/x", "-core"}, 2, "kernel binary (quorlex-core); default: next to this program"},
  };
  for (const Case& c : cases) {
    RunOutput r = runAs(0, c.args);
    EXPECT_EQ(exitCode(r), c.code) << c.args[0];
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  RunOutput user = runAs(kPlainUser, {"-socket", sb_->socketPath, "-dir", sb_->dataDir});
  EXPECT_EQ(exitCode(user), 1);
  EXPECT_TRUE(std::regex_search(
      user.out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d quorlex-helper must run as root\n$)")))
      << user.out;
  // The root check has to come before anything is created, so a refused start leaves no trace on
  // disk.
  EXPECT_FALSE(fs::exists(sb_->dataDir));
  EXPECT_FALSE(fs::exists(sb_->socketPath));
}

TEST_F(ServiceE2E, StartsWithKernelBesideItAndEndsCleanlyOnSignals) {
  // An ordinary file already sits at the socket path. The S_ISSOCK check below shows that the
  // helper replaced it instead of failing to bind.
  ASSERT_TRUE(writeFile(sb_->socketPath, "stale", 0644).ok());
  // Options with two dashes and "=", then everything after a non-option ignored.
  startHelper({"--core=" + sb_->binDir + "/quorlex-core", "stray", "-bogus"});
  EXPECT_NE(helper_->log().find("quorlex-helper 1 listening on " + sb_->socketPath + ", kernel " +
                                sb_->binDir + "/quorlex-core"),
            std::string::npos)
      << helper_->log();
  struct stat st;
  // lstat looks at the path itself, so a symbolic link there would not pass as the socket it
  // points to.
  ASSERT_EQ(lstat(sb_->socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"run", "run/rulesets", "run/flip"}) {
    EXPECT_TRUE(fs::is_directory(sb_->dataDir + "/" + d)) << d;
  }
  // The raw wait status tells an exit with code 0 from a death by SIGTERM. Only a helper that
  // handles the signal gets to remove its socket file, which is checked next.
  int status = helper_->signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(sb_->socketPath));
}

TEST_F(ServiceE2E, KernelPathIsFoundBesideARelativeExecutable) {
  SpawnSpec spec;
  // The cd makes the program's own path relative ("./quorlex-helper"), while the log must still
  // name the kernel by its full path. With exec the helper keeps the shell's pid, so the SIGTERM
  // below reaches the helper and not a shell around it.
  spec.argv = {"/bin/sh", "-c", "cd " + sb_->binDir + " && exec ./quorlex-helper -socket " +
                                    sb_->socketPath + " -dir " + sb_->dataDir};
  std::string logPath = sb_->root + "/relative.log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  spec.out = Redirect::toFd(fd);
  spec.errToOut = true;
  auto c = spawn(spec);
  close(fd);
  ASSERT_TRUE(c.ok());
  std::string want = "kernel " + sb_->binDir + "/quorlex-core";
  // The result is kept and checked only after the kill and the wait. A fatal assertion here would
  // return early and leave the helper running.
  bool seen = eventually([&] { return readFile(logPath).value().find(want) != std::string::npos; });
  kill(c->pid, SIGTERM);
  (void)waitFor(c->pid);
  EXPECT_TRUE(seen) << readFile(logPath).value();
}

// One connection serves the whole test, so each refused request also has to leave it usable for
// the next one.
TEST_F(ServiceE2E, LinesAnswersAndBadRequests) {
  startHelper();
  auto c = root();
  ASSERT_TRUE(c);
  // The first 23 characters cover exactly the "ok" and "helper" members; what hello reports after
  // them is left open.
  EXPECT_EQ(c->request(R"({"cmd":"hello"})").substr(0, 23), R"({"ok":true,"helper":"1")");
  // Two blank lines, one of them with spaces, a tab and a carriage return. They must get no
  // answer: if they did, the next request would read that answer in place of its own.
  c->send(" \t\r\n\n");
  // A missing "cmd" is treated like an empty one. The next request shows that command names are
  // case-sensitive.
  EXPECT_EQ(c->request("{}"), "{\"ok\":false,\"error\":\"unknown command \\\"\\\"\"}\n");
  EXPECT_EQ(c->request(R"({"cmd":"Hello"})"),
            "{\"ok\":false,\"error\":\"unknown command \\\"Hello\\\"\"}\n");
  std::string bad = c->request("not json");
  EXPECT_EQ(bad.rfind("{\"ok\":false,\"error\":\"bad request: ", 0), 0u) << bad;
  EXPECT_EQ(c->request(R"({"cmd":"wifi"})"),
            "{\"ok\":false,\"error\":\"wifi: not supported on macOS\"}\n");
  EXPECT_EQ(c->request(R"({"cmd":"handshake"})"),
            "{\"ok\":false,\"error\":\"handshake: not supported on this platform\"}\n");
  EXPECT_EQ(c->request(R"({"cmd":"install-update"})"),
            "{\"ok\":false,\"error\":\"install-update: not supported on this platform\"}\n");
  // With no data files the "files" member is left out altogether instead of being an empty object.
  EXPECT_EQ(c->request(R"({"cmd":"files"})"), "{\"ok\":true}\n");
  // Several requests in one write come back in order.
  c->send("{\"cmd\":\"x1\"}\n{\"cmd\":\"x2\"}\n");
  EXPECT_NE(c->readLine().find("x1"), std::string::npos);
  EXPECT_NE(c->readLine().find("x2"), std::string::npos);
  // A request that comes in pieces right after an answer, as a client asking
  // back to back sends it, is read whole; so is a run of such requests.
  for (int i = 0; i < 50; i++) {
    // The number makes each answer distinct, so an answer lost or sent twice shows up as a
    // mismatch in the next round.
    std::string name = "y";
    name += std::to_string(i);
    c->send(R"({"cmd":)");
    c->send('"' + name + "\"}\n");
    EXPECT_NE(c->readLine().find(name), std::string::npos) << i;
  }
  // A last line without a line feed is answered before the connection ends.
  c->send(R"({"cmd":"x3"})");
  // Only the sending half is closed, so the answer to the unfinished line can still arrive. The
  // empty string read after it marks the end of the stream.
  c->shutdownWrite();
  EXPECT_NE(c->readLine().find("x3"), std::string::npos);
  EXPECT_EQ(c->readLine(), "");
}

TEST_F(ServiceE2E, HugeAndDeepLinesNeverHurtTheHelper) {
  startHelper();
  auto c = root();
  ASSERT_TRUE(c);
  // Several megabytes in one line: read whole, answered once.
  std::string big = R"({"cmd":"nosuch","name":")" + std::string(6 << 20, 'a') + "\"}";
  EXPECT_EQ(c->request(big), "{\"ok\":false,\"error\":\"unknown command \\\"nosuch\\\"\"}\n");
  auto deep = [](size_t n) {
    return R"({"cmd":"start","config":)" + std::string(n, '[') + std::string(n, ']') + "}";
  };
  // The request object and 32 levels of configuration are read; the 33rd
  // level is refused before any more of the line is looked at.
  for (size_t levels : {33, 10000, 4 << 20}) {
    std::string refused = c->request(deep(levels));
    EXPECT_EQ(refused, "{\"ok\":false,\"error\":\"bad request: exceeded max depth\"}\n") << levels;
  }
  // 32 levels reach the vetting, which refuses a root that is no object.
  std::string vetted = c->request(deep(32));
  EXPECT_EQ(vetted.rfind("{\"ok\":false,\"error\":\"config: ", 0), 0u) << vetted.substr(0, 200);
  std::string deepObject = R"({"cmd":"start","config":{"a":)" + std::string(31, '[') +
                           std::string(31, ']') + "}}";
  std::string walked = c->request(deepObject);
  EXPECT_EQ(walked.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << walked.substr(0, 200);
  // A client that leaves before its answer is written costs nothing.
  for (int i = 0; i < 20; i++) {
    auto gone = root();
    gone->send(R"({"cmd":"status"})" "\n");
  }
  EXPECT_NE(c->request(R"({"cmd":"hello"})").find("\"helper\":\"1\""), std::string::npos);
}

TEST_F(ServiceE2E, AdmissionFollowsTheConsoleUser) {
  sb_->setConsoleUser(kAdminUser);
  startHelper();
  struct stat st;
  // The helper hands the socket file to the console user on its own schedule, so the owner is
  // polled for. The last successful stat stays in st for the group check that follows.
  ASSERT_TRUE(eventually([&] {
    return stat(sb_->socketPath.c_str(), &st) == 0 && st.st_uid == kAdminUser;
  }));
  EXPECT_EQ(st.st_gid, 0u);

  auto admin = UserClient::start(*sb_, kAdminUser);
  ASSERT_TRUE(admin.ok());
  EXPECT_NE((*admin)->request(R"({"cmd":"hello"})").find("\"ok\":true"), std::string::npos);

  // Another user that gets past the file mode is still refused, with one line.
  auto other = UserClient::start(*sb_, kPlainUser, /*bypassFileMode=*/true);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->request(R"({"cmd":"hello"})"),
            "{\"ok\":false,\"error\":\"uid 502 is not the logged-in user\"}\n");
  // Exactly one answer, then the end of the stream.
  EXPECT_EQ((*other)->request(R"({"cmd":"hello"})"), "");
  // ctl reports a connection that the helper ended as a failure, so its wait status is not zero.
  EXPECT_NE((*other)->finish(), 0);
  EXPECT_TRUE(helper_->waitLog("refused: uid 502 is not the logged-in user"));

  // Switch users: the former one is refused at once, the file follows.
  sb_->setConsoleUser(kPlainUser);
  // No bypass is given here: the file still belongs to 501 right after the switch. The refusal
  // therefore comes from looking up the console user for this connection, not from the file mode.
  auto former = UserClient::start(*sb_, kAdminUser);
  ASSERT_TRUE(former.ok());
  EXPECT_EQ((*former)->request(R"({"cmd":"hello"})"),
            "{\"ok\":false,\"error\":\"uid 501 is not the logged-in user\"}\n");
  EXPECT_TRUE(eventually([&] {
    return stat(sb_->socketPath.c_str(), &st) == 0 && st.st_uid == kPlainUser;
  }));
  // The connection admitted earlier is ended once the change is noticed: a
  // former console user keeps no hold on the helper.
  EXPECT_TRUE(helper_->waitLog("ended 1 connection of users no longer at the console"))
      << helper_->log();
  // The log line is awaited first, because a request sent before the helper notices the change
  // could still be answered. An empty answer means that the stream has ended.
  EXPECT_EQ((*admin)->request(R"({"cmd":"hello"})"), "");

  // Logged out: only root, and the file keeps its last owner.
  sb_->setConsoleUser(0);
  // 502 still owns the file and can open it, so this refusal too comes from the admission check.
  auto last = UserClient::start(*sb_, kPlainUser);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->request(R"({"cmd":"hello"})"),
            "{\"ok\":false,\"error\":\"uid 502 is not the logged-in user\"}\n");
  auto c = root();
  ASSERT_TRUE(c);
  EXPECT_NE(c->request(R"({"cmd":"hello"})").find("\"ok\":true"), std::string::npos);
  ASSERT_EQ(stat(sb_->socketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kPlainUser);
}

// A kernel that a user's connection started (without attaching) stops with
// that user's hold on the console, and the DNS comes back: the next user's
// traffic must not run through what the former one chose. Root's stays.
TEST_F(ServiceE2E, KernelOfAFormerConsoleUserStopsWithTheConsole) {
  sb_->setConsoleUser(kAdminUser);
  startHelper();
  auto count = [&](const std::string& needle) {
    std::string log = helper_->log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  };
  struct Case {
    uid_t starter;
    uid_t next;  // 0: the login window
    bool stopped;
  } cases[] = {{kAdminUser, kPlainUser, true}, {kAdminUser, 0, true}, {0, kPlainUser, false}};
  const std::string ended = "ended 1 connection of users no longer at the console";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.starter) + " -> " + std::to_string(c.next));
    sb_->setConsoleUser(kAdminUser);
    struct stat st;
    ASSERT_TRUE(eventually([&] {
      return stat(sb_->socketPath.c_str(), &st) == 0 && st.st_uid == kAdminUser;
    }));
    if (c.starter == 0) {
      EXPECT_NE(ask(startLine(kernelConfig())).find("\"status\":\"running\""), std::string::npos);
    } else {
      auto starter = UserClient::start(*sb_, c.starter);
      ASSERT_TRUE(starter.ok());
      EXPECT_NE((*starter)->request(startLine(kernelConfig())).find("\"status\":\"running\""),
                std::string::npos);
      (*starter)->finish();
    }
    int pid = kernelPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(dnsOf("Wi-Fi"), kOverridden);
    // Its end is logged once the console change has been acted on.
    auto witness = UserClient::start(*sb_, kAdminUser);
    ASSERT_TRUE(witness.ok());
    ASSERT_NE((*witness)->request(R"({"cmd":"hello"})").find("\"ok\":true"), std::string::npos);
    size_t endedBefore = count(ended);
    sb_->setConsoleUser(c.next);
    ASSERT_TRUE(eventually([&] { return count(ended) > endedBefore; })) << helper_->log();
    if (c.stopped) {
      EXPECT_EQ(kernelPid(), 0);
      EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
      EXPECT_FALSE(backupExists());
      EXPECT_EQ(count("the console passed to uid " + std::to_string(c.next) +
                      ": stopping the kernel that uid 501 started"),
                1u);
    } else {
      EXPECT_EQ(kernelPid(), pid);
      EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
      ask(R"({"cmd":"stop"})");
    }
  }
}

TEST_F(ServiceE2E, CtlClient) {
  startHelper();
  RunOutput one = runAs(kPlainUser, {"ctl", sb_->socketPath}, R"({"cmd":"status"})");
  // The socket file is root's while nobody is logged in: others cannot open it.
  EXPECT_EQ(exitCode(one), 1);
  // The extra argument is ignored and the blank line gets no answer. The last line has no line
  // feed but is sent all the same: only "{}" can produce the unknown command "" expected below.
  RunOutput ok = runAs(0, {"ctl", sb_->socketPath, "ignored"}, "{\"cmd\":\"hello\"}\n\n{}");
  EXPECT_EQ(exitCode(ok), 0) << ok.out;
  EXPECT_NE(ok.out.find("\"helper\":\"1\""), std::string::npos);
  EXPECT_NE(ok.out.find("unknown command \\\"\\\""), std::string::npos);
  RunOutput none = runAs(0, {"ctl", sb_->root + "/nothing.sock"}, "{}\n");
  EXPECT_EQ(exitCode(none), 1);
  EXPECT_NE(none.out.find("no such file or directory"), std::string::npos) << none.out;
}

TEST_F(ServiceE2E, DataFilesThroughTheSocket) {
  startHelper();
  auto c = root();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"rulesets/a.srs","data":"aGVsbG8="})"),
            "{\"ok\":true}\n");
  // "data" may be left out; the file is created anyway and appears in the listing below.
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"flip/e"})"), "{\"ok\":true}\n");
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"other/a","data":"aGVsbG8="})"),
            "{\"ok\":false,\"error\":\"write-file: name must be rulesets/\\u003cfile\\u003e or "
            "flip/\\u003cfile\\u003e\"}\n");
  // The listing maps each name to a digest of its file. Names come back sorted: flip/e stands
  // first although it was written second.
  EXPECT_EQ(c->request(R"({"cmd":"files"})"),
            "{\"ok\":true,\"files\":{\"flip/e\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
            "\"rulesets/a.srs\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\"}}\n");
  // "keep" lists what stays, and a data file not named in it is deleted.
  EXPECT_EQ(c->request(R"({"cmd":"prune-files","keep":["flip/e"]})"), "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(sb_->runDir() + "/rulesets/a.srs"));
  EXPECT_TRUE(fs::exists(sb_->runDir() + "/flip/e"));
}

// What the kernel (root) could plant below the run directory is never
// followed: a link at a temporary name, a data-file directory replaced by a
// link. Names with a NUL are refused, names as long as the file system takes
// are stored, and the files together stay within their bound.
TEST_F(ServiceE2E, DataFilesNeverFollowLinksAndStayBounded) {
  startHelper();
  auto c = root();
  ASSERT_TRUE(c);
  std::string run = sb_->runDir(), outside = sb_->root + "/outside";
  fs::create_directory(outside);
  ASSERT_TRUE(writeFile(outside + "/victim", "theirs", 0644).ok());
  const std::string ok = "{\"ok\":true}\n";

  fs::create_symlink(outside + "/victim", run + "/rulesets/x.srs.tmp");
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"rulesets/x.srs","data":"bWluZQ=="})"), ok);
  EXPECT_EQ(*readFile(run + "/rulesets/x.srs"), "mine");
  EXPECT_FALSE(fs::exists(fs::symlink_status(run + "/rulesets/x.srs.tmp")));

  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"flip/a\u0000b","data":"bWluZQ=="})"),
            "{\"ok\":false,\"error\":\"write-file: name must be rulesets/\\u003cfile\\u003e or "
            "flip/\\u003cfile\\u003e\"}\n");
  EXPECT_FALSE(fs::exists(run + "/flip/a"));
  std::string longName(255, 'n');
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"flip/)" + longName + R"(","data":"bA=="})"),
            ok);
  EXPECT_EQ(*readFile(run + "/flip/" + longName), "l");

  // A sparse file stands for a large one: the bound counts contents.
  int fd = open((run + "/rulesets/big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{256} << 20), 0);
  close(fd);
  std::string refused = c->request(R"({"cmd":"write-file","name":"flip/more","data":"bA=="})");
  EXPECT_NE(refused.find("write-file: the data files would take 268435462 bytes, more than the "
                         "268435456 allowed"),
            std::string::npos)
      << refused;
  EXPECT_FALSE(fs::exists(run + "/flip/more"));
  EXPECT_EQ(c->request(R"({"cmd":"prune-files","keep":["rulesets/x.srs","flip/)" + longName + R"("]})"),
            ok);
  EXPECT_FALSE(fs::exists(run + "/rulesets/big"));

  // flip replaced by a link: nothing is written, hashed or deleted there.
  fs::remove_all(run + "/flip");
  fs::create_directory_symlink(outside, run + "/flip");
  std::string why = run + "/flip: a symbolic link";
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"flip/victim","data":"bWluZQ=="})"),
            "{\"ok\":false,\"error\":\"write-file: " + why + "\"}\n");
  EXPECT_EQ(c->request(R"({"cmd":"files"})"), "{\"ok\":false,\"error\":\"files: " + why + "\"}\n");
  EXPECT_EQ(c->request(R"({"cmd":"prune-files"})"),
            "{\"ok\":false,\"error\":\"prune-files: " + why + "\"}\n");
  EXPECT_EQ(*readFile(outside + "/victim"), "theirs");
  EXPECT_TRUE(fs::exists(run + "/rulesets/x.srs"));

  // The run directory itself replaced by a link: no start or write-file
  // puts the configuration or a directory where it points.
  fs::remove_all(outside);
  fs::create_directory(outside);
  fs::remove_all(run);
  fs::create_directory_symlink(outside, run);
  why = run + ": a symbolic link";
  EXPECT_EQ(c->request(startLine(kernelConfig())), "{\"ok\":false,\"error\":\"" + why + "\"}\n");
  EXPECT_EQ(c->request(R"({"cmd":"write-file","name":"rulesets/x.srs","data":"bWluZQ=="})"),
            "{\"ok\":false,\"error\":\"" + why + "\"}\n");
  EXPECT_TRUE(fs::is_empty(outside));
  // A helper started so stays up to answer, and makes nothing there either.
  c.reset();
  helper_.reset();
  startHelper();
  EXPECT_NE(helper_->log().find("run directory unusable: " + why + "\n"), std::string::npos) << helper_->log();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(ServiceE2E, UninstallOnlyForAdministratorsAndDetached) {
  sb_->setConsoleUser(kPlainUser);
  startHelper();
  // The bypass makes the test independent of whether the socket file already belongs to 502. As
  // the console user 502 is admitted, so the refusal concerns the uninstall alone.
  auto plain = UserClient::start(*sb_, kPlainUser, true);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)->request(R"({"cmd":"uninstall"})"),
            "{\"ok\":false,\"error\":\"only an administrator account can uninstall Quor-Lex\"}\n");

  auto c = root();
  ASSERT_TRUE(c);
  // The script is expected beside the helper. While it is missing, the request fails with the stat
  // error and starts nothing.
  std::string missing = c->request(R"({"cmd":"uninstall"})");
  EXPECT_EQ(missing, "{\"ok\":false,\"error\":\"stat " + sb_->binDir +
                         "/uninstall.sh: no such file or directory\"}\n");

  std::string marker = sb_->root + "/uninstalled";
  // The sleep leaves time to kill the helper while the script runs. The marker then proves that
  // the script got past that point.
  ASSERT_TRUE(writeFile(sb_->binDir + "/uninstall.sh",
                        "echo started\nsleep 1\necho done > " + marker + "\necho finished\n", 0755)
                  .ok());
  EXPECT_EQ(c->request(R"({"cmd":"uninstall"})"), "{\"ok\":true}\n");
  std::smatch m;
  std::string log;
  ASSERT_TRUE(eventually([&] {
    // The text has to live outside the lambda, since the match results point into it and are read
    // after the wait.
    log = helper_->log();
    return std::regex_search(log, m, std::regex(R"(uninstall started \(pid (\d+), log (/tmp/quorlex-uninstall-\d+\.log)\))"));
  })) << helper_->log();
  std::string logFile = m[2];
  struct stat st;
  ASSERT_EQ(stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The script outlives a helper killed under it.
  helper_->signalAndWait(SIGKILL);
  pid_t script = std::stoi(m[1]);
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
  waitpid(script, nullptr, 0);  // it came to us when the helper died
  // The marker appears before "finished" is printed, so the log is read only once the script has
  // been waited for. "done" went to the marker and is not in the log.
  EXPECT_EQ(readFile(logFile).value(), "started\nfinished\n");
  // This log lies directly in /tmp, outside the sandbox's directory, so removing the sandbox would
  // leave it behind.
  unlink(logFile.c_str());
}

}  // namespace
}  // namespace ql::testing
