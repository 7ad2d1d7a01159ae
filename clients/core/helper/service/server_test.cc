#include "clients/core/helper/service/server.h"

#include <gtest/gtest.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "clients/core/helper/testing/test_kit.h"
#include "common/testing/temp_dir.h"

namespace ql {
namespace {

// Bytes sent on `fd` that its peer has not read yet; -1 where the platform
// does not tell (macOS hands a local socket's bytes to the peer at once).
int unreadBytes(int fd) {
#ifdef SIOCOUTQ
  int n = -1;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
#else
  (void)fd;
  return -1;
#endif
}

std::string statusFor(const std::string& cmd, const std::string& name) {
  std::string s = cmd + " " + name;
  if (name.starts_with("big")) s.append(size_t{1} << 20, 'y');
  return s;
}

// "quick" is answered at once, "wait" only by handle() and, while the gate
// is shut, not before it opens; "hold" at once, but while the gate is shut
// it holds up whoever answers it; each answer carries the request's name back,
// and a name starting "big" an answer larger than a socket's buffers.
class FakeHandler : public CommandHandler {
 public:
  Response handle(const Peer&, Request& req) override {
    if (req.cmd == "wait") {
      std::unique_lock<std::mutex> l(mu_);
      waiting_++;
      changed_.notify_all();
      changed_.wait(l, [&] { return open_; });
      waiting_--;
    }
    return answer(req);
  }
  std::optional<Response> tryHandle(const Peer&, Request& req) override {
    if (req.cmd == "wait") return std::nullopt;
    if (req.cmd == "hold") {
      std::unique_lock<std::mutex> l(mu_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(l, [&] { return open_; });
      holding_ = false;
    }
    return answer(req);
  }
  void attach() override { attached++; }
  void detach() override { detached++; }

  void shut() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Within a minute, far beyond any wait here; false when it did not come.
  [[nodiscard]] bool awaitWaiting(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::minutes(1), [&] { return waiting_ == n; });
  }
  [[nodiscard]] bool awaitHolding() {
    std::unique_lock<std::mutex> l(mu_);
    return changed_.wait_for(l, std::chrono::minutes(1), [&] { return holding_; });
  }

  std::atomic<int> attached{0}, detached{0};

 private:
  static Response answer(Request& req) {
    Response r = Response::success();
    r.status = statusFor(req.cmd, req.name);
    return r;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int waiting_ = 0;
  bool holding_ = false;
};

// A server on a socket of its own, accepting on a thread until the test
// ends; acceptLoop returns only once every connection is gone.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket admits root and the logged-in user (the console's owner).
    if (geteuid() != 0 && consoleUID() != static_cast<int>(geteuid())) {
      GTEST_SKIP() << "needs root or the logged-in user, whom alone the control socket admits";
    }
    path_ = dir_.file("ctl.sock");
    ControlSocket sock{path_};
    Result<int> l = listenControl(sock);
    ASSERT_TRUE(l.ok()) << l.message();
    listener_ = *l;
    accepting_ = std::thread([this] { EXPECT_TRUE(server_.acceptLoop(listener_).ok()); });
  }
  // A test that failed with the gate shut leaves no command waiting on it.
  void TearDown() override {
    handler_.open();
    stop();
  }

  // Closes the listener; returns once acceptLoop has.
  void stop() {
    if (!accepting_.joinable()) return;
    // Wakes the accept; a close alone would leave it asleep on Linux.
    shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    close(listener_);
  }

  int dial() {
    int fd = cloexecSocket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errnoText(errno);
    return fd;
  }

  static void sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << errnoText(errno);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next `n` answer lines of `fd`, with `held` carrying what came after;
  // fewer when the server ends the connection or has gone quiet for a
  // minute, far beyond any wait here.
  static std::vector<std::string> readLines(int fd, size_t n, std::string& held) {
    std::vector<std::string> lines;
    while (lines.size() < n) {
      size_t nl = held.find('\n');
      if (nl != std::string::npos) {
        lines.push_back(held.substr(0, nl));
        held.erase(0, nl + 1);
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) {
        ADD_FAILURE() << "no answer within a minute";
        break;
      }
      char buf[65536];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got <= 0) break;
      held.append(buf, static_cast<size_t>(got));
    }
    return lines;
  }

  // Whether `ok` holds within a minute, far beyond any wait here.
  static bool eventually(const std::function<bool()>& ok) {
    return testing::eventually(ok, std::chrono::minutes(1));
  }

  // Whether the server's control loop comes to hold `n` connections.
  [[nodiscard]] bool awaitHeld(int n) {
    return eventually([&] { return server_.heldConnections() == n; });
  }

  static std::string ask(int fd, const std::string& cmd, const std::string& name) {
    std::string held;
    sendAll(fd, R"({"cmd":")" + cmd + R"(","name":")" + name + "\"}\n");
    std::vector<std::string> got = readLines(fd, 1, held);
    return got.empty() ? std::string("(closed)") : got[0];
  }

  static std::string answer(const std::string& cmd, const std::string& name) {
    return R"({"ok":true,"status":")" + statusFor(cmd, name) + "\"}";
  }

  testing::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  FakeHandler handler_;
  Server server_{handler_, systemRunner()};
  std::thread accepting_;
};

// Pipelined requests of every kind, cut into pieces of any size, come back
// answered in order, whether the loop answered them or the worker did, and
// however often the connection waited for the worker or for its peer to
// take an answer.
TEST_F(ServerTest, AnswersInOrderWhoeverServesThem) {
  int connectionsAttached = 0;
  for (unsigned seed = 1; seed <= 6; seed++) {
    std::mt19937 rng(seed);
    std::string stream;
    std::vector<std::string> want;
    int attaches = 0;
    for (int i = 0; i < 400; i++) {
      std::string name = std::to_string(i);
      switch (rng() % 10) {
        case 9:
          // A waiting command's answer larger than the socket takes at once.
          stream += R"({"cmd":"wait","name":"big)" + name + "\"}\n";
          want.push_back(answer("wait", "big" + name));
          break;
        case 0:
          stream += "  \t\n";
          break;
        case 1:
          stream += "{\"cmd\":\n";
          want.push_back("bad");
          break;
        case 2:
          stream += R"({"cmd":"attach"})" "\n";
          want.push_back(R"({"ok":true})");
          attaches++;
          break;
        case 3:
          stream += R"({"cmd":"wait","name":")" + name + "\"}\n";
          want.push_back(answer("wait", name));
          break;
        case 4:
          // Longer than one read: never the loop's to answer.
          name += std::string(100000, 'x');
          [[fallthrough]];
        case 5:
          // An answer larger than the socket takes at once.
          if (name.size() < 100000) name = "big" + name;
          [[fallthrough]];
        default:
          stream += R"({"cmd":"quick","name":")" + name + "\"}\n";
          want.push_back(answer("quick", name));
      }
    }
    int fd = dial();
    EXPECT_EQ(ask(fd, "quick", "first"), answer("quick", "first"));
    ASSERT_TRUE(awaitHeld(1));
    std::vector<std::string> got;
    std::thread reader([&] {
      std::string held;
      got = readLines(fd, want.size(), held);
    });
    for (size_t at = 0; at < stream.size();) {
      size_t piece = std::min<size_t>(stream.size() - at, 1 + rng() % (rng() % 2 ? 16 : 20000));
      sendAll(fd, std::string_view(stream).substr(at, piece));
      at += piece;
    }
    reader.join();
    ASSERT_EQ(got.size(), want.size()) << "seed " << seed;
    for (size_t i = 0; i < want.size(); i++) {
      if (want[i] == "bad") {
        EXPECT_EQ(got[i].rfind(R"({"ok":false,"error":"bad request: )", 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], want[i]) << "seed " << seed << ", answer " << i;
      }
    }
    close(fd);
    // Only the first attach of a connection counts, and its end detaches.
    connectionsAttached += attaches > 0 ? 1 : 0;
    ASSERT_TRUE(eventually([&] { return handler_.detached.load() >= connectionsAttached; }));
    EXPECT_EQ(handler_.attached.load(), connectionsAttached);
    EXPECT_EQ(handler_.detached.load(), connectionsAttached);
  }
}

// The loop answers every connection; a connection whose peer takes no
// answers, or whose command waits, must hold up no other.
TEST_F(ServerTest, NoConnectionHoldsUpAnother) {
  // Answers far larger than the socket buffers hold, asked for back to
  // back, none read yet.
  int stuck = dial();
  EXPECT_EQ(ask(stuck, "quick", "first"), answer("quick", "first"));
  ASSERT_TRUE(awaitHeld(1));
  const int kLines = 20;
  std::string burst;
  for (int i = 0; i < kLines; i++) burst += R"({"cmd":"quick","name":"big"})" "\n";
  std::thread writer([&] { sendAll(stuck, burst); });

  handler_.shut();
  int waiting = dial();
  sendAll(waiting, R"({"cmd":"wait","name":"w"})" "\n");
  EXPECT_TRUE(handler_.awaitWaiting(1));

  int other = dial();
  for (int i = 0; i < 20; i++) {
    std::string name = std::to_string(i);
    EXPECT_EQ(ask(other, "quick", name), answer("quick", name));
  }

  handler_.open();
  std::string held;
  EXPECT_EQ(readLines(waiting, 1, held), std::vector<std::string>{answer("wait", "w")});
  held.clear();
  std::vector<std::string> all = readLines(stuck, kLines, held);
  writer.join();
  EXPECT_EQ(all.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(all.back(), answer("quick", "big"));
  for (int fd : {stuck, waiting, other}) close(fd);
}

// A peer that leaves with answers it never read, its end seen only as a
// failed write, is ended and detached like any other.
TEST_F(ServerTest, APeerLeavingWithAnswersUnreadIsDetached) {
  int fd = dial();
  EXPECT_EQ(ask(fd, "attach", "x"), R"({"ok":true})");
  std::string burst;
  for (int i = 0; i < 4; i++) burst += R"({"cmd":"quick","name":"big"})" "\n";
  sendAll(fd, burst);
  close(fd);
  EXPECT_TRUE(eventually([&] { return handler_.detached.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return server_.heldConnections() == 0; }));
}

// Closing the listener ends every connection, idle, attached or waiting on
// a command, and acceptLoop returns only once all are gone and detached:
// nothing of the server is left running.
TEST_F(ServerTest, EndsEveryConnectionWhenTheListenerCloses) {
  std::vector<int> fds;
  for (int i = 0; i < 60; i++) {
    fds.push_back(dial());
    EXPECT_EQ(ask(fds.back(), i % 2 ? "attach" : "quick", "x"),
              i % 2 ? std::string(R"({"ok":true})") : answer("quick", "x"));
  }
  ASSERT_TRUE(awaitHeld(60));
  handler_.shut();
  sendAll(fds[1], R"({"cmd":"wait","name":"last"})" "\n");
  EXPECT_TRUE(handler_.awaitWaiting(1));
  std::thread stopping([&] { stop(); });
  handler_.open();
  stopping.join();
  EXPECT_EQ(handler_.attached.load(), 30);
  EXPECT_EQ(handler_.detached.load(), 30);
  for (int fd : fds) {
    // The waiting command's answer may have gone out before its end.
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0);
    close(fd);
  }
}

// At the cap a new connection is turned away at once, unless the peer of a
// counted one has gone: then it finds the room, even before the server has
// read that connection's end.
TEST_F(ServerTest, RoomLeftAtTheCapIsFoundAtOnce) {
  std::vector<int> fds;
  for (int i = 0; i < Server::kMaxConnections; i++) {
    fds.push_back(dial());
    ASSERT_EQ(ask(fds.back(), "quick", "x"), answer("quick", "x"));
  }
  ASSERT_TRUE(awaitHeld(Server::kMaxConnections));
  int over = dial();
  std::string held;
  EXPECT_EQ(readLines(over, 2, held),
            std::vector<std::string>{R"({"ok":false,"error":"too many connections"})"});
  close(over);

  // The loop, which would read the ends, is held up answering.
  handler_.shut();
  sendAll(fds[0], R"({"cmd":"hold","name":"h"})" "\n");
  EXPECT_TRUE(handler_.awaitHolding());
  for (int i = 1; i <= 10; i++) close(fds[i]);
  fds.erase(fds.begin() + 1, fds.begin() + 11);
  int again = dial();
  handler_.open();
  EXPECT_EQ(ask(again, "quick", "y"), answer("quick", "y"));
  held.clear();
  EXPECT_EQ(readLines(fds[0], 1, held), std::vector<std::string>{answer("hold", "h")});
  close(again);
  for (int fd : fds) close(fd);
}

// Room for a line that the unfinished lines of connections whose peers have
// gone still take is waited for, not refused, though the loop reaches the
// line before those connections' ends.
TEST_F(ServerTest, RoomHeldByGonePeersIsWaitedFor) {
  int probe = dial();
  bool tells = unreadBytes(probe) >= 0;
  close(probe);
  if (!tells) GTEST_SKIP() << "needs the count of bytes a peer has not read";
  // Two lines just short of the largest, read whole, take the whole shared
  // budget: each buffer at its largest size.
  std::string piece(1 << 20, ' ');
  std::vector<int> holders;
  for (int i = 0; i < 2; i++) {
    holders.push_back(dial());
    EXPECT_EQ(ask(holders.back(), "quick", "x"), answer("quick", "x"));
    for (int mb = 0; mb < 63; mb++) sendAll(holders.back(), piece);
    // The last byte, read alone, makes the buffer take its largest size.
    for (size_t part : {piece.size() - (16 << 10) - 1, size_t{1}}) {
      sendAll(holders.back(), std::string_view(piece).substr(0, part));
      EXPECT_TRUE(eventually([&] { return unreadBytes(holders.back()) == 0; }));
    }
  }
  int fd = dial();
  EXPECT_EQ(ask(fd, "quick", "x"), answer("quick", "x"));
  handler_.shut();
  std::thread writer([&] {
    sendAll(fd, R"({"cmd":"hold","name":"h"})" "\n");
    for (int mb = 0; mb < 20; mb++) sendAll(fd, piece);
    sendAll(fd, "\n" R"({"cmd":"quick","name":"after"})" "\n");
  });
  // The loop is held while the peers go, so it reads this connection's next
  // bytes before their ends.
  EXPECT_TRUE(handler_.awaitHolding());
  for (int h : holders) close(h);
  handler_.open();
  std::string held;
  EXPECT_EQ(readLines(fd, 2, held),
            (std::vector<std::string>{answer("hold", "h"), answer("quick", "after")}));
  writer.join();
  close(fd);
}

}  // namespace
}  // namespace ql
