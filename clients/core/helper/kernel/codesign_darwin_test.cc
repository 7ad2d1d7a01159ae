#include <gtest/gtest.h>

#include "clients/core/helper/kernel/codesign.h"

namespace ql {
namespace {

// This test program is unsigned or signed ad hoc (Apple's linker signs every
// arm64 build so), as a development build of the helper is before sign.sh:
// it has no team, and the refusal says how to sign one.
TEST(CodeSignature, AHelperWithoutATeamIsToldHowToSignADevelopmentBuild) {
  for (const char* path : {"/bin/ls", "/usr/bin/true"}) {
    Status s = checkCodeSignature(path);
    EXPECT_EQ(s.message(), kNoTeamText) << path;
  }
}

}  // namespace
}  // namespace ql
