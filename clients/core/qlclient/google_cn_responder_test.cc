/*
 * Drives the responder's pure decision functions on hand-built datagrams, with no socket involved.
 * Queries and canned upstream replies are built with the project's own DNS codec, then damaged or
 * extended byte by byte where a case needs it. answerGoogleCn receives them along with a fake
 * exchange that logs what it is asked, and its reply is parsed back and compared record by record.
 * Cases that must stay local also check that the log is empty.
 */
#include "clients/core/qlclient/google_cn_responder.h"

#include <gtest/gtest.h>

#include <vector>

#include "clients/core/qlclient/dns_codec.h"

namespace ql::qlclient {
namespace {

using namespace std::string_literals;

constexpr uint16_t kId = 0x1234;
// 0x1234 ^ 0x5c4e = 0x4e7a, the id a canned reply must carry to be accepted.
constexpr uint16_t kUpstreamId = kId ^ kGoogleCnIdMask;
// The s suffix fixes the length from the literal; without it a string would end at the first zero
// byte, and these contain one.
const std::string kA1 = "\xc0\x00\x02\x0a"s;
const std::string kA2 = "\xc0\x00\x02\x0b"s;

// Records every query it is handed and answers with a canned result.
struct FakeUpstream {
  Result<std::string> answer = Error{"no answer configured"};
  std::vector<std::string> queries;
  GoogleCnExchange fn() {
    // The closure holds a pointer to this object, so the fake must outlive it. The answer is read
    // at call time, and the query is copied because the view may not outlive the call.
    return [this](std::string_view q) {
      queries.emplace_back(q);
      return answer;
    };
  }
};

std::string query(std::string_view name, uint16_t qtype, uint8_t flags1 = 0x01) {
  std::string q = *buildDNSQuery(kId, name, qtype);
  // Byte 2 holds QR, opcode and RD. Overwriting it lets a test send flags that buildDNSQuery never
  // writes.
  q[2] = static_cast<char>(flags1);
  return q;
}

// The fixed question suits other queries too, since parseDNSAnswers steps over the question
// without comparing it.
std::string upstreamOk(int rcode, const std::vector<dnsRR>& records) {
  return *buildDNSReply(kUpstreamId, true, rcode, "googleapis.com.", kTypeA, kClassIN, records);
}

// Owners are written with a final dot and the target in wire form, as parsing yields them;
// otherwise the record comparison would fail.
dnsRR cname(std::string owner, std::string_view target, uint32_t ttl) {
  return {std::move(owner), kTypeCNAME, kClassIN, ttl, *encodeDNSName(target)};
}

dnsRR a(std::string owner, const std::string& addr, uint32_t ttl) {
  return {std::move(owner), kTypeA, kClassIN, ttl, addr};
}

// The parts of a reply that tests look at.
struct Decoded {
  uint8_t flags1 = 0, flags2 = 0;
  std::string qname;
  // A parsed code is 0 to 15, so -1 can match no expected code when decoding failed.
  int rcode = -1;
  std::vector<dnsRR> records;
};

Decoded decode(const std::string& reply) {
  Decoded d;
  // Parsing with the client's id also proves that the reply does not carry the masked one and that
  // QR is set.
  auto parsed = parseDNSAnswers(reply, kId);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  if (!parsed.ok()) return d;
  d.flags1 = static_cast<uint8_t>(reply[2]);
  d.flags2 = static_cast<uint8_t>(reply[3]);
  d.qname = readDNSName(reply, 12)->name;
  d.rcode = parsed->rcode;
  d.records = parsed->records;
  return d;
}

// Only one final dot is dropped and the whole name must match, so a subdomain or a second dot
// finds nothing.
TEST(GoogleCnSubstitute, HostTable) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"googleapis.cn", "googleapis.com"},
      {"GoogleAPIs.CN.", "googleapis.com"},
      {"developers.google.cn.", "developers.google.com"},
      {"DEVELOPERS.google.cn", "developers.google.com"},
      {"www.googleapis.cn.", ""},
      {"googleapis.com.", ""},
      {"googleapis.cn..", ""},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(googleCnSubstitute(c.name), c.want) << c.name;
}

TEST(AnswerGoogleCn, MalformedQueriesGetNoReplyAndNoUpstreamQuery) {
  std::string good = query("googleapis.cn", kTypeA);
  std::string twoQuestions = good;
  // Byte 5 is the low half of QDCOUNT, which must be exactly 1.
  twoQuestions[5] = 2;
  std::string noQuestion = good;
  noQuestion[5] = 0;
  const std::string cases[] = {
      good.substr(0, 11),
      twoQuestions,
      noQuestion,
      good.substr(0, good.size() - 1),          // QCLASS cut off
      good.substr(0, 12) + "\x40" "abc"s,       // unknown label type
      good.substr(0, 12) + "\xc0\x0c" "\x00\x01\x00\x01"s,  // pointer loop
  };
  FakeUpstream up;
  for (const std::string& c : cases) EXPECT_FALSE(answerGoogleCn(c, up.fn()).has_value());
  EXPECT_TRUE(up.queries.empty());
}

TEST(AnswerGoogleCn, AnswersWithoutUpstream) {
  struct Case {
    const char* name;
    uint16_t qtype;
    int rcode;
    std::vector<dnsRR> records;
  } cases[] = {
      {"www.google.cn", kTypeA, kRcodeServfail, {}},
      {"googleapis.com", kTypeAAAA, kRcodeServfail, {}},
      {"GoogleAPIs.cn", 65, 0, {cname("GoogleAPIs.cn.", "googleapis.com", 60)}},
      {"developers.google.cn.", 15, 0,
       {cname("developers.google.cn.", "developers.google.com", 60)}},
  };
  FakeUpstream up;
  for (const Case& c : cases) {
    auto r = answerGoogleCn(query(c.name, c.qtype), up.fn());
    ASSERT_TRUE(r.has_value()) << c.name;
    Decoded d = decode(*r);
    EXPECT_EQ(d.rcode, c.rcode) << c.name;
    EXPECT_EQ(d.records, c.records) << c.name;
  }
  // The fake's default answer is an error, which also becomes SERVFAIL; only the empty log proves
  // those rows never went upstream.
  EXPECT_TRUE(up.queries.empty());
}

TEST(AnswerGoogleCn, AsksUpstreamForTheSubstituteWithTheMaskedId) {
  FakeUpstream up;
  up.answer = upstreamOk(0, {});
  ASSERT_TRUE(answerGoogleCn(query("Developers.Google.CN", kTypeAAAA), up.fn()).has_value());
  ASSERT_EQ(up.queries.size(), 1u);
  // Comparing the whole datagram covers the masked id, the RD bit, the lower-case substitute and
  // the unchanged query type.
  EXPECT_EQ(up.queries[0], *buildDNSQuery(kUpstreamId, "developers.google.com", kTypeAAAA));
}

// An upstream reply that fits the receive buffer but whose `count` A records
// all point at one 255-byte owner name, so that uncompressed they fill a
// whole DNS message.
std::string pointerFlood(uint16_t count) {
  std::string m = "\x00\x00\x81\x80\x00\x01"s;
  m[0] = static_cast<char>(kUpstreamId >> 8);
  m[1] = static_cast<char>(kUpstreamId & 0xff);
  m += static_cast<char>(count >> 8);
  m += static_cast<char>(count & 0xff);
  m += "\x00\x00\x00\x00"s;
  // Three labels of 64 bytes with their length, one of 62 and the final zero make 255.
  for (size_t len : {63, 63, 63, 61}) m += static_cast<char>(len) + std::string(len, 'x');
  m += "\x00\x00\x01\x00\x01"s;
  // Offset 12 is where the question's name starts. A record takes 12 bytes with empty data, so 300
  // of them give 271 + 3,600 = 3,871 bytes.
  for (uint16_t i = 0; i < count; i++) m += "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x09\x00\x00"s;
  EXPECT_LE(m.size(), 4096u);
  return m;
}

TEST(AnswerGoogleCn, RepliesFromUpstream) {
  std::string wrongId = upstreamOk(0, {a("googleapis.com.", kA1, 30)});
  wrongId[1] = static_cast<char>(wrongId[1] ^ 1);
  std::string qrClear = upstreamOk(0, {a("googleapis.com.", kA1, 30)});
  qrClear[2] = 0x01;
  // Its TTL of 5 is the lowest in the chain case, yet the expected CNAME has 40: a dropped record
  // must not lower the TTL.
  dnsRR soa{"googleapis.com.", 6, kClassIN, 5, "soa-data"};
  // Filtering goes by type alone, so this record is kept and its 40 wins over 60, 90 and 100.
  dnsRR otherClass{"googleapis.com.", kTypeA, 3, 40, kA2};
  const std::string owner = "GoogleAPIs.cn.";
  struct Case {
    const char* what;
    Result<std::string> upstream;
    int rcode;
    std::vector<dnsRR> records;
  } cases[] = {
      {"smallest TTL", upstreamOk(0, {a("googleapis.com.", kA1, 300), a("googleapis.com.", kA2, 30)}),
       0,
       {cname(owner, "googleapis.com", 30), a("googleapis.com.", kA1, 300),
        a("googleapis.com.", kA2, 30)}},
      {"TTL capped", upstreamOk(0, {a("googleapis.com.", kA1, 3600)}), 0,
       {cname(owner, "googleapis.com", 60), a("googleapis.com.", kA1, 3600)}},
      {"TTL as unsigned", upstreamOk(0, {a("googleapis.com.", kA1, 0x80000000u)}), 0,
       {cname(owner, "googleapis.com", 60), a("googleapis.com.", kA1, 0x80000000u)}},
      {"NXDOMAIN passed on", upstreamOk(3, {}), 3, {cname(owner, "googleapis.com", 60)}},
      {"chain kept, SOA dropped, class kept",
       upstreamOk(0, {cname("googleapis.com.", "x.googleapis.com", 100), soa,
                      cname("x.googleapis.com.", "y.googleapis.com", 90), otherClass}),
       0,
       {cname(owner, "googleapis.com", 40), cname("googleapis.com.", "x.googleapis.com", 100),
        cname("x.googleapis.com.", "y.googleapis.com", 90), otherClass}},
      {"wrong id", wrongId, kRcodeServfail, {}},
      {"QR clear", qrClear, kRcodeServfail, {}},
      {"malformed", upstreamOk(0, {}).substr(0, 20), kRcodeServfail, {}},
      {"exchange failed", Error{"i/o timeout"}, kRcodeServfail, {}},
      {"too large for one datagram", pointerFlood(247), kRcodeServfail, {}},
      {"decodes past one message", pointerFlood(300), kRcodeServfail, {}},
  };
  for (Case& c : cases) {
    FakeUpstream up;
    up.answer = c.upstream;
    auto r = answerGoogleCn(query("GoogleAPIs.cn", kTypeA), up.fn());
    ASSERT_TRUE(r.has_value()) << c.what;
    Decoded d = decode(*r);
    EXPECT_EQ(d.rcode, c.rcode) << c.what;
    EXPECT_EQ(d.records, c.records) << c.what;
    // The client's letter case must come back even in a SERVFAIL.
    EXPECT_EQ(d.qname, owner) << c.what;
  }
}

TEST(AnswerGoogleCn, HeaderBitsAndQuestionAsAsked) {
  struct Case {
    const char* name;
    uint8_t flags1;  // of the query
    uint8_t want1;   // of the reply
  } cases[] = {
      {"GOOGLEAPIS.cn", 0x01, 0x81},
      {"googleapis.cn", 0x00, 0x80},
      {"googleapis.cn", 0x81, 0x81},  // QR set in the query: still a query
      {"example.org", 0x00, 0x80},
  };
  FakeUpstream up;
  up.answer = upstreamOk(0, {});
  for (const Case& c : cases) {
    std::string q = query(c.name, kTypeA, c.flags1);
    q[11] = 1;  // an EDNS record announced after the question is ignored
    q += "\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00"s;
    auto r = answerGoogleCn(q, up.fn());
    ASSERT_TRUE(r.has_value()) << c.name;
    Decoded d = decode(*r);
    EXPECT_EQ(d.flags1, c.want1) << c.name;
    // The low four bits are left out because the code differs between rows: example.org gets 2,
    // the others 0.
    EXPECT_EQ(d.flags2 & 0xf0, 0x80) << c.name;
    EXPECT_EQ(d.qname, std::string(c.name) + ".");
    size_t afterName = readDNSName(*r, 12)->next;
    EXPECT_EQ(r->substr(afterName, 4), "\x00\x01\x00\x01"s) << c.name;
    EXPECT_EQ(r->substr(8, 4), "\x00\x00\x00\x00"s) << "no authority or additional records";
  }
}

}  // namespace
}  // namespace ql::qlclient
