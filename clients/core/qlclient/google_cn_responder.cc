#include "clients/core/qlclient/google_cn_responder.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "clients/core/qlclient/dns_codec.h"

namespace ql::qlclient {
namespace {

struct HostEntry {
  std::string_view cn;       // lower case, no final dot
  std::string_view generic;  // the same service under the generic domain
};

// The Google API-services host and the developer-documentation host.
constexpr std::array<HostEntry, 2> kHostTable = {{
    {"googleapis.cn", "googleapis.com"},
    {"developers.google.cn", "developers.google.com"},
}};

// Host names here are ASCII, so ASCII folding is the whole of case folding
// for every name that can match.
bool equalFolded(std::string_view asked, std::string_view lower) {
  return std::equal(asked.begin(), asked.end(), lower.begin(), lower.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

uint16_t u16At(std::string_view msg, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(msg[i]) << 8 | static_cast<uint8_t>(msg[i + 1]));
}

dnsRR synthesisedCname(const GoogleCnQuery& q, uint32_t ttl) {
  return dnsRR{q.name, kTypeCNAME, kClassIN, ttl, *encodeDNSName(q.substitute)};
}

// Answers too large for one datagram would be built and then never leave, so
// the client would wait for nothing; it gets SERVFAIL instead. The question
// was read from a message, so the bare reply always fits.
std::string reply(const GoogleCnQuery& q, int rcode, const std::vector<dnsRR>& answers) {
  auto full = buildDNSReply(q.id, q.recursion, rcode, q.name, q.qtype, q.qclass, answers);
  if (full.ok()) return std::move(*full);
  auto servfail = buildDNSReply(q.id, q.recursion, kRcodeServfail, q.name, q.qtype, q.qclass, {});
  return servfail.ok() ? std::move(*servfail) : std::string();
}

}  // namespace

std::string_view googleCnSubstitute(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  for (const HostEntry& e : kHostTable) {
    if (equalFolded(name, e.cn)) return e.generic;
  }
  return {};
}

std::optional<GoogleCnQuery> readGoogleCnQuery(std::string_view datagram) {
  if (datagram.size() < 12 || u16At(datagram, 4) != 1) return std::nullopt;
  auto name = readDNSName(datagram, 12);
  if (!name.ok() || datagram.size() - name->next < 4) return std::nullopt;
  GoogleCnQuery q;
  q.id = u16At(datagram, 0);
  q.recursion = (datagram[2] & 0x01) != 0;
  q.qtype = u16At(datagram, name->next);
  q.qclass = u16At(datagram, name->next + 2);
  q.name = std::move(name->name);
  q.substitute = googleCnSubstitute(q.name);
  return q;
}

bool asksUpstream(const GoogleCnQuery& q) {
  return !q.substitute.empty() && (q.qtype == kTypeA || q.qtype == kTypeAAAA);
}

std::string googleCnServfail(const GoogleCnQuery& q) { return reply(q, kRcodeServfail, {}); }

std::string googleCnLocalReply(const GoogleCnQuery& q) {
  if (q.substitute.empty()) return googleCnServfail(q);
  return reply(q, 0, {synthesisedCname(q, kGoogleCnTtl)});
}

uint16_t googleCnUpstreamId(const GoogleCnQuery& q) {
  return static_cast<uint16_t>(q.id ^ kGoogleCnIdMask);
}

std::string googleCnUpstreamQuery(const GoogleCnQuery& q) {
  return *buildDNSQuery(googleCnUpstreamId(q), q.substitute, q.qtype);
}

std::string googleCnUpstreamReply(const GoogleCnQuery& q, const Result<std::string>& upstream) {
  if (!upstream.ok()) return googleCnServfail(q);
  auto parsed = parseDNSAnswers(*upstream, googleCnUpstreamId(q));
  if (!parsed.ok()) return googleCnServfail(q);
  std::vector<dnsRR> answers(1);
  uint32_t ttl = kGoogleCnTtl;
  for (dnsRR& rr : parsed->records) {
    if (rr.rtype != kTypeA && rr.rtype != kTypeAAAA && rr.rtype != kTypeCNAME) continue;
    ttl = std::min(ttl, rr.ttl);
    answers.push_back(std::move(rr));
  }
  answers[0] = synthesisedCname(q, ttl);
  return reply(q, parsed->rcode, answers);
}

std::optional<std::string> answerGoogleCn(std::string_view datagram,
                                          const GoogleCnExchange& exchange) {
  auto q = readGoogleCnQuery(datagram);
  if (!q) return std::nullopt;
  std::string out = asksUpstream(*q) ? googleCnUpstreamReply(*q, exchange(googleCnUpstreamQuery(*q)))
                                     : googleCnLocalReply(*q);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace ql::qlclient
