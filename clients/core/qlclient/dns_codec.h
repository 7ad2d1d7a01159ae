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
// a zero byte at the end; "" and "." both give the single byte 0. A backslash
// takes the next character into the label as it is ("a\.b" is one label),
// the form readDNSName writes. Errors: "标签太长" for a label over 63 bytes,
// "名字太长" for a wire form over 255 bytes.
Result<std::string> encodeDNSName(std::string_view name);

struct DNSName {
  std::string name;  // labels joined with "." plus a final "."; the root is "."
                     // a "." or a backslash inside a label is escaped with a backslash
  size_t next = 0;   // first byte after the name where it started
};

// Reads the name at `offset` of `msg`, following at most 17 compression
// pointers. When a pointer was followed, `next` is the first pointer's
// position plus 2. Label bytes are kept as they stand apart from the escapes
// above (no case change). Errors: "名字越界", "压缩指针坏了", "不认识的标签",
// "标签越界", "名字太长" when the name passes 255 bytes in wire form.
Result<DNSName> readDNSName(std::string_view msg, size_t offset);

// A query with one question of class IN, recursion desired. Errors: those of
// encodeDNSName.
Result<std::string> buildDNSQuery(uint16_t id, std::string_view name, uint16_t qtype);

// A reply: QR and RA set, RD copied from `recursion`, opcode 0, the low four
// bits of `rcode`, the question as given and `answers` in order. Nothing is
// compressed and TC is never set. Errors: those of encodeDNSName, and
// "回答太大" when the reply would not fit one UDP datagram (65,507 bytes).
Result<std::string> buildDNSReply(uint16_t id, bool recursion, int rcode, std::string_view qname,
                                  uint16_t qtype, uint16_t qclass,
                                  const std::vector<dnsRR>& answers);

struct DNSAnswers {
  int rcode = 0;
  std::vector<dnsRR> records;  // every answer record, in message order
};

// Parses an upstream reply that must carry `id` and the QR bit. CNAME targets
// come back re-encoded without compression; other data bytes unchanged.
// Errors: "不是这次查询的回答", "问题区坏了", "答案区坏了", or a name error
// of readDNSName for a CNAME target; "答案区太大" when the records in
// uncompressed form pass 65,535 bytes, which bounds what a message of
// compression pointers can decode to.
Result<DNSAnswers> parseDNSAnswers(std::string_view msg, uint16_t id);

}  // namespace ql::qlclient
