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
// invalid or from another team); a helper without a team (unsigned, or
// signed ad hoc as Apple's linker signs every build) is told how to sign a
// development build (kNoTeamText). Linux has no code signatures: success.
// The unit tests link a stand-in of their own (testing/codesign_standin.h).
Status checkCodeSignature(const std::string& path);

// The refusal when the running helper has no team.
inline constexpr const char* kNoTeamText =
    "code signature: the helper is not signed by a team; to run a development build, "
    "sign it and its kernel with a team's certificate: packaging/macos/sign.sh STAGE "
    "\"Apple Development: NAME (TEAMID)\" (packaging/macos/README.md, \"Development builds\")";

}  // namespace ql
