// The digest functions proper, not the EVP layer: the helper links libcrypto
// statically and EVP would pull in the whole provider machinery, several
// hundred kilobytes of resident memory for one hash.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "common/sha256.h"

namespace ql {

struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  SHA256_Update(&state_->ctx, data.data(), data.size());
}

std::string Sha256::hexDigest() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &state_->ctx);
  return hexText(md, sizeof md);
}

}  // namespace ql
