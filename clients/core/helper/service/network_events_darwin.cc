// On macOS the watcher's keys in the system configuration store are watched
// through an SCDynamicStore session: configd calls back on a queue of ours
// whenever one of them changes, and the call only raises a flag the waiting
// watcher picks up. Written from Apple's SCDynamicStore reference
// (SCDynamicStoreCreate, SCDynamicStoreSetNotificationKeys with keys and
// regular-expression patterns, SCDynamicStoreSetDispatchQueue).
#include <SystemConfiguration/SystemConfiguration.h>
#include <dispatch/dispatch.h>

#include <string>
#include <vector>

#include "clients/core/helper/service/network_events.h"
#include "common/log.h"
#include "common/mutex.h"

namespace ql {
namespace {

// The keys the watcher reads: the primary service and router, the service
// order, the merged DNS; the patterns: every service's name, manual DNS and
// offered DNS, so a new service or a trampled setting wakes it too.
constexpr const char* kKeys[] = {"State:/Network/Global/IPv4", "Setup:/Network/Global/IPv4",
                                 "State:/Network/Global/DNS"};
constexpr const char* kPatterns[] = {"Setup:/Network/Service/[^/]+", "Setup:/Network/Service/[^/]+/DNS",
                                     "State:/Network/Service/[^/]+/DNS"};

// A CFArray of CFStrings; null when one cannot be made.
CFArrayRef stringArray(const char* const* texts, CFIndex count) {
  std::vector<CFStringRef> strings;
  for (CFIndex i = 0; i < count; i++) {
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, texts[i], kCFStringEncodingUTF8);
    if (s) strings.push_back(s);
  }
  CFArrayRef array = nullptr;
  if (static_cast<CFIndex>(strings.size()) == count) {
    array = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(strings.data()),
                          count, &kCFTypeArrayCallBacks);
  }
  for (CFStringRef s : strings) CFRelease(s);  // the array holds its own references
  return array;
}

class StoreEvents : public NetworkEvents {
 public:
  StoreEvents() = default;
  StoreEvents(const StoreEvents&) = delete;
  StoreEvents& operator=(const StoreEvents&) = delete;
  ~StoreEvents() override {
    if (store_ && queue_) {
      SCDynamicStoreSetDispatchQueue(store_, nullptr);
      // Unscheduling stops new calls but does not wait for one already
      // running on the queue, which still uses this object: an empty task
      // on the (serial) queue returns only after it.
      dispatch_sync_f(queue_, nullptr, [](void*) {});
    }
    if (store_) CFRelease(store_);
    if (queue_) dispatch_release(queue_);
  }

  // Empty on success, else why the notifications cannot be had.
  std::string start() {
    SCDynamicStoreContext context = {0, this, nullptr, nullptr, nullptr};
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, "quorlex-helper",
                                                 kCFStringEncodingUTF8);
    store_ = SCDynamicStoreCreate(kCFAllocatorDefault, name, &StoreEvents::changed, &context);
    if (name) CFRelease(name);
    if (!store_) return std::string("SCDynamicStoreCreate: ") + SCErrorString(SCError());
    CFArrayRef keys = stringArray(kKeys, 3);
    CFArrayRef patterns = stringArray(kPatterns, 3);
    bool watched = keys && patterns && SCDynamicStoreSetNotificationKeys(store_, keys, patterns);
    if (keys) CFRelease(keys);
    if (patterns) CFRelease(patterns);
    if (!watched) return std::string("SCDynamicStoreSetNotificationKeys: ") + SCErrorString(SCError());
    queue_ = dispatch_queue_create("quorlex-helper.network-events", DISPATCH_QUEUE_SERIAL);
    if (!queue_ || !SCDynamicStoreSetDispatchQueue(store_, queue_)) {
      return std::string("SCDynamicStoreSetDispatchQueue: ") + SCErrorString(SCError());
    }
    return {};
  }

  bool wait(Clock::time_point deadline) override {
    MutexLock lock(mu_);
    while (!changed_ && cv_.waitUntil(mu_, deadline)) {
    }
    bool was = changed_;
    changed_ = false;
    return was;
  }

 private:
  static void changed(SCDynamicStoreRef, CFArrayRef, void* info) {
    auto* self = static_cast<StoreEvents*>(info);
    {
      MutexLock lock(self->mu_);
      self->changed_ = true;
    }
    self->cv_.notifyOne();
  }

  SCDynamicStoreRef store_ = nullptr;
  dispatch_queue_t queue_ = nullptr;
  Mutex mu_;
  CondVar cv_;
  bool changed_ GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<NetworkEvents> systemNetworkEvents() {
  auto events = std::make_unique<StoreEvents>();
  std::string why = events->start();
  if (why.empty()) return events;
  logf("network events: %s; polling only", why.c_str());
  return pollOnlyEvents();
}

}  // namespace ql
