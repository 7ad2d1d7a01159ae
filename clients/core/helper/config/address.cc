#include "clients/core/helper/config/address.h"

#include <arpa/inet.h>

#include <cstring>

namespace ql {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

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

bool mapsThisMachine(const unsigned char* v4) { return v4[0] == 127 || std::memcmp(v4, "\0\0\0\0", 4) == 0; }

// The authority's host: user information (up to the last "@") and the port
// go; brackets around an IPv6 address go too.
std::string_view hostOf(std::string_view authority) {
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
  // inet_pton reads up to a NUL, which would hide whatever follows it.
  if (host.find('\0') != std::string_view::npos) return false;
  std::string h(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return a[12] == 127;
  return std::memcmp(a, kLoopback6, sizeof kLoopback6) == 0;
}

bool reachesThisMachine(std::string_view host) {
  std::string h = lower(host);
  // The kernel reads an address in brackets as the address inside them.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h == "localhost" || h.ends_with(".localhost")) return true;
  // A NUL would end the text for the parsers below; such a name resolves to
  // nothing anyway.
  if (h.find('\0') != std::string::npos) return false;
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  unsigned char a[16];
  if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char kZero[15] = {};
    if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return mapsThisMachine(a + 12);
    return std::memcmp(a, kZero, sizeof kZero) == 0 && a[15] <= 1;
  }
  // The system resolver takes the old inet_aton forms as well.
  in_addr v4;
  if (inet_aton(h.c_str(), &v4) == 1) return mapsThisMachine(reinterpret_cast<const unsigned char*>(&v4.s_addr));
  return false;
}

Result<URLParts> splitURL(std::string_view url) {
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
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!percentDecode(hostOf(authority), parts.host)) return Error{"has a malformed escape"};
  }
  if (!percentDecode(rest, parts.path)) return Error{"has a malformed escape"};
  return parts;
}

}  // namespace ql
