// SHA-256 from the platform's well-kept implementation (OpenSSL's libcrypto
// on Linux, CommonCrypto on macOS).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ql {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; call once.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal text of bytes.
std::string hexText(const unsigned char* bytes, size_t n);

}  // namespace ql
