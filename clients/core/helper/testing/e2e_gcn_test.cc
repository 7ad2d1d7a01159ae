// The Google CN responder follows the kernel: a start whose configuration
// carries the two tagged entries makes it answer; stop ends it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
