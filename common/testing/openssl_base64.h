// OpenSSL's Base64, the independent reference that tests and fuzz targets
// hold the request decoder to. Header-only; link libcrypto.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>

namespace ql::testing {

inline std::string opensslEncode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock decodes whole groups, pad characters as zero bits, and
// knows nothing of line breaks; the pad characters are taken back off its
// length here, line breaks are the caller's.
inline std::optional<std::string> opensslDecode(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pads = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && pads < 2; i--) pads++;
  out.resize(static_cast<size_t>(n) - pads);
  return out;
}

}  // namespace ql::testing
