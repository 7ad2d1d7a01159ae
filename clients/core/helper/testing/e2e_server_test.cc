// Who may hold the helper's resources: one daemon per data directory, a
// bounded share of connections for each user and a bounded total of bytes
// waiting in unfinished lines.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

namespace fs = std::filesystem;
using ServerE2E = HelperE2E;

constexpr char kHello[] = R"({"cmd":"hello"})";
// A greeting's answer; the kernel's version joins it once it is known.
bool greeted(const std::string& answer) {
  return answer.rfind("{\"ok\":true,\"helper\":\"1\"", 0) == 0;
}
constexpr char kTooMany[] = "{\"ok\":false,\"error\":\"too many connections\"}\n";
constexpr int kMaxUserConnections = 64;
constexpr size_t kMaxBuffered = size_t{128} << 20;

// A one-byte message with room for one passed descriptor.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;  // points into itself
  FdMessage& operator=(const FdMessage&) = delete;
};

// `n` connections made by a child running as `uid`: the helper sees that
// user's credentials, while the test reads and writes them as its own.
std::vector<std::unique_ptr<RootClient>> connectAs(const std::string& socketPath, uid_t uid,
                                                   int n) {
  std::vector<std::unique_ptr<RootClient>> out;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return out;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  pid_t child = fork();
  if (child == 0) {
    // Raw calls only: this process has one thread of a threaded parent.
    if (syscall(SYS_setgroups, 0, nullptr) != 0 ||
        syscall(SYS_setresgid, kStaffGroup, kStaffGroup, kStaffGroup) != 0 ||
        syscall(SYS_setresuid, uid, uid, uid) != 0) {
      _exit(1);
    }
    for (int i = 0; i < n; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      FdMessage msg;
      msghdr& m = msg.m;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      if (sendmsg(pair[1], &m, 0) != 1) _exit(1);
      close(fd);
    }
    _exit(0);
  }
  close(pair[1]);
  for (int i = 0; i < n && child > 0; i++) {
    FdMessage msg;
    msghdr& m = msg.m;
    if (recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC) != 1) break;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    if (!c || c->cmsg_type != SCM_RIGHTS) break;
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    out.push_back(RootClient::adopt(fd));
  }
  close(pair[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return out;
}

// The helper closed the connection: its end of stream is waiting.
bool endedByHelper(const RootClient& c) {
  char byte;
  return recv(c.fd(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

bool socketOwnedBy(const Sandbox& sb, uid_t uid) {
  struct stat st;
  return stat(sb.socketPath.c_str(), &st) == 0 && st.st_uid == uid;
}

TEST_F(ServerE2E, ASecondHelperOnTheSameDataDirectoryLeavesTheFirstAlone) {
  startHelper();
  std::string started = ask(startLine(kernelConfig()));
  ASSERT_EQ(field(started, "status"), "running") << started;
  const int kernel = kernelPid();
  ASSERT_EQ(dnsOf("Wi-Fi"), kOverridden);

  auto second = HelperProcess::start(*sb_);
  ASSERT_TRUE(second.ok()) << second.message();
  const std::string why = "data directory " + sb_->dataDir +
                          " is in use by another quorlex-helper (pid " +
                          std::to_string(helper_->pid()) + ")";
  ASSERT_TRUE((*second)->waitLog(why)) << (*second)->log();
  EXPECT_NE((*second)->log().find("data directory " + sb_->dataDir +
                                  " is locked by another quorlex-helper (pid " +
                                  std::to_string(helper_->pid()) +
                                  "); waiting up to 5000 ms for it"),
            std::string::npos)
      << (*second)->log();
  int status = (*second)->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ((*second)->log().find("listening on"), std::string::npos) << (*second)->log();

  // The first still answers on its socket, with its kernel and the override.
  EXPECT_TRUE(greeted(ask(kHello)));
  EXPECT_EQ(kernelPid(), kernel);
  EXPECT_EQ(dnsOf("Wi-Fi"), kOverridden);
  EXPECT_EQ(dnsOf("Ethernet"), kOverridden);

  // A helper that dies without a word leaves no stale lock: the next one
  // starts and cleans up after it.
  helper_->signalAndWait(SIGKILL);
  startHelper();
  EXPECT_EQ(kernelPid(), 0);
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(dnsOf("Ethernet"), kEthernetOriginal);
}

// A helper killed while a child of its own sits between its spawn and its
// exec (on a busy machine that takes tens of milliseconds, and every spawn
// has it): the child holds a copy of every descriptor of the helper's, the
// lock's included, yet the next helper finds the directory free at once.
TEST_F(ServerE2E, AChildBetweenItsSpawnAndItsExecKeepsNoLockOfAKilledHelper) {
  // No wait for the lock: only the kind of lock can make this pass.
  useShortLimits("lockWait=0");
  const std::string lock = sb_->dataDir + "/helper.lock";
  // Every child's open of /dev/null, before its exec, waits for a writer.
  Launch held;
  held.nullDevice = sb_->root + "/null";
  ASSERT_EQ(mkfifo(held.nullDevice.c_str(), 0666), 0);
  auto first = HelperProcess::start(*sb_, held);
  ASSERT_TRUE(first.ok()) << first.message();
  // A start's first run (the kernel's check) stops there, a copy of every
  // descriptor of the helper's in hand; its answer never comes.
  ASSERT_TRUE((*first)->waitLog("listening on")) << (*first)->log();
  auto app = root();
  ASSERT_TRUE(app);
  app->send(startLine(kernelConfig()) + "\n");
  std::vector<pid_t> children;
  ASSERT_TRUE(eventually([&] {
    children = processesWithOpen(lock, (*first)->pid());
    return !children.empty();
  })) << (*first)->log();
  (*first)->signalAndWait(SIGKILL);
  ASSERT_EQ(processesWithOpen(lock, 0), children);

  startHelper();
  EXPECT_TRUE(greeted(ask(kHello)));
  // The lock is the fresh helper's, not left with nobody.
  auto third = HelperProcess::start(*sb_);
  ASSERT_TRUE(third.ok()) << third.message();
  int status = (*third)->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE((*third)->log().find("data directory " + sb_->dataDir +
                                 " is in use by another quorlex-helper (pid " +
                                 std::to_string(helper_->pid()) + ")"),
            std::string::npos)
      << (*third)->log();
}

// A helper that starts while the one before is still ending (here in its
// shutdown, restoring the DNS and stopping its kernel) waits for the lock
// and says so.
TEST_F(ServerE2E, AStartWaitsForTheLockWhileItsHolderEnds) {
  useShortLimits("lockWait=60000");
  startHelper();
  ASSERT_EQ(field(ask(startLine(kernelConfig())), "status"), "running");
  auto next = HelperProcess::start(*sb_);
  ASSERT_TRUE(next.ok()) << next.message();
  ASSERT_TRUE((*next)->waitLog("data directory " + sb_->dataDir +
                               " is locked by another quorlex-helper (pid " +
                               std::to_string(helper_->pid()) + "); waiting up to "))
      << (*next)->log();
  EXPECT_FALSE((*next)->ended());
  helper_->signalAndWait(SIGTERM);
  helper_ = std::move(*next);
  ASSERT_TRUE(helper_->waitReady()) << helper_->log();
  EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  EXPECT_EQ(helper_->log().find("in use by"), std::string::npos) << helper_->log();
}

// What a kernel, or anyone else running as root, can leave at the lock's
// path: the helper sets it aside, says so, leaves whatever it points at
// alone and starts.
TEST_F(ServerE2E, ALockPathThatCannotHoldTheLockIsSetAsideAndTheHelperStarts) {
  const std::string lock = sb_->dataDir + "/helper.lock";
  const std::string outside = sb_->root + "/outside";
  const char kOutside[] = "someone else's\n";
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
    fs::file_type kind;  // of what was set aside
  } cases[] = {
      {"a directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); },
       fs::file_type::directory},
      {"a symbolic link", [&](const std::string& p) { return symlink(outside.c_str(), p.c_str()); },
       fs::file_type::symlink},
      {"a symbolic link", [&](const std::string& p) { return symlink("/etc", p.c_str()); },
       fs::file_type::symlink},
      {"a symbolic link",
       [&](const std::string& p) { return symlink((outside + ".none").c_str(), p.c_str()); },
       fs::file_type::symlink},
      {"not a regular file", [](const std::string& p) { return mkfifo(p.c_str(), 0600); },
       fs::file_type::fifo},
      {"a file with other names",
       [&](const std::string& p) { return link(outside.c_str(), p.c_str()); },
       fs::file_type::regular},
  };
  fs::create_directories(sb_->dataDir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper_.reset();
    for (const char* suffix : {"", ".unreadable"}) fs::remove_all(lock + suffix);
    ASSERT_TRUE(writeFile(outside, kOutside, 0644).ok());
    ASSERT_EQ(c.make(lock), 0) << errnoText(errno);

    startHelper();
    EXPECT_NE(helper_->log().find("data directory lock unusable: " + lock + ": " + c.what +
                                  "; moved to " + lock + ".unreadable\n"),
              std::string::npos)
        << helper_->log();
    EXPECT_EQ(fs::symlink_status(lock + ".unreadable").type(), c.kind);
    EXPECT_EQ(readFile(outside).value(), kOutside);
    EXPECT_EQ(readFile(lock).value(), std::to_string(helper_->pid()) + "\n");
    EXPECT_TRUE(greeted(ask(kHello)));
  }
}

TEST_F(ServerE2E, AUserHasAShareOfTheConnectionsAndLosesThemWithTheConsole) {
  sb_->setConsoleUser(kAdminUser);
  startHelper();
  struct Case {
    const char* name;
    uid_t next;  // the console's owner afterwards
  } cases[] = {{"another user logs in", kPlainUser}, {"the user logs out", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sb_->setConsoleUser(kAdminUser);
    ASSERT_TRUE(eventually([&] { return socketOwnedBy(*sb_, kAdminUser); })) << helper_->log();
    auto held = connectAs(sb_->socketPath, kAdminUser, kMaxUserConnections + 1);
    ASSERT_EQ(held.size(), size_t{kMaxUserConnections + 1});
    for (size_t i = 0; i < kMaxUserConnections; i++) {
      ASSERT_TRUE(greeted(held[i]->request(kHello))) << i;
    }
    // Turned away before its request is read.
    ASSERT_EQ(held.back()->request(kHello), kTooMany);
    EXPECT_EQ(held.back()->readLine(), "");
    held.pop_back();
    // Root is never crowded out.
    EXPECT_TRUE(greeted(ask(kHello)));

    sb_->setConsoleUser(c.next);
    EXPECT_TRUE(eventually([&] {
      return std::all_of(held.begin(), held.end(), [](auto& h) { return endedByHelper(*h); });
    })) << helper_->log();
    EXPECT_TRUE(helper_->waitLog("ended 64 connections of users no longer at the console"));
    EXPECT_TRUE(greeted(ask(kHello)));
    if (c.next != 0) {
      ASSERT_TRUE(eventually([&] { return socketOwnedBy(*sb_, c.next); })) << helper_->log();
      auto next = connectAs(sb_->socketPath, c.next, 1);
      ASSERT_EQ(next.size(), 1u);
      EXPECT_TRUE(greeted(next[0]->request(kHello)));
    }
  }
}

TEST_F(ServerE2E, UnfinishedLinesOnAllConnectionsTogetherAreBounded) {
  startHelper();
  // Blank lines get no answer, so each connection's answers are the refusal
  // of its line, if any, and then the greeting.
  constexpr int kClients = 6;
  constexpr size_t kLine = size_t{40} << 20;
  static_assert(kClients * kLine > kMaxBuffered + (size_t{64} << 20));
  std::vector<std::unique_ptr<RootClient>> clients;
  for (int i = 0; i < kClients; i++) clients.push_back(root());
  std::string piece(1 << 20, ' ');
  for (size_t sent = 0; sent < kLine; sent += piece.size()) {
    for (auto& c : clients) c->send(piece);
  }
  const std::string refused = "{\"ok\":false,\"error\":\"bad request: unfinished lines on all "
                              "connections exceed " + std::to_string(kMaxBuffered) + " bytes\"}\n";
  int refusals = 0;
  for (auto& c : clients) {
    c->send(std::string("\n") + kHello + "\n");
    std::string first = c->readLine();
    if (first == refused) {
      refusals++;
      first = c->readLine();
    }
    EXPECT_TRUE(greeted(first));
  }
  EXPECT_GE(refusals, 1);
  EXPECT_LT(refusals, kClients);
  // Ended and refused lines give their room back: a line near the largest
  // is read whole again at once, before the helper may have seen the ends
  // of the connections closed here (it looks for them before it refuses).
  clients.clear();
  auto big = root();
  ASSERT_TRUE(big);
  for (size_t sent = 0; sent < (size_t{60} << 20); sent += piece.size()) big->send(piece);
  big->send("\n");
  EXPECT_TRUE(greeted(big->request(kHello)));
}

// A former console user's connection that is busy with a command when the
// console changes is ended once, and said so once, however long the
// command keeps it.
TEST_F(ServerE2E, DroppedConnectionIsLoggedOnce) {
  sb_->setConsoleUser(kAdminUser);
  startHelper();
  auto former = UserClient::start(*sb_, kAdminUser);
  ASSERT_TRUE(former.ok()) << former.message();
  // The start holds the connection's task for 16 s: three re-owner passes.
  std::thread busy([&] {
    (*former)->request(startLine(kernelConfig(R"("standin":{"start_delay_ms":16000})")));
  });
  EXPECT_TRUE(eventually([&] { return fileSize(sb_->runDir() + "/kernel.pid") > 0; }));
  sb_->setConsoleUser(kPlainUser);
  const std::string line = "ended 1 connection of users no longer at the console";
  EXPECT_TRUE(helper_->waitLog(line));
  busy.join();
  // Answered once the start is over and the connection has gone.
  ask(R"({"cmd":"status"})");
  std::string log = helper_->log();
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

}  // namespace
}  // namespace ql::testing
