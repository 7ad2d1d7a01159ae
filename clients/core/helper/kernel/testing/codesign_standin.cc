/*
 * Swaps the signature check for a verdict the test holds: the scoped object stores it under the
 * mutex and empties it when destroyed.
 */
#include "clients/core/helper/kernel/testing/codesign_standin.h"

#include <mutex>
#include <utility>

#include "clients/core/helper/kernel/codesign.h"

namespace ql {
namespace {

std::mutex gMu;
testing::SignatureVerdict gVerdict;  // empty: every file is accepted

}  // namespace

Status checkCodeSignature(const std::string& path) {
  // Copied so that the verdict runs with gMu released; one that set a new verdict itself would
  // otherwise deadlock.
  testing::SignatureVerdict verdict;
  {
    std::lock_guard<std::mutex> lock(gMu);
    verdict = gVerdict;
  }
  return verdict ? verdict(path) : Status();
}

namespace testing {

ScopedSignatureVerdict::ScopedSignatureVerdict(SignatureVerdict verdict) {
  std::lock_guard<std::mutex> lock(gMu);
  gVerdict = std::move(verdict);
}

ScopedSignatureVerdict::~ScopedSignatureVerdict() {
  std::lock_guard<std::mutex> lock(gMu);
  gVerdict = nullptr;
}

}  // namespace testing
}  // namespace ql
