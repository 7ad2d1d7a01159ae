#include "clients/core/qlclient/dns_codec.h"

namespace ql::qlclient {
namespace {

// A name may jump this many times; the next pointer is taken for a loop.
constexpr int kMaxPointers = 17;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
// RFC 1035's limit on a name in wire form, length bytes and final zero included.
constexpr size_t kMaxName = 255;
// Answers whose uncompressed form could not fit one DNS message could never
// be passed on; refusing them also bounds what a compressed reply decodes to.
constexpr size_t kMaxAnswerBytes = 65535;
// The largest UDP payload over IPv4 (65,535 less the IP and UDP headers).
constexpr size_t kMaxUDPMessage = 65507;

uint8_t byteAt(std::string_view msg, size_t i) { return static_cast<uint8_t>(msg[i]); }

uint16_t u16At(std::string_view msg, size_t i) {
  return static_cast<uint16_t>(byteAt(msg, i) << 8 | byteAt(msg, i + 1));
}

uint32_t u32At(std::string_view msg, size_t i) {
  return static_cast<uint32_t>(u16At(msg, i)) << 16 | u16At(msg, i + 2);
}

void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void putU32(std::string& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v & 0xffff));
}

// A dot or backslash inside a label is escaped, so that the dotted text
// encodes back to the same labels.
std::string joinLabels(const std::vector<std::string_view>& labels) {
  if (labels.empty()) return ".";
  std::string name;
  for (std::string_view l : labels) {
    for (char c : l) {
      if (c == '.' || c == '\\') name.push_back('\\');
      name.push_back(c);
    }
    name.push_back('.');
  }
  return name;
}

void putHeader(std::string& out, uint16_t id, uint8_t flags1, uint8_t flags2,
               uint16_t ancount) {
  putU16(out, id);
  out.push_back(static_cast<char>(flags1));
  out.push_back(static_cast<char>(flags2));
  putU16(out, 1);  // QDCOUNT
  putU16(out, ancount);
  putU16(out, 0);  // NSCOUNT
  putU16(out, 0);  // ARCOUNT
}

// Reads one answer record at `off`, moving `off` past it.
Result<dnsRR> readRecord(std::string_view msg, size_t& off) {
  static const Error kBroken{"答案区坏了"};
  auto owner = readDNSName(msg, off);
  if (!owner.ok()) return kBroken;
  size_t p = owner->next;
  if (msg.size() - p < 10) return kBroken;
  dnsRR rr;
  rr.name = std::move(owner->name);
  rr.rtype = u16At(msg, p);
  rr.rclass = u16At(msg, p + 2);
  rr.ttl = u32At(msg, p + 4);
  size_t rdlength = u16At(msg, p + 8);
  p += 10;
  if (msg.size() - p < rdlength) return kBroken;
  if (rr.rtype == kTypeCNAME) {
    // The target may point anywhere in the message, even past the record's
    // own data; only the name it spells is kept.
    auto target = readDNSName(msg, p);
    if (!target.ok()) return target.error();
    auto wire = encodeDNSName(target->name);
    if (!wire.ok()) return wire.error();
    rr.rdata = std::move(*wire);
  } else {
    rr.rdata.assign(msg.substr(p, rdlength));
  }
  off = p + rdlength;
  return rr;
}

}  // namespace

Result<std::string> encodeDNSName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  std::string label;
  auto endLabel = [&]() -> Status {
    if (label.empty()) return Status();
    if (label.size() > kMaxLabel) return Error{"标签太长"};
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    label.clear();
    return Status();
  };
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      label.push_back(name[++i]);
    } else if (c == '.') {
      if (Status st = endLabel(); !st.ok()) return st.error();
    } else {
      label.push_back(c);
    }
  }
  if (Status st = endLabel(); !st.ok()) return st.error();
  out.push_back('\0');
  if (out.size() > kMaxName) return Error{"名字太长"};
  return out;
}

Result<DNSName> readDNSName(std::string_view msg, size_t offset) {
  std::vector<std::string_view> labels;
  size_t next = 0;  // 0 until the first pointer fixes where the name ends
  size_t wire = 1;  // the final zero byte
  int pointers = 0;
  while (true) {
    if (offset >= msg.size()) return Error{"名字越界"};
    uint8_t len = byteAt(msg, offset);
    if (len == 0) {
      return DNSName{joinLabels(labels), pointers == 0 ? offset + 1 : next};
    }
    switch (len & 0xc0) {
      case 0xc0:
        if (offset + 1 >= msg.size() || pointers == kMaxPointers) {
          return Error{"压缩指针坏了"};
        }
        if (pointers++ == 0) next = offset + 2;
        offset = static_cast<size_t>(len & 0x3f) << 8 | byteAt(msg, offset + 1);
        continue;
      case 0x40:
      case 0x80:
        return Error{"不认识的标签"};
      default:
        break;
    }
    if (msg.size() - offset - 1 < len) return Error{"标签越界"};
    wire += 1 + len;
    if (wire > kMaxName) return Error{"名字太长"};
    labels.push_back(msg.substr(offset + 1, len));
    offset += 1 + len;
  }
}

Result<std::string> buildDNSQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  auto qname = encodeDNSName(name);
  if (!qname.ok()) return qname.error();
  std::string out;
  putHeader(out, id, 0x01, 0x00, 0);
  out += *qname;
  putU16(out, qtype);
  putU16(out, kClassIN);
  return out;
}

Result<std::string> buildDNSReply(uint16_t id, bool recursion, int rcode, std::string_view qname,
                                  uint16_t qtype, uint16_t qclass,
                                  const std::vector<dnsRR>& answers) {
  if (answers.size() > 0xffff) return Error{"回答太大"};
  auto question = encodeDNSName(qname);
  if (!question.ok()) return question.error();
  std::string out;
  putHeader(out, id, recursion ? 0x81 : 0x80, static_cast<uint8_t>(0x80 | (rcode & 0x0f)),
            static_cast<uint16_t>(answers.size()));
  out += *question;
  putU16(out, qtype);
  putU16(out, qclass);
  for (const dnsRR& rr : answers) {
    auto owner = encodeDNSName(rr.name);
    if (!owner.ok()) return owner.error();
    if (rr.rdata.size() > 0xffff) return Error{"回答太大"};
    out += *owner;
    putU16(out, rr.rtype);
    putU16(out, rr.rclass);
    putU32(out, rr.ttl);
    putU16(out, static_cast<uint16_t>(rr.rdata.size()));
    out += rr.rdata;
    if (out.size() > kMaxUDPMessage) return Error{"回答太大"};
  }
  return out;
}

Result<DNSAnswers> parseDNSAnswers(std::string_view msg, uint16_t id) {
  if (msg.size() < kHeaderSize || u16At(msg, 0) != id || (byteAt(msg, 2) & 0x80) == 0) {
    return Error{"不是这次查询的回答"};
  }
  DNSAnswers out;
  out.rcode = byteAt(msg, 3) & 0x0f;
  uint16_t qdcount = u16At(msg, 4);
  uint16_t ancount = u16At(msg, 6);
  size_t off = kHeaderSize;
  for (uint16_t i = 0; i < qdcount; i++) {
    auto q = readDNSName(msg, off);
    if (!q.ok() || msg.size() - q->next < 4) return Error{"问题区坏了"};
    off = q->next + 4;
  }
  size_t decoded = 0;
  for (uint16_t i = 0; i < ancount; i++) {
    auto rr = readRecord(msg, off);
    if (!rr.ok()) return rr.error();
    // Owner in wire form (its dotted text is no longer), fixed fields, data.
    decoded += rr->name.size() + 1 + 10 + rr->rdata.size();
    if (decoded > kMaxAnswerBytes) return Error{"答案区太大"};
    out.records.push_back(std::move(*rr));
  }
  return out;
}

}  // namespace ql::qlclient
