/*
 * Runs runCtl against a Unix socket server that serves one connection on its own thread, with
 * pipes in place of standard input and output. The relaying tests close the input's write end
 * before the call, since the relay runs until its input ends, and collect the output afterwards.
 */
#include "clients/core/helper/service/ctl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/fd.h"

namespace ql {
namespace {

// A one-connection server that answers each line with its own script.
class FakeServer {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. A leftover path is unlinked first, or bind would fail.
  explicit FakeServer(std::function<void(int)> script) {
    path_ = "/tmp/ql-ctl-" + std::to_string(getpid()) + ".sock";
    unlink(path_.c_str());
    fd_ = cloexecSocket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(fd_, 1);
    thread_ = std::thread([this, script] {
      int c = accept(fd_, nullptr, nullptr);
      script(c);
      close(c);
    });
  }
  // The join needs a client to have connected, or accept would still be waiting.
  ~FakeServer() {
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
};

std::string readLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1) {
    s.push_back(c);
    if (c == '\n') break;
  }
  return s;
}

struct Pipes {
  int in[2], out[2];
  Pipes() {
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
  }
  // Works once per object. The write end is closed first, or read would wait for more instead of
  // returning 0.
  std::string output() {
    close(out[1]);
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    close(out[0]);
    return s;
  }
};

TEST(Ctl, RelaysNonBlankLinesAndAddsTheLastLineFeed) {
  std::vector<std::string> seen;
  FakeServer server([&](int c) {
    for (int i = 0; i < 2; i++) {
      std::string l = readLine(c);
      seen.push_back(l);
      std::string answer = "{\"ok\":true,\"n\":" + std::to_string(i) + "}\n";
      write(c, answer.data(), answer.size());
    }
  });
  Pipes p;
  // Lines two and three are blank and are skipped, so the server counts 0 and 1 over the two
  // commands.
  std::string input = "{\"cmd\":\"hello\"}\n  \r\n\n{\"cmd\":\"status\"}";
  write(p.in[1], input.data(), input.size());
  close(p.in[1]);
  Status s = runCtl(server.path(), p.in[0], p.out[1]);
  close(p.in[0]);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(p.output(), "{\"ok\":true,\"n\":0}\n{\"ok\":true,\"n\":1}\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"cmd\":\"hello\"}\n", "{\"cmd\":\"status\"}\n"}));
}

TEST(Ctl, AnswerCutOffByTheServerIsPrintedThenReported) {
  FakeServer server([](int c) {
    readLine(c);
    write(c, "{\"ok\":fa", 8);
  });
  Pipes p;
  // Only x is sent: its answer ends without a line feed, and runCtl stops before y.
  write(p.in[1], "x\ny\n", 4);
  close(p.in[1]);
  Status s = runCtl(server.path(), p.in[0], p.out[1]);
  close(p.in[0]);
  EXPECT_EQ(s.message(), "EOF");
  EXPECT_EQ(p.output(), "{\"ok\":fa");
}

TEST(Ctl, NothingListening) {
  Status s = runCtl("/tmp/ql-no-such.sock", 0, 1);
  EXPECT_EQ(s.message(), "dial unix /tmp/ql-no-such.sock: connect: no such file or directory");
}

}  // namespace
}  // namespace ql
