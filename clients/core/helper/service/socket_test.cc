/*
 * Checks the administrator lookup against canned tool output, and peer admission for root and for
 * a socket of another family. A test sets FakeRunner's output, exit code and startability, then
 * inspects the argument lists it recorded; no process is started.
 */
#include "clients/core/helper/service/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ql {
namespace {

class FakeRunner : public Runner {
 public:
  Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view,
                        Capture) override {
    calls.push_back(argv);
    if (!startable) return Error{"fork/exec /usr/bin/id: no such file or directory"};
    RunOutput o;
    o.out = output;
    // Laid out as a wait status, with the exit code in the second byte: 1 becomes 256.
    o.status = exitCode << 8;
    return o;
  }
  std::vector<std::vector<std::string>> calls;
  std::string output;
  int exitCode = 0;
  bool startable = true;
};

TEST(IsAdmin, LooksForGroup80InIdOutput) {
  // The "80" with exit code 1 must be false: a failed run's output does not count. The last case
  // covers a tab separator and a missing final newline.
  struct Case {
    std::string out;
    int code;
    bool startable;
    bool want;
  } cases[] = {{"20 12 61 79 80 81\n", 0, true, true},
               {"20 12 61 79 800 81\n", 0, true, false},
               {"80\n", 1, true, false},
               {"", 0, false, false},
               {"20\t80", 0, true, true}};
  for (const Case& c : cases) {
    FakeRunner r;
    r.output = c.out;
    r.exitCode = c.code;
    r.startable = c.startable;
    EXPECT_EQ(isAdmin(r, 501), c.want) << c.out;
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], (std::vector<std::string>{"/usr/bin/id", "-G", "501"}));
  }
}

TEST(CheckPeer, RootIsAdminWithoutRunningTheTool) {
  // Both ends of the socketpair belong to this process, so the peer's uid is the test's own.
  if (geteuid() != 0) GTEST_SKIP() << "the peer must be root";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  FakeRunner r;
  auto test = checkPeer(sv[0], r);
  ASSERT_TRUE(test.ok()) << test.message();
  EXPECT_TRUE((*test)());
  EXPECT_TRUE(r.calls.empty());
  close(sv[0]);
  close(sv[1]);
}

TEST(CheckPeer, RefusesWhatIsNotAUnixSocket) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  FakeRunner r;
  EXPECT_EQ(checkPeer(fd, r).message(), "not a unix socket");
  close(fd);
}

}  // namespace
}  // namespace ql
