// What the Google CN responder answers to one query datagram. The two hosts
// of the table are answered with a CNAME to the same service under the
// generic domain plus that host's addresses, asked upstream; every other name
// gets SERVFAIL. This unit decides and builds; google_cn_server moves the
// datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ql::qlclient {

// The upstream query's id is the client's id XOR this, so a reply meant for
// the client can never pass for the upstream's.
inline constexpr uint16_t kGoogleCnIdMask = 0x5c4e;
// TTL of the synthesised CNAME, and its upper bound.
inline constexpr uint32_t kGoogleCnTtl = 60;

// The substitute host for `name` (dotted, one final dot allowed, any letter
// case), or empty when the name is not in the host table.
std::string_view googleCnSubstitute(std::string_view name);

// The one question of a query datagram.
struct GoogleCnQuery {
  uint16_t id = 0;
  bool recursion = false;      // RD of the query, copied into the reply
  std::string name;            // as read: the client's letter case, final "."
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::string_view substitute; // empty when the name is not in the table
};

// The question of `datagram`, or none when no reply is owed: shorter than the
// header, QDCOUNT other than 1, an unreadable name or a cut-off type/class.
// Nothing else of the datagram is looked at (QR, opcode, EDNS).
std::optional<GoogleCnQuery> readGoogleCnQuery(std::string_view datagram);

// True when the answer needs the substitute's addresses from upstream.
bool asksUpstream(const GoogleCnQuery& q);

// The reply that needs no upstream: SERVFAIL for a name outside the table,
// the synthesised CNAME alone for other query types.
std::string googleCnLocalReply(const GoogleCnQuery& q);

// SERVFAIL, question repeated, no answers.
std::string googleCnServfail(const GoogleCnQuery& q);

// The id of the upstream query for `q`: the client's id XOR kGoogleCnIdMask.
uint16_t googleCnUpstreamId(const GoogleCnQuery& q);

// The query to send upstream for a query that asksUpstream.
std::string googleCnUpstreamQuery(const GoogleCnQuery& q);

// The reply for a query that asksUpstream, given what the exchange gave:
// SERVFAIL when it failed or the reply is not a well-formed answer to the
// upstream query; otherwise the upstream's code, the CNAME and its A, AAAA
// and CNAME records.
std::string googleCnUpstreamReply(const GoogleCnQuery& q, const Result<std::string>& upstream);

// Sends one query upstream and returns the reply datagram.
using GoogleCnExchange = std::function<Result<std::string>(std::string_view query)>;

// The whole decision for one datagram with a blocking exchange: the reply, or
// none when no reply is to be sent.
std::optional<std::string> answerGoogleCn(std::string_view datagram,
                                          const GoogleCnExchange& exchange);

}  // namespace ql::qlclient
