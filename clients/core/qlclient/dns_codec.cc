#include "clients/core/qlclient/dns_codec.h"

namespace ql::qlclient {
namespace {

// A name may jump this many times; the next pointer is taken for a loop.
constexpr int kMaxPointers = 17;
constexpr size_t kHeaderSize = 12;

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

std::string joinLabels(const std::vector<std::string_view>& labels) {
  if (labels.empty()) return ".";
  std::string name;
  for (std::string_view l : labels) {
    name.append(l);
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
    rr.rdata = encodeDNSName(target->name);
  } else {
    rr.rdata.assign(msg.substr(p, rdlength));
  }
  off = p + rdlength;
  return rr;
}

}  // namespace

std::string encodeDNSName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out;
  out.reserve(name.size() + 2);
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (!label.empty()) {
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

Result<dnsName> readDNSName(std::string_view msg, size_t offset) {
  std::vector<std::string_view> labels;
  size_t next = 0;  // 0 until the first pointer fixes where the name ends
  int pointers = 0;
  while (true) {
    if (offset >= msg.size()) return Error{"名字越界"};
    uint8_t len = byteAt(msg, offset);
    if (len == 0) {
      return dnsName{joinLabels(labels), pointers == 0 ? offset + 1 : next};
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
    labels.push_back(msg.substr(offset + 1, len));
    offset += 1 + len;
  }
}

std::string buildDNSQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string out;
  putHeader(out, id, 0x01, 0x00, 0);
  out += encodeDNSName(name);
  putU16(out, qtype);
  putU16(out, kClassIN);
  return out;
}

std::string buildDNSReply(uint16_t id, bool recursion, int rcode, std::string_view qname,
                          uint16_t qtype, uint16_t qclass, const std::vector<dnsRR>& answers) {
  std::string out;
  putHeader(out, id, recursion ? 0x81 : 0x80, static_cast<uint8_t>(0x80 | (rcode & 0x0f)),
            static_cast<uint16_t>(answers.size()));
  out += encodeDNSName(qname);
  putU16(out, qtype);
  putU16(out, qclass);
  for (const dnsRR& rr : answers) {
    out += encodeDNSName(rr.name);
    putU16(out, rr.rtype);
    putU16(out, rr.rclass);
    putU32(out, rr.ttl);
    putU16(out, static_cast<uint16_t>(rr.rdata.size()));
    out += rr.rdata;
  }
  return out;
}

Result<dnsAnswers> parseDNSAnswers(std::string_view msg, uint16_t id) {
  if (msg.size() < kHeaderSize || u16At(msg, 0) != id || (byteAt(msg, 2) & 0x80) == 0) {
    return Error{"不是这次查询的回答"};
  }
  dnsAnswers out;
  out.rcode = byteAt(msg, 3) & 0x0f;
  uint16_t qdcount = u16At(msg, 4);
  uint16_t ancount = u16At(msg, 6);
  size_t off = kHeaderSize;
  for (uint16_t i = 0; i < qdcount; i++) {
    auto q = readDNSName(msg, off);
    if (!q.ok() || msg.size() - q->next < 4) return Error{"问题区坏了"};
    off = q->next + 4;
  }
  for (uint16_t i = 0; i < ancount; i++) {
    auto rr = readRecord(msg, off);
    if (!rr.ok()) return rr.error();
    out.records.push_back(std::move(*rr));
  }
  return out;
}

}  // namespace ql::qlclient
