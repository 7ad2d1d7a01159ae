// The Google CN responder follows the kernel: a start whose configuration
// carries the two tagged entries makes it answer; stop ends it.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

using GoogleCnE2E = HelperE2E;

// Leaves sin_port at zero so that bind picks an unused loopback port, then reads the choice back
// with getsockname. The socket is closed before returning, so the number is only a candidate:
// nothing reserves it until the responder or kernel binds it.
int freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// One try of two seconds keeps a query to a silent port short. The +comments option prints the
// header holding "status:", which the test searches for; if dig can't be run, the error message is
// returned instead.
std::string dig(int port, const std::string& name, const std::string& type) {
  auto r = run({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), name, type, "+tries=1",
                "+time=2", "+noall", "+answer", "+comments"},
               {}, Capture::Combined);
  return r.ok() ? r->out : r.message();
}

std::string gcnConfig(int rewrite, int dnsIn) {
  return R"({"dns":{"servers":[{"type":"local","tag":"local-dns"},)"
         R"({"type":"udp","tag":"qlgcn-rewrite","server":"127.0.0.1","server_port":)" +
         std::to_string(rewrite) +
         R"(}]},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]},)"
         R"({"type":"direct","tag":"qlgcn-dns-in","listen":"127.0.0.1","listen_port":)" +
         std::to_string(dnsIn) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})";
}

// Another local account, in a child process of its own: binds 127.0.0.1:
// `port`, once (`once`) or again and again until told to stop, and reports
// "B" when a bind succeeded, "-" when it never did.
class PortThief {
 public:
  PortThief(int port, bool once) {
    if (pipe(report_) != 0 || pipe(stop_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) run(port, once);
    close(report_[1]);
    close(stop_[0]);
  }
  ~PortThief() {
    close(stop_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    close(report_[0]);
  }
  // The child's first report, within the time limit ('?' when none came).
  char report(std::chrono::milliseconds limit = 30s) {
    pollfd p{report_[0], POLLIN, 0};
    char c = '?';
    if (poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(report_[0], &c, 1) != 1) c = '?';
    return c;
  }
  // Asks a looping child to stop; its report follows.
  void stop() { (void)!write(stop_[1], "s", 1); }

 private:
  // Only calls that are safe after fork in a threaded process.
  [[noreturn]] void run(int port, bool once) {
    close(report_[0]);
    close(stop_[1]);
    if (setgid(kStaffGroup) != 0 || setuid(kPlainUser) != 0) _exit(2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bool bound = false;
    // Looping: at most a minute, whatever the parent does.
    for (int i = 0; !bound && (once ? i < 1 : i < 6000000); i++) {
      bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      pollfd p{stop_[0], POLLIN, 0};
      if (!once && poll(&p, 1, 0) != 0) break;
    }
    (void)!write(report_[1], bound ? "B" : "-", 1);
    char c;
    (void)!read(stop_[0], &c, 1);  // holds the port until told
    _exit(0);
  }

  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
};

// A port another account holds is never handed to the kernel: the start
// fails with the reason and nothing runs. Once the responder holds its
// port, reloads with the same ports never let go of it.
TEST_F(GoogleCnE2E, AnotherAccountNeverGetsTheResponderPort) {
  int rewrite = freeUdpPort(), dnsIn = freeUdpPort();
  startHelper();
  {
    PortThief holder(rewrite, /*once=*/true);
    ASSERT_EQ(holder.report(), 'B');
    EXPECT_EQ(ask(startLine(gcnConfig(rewrite, dnsIn))),
              "{\"ok\":false,\"error\":\"google cn rewrite: Google CN 域名重写起不来:listen udp "
              "127.0.0.1:" + std::to_string(rewrite) + ": bind: address already in use\"}\n");
    EXPECT_EQ(kernelPid(), 0);
    EXPECT_EQ(dnsOf("Wi-Fi"), kWifiOriginal);
  }
  ASSERT_EQ(field(ask(startLine(gcnConfig(rewrite, dnsIn))), "status"), "running");
  PortThief thief(rewrite, /*once=*/false);
  int otherDnsIn = dnsIn + 1 == rewrite ? dnsIn + 2 : dnsIn + 1;
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(field(ask(startLine(gcnConfig(rewrite, i % 2 ? dnsIn : otherDnsIn))), "status"),
              "running");
  }
  thief.stop();
  EXPECT_EQ(thief.report(), '-');
  EXPECT_NE(dig(rewrite, "GoogleAPIs.CN", "MX").find("status: NOERROR"), std::string::npos);
}

TEST_F(GoogleCnE2E, ResponderRunsWhileTheKernelDoes) {
  ASSERT_EQ(access("/usr/bin/dig", X_OK), 0) << "dig (bind9-dnsutils) is needed";
  int rewrite = freeUdpPort(), dnsIn = freeUdpPort();
  std::string config =
      R"({"dns":{"servers":[{"type":"local","tag":"local-dns"},)"
      R"({"type":"udp","tag":"qlgcn-rewrite","server":"127.0.0.1","server_port":)" +
      std::to_string(rewrite) +
      R"(}]},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"]},)"
      R"({"type":"direct","tag":"qlgcn-dns-in","listen":"127.0.0.1","listen_port":)" +
      std::to_string(dnsIn) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})";
  startHelper();
  ASSERT_EQ(field(ask(startLine(config)), "status"), "running");
  std::string answer = dig(rewrite, "GoogleAPIs.CN", "MX");
  EXPECT_NE(answer.find("status: NOERROR"), std::string::npos) << answer;
  // The owner name keeps the question's mixed case, while the CNAME target is lower case.
  EXPECT_NE(answer.find("GoogleAPIs.CN.\t\t60\tIN\tCNAME\tgoogleapis.com."), std::string::npos)
      << answer;
  EXPECT_NE(dig(rewrite, "example.com", "A").find("status: SERVFAIL"), std::string::npos);
  ask(R"({"cmd":"stop"})");
  // The stop has already been answered, so this query goes out without waiting for the responder
  // to end.
  EXPECT_EQ(dig(rewrite, "googleapis.cn", "MX").find("status: NOERROR"), std::string::npos);
}

}  // namespace
}  // namespace ql::testing
