#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <string>

#include "clients/core/helper/kernel/codesign.h"

namespace ql {
namespace {

// Owns one Core Foundation reference (the Create/Copy rule) until scope end.
template <class T>
struct CFHolder {
  T ref = nullptr;
  CFHolder() = default;
  CFHolder(const CFHolder&) = delete;
  CFHolder& operator=(const CFHolder&) = delete;
  ~CFHolder() {
    if (ref) CFRelease(ref);
  }
};

std::string fromCF(CFStringRef s) {
  CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string buf(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(s, buf.data(), size, kCFStringEncodingUTF8)) return std::string();
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Error signatureError(const std::string& what, OSStatus status) {
  CFHolder<CFStringRef> text;
  text.ref = SecCopyErrorMessageString(status, nullptr);
  std::string why = text.ref ? fromCF(text.ref) : std::string();
  if (why.empty()) why = "OSStatus " + std::to_string(status);
  return Error{"code signature: " + what + ": " + why};
}

// The team that signed the running helper. SecCodeCopySelf gives the code of
// this very process; SecCodeCopySigningInformation with
// kSecCSSigningInformation reads its signature from disk, including
// kSecCodeInfoTeamIdentifier, which is absent for unsigned and ad hoc code.
Result<std::string> ownTeam() {
  CFHolder<SecCodeRef> self;
  OSStatus s = SecCodeCopySelf(kSecCSDefaultFlags, &self.ref);
  if (s != errSecSuccess) return signatureError("the helper's own code", s);
  CFHolder<CFDictionaryRef> info;
  s = SecCodeCopySigningInformation(self.ref, kSecCSSigningInformation, &info.ref);
  if (s != errSecSuccess) return signatureError("the helper's own signature", s);
  CFTypeRef team = CFDictionaryGetValue(info.ref, kSecCodeInfoTeamIdentifier);
  if (!team || CFGetTypeID(team) != CFStringGetTypeID()) {
    return Error{kNoTeamText};
  }
  std::string id = fromCF(static_cast<CFStringRef>(team));
  // Team identifiers are upper-case letters and digits; anything else would
  // change what the requirement text below says.
  bool plain = !id.empty();
  for (char c : id) plain = plain && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!plain) return Error{"code signature: the helper's team identifier is malformed"};
  return id;
}

// The signature's own team field is not enough: ad hoc signatures may claim
// any team. The requirement ties the team to the leaf certificate's subject
// OU of a chain that Apple anchors ("anchor apple generic"), as the code
// signing requirement language documents for Developer ID and Apple-issued
// certificates.
Result<SecRequirementRef> teamRequirement(const std::string& team) {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
  CFHolder<CFStringRef> cfText;
  cfText.ref = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
  if (!cfText.ref) return Error{"code signature: cannot build the requirement"};
  SecRequirementRef req = nullptr;
  OSStatus s = SecRequirementCreateWithString(cfText.ref, kSecCSDefaultFlags, &req);
  if (s != errSecSuccess) return signatureError("requirement", s);
  return req;
}

}  // namespace

Status checkCodeSignature(const std::string& path) {
  Result<std::string> team = ownTeam();
  if (!team.ok()) return team.error();
  // SecStaticCodeCreateWithPath asks for paths cleaned with realpath(3).
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return pathError("realpath", path, errno);
  CFHolder<CFURLRef> url;
  url.ref = CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(real),
      static_cast<CFIndex>(std::char_traits<char>::length(real)), false);
  if (!url.ref) return Error{"code signature: the path is not a file URL"};
  CFHolder<SecStaticCodeRef> code;
  OSStatus s = SecStaticCodeCreateWithPath(url.ref, kSecCSDefaultFlags, &code.ref);
  if (s != errSecSuccess) return signatureError("unreadable", s);
  Result<SecRequirementRef> req = teamRequirement(*team);
  if (!req.ok()) return req.error();
  CFHolder<SecRequirementRef> requirement;
  requirement.ref = *req;
  // Every slice of a universal file, not only the one this Mac would run:
  // kSecCSCheckAllArchitectures.
  s = SecStaticCodeCheckValidity(code.ref, kSecCSCheckAllArchitectures, requirement.ref);
  if (s != errSecSuccess) return signatureError("not accepted", s);
  return Status();
}

}  // namespace ql
