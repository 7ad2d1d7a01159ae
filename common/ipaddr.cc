#include "common/ipaddr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace ql {
namespace {

// Four decimal fields with no leading zeros: inet_pton's IPv4 rules differ
// between libcs (some accept "010" as octal, some as decimal), so the rule
// is kept here for both the plain form and the tail of an IPv6 text.
bool parseIPv4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      i++;
    }
    size_t len = i - start;
    if (len == 0 || len > 3 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

bool parseIPv6(std::string_view s, uint8_t out[16]) {
  if (s.find(':') == std::string_view::npos) return false;
  size_t dot = s.find('.');
  if (dot != std::string_view::npos) {
    size_t colon = s.rfind(':');
    uint8_t tail[4];
    if (colon > dot || !parseIPv4(s.substr(colon + 1), tail)) return false;
  }
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

std::string dotted(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

// Writes groups [from, to) as colon-separated lower-case hex.
void appendGroups(std::string& out, const uint16_t* g, int from, int to) {
  char buf[8];
  for (int i = from; i < to; i++) {
    if (i > from) out.push_back(':');
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
}

}  // namespace

std::optional<IPAddr> parseIP(std::string_view text) {
  // inet_pton reads up to a NUL, which would hide whatever follows it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  IPAddr a;
  if (parseIPv4(text, a.bytes.data())) {
    a.is4 = true;
    return a;
  }
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    a.zone = std::string(text.substr(pct + 1));
    if (a.zone.empty()) return std::nullopt;
    text = text.substr(0, pct);
  }
  if (!parseIPv6(text, a.bytes.data())) return std::nullopt;
  return a;
}

std::string formatIP(const IPAddr& a) {
  if (a.is4) return dotted(a.bytes.data());
  if (isMapped(a)) return "::ffff:" + dotted(a.bytes.data() + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; i++) {
    g[i] = static_cast<uint16_t>(a.bytes[static_cast<size_t>(2 * i)] << 8 |
                                 a.bytes[static_cast<size_t>(2 * i + 1)]);
  }
  int best = -1, bestLen = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) j++;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  if (best < 0) {
    appendGroups(out, g, 0, 8);
    return out;
  }
  appendGroups(out, g, 0, best);
  out += "::";
  appendGroups(out, g, best + bestLen, 8);
  return out;
}

bool isMapped(const IPAddr& a) {
  if (a.is4) return false;
  for (int i = 0; i < 10; i++) {
    if (a.bytes[static_cast<size_t>(i)] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

bool isUnspecified(const IPAddr& a) {
  size_t n = a.is4 ? 4 : 16;
  for (size_t i = 0; i < n; i++) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

std::optional<IPPrefix> parsePrefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IPAddr> a = parseIP(text.substr(0, slash));
  if (!a || !a->zone.empty()) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > (a->is4 ? 32 : 128)) return std::nullopt;
  return IPPrefix{std::move(*a), n};
}

}  // namespace ql
