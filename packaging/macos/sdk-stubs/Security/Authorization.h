// Security/Authorization.h, macOS SDK: Authorization Services as Apple's
// reference declares them (AuthorizationCreate, AuthorizationCopyRights,
// AuthorizationExecuteWithPrivileges, AuthorizationFree).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <stddef.h>
#include <stdio.h>

// An opaque handle: AuthorizationCreate fills it in, the other calls take it by value, and it must
// not be used after AuthorizationFree.
typedef const struct AuthorizationOpaqueRef* AuthorizationRef;
typedef const char* AuthorizationString;
typedef struct {
  AuthorizationString name;
  // Counts the bytes at value, which needs no terminator: the text "abc" has length 3.
  size_t valueLength;
  void* value;
  UInt32 flags;
} AuthorizationItem;
typedef struct {
  // The number of entries in the array items points to; the two must agree, as nothing else marks
  // the end.
  UInt32 count;
  AuthorizationItem* items;
} AuthorizationItemSet;
// Rights and environment are the same type, so the compiler does not notice when the two arguments
// of a call are swapped.
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;
typedef UInt32 AuthorizationFlags;

#define kAuthorizationEmptyEnvironment NULL
enum : OSStatus { errAuthorizationSuccess = 0 };
enum : AuthorizationFlags { kAuthorizationFlagDefaults = 0 };

extern "C" {
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
// With a non-null authorizedRights the caller receives a set it must free; null skips it.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights);
// The arguments end with a null entry and leave out the program's own name.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe)
    __attribute__((deprecated));
}
