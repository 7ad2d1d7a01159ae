// SystemConfiguration/SystemConfiguration.h, macOS SDK: the dynamic store
// calls the network watcher's notifications use, in the shapes of Apple's
// System Configuration reference (SCDynamicStore, SCDynamicStoreCopyKeys is
// not used; SCError and SCErrorString from SCError). Create functions return
// a reference the caller releases.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>

typedef const struct __SCDynamicStore* SCDynamicStoreRef;

typedef struct {
  CFIndex version;
  void* info;
  const void* (*retain)(const void* info);
  void (*release)(const void* info);
  CFStringRef (*copyDescription)(const void* info);
} SCDynamicStoreContext;

typedef void (*SCDynamicStoreCallBack)(SCDynamicStoreRef store, CFArrayRef changedKeys,
                                       void* info);

extern "C" {
SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef allocator, CFStringRef name,
                                       SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context);
Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys,
                                          CFArrayRef patterns);
Boolean SCDynamicStoreSetDispatchQueue(SCDynamicStoreRef store, dispatch_queue_t queue);
int SCError(void);
const char* SCErrorString(int status);
}
