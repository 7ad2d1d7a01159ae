#include "clients/core/qlclient/google_cn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clients/core/qlclient/testing/google_cn_peers.h"

namespace ql::qlclient {
namespace {

using testing::dig;
using testing::DnsmasqUpstream;
using testing::freeUdpPort;
using testing::UdpSocket;

// One message stands for all the refusals in the table, so `what` is needed to tell which case
// failed.
const std::string kBadPorts = "Google CN 域名重写的端口不对";

// The arguments are raw JSON spliced in unquoted, so a string must bring its own quotes. That lets
// a case pass null, 700.5 or 7e2 where a valid text has an address or a port.
std::string config(const std::string& server, const std::string& serverPort,
                   const std::string& listen, const std::string& listenPort) {
  return R"({"dns":{"servers":[{"tag":"qlgcn-rewrite","type":"udp","server":)" + server +
         R"(,"server_port":)" + serverPort + R"(}]},"inbounds":[{"tag":"qlgcn-dns-in",)" +
         R"("type":"direct","listen":)" + listen + R"(,"listen_port":)" + listenPort + "}]}";
}

// `rewrite` is where the responder listens, and `dnsIn` is the inbound it asks as its upstream.
std::string configFor(uint16_t rewrite, uint16_t dnsIn) {
  return config(R"("127.0.0.1")", std::to_string(rewrite), R"("127.0.0.1")",
                std::to_string(dnsIn));
}

TEST(GoogleCnPortsOf, Configurations) {
  // Quoted JSON text of the accepted address. Inside the table `ok` means this string, not the
  // Case member of the same name.
  const std::string ok = R"("127.0.0.1")";
  struct Case {
    const char* what;
    std::string json;
    std::optional<googleCnPorts> want;  // none with ok: no rewrite
    // False when the reading must fail; `want` is then not compared.
    bool ok = true;
  } cases[] = {
      {"both entries", config(ok, "5300", ok, "5301"), googleCnPorts{5300, 5301}},
      {"700.0 and 7e2 are the same port", config(ok, "700.0", ok, "7e2"), std::nullopt, false},
      {"700.0 and 7.01e2", config(ok, "700.0", ok, "7.01e2"), googleCnPorts{700, 701}},
      {"neither", R"({"dns":{"servers":[{"tag":"x"}]},"inbounds":[]})", std::nullopt},
      {"no dns, no inbounds", "{}", std::nullopt},
      {"wrong shapes ignored", R"({"dns":[1],"inbounds":{"tag":"qlgcn-dns-in"}})", std::nullopt},
      {"only the server", R"({"dns":{"servers":[{"tag":"qlgcn-rewrite","server":"127.0.0.1",)"
                          R"("server_port":53}]}})",
       std::nullopt, false},
      {"only the inbound", R"({"inbounds":[{"tag":"qlgcn-dns-in","listen":"127.0.0.1",)"
                           R"("listen_port":53}]})",
       std::nullopt, false},
      {"host name", config(R"("localhost")", "5300", ok, "5301"), std::nullopt, false},
      {"IPv6 loopback", config(R"("::1")", "5300", ok, "5301"), std::nullopt, false},
      {"port as string", config(ok, R"("5300")", ok, "5301"), std::nullopt, false},
      {"fractional port", config(ok, "700.5", ok, "5301"), std::nullopt, false},
      {"port 0", config(ok, "0", ok, "5301"), std::nullopt, false},
      {"port 65536", config(ok, "5300", ok, "65536"), std::nullopt, false},
      {"negative port", config(ok, "-53", ok, "5301"), std::nullopt, false},
      {"listen missing", config(ok, "5300", "null", "5301"), std::nullopt, false},
      {"equal ports", config(ok, "5300", ok, "5300.0"), std::nullopt, false},
      {"first tagged server wins",
       R"({"dns":{"servers":[7,{"tag":1},{"tag":"qlgcn-rewrite","server":"127.0.0.1","server_port":0},)"
       R"({"tag":"qlgcn-rewrite","server":"127.0.0.1","server_port":5300}]},)"
       R"("inbounds":[{"tag":"qlgcn-dns-in","listen":"127.0.0.1","listen_port":5301}]})",
       std::nullopt, false},
      {"tags compared exactly",
       R"({"dns":{"servers":[{"tag":"QLGCN-rewrite","server":"127.0.0.1","server_port":5300}]}})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto tree = config::parseTree(c.json);
    // The text itself must parse, so that a refusal below comes from googleCnPortsOf and not from
    // the JSON reader.
    ASSERT_TRUE(tree.ok()) << c.what << ": " << tree.message();
    auto got = googleCnPortsOf(tree->root);
    // An ASSERT, because `*got` further down needs a successful result.
    ASSERT_EQ(got.ok(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(got.message(), kBadPorts) << c.what;
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// Each test starts and ends without a responder.
class GoogleCnRewrite : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a listener left by an aborted test does not reach the next
  // one.
  void TearDown() override { StopGoogleCnRewrite(); }

  // True when a responder answers at `port` (an outside name gets SERVFAIL).
  static bool answers(uint16_t port) {
    UdpSocket s;
    s.sendTo(port, *buildDNSQuery(0x4444, "example.org", kTypeA));
    return s.receive(std::chrono::seconds(5)).has_value();
  }
  // True when nothing holds `port`.
  static bool portFree(uint16_t port) {
    int fd = cloexecSocket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = testing::loopback(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
};

TEST_F(GoogleCnRewrite, StartsRestartsAndStopsWithTheConfiguration) {
  DnsmasqUpstream up;
  ASSERT_TRUE(up.ready());
  uint16_t port = freeUdpPort();
  std::string cfg = configFor(port, up.port());
  ASSERT_TRUE(ApplyGoogleCnRewrite(cfg).ok());
  auto d = dig(port, "GoogleAPIs.cn", "A");
  EXPECT_EQ(d.status, "NOERROR") << d.output;
  ASSERT_EQ(d.answers.size(), 2u) << d.output;
  EXPECT_EQ(d.answers[1].data, "192.0.2.10");

  // The same configuration again, then a new upstream: the port is never
  // free for another program, which tries to bind it all along.
  std::atomic<bool> done{false}, taken{false};
  std::thread thief([&] {
    while (!done) {
      if (portFree(port)) taken = true;
    }
  });
  DnsmasqUpstream up2;
  ASSERT_TRUE(up2.ready());
  int applied = 0;
  for (int i = 0; i < 50; i++) {
    applied += ApplyGoogleCnRewrite(i % 2 ? cfg : configFor(port, up2.port())).ok();
  }
  done = true;
  thief.join();
  EXPECT_EQ(applied, 50);
  EXPECT_FALSE(taken);
  EXPECT_TRUE(answers(port));

  // Another port: only the new one is served; the old one stays held until
  // the next change, and going back to it serves it again.
  uint16_t other = freeUdpPort();
  ASSERT_TRUE(ApplyGoogleCnRewrite(configFor(other, up.port())).ok());
  EXPECT_TRUE(answers(other));
  EXPECT_FALSE(portFree(port));
  ASSERT_TRUE(ApplyGoogleCnRewrite(cfg).ok());
  EXPECT_TRUE(answers(port));
  EXPECT_FALSE(portFree(other));
  ASSERT_TRUE(ApplyGoogleCnRewrite(configFor(other, up.port())).ok());
  EXPECT_TRUE(answers(other));

  // Wrong configurations change nothing.
  EXPECT_EQ(ApplyGoogleCnRewrite(configFor(port, port)).message(), kBadPorts);
  EXPECT_EQ(ApplyGoogleCnRewrite("[1]").message(),
            "配置格式不对:cannot unmarshal array into an object");
  EXPECT_TRUE(ApplyGoogleCnRewrite("{").message().starts_with("配置格式不对:"));
  EXPECT_TRUE(answers(other));

  // Neither entry: stopped, both ports free, and again without complaint.
  ASSERT_TRUE(ApplyGoogleCnRewrite(R"({"inbounds":[]})").ok());
  EXPECT_TRUE(portFree(other));
  EXPECT_TRUE(portFree(port));
  ASSERT_TRUE(ApplyGoogleCnRewrite("null").ok());
}

TEST_F(GoogleCnRewrite, StopFreesThePort) {
  uint16_t port = freeUdpPort();
  ASSERT_TRUE(StartGoogleCnRewrite(port, freeUdpPort()).ok());
  EXPECT_TRUE(answers(port));
  StopGoogleCnRewrite();
  EXPECT_TRUE(portFree(port));
  // Stopping with nothing running must be harmless; TearDown does it once more.
  StopGoogleCnRewrite();
}

TEST_F(GoogleCnRewrite, PortHeldByAnotherProcess) {
  DnsmasqUpstream holder;  // dnsmasq holds its port; it becomes our rewrite port
  ASSERT_TRUE(holder.ready());
  uint16_t running = freeUdpPort();
  ASSERT_TRUE(StartGoogleCnRewrite(running, freeUdpPort()).ok());

  Status st = ApplyGoogleCnRewrite(configFor(holder.port(), freeUdpPort()));
  EXPECT_EQ(st.message(), "Google CN 域名重写起不来:listen udp 127.0.0.1:" +
                              std::to_string(holder.port()) + ": bind: address already in use");
  // The responder that ran before runs on.
  EXPECT_TRUE(answers(running));
}

TEST_F(GoogleCnRewrite, CallersOnSeveralThreads) {
  uint16_t a = freeUdpPort(), b = freeUdpPort(), up = freeUdpPort();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        switch ((t + i) % 3) {
          case 0: (void)ApplyGoogleCnRewrite(configFor(a, up)); break;
          case 1: (void)StartGoogleCnRewrite(b, up); break;
          default: StopGoogleCnRewrite(); break;
        }
        // Queries in flight while listeners come and go.
        UdpSocket s;
        s.sendTo(t % 2 ? a : b, *buildDNSQuery(static_cast<uint16_t>(i), "googleapis.cn", kTypeA));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(StartGoogleCnRewrite(a, up).ok());
  EXPECT_TRUE(answers(a));
}

}  // namespace
}  // namespace ql::qlclient
