/*
 * Writes each byte as two digits, high half first, so 0x0A keeps its leading zero: 0a.
 */
#include "common/sha256.h"

namespace ql {

std::string hexText(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 15]);
  }
  return hex;
}

}  // namespace ql
