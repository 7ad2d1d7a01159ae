#include "clients/core/helper/config/address.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "common/ipaddr.h"

namespace ql {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Needs a digit that isHex accepted. Setting bit 0x20 folds upper case into lower: 'C' becomes
// 'c', which gives 2 + 10 = 12.
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Decodes in one pass, so a decoded "%" is not read again: "%2541" gives "%41". On failure `out`
// keeps what was decoded so far.
bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size() || !isHex(in[i + 1]) || !isHex(in[i + 2])) return false;
    out.push_back(static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2])));
    i += 2;
  }
  return true;
}

bool schemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool mapsThisMachine(const uint8_t* v4) { return v4[0] == 127 || std::memcmp(v4, "\0\0\0\0", 4) == 0; }

// The IPv4 forms the system resolver takes beyond dotted decimal: fewer
// fields ("127.1"), hex and octal ones ("0x7f000001", "017700000001"), all
// read by the libc's own inet_aton. `host` holds no NUL.
bool resolverIPv4(const std::string& host, uint8_t out[4]) {
  in_addr v4;
  if (inet_aton(host.c_str(), &v4) != 1) return false;
  std::memcpy(out, &v4.s_addr, 4);
  return true;
}

// The authority's host: user information (up to the last "@") and the port
// go; brackets around an IPv6 address go too.
std::string_view hostOf(std::string_view authority) {
  // User information goes before the port is sought, as a password may follow a colon: in
  // "user:pw@host" that colon would pass for the port's.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t end = authority.find(']');
    return end == std::string_view::npos ? authority.substr(1) : authority.substr(1, end - 1);
  }
  size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

}  // namespace

bool loopbackIP(std::string_view host) {
  std::optional<IPAddr> a = parseIP(host);
  if (!a || !a->zone.empty()) return false;
  if (a->is4 || isMapped(*a)) return a->bytes[a->is4 ? 0 : 12] == 127;
  static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a->bytes.data(), kLoopback6, sizeof kLoopback6) == 0;
}

bool reachesThisMachine(std::string_view host) {
  std::string h = lower(host);
  // The kernel reads an address in brackets as the address inside them.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  // A NUL would end the text for the resolver's reading below; such a name
  // resolves to nothing anyway.
  if (h.find('\0') != std::string::npos) return false;
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  if (std::optional<IPAddr> a = parseIP(h)) {
    if (a->is4 || isMapped(*a)) return mapsThisMachine(a->bytes.data() + (a->is4 ? 0 : 12));
    static const uint8_t kZero[15] = {};
    return std::memcmp(a->bytes.data(), kZero, sizeof kZero) == 0 && a->bytes[15] <= 1;
  }
  uint8_t v4[4];
  return resolverIPv4(h, v4) && mapsThisMachine(v4);
}

Result<URLParts> splitURL(std::string_view url) {
  // The fragment goes first, since a "?" inside it starts no query.
  url = url.substr(0, url.find('#'));
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Error{"has no scheme"};
  for (size_t i = 0; i < colon; i++) {
    if (!schemeChar(url[i], i == 0)) return Error{"has no scheme"};
  }
  URLParts parts;
  parts.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) return parts;  // opaque: no host, no path
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // With no slash the path is empty; substr at npos would throw.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Decoding after the cuts keeps an escaped "%2F" or "%40" from acting as a delimiter.
    if (!percentDecode(hostOf(authority), parts.host)) return Error{"has a malformed escape"};
  }
  if (!percentDecode(rest, parts.path)) return Error{"has a malformed escape"};
  return parts;
}

}  // namespace ql
