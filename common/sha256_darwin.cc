#include <CommonCrypto/CommonDigest.h>

#include <algorithm>

#include "common/sha256.h"

namespace ql {

struct Sha256::State {
  CC_SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { CC_SHA256_Init(&state_->ctx); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // CC_SHA256_Update takes its length as CC_LONG, 32 bits wide: a longer
  // input goes in slices that fit.
  constexpr size_t kSlice = size_t{1} << 30;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kSlice);
    CC_SHA256_Update(&state_->ctx, data.data(), static_cast<CC_LONG>(n));
    data.remove_prefix(n);
  }
}

std::string Sha256::hexDigest() {
  unsigned char md[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(md, &state_->ctx);
  return hexText(md, sizeof md);
}

}  // namespace ql
