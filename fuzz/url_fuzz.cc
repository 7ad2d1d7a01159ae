// URL splitting for the vetting: any text either fails or comes apart into a
// lowered scheme and a host and path that, written back with every byte
// escaped, split into the same parts; URLs put together from parts with a
// random mix of literal and escaped bytes, user information, a port, a
// query and a fragment give those parts back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "clients/core/helper/config/address.h"

namespace {

bool sameParts(const ql::URLParts& a, const ql::URLParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Every byte escaped, or, where `literal` allows it and `keep` says so,
// written as it is.
template <class Keep>
std::string escape(std::string_view s, std::string_view literal, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (literal.find(static_cast<char>(c)) != std::string_view::npos && keep()) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string escapeAll(std::string_view s) {
  return escape(s, "", [] { return false; });
}

// The parts as a URL with an authority, nothing left literal: the host
// escapes cannot be taken for user information, a port or brackets, and the
// path keeps only its leading slash.
std::string canonical(const ql::URLParts& p) {
  std::string url = p.scheme + "://" + escapeAll(p.host);
  if (!p.path.empty()) url += "/" + escapeAll(std::string_view(p.path).substr(1));
  return url;
}

void checkAnyText(std::string_view url) {
  ql::Result<ql::URLParts> parts = ql::splitURL(url);
  if (!parts.ok()) return;
  size_t colon = url.find(':');
  if (parts->scheme.empty() || colon == std::string_view::npos ||
      parts->scheme.size() != colon) {
    std::abort();
  }
  for (size_t i = 0; i < colon; ++i) {
    if (parts->scheme[i] != lowered(url[i])) std::abort();
  }
  if (!parts->path.empty() && parts->path[0] != '/') std::abort();
  std::string again = canonical(*parts);
  for (const std::string& u : {again, again + "?" + std::string(url), again + "#" + std::string(url)}) {
    ql::Result<ql::URLParts> back = ql::splitURL(u);
    if (!back.ok() || !sameParts(*back, *parts)) std::abort();
  }
}

void checkBuilt(FuzzedDataProvider& in) {
  constexpr std::string_view kSchemeChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  constexpr std::string_view kHostLiteral =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~!$&'()*+,;=";
  ql::URLParts want;
  want.scheme.push_back(kSchemeChars[in.ConsumeIntegralInRange<size_t>(0, 51)]);
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n) {
    want.scheme.push_back(kSchemeChars[in.ConsumeIntegralInRange<size_t>(0, kSchemeChars.size() - 1)]);
  }
  want.host = in.ConsumeRandomLengthString(64);
  bool withPath = in.ConsumeBool();
  if (withPath) want.path = "/" + in.ConsumeRandomLengthString(128);
  auto keep = [&] { return in.ConsumeBool(); };

  std::string url = want.scheme + "://";
  if (in.ConsumeBool()) url += escape(in.ConsumeRandomLengthString(16), "abc:", keep) + "@";
  url += escape(want.host, kHostLiteral, keep);
  if (in.ConsumeBool()) url += ":" + std::to_string(in.ConsumeIntegral<uint16_t>());
  if (withPath) {
    // Literal bytes in the path are anything but an escape, a query or a
    // fragment sign.
    std::string literal;
    for (int c = 1; c < 256; ++c) {
      if (c != '%' && c != '?' && c != '#') literal.push_back(static_cast<char>(c));
    }
    url += "/" + escape(std::string_view(want.path).substr(1), literal, keep);
  }
  if (in.ConsumeBool()) url += "?" + in.ConsumeRandomLengthString(16);
  if (in.ConsumeBool()) url += "#" + in.ConsumeRandomLengthString(16);

  for (char& c : want.scheme) c = lowered(c);
  ql::Result<ql::URLParts> got = ql::splitURL(url);
  if (!got.ok() || !sameParts(*got, want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    checkBuilt(in);
  } else {
    checkAnyText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  }
  return 0;
}
