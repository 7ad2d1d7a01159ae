// Beyond who may change it, who made the kernel: on macOS the kernel must
// carry a valid code signature from the helper's own team, so a program that
// merely got root-owned (copied by an installer, say) is still not run.
#pragma once

#include <string>

#include "common/error.h"

namespace ql {

// Platform seam. macOS: success when the file at `path` (absolute) is
// validly signed, every architecture of it, under a certificate Apple issued
// to the team that signed the running helper. Errors begin with "code
// signature: " and tell why (the helper has no team, the signature is
// invalid or from another team). Linux has no code signatures: success.
Status checkCodeSignature(const std::string& path);

}  // namespace ql
