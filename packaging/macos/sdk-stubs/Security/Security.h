// Security/Security.h, macOS SDK: the code signing services of Apple's
// Security framework reference (SecCode, SecStaticCode, SecRequirement,
// SecCopyErrorMessageString). A SecCodeRef converts to a SecStaticCodeRef,
// as the SDK declares the static one as the const form of the same object.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

typedef struct __SecCode* SecCodeRef;
typedef const struct __SecCode* SecStaticCodeRef;
typedef struct __SecRequirement* SecRequirementRef;
typedef uint32_t SecCSFlags;

enum : OSStatus { errSecSuccess = 0 };

enum : SecCSFlags {
  kSecCSDefaultFlags = 0,
  kSecCSCheckAllArchitectures = 1u << 0,
};
enum : SecCSFlags {
  kSecCSInternalInformation = 1u << 0,
  kSecCSSigningInformation = 1u << 1,
};

extern "C" {
extern const CFStringRef kSecCodeInfoTeamIdentifier;

CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self);
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information);
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode);
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement);
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);
}
