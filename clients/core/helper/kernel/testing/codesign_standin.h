// The unit tests' checkCodeSignature (codesign_standin.cc, linked into
// helper_tests in place of the platform's check): it accepts every file
// unless a test sets its verdict. No program that ships links it.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace ql::testing {

using SignatureVerdict = std::function<Status(const std::string& path)>;

// The verdict of checkCodeSignature while this object lives; every file is
// accepted again once it goes.
class ScopedSignatureVerdict {
 public:
  explicit ScopedSignatureVerdict(SignatureVerdict verdict);
  ~ScopedSignatureVerdict();
  ScopedSignatureVerdict(const ScopedSignatureVerdict&) = delete;
  ScopedSignatureVerdict& operator=(const ScopedSignatureVerdict&) = delete;
};

}  // namespace ql::testing
