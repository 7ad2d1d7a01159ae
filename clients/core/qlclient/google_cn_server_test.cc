#include "clients/core/qlclient/google_cn_server.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "clients/core/qlclient/testing/google_cn_peers.h"

namespace ql::qlclient {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using testing::dig;
using testing::DigRecord;
using testing::DnsmasqUpstream;
using testing::idOf;
using testing::replyTo;
using testing::ScriptedUpstream;
using testing::UdpSocket;

const std::string kAddr = "\xc0\x00\x02\x0a"s;  // 192.0.2.10

// A responder on a free port; closed at the end of the test.
struct Responder {
  explicit Responder(uint16_t upstream, GoogleCnServerOptions options = {}) {
    auto r = serveGoogleCn(0, upstream, options);
    EXPECT_TRUE(r.ok()) << r.message();
    if (r.ok()) l = std::move(*r);
  }
  ~Responder() {
    if (l) l->close();
  }
  uint16_t port() const { return l ? l->port() : 0; }
  std::shared_ptr<GoogleCnListener> l;
};

std::optional<std::string> silent(const std::string&) { return std::nullopt; }

bool sameRecords(const std::vector<DigRecord>& got, const std::vector<DigRecord>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].name != want[i].name || got[i].ttl != want[i].ttl || got[i].type != want[i].type ||
        got[i].data != want[i].data) {
      return false;
    }
  }
  return true;
}

TEST(GoogleCnServer, DigThroughDnsmasq) {
  DnsmasqUpstream up;
  ASSERT_TRUE(up.ready());
  Responder r(up.port());
  struct Case {
    const char* name;
    const char* type;
    const char* status;
    std::vector<DigRecord> answers;
  } cases[] = {
      {"GoogleAPIs.CN", "A", "NOERROR",
       {{"GoogleAPIs.CN.", "60", "CNAME", "googleapis.com."},
        {"googleapis.com.", "300", "A", "192.0.2.10"}}},
      {"googleapis.cn.", "AAAA", "NOERROR",
       {{"googleapis.cn.", "60", "CNAME", "googleapis.com."},
        {"googleapis.com.", "300", "AAAA", "2001:db8::10"}}},
      {"developers.google.cn", "A", "NOERROR",
       {{"developers.google.cn.", "60", "CNAME", "developers.google.com."},
        {"developers.google.com.", "300", "A", "192.0.2.20"}}},
      // dnsmasq refuses what it has no address for; the code is passed on.
      {"developers.google.cn", "AAAA", "REFUSED",
       {{"developers.google.cn.", "60", "CNAME", "developers.google.com."}}},
      {"googleapis.cn", "MX", "NOERROR", {{"googleapis.cn.", "60", "CNAME", "googleapis.com."}}},
      {"www.googleapis.cn", "A", "SERVFAIL", {}},
      {"googleapis.com", "A", "SERVFAIL", {}},
  };
  for (const Case& c : cases) {
    auto d = dig(r.port(), c.name, c.type);
    SCOPED_TRACE(std::string(c.name) + " " + c.type + "\n" + d.output);
    ASSERT_TRUE(d.answered);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.flags, "qr rd ra");
    EXPECT_TRUE(sameRecords(d.answers, c.answers));
  }
  auto norec = dig(r.port(), "googleapis.cn", "A", {"+norecurse"});
  EXPECT_EQ(norec.flags, "qr ra") << norec.output;
  auto asked = dig(r.port(), "dEvElOpErS.GoOgLe.Cn", "A");
  EXPECT_EQ(asked.question, "dEvElOpErS.GoOgLe.Cn.") << asked.output;
}

TEST(GoogleCnServer, UpstreamFailuresAndCodes) {
  auto wrongId = [](const std::string& q) -> std::optional<std::string> {
    std::string r = replyTo(q, 0, {{"googleapis.com.", kTypeA, kClassIN, 9, kAddr}});
    r[0] = static_cast<char>(r[0] ^ 0x10);
    return r;
  };
  auto qrClear = [](const std::string& q) -> std::optional<std::string> {
    std::string r = replyTo(q, 0, {{"googleapis.com.", kTypeA, kClassIN, 9, kAddr}});
    r[2] = 0x01;
    return r;
  };
  auto malformed = [](const std::string& q) -> std::optional<std::string> {
    return replyTo(q, 0, {{"googleapis.com.", kTypeA, kClassIN, 9, kAddr}}).substr(0, 40);
  };
  auto nxdomain = [](const std::string& q) -> std::optional<std::string> {
    return replyTo(q, 3, {{"googleapis.com.", kTypeA, kClassIN, 9, kAddr}});
  };
  auto asQuery = [](const std::string& q) -> std::optional<std::string> { return q; };
  struct Case {
    const char* what;
    ScriptedUpstream::Policy policy;
    const char* status;
    std::vector<DigRecord> answers;
  } cases[] = {
      {"silence", silent, "SERVFAIL", {}},
      {"other id", wrongId, "SERVFAIL", {}},
      {"QR clear", qrClear, "SERVFAIL", {}},
      {"its own query echoed back", asQuery, "SERVFAIL", {}},
      {"malformed", malformed, "SERVFAIL", {}},
      {"NXDOMAIN with a record", nxdomain, "NXDOMAIN",
       {{"googleapis.cn.", "9", "CNAME", "googleapis.com."},
        {"googleapis.com.", "9", "A", "192.0.2.10"}}},
  };
  GoogleCnServerOptions quick;
  quick.deadline = 300ms;
  for (Case& c : cases) {
    ScriptedUpstream up(c.policy);
    Responder r(up.port(), quick);
    auto d = dig(r.port(), "googleapis.cn", "A");
    SCOPED_TRACE(std::string(c.what) + "\n" + d.output);
    ASSERT_TRUE(d.answered);
    EXPECT_EQ(d.status, c.status);
    EXPECT_TRUE(sameRecords(d.answers, c.answers));
    EXPECT_EQ(up.count(), 1u);
  }
}

TEST(GoogleCnServer, NobodyAtTheUpstreamPortGivesServfail) {
  uint16_t closed = testing::freeUdpPort();
  Responder r(closed);  // the long default deadline: the refusal must end it
  auto d = dig(r.port(), "googleapis.cn", "AAAA");
  EXPECT_EQ(d.status, "SERVFAIL") << d.output;
}

TEST(GoogleCnServer, MalformedQueriesGetNoReply) {
  ScriptedUpstream up(silent);
  Responder r(up.port());
  std::string good = *buildDNSQuery(0x0707, "example.org", kTypeA);
  std::string twoQuestions = good;
  twoQuestions[5] = 2;
  UdpSocket client;
  for (const std::string& bad : {good.substr(0, 11), twoQuestions, good.substr(0, good.size() - 2),
                                 good.substr(0, 12) + "\x80" "x"s}) {
    client.sendTo(r.port(), bad);
  }
  // Datagrams are served in order: had any bad one been answered, its reply
  // would come first.
  client.sendTo(r.port(), good);
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, *buildDNSReply(0x0707, true, kRcodeServfail, "example.org.", kTypeA, kClassIN, {}));
  EXPECT_EQ(up.count(), 0u);
}

TEST(GoogleCnServer, SlowUpstreamDoesNotDelayOtherQueries) {
  // The first query is held; every later one is answered at once.
  std::atomic<int> seen{0};
  ScriptedUpstream up([&](const std::string& q) -> std::optional<std::string> {
    if (seen++ == 0) return std::nullopt;
    return replyTo(q, 0, {{"googleapis.com.", kTypeA, kClassIN, 30, kAddr}});
  });
  Responder r(up.port());
  UdpSocket slow, fast;
  slow.sendTo(r.port(), *buildDNSQuery(1, "googleapis.cn", kTypeA));
  ASSERT_EQ(up.waitQueries(1), 1u);
  fast.sendTo(r.port(), *buildDNSQuery(2, "googleapis.cn", kTypeA));
  fast.sendTo(r.port(), *buildDNSQuery(3, "example.org", kTypeA));
  auto a = fast.receive();
  auto b = fast.receive();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(idOf(*a) + idOf(*b), 5);
  EXPECT_FALSE(slow.receive(0ms).has_value());

  // Two exchanges for one name, each from a socket of its own.
  EXPECT_NE(up.sourcePort(0), up.sourcePort(1));
  up.reply(0, replyTo(up.query(0), 0, {}));
  auto late = slow.receive();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(idOf(*late), 1);
}

TEST(GoogleCnServer, ExchangesBeyondTheBoundGetServfailAtOnce) {
  ScriptedUpstream up(silent);
  GoogleCnServerOptions opts;
  opts.maxExchanges = 2;
  Responder r(up.port(), opts);
  UdpSocket held, extra;
  held.sendTo(r.port(), *buildDNSQuery(1, "googleapis.cn", kTypeA));
  held.sendTo(r.port(), *buildDNSQuery(2, "developers.google.cn", kTypeAAAA));
  ASSERT_EQ(up.waitQueries(2), 2u);

  extra.sendTo(r.port(), *buildDNSQuery(3, "googleapis.cn", kTypeA));
  auto refused = extra.receive();
  ASSERT_TRUE(refused.has_value());
  auto parsed = parseDNSAnswers(*refused, 3);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->rcode, kRcodeServfail);
  EXPECT_TRUE(parsed->records.empty());
  // Queries that need no exchange are still answered in full.
  extra.sendTo(r.port(), *buildDNSQuery(4, "googleapis.cn", 65));
  auto local = extra.receive();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(parseDNSAnswers(*local, 4)->rcode, 0);
  EXPECT_EQ(up.count(), 2u);

  // Once one exchange is over, a new one may start.
  up.reply(0, replyTo(up.query(0), 0, {}));
  ASSERT_TRUE(held.receive().has_value());
  extra.sendTo(r.port(), *buildDNSQuery(5, "googleapis.cn", kTypeA));
  EXPECT_EQ(up.waitQueries(3), 3u);
}

TEST(GoogleCnServer, LateReplyNeverReachesALaterExchange) {
  // The first exchange ends without its reply (silence past the deadline, or
  // a reply with another id); the real reply to it comes just before the
  // answer to the second query. Each exchange must read only its own reply.
  struct Case {
    const char* what;
    bool wrongIdFirst;
  } cases[] = {{"deadline", false}, {"other id", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> seen{0};
    // Set once the upstream exists; read on its own thread.
    std::atomic<ScriptedUpstream*> self{nullptr};
    ScriptedUpstream up([&](const std::string& q) -> std::optional<std::string> {
      if (seen++ == 0) {
        if (!c.wrongIdFirst) return std::nullopt;
        std::string r = replyTo(q, 0, {});
        r[0] = static_cast<char>(r[0] ^ 0x10);
        return r;
      }
      if (seen == 2) self.load()->reply(0, replyTo(self.load()->query(0), 0, {}));
      return replyTo(q, 0, {{"googleapis.com.", kTypeA, kClassIN, 30, kAddr}});
    });
    self = &up;
    GoogleCnServerOptions quick;
    quick.deadline = 200ms;
    Responder r(up.port(), quick);
    UdpSocket client;
    for (uint16_t id = 10; id < 20; id++) {
      client.sendTo(r.port(), *buildDNSQuery(id, "googleapis.cn", kTypeA));
      auto reply = client.receive();
      ASSERT_TRUE(reply.has_value());
      auto parsed = parseDNSAnswers(*reply, id);
      ASSERT_TRUE(parsed.ok()) << parsed.message();
      EXPECT_EQ(parsed->rcode, id == 10 ? kRcodeServfail : 0) << id;
      EXPECT_EQ(parsed->records.size(), id == 10 ? 0u : 2u) << id;
    }
  }
}

// An upstream that sends its reply twice (a duplicated datagram) leaves
// the second copy on a socket whose exchange has ended; no later exchange
// may take it for its own reply.
TEST(GoogleCnServer, ADuplicatedReplyNeverReachesALaterExchange) {
  // A lock and a condition, not std::atomic's wait: the oldest libc++ the
  // Mac build supports (the macOS 12.0 SDK's) marks that unavailable.
  std::mutex mu;
  std::condition_variable cv;
  int duplicated = 0;
  std::atomic<ScriptedUpstream*> self{nullptr};
  ScriptedUpstream up([&](const std::string& q) -> std::optional<std::string> {
    size_t i = self.load()->count() - 1;
    std::string r = replyTo(q, 0, {{"googleapis.com.", kTypeA, kClassIN, 30, kAddr}});
    self.load()->reply(i, r);
    self.load()->reply(i, r);
    {
      std::lock_guard<std::mutex> lock(mu);
      duplicated++;
    }
    cv.notify_all();
    return std::nullopt;
  });
  self = &up;
  Responder r(up.port());
  UdpSocket client;
  for (uint16_t id = 10; id < 20; id++) {
    // Both copies of the last reply are in before the next query leaves.
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, testing::kPatience, [&] { return duplicated >= id - 10; })) << id;
    }
    client.sendTo(r.port(), *buildDNSQuery(id, "googleapis.cn", kTypeA));
    auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    auto parsed = parseDNSAnswers(*reply, id);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_EQ(parsed->rcode, 0) << id;
    EXPECT_EQ(parsed->records.size(), 2u) << id;
  }
}

size_t openDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(GoogleCnServer, FloodStaysBoundedAndCloseReleasesEverything) {
  ScriptedUpstream up(silent);
  UdpSocket client;
  size_t before = openDescriptors();
  auto served = serveGoogleCn(0, up.port());
  ASSERT_TRUE(served.ok()) << served.message();
  auto l = *served;
  uint16_t port = l->port();

  // More queries than the bound, sent in rounds small enough for the
  // socket buffers; every one beyond the bound is answered SERVFAIL.
  constexpr int kQueries = 1000;
  constexpr int kBound = 256;
  int servfails = 0;
  for (int sent = 0; sent < kQueries;) {
    for (int i = 0; i < 50; i++, sent++) {
      client.sendTo(port, *buildDNSQuery(static_cast<uint16_t>(sent), "googleapis.cn", kTypeA));
    }
    if (sent <= kBound) {
      up.waitQueries(static_cast<size_t>(sent));
      continue;
    }
    while (servfails < sent - kBound && client.receive()) servfails++;
  }
  EXPECT_EQ(servfails, kQueries - kBound);
  EXPECT_EQ(up.count(), static_cast<size_t>(kBound));
  // The listener, the loop's own three, the upstream sockets' ready set
  // and one socket per exchange.
  EXPECT_LE(openDescriptors(), before + 5 + kBound);

  l->close();
  EXPECT_EQ(openDescriptors(), before);
  // The port is free the moment close() returns.
  auto again = serveGoogleCn(port, up.port());
  ASSERT_TRUE(again.ok()) << again.message();
  (*again)->close();
}

TEST(GoogleCnServer, BindErrorsCarryTheSystemsMessage) {
  UdpSocket taken;
  struct Case {
    int rewrite, dnsIn;
    std::string want;
  } cases[] = {
      {taken.port(), 53,
       "listen udp 127.0.0.1:" + std::to_string(taken.port()) + ": bind: address already in use"},
      {70000, 53, "listen udp 127.0.0.1:70000: invalid port"},
      {0, 0, "dial udp 127.0.0.1:0: invalid port"},
  };
  for (const Case& c : cases) {
    auto r = serveGoogleCn(c.rewrite, c.dnsIn);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.want);
  }
}

}  // namespace
}  // namespace ql::qlclient
