#include <CommonCrypto/CommonDigest.h>

#include "common/sha256.h"

namespace ql {

struct Sha256::State {
  CC_SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { CC_SHA256_Init(&state_->ctx); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  CC_SHA256_Update(&state_->ctx, data.data(), static_cast<CC_LONG>(data.size()));
}

std::string Sha256::hexDigest() {
  unsigned char md[CC_SHA256_DIGEST_LENGTH];
  CC_SHA256_Final(md, &state_->ctx);
  return hexText(md, sizeof md);
}

}  // namespace ql
