// The small DNS message codec of the Google CN responder: names (reading
// follows compression pointers, writing never compresses), the one-question
// query sent upstream, the responder's replies and the answer section of an
// upstream reply. No EDNS; authority and additional records are neither
// written nor read. Messages are byte strings held in std::string.
//
// Every function is pure. Errors are plain Chinese texts; none reaches a user,
// the responder turns each into a reply code or into silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ql::qlclient {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;
inline constexpr int kRcodeServfail = 2;

// One resource record, held by value.
struct dnsRR {
  std::string name;    // owner, dotted: as read (ending in ".") or as supplied
  uint16_t rtype = 0;
  uint16_t rclass = 0;  // the record's class ("class" is taken by the language)
  uint32_t ttl = 0;
  std::string rdata;   // for a CNAME: the target in uncompressed wire form

  bool operator==(const dnsRR&) const = default;
};

// Wire form of a dotted name: one final dot dropped, empty labels skipped,
// a zero byte at the end; "" and "." both give the single byte 0. Label
// lengths are not checked: names come from messages or from the host table.
std::string encodeDNSName(std::string_view name);

struct dnsName {
  std::string name;  // labels joined with "." plus a final "."; the root is "."
  size_t next = 0;   // first byte after the name where it started
};

// Reads the name at `offset` of `msg`, following at most 17 compression
// pointers. When a pointer was followed, `next` is the first pointer's
// position plus 2. Label bytes are kept as they stand (no escaping, no case
// change). Errors: "名字越界", "压缩指针坏了", "不认识的标签", "标签越界".
Result<dnsName> readDNSName(std::string_view msg, size_t offset);

// A query with one question of class IN, recursion desired.
std::string buildDNSQuery(uint16_t id, std::string_view name, uint16_t qtype);

// A reply: QR and RA set, RD copied from `recursion`, opcode 0, the low four
// bits of `rcode`, the question as given and `answers` in order. Nothing is
// compressed and no size limit applies (TC is never set).
std::string buildDNSReply(uint16_t id, bool recursion, int rcode, std::string_view qname,
                          uint16_t qtype, uint16_t qclass, const std::vector<dnsRR>& answers);

struct dnsAnswers {
  int rcode = 0;
  std::vector<dnsRR> records;  // every answer record, in message order
};

// Parses an upstream reply that must carry `id` and the QR bit. CNAME targets
// come back re-encoded without compression; other data bytes unchanged.
// Errors: "不是这次查询的回答", "问题区坏了", "答案区坏了", or a name error
// of readDNSName for a CNAME target.
Result<dnsAnswers> parseDNSAnswers(std::string_view msg, uint16_t id);

}  // namespace ql::qlclient
