// The platform seam over AppKit, Foundation, the main dispatch queue,
// Authorization Services, CoreWLAN and CoreLocation. Glue only: each
// function is the one platform call its name says; every choice is made by
// the portable units. Built with ARC.
#import <AppKit/AppKit.h>
#import <CoreLocation/CoreLocation.h>
#import <CoreWLAN/CoreWLAN.h>
#import <Foundation/Foundation.h>
#include <Security/Authorization.h>
#include <dispatch/dispatch.h>
#include <libproc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "statusitem/platform.h"
#include "statusitem/started_child.h"

using ql::statusitem::platform::Action;
using ql::statusitem::platform::ActionHandler;

// -activate exists from macOS 14, and only the macOS 14 SDK declares it:
// declared here too, so that the 12.0 SDK (Xcode 13 on) builds this file.
// Called only where the run-time check finds macOS 14.
@interface NSApplication (QLActivate)
- (void)activate;
@end

// The one target of the status item's button and menu items.
@interface QLStatusTarget : NSObject
- (instancetype)initWithHandler:(ActionHandler)handler;
- (void)buttonClicked:(id)sender;
- (void)open:(id)sender;
- (void)toggle:(id)sender;
- (void)quit:(id)sender;
@end

@implementation QLStatusTarget {
  ActionHandler handler_;
}
- (instancetype)initWithHandler:(ActionHandler)handler {
  if ((self = [super init])) handler_ = handler;
  return self;
}
- (void)buttonClicked:(id)sender {
  handler_(Action::buttonClicked);
}
- (void)open:(id)sender {
  handler_(Action::open);
}
- (void)toggle:(id)sender {
  handler_(Action::toggle);
}
- (void)quit:(id)sender {
  handler_(Action::quit);
}
@end

// The location manager's delegate: the outcome of a permission request
// reaches Java only through nativeLocationStatus, so it does nothing.
@interface QLLocationDelegate : NSObject <CLLocationManagerDelegate>
@end

@implementation QLLocationDelegate
- (void)locationManagerDidChangeAuthorization:(CLLocationManager*)manager {
}
@end

namespace ql::statusitem::platform {

// The seam's opaque types: strong references to the platform objects.
struct Image {
  NSImage* image;
};
struct StatusItem {
  NSStatusItem* item;
};
struct Menu {
  NSMenu* menu;
};
struct MenuItem {
  NSMenuItem* item;
};
struct Target {
  QLStatusTarget* target;
};
struct Authorization {
  AuthorizationRef ref;
};
struct OutputStream {
  FILE* pipe;
  pid_t child;  // 0 when it could not be told
};
struct LocationManager {
  CLLocationManager* manager;
};
struct LocationDelegate {
  QLLocationDelegate* delegate;
};

namespace {

// Every image made, so that buttonImage can name the wrapper of the image
// the button really shows. Main thread only.
std::vector<Image*> gImages;

SEL selectorFor(Action action) {
  switch (action) {
    case Action::buttonClicked: return @selector(buttonClicked:);
    case Action::open: return @selector(open:);
    case Action::toggle: return @selector(toggle:);
    case Action::quit: return @selector(quit:);
  }
  return nullptr;
}

NSString* toNSString(std::u16string_view text) {
  std::vector<unichar> chars(text.size() + 1);
  std::memcpy(chars.data(), text.data(), text.size() * sizeof(char16_t));
  return [NSString stringWithCharacters:chars.data() length:text.size()];
}

NSString* toNSString(std::string_view ascii) {
  return [[NSString alloc] initWithBytes:ascii.data()
                                  length:ascii.size()
                                encoding:NSUTF8StringEncoding];
}

NSApplication* app() { return [NSApplication sharedApplication]; }

CWInterface* interfaceOf(WifiInterface* wifi) {
  return (__bridge CWInterface*)static_cast<void*>(wifi);
}

}  // namespace

void postMain(std::function<void()> block) {
  auto fn = std::make_shared<std::function<void()>>(std::move(block));
  dispatch_async(dispatch_get_main_queue(), ^{
    (*fn)();
  });
}

Image* newImage(const std::vector<std::uint8_t>& encoded) {
  NSData* data = [NSData dataWithBytes:encoded.data() length:encoded.size()];
  auto* image = new Image{[[NSImage alloc] initWithData:data]};
  gImages.push_back(image);
  return image;
}

void setImageSize(Image* image, double width, double height) {
  [image->image setSize:NSMakeSize(width, height)];
}

void setImageTemplate(Image* image, bool isTemplate) {
  [image->image setTemplate:isTemplate ? YES : NO];
}

Target* newTarget(ActionHandler handler) {
  return new Target{[[QLStatusTarget alloc] initWithHandler:handler]};
}

StatusItem* newStatusItem(double length) {
  return new StatusItem{[[NSStatusBar systemStatusBar] statusItemWithLength:length]};
}

void setAutosaveName(StatusItem* item, std::string_view name) {
  [item->item setAutosaveName:toNSString(name)];
}

void setItemMenu(StatusItem* item, Menu* menu) {
  [item->item setMenu:menu != nullptr ? menu->menu : nil];
}

void setButtonImage(StatusItem* item, Image* image) {
  [item->item.button setImage:image->image];
}

Image* buttonImage(StatusItem* item) {
  NSImage* shown = [item->item.button image];
  for (Image* image : gImages) {
    if (shown != nil && image->image == shown) return image;
  }
  return nullptr;
}

void setButtonToolTip(StatusItem* item, std::string_view text) {
  [item->item.button setToolTip:toNSString(text)];
}

void setButtonSendActionOn(StatusItem* item, std::uint64_t mask) {
  [item->item.button sendActionOn:static_cast<NSEventMask>(mask)];
}

void setButtonTarget(StatusItem* item, Target* target) {
  [item->item.button setTarget:target->target];
}

void setButtonAction(StatusItem* item, Action action) {
  [item->item.button setAction:selectorFor(action)];
}

void performButtonClick(StatusItem* item) { [item->item.button performClick:nil]; }

Menu* newMenu() { return new Menu{[[NSMenu alloc] init]}; }

void setAutoenablesItems(Menu* menu, bool on) {
  [menu->menu setAutoenablesItems:on ? YES : NO];
}

void addItem(Menu* menu, MenuItem* item) { [menu->menu addItem:item->item]; }

MenuItem* newMenuItem(std::u16string_view title, Action action,
                      std::u16string_view keyEquivalent) {
  return new MenuItem{[[NSMenuItem alloc] initWithTitle:toNSString(title)
                                                 action:selectorFor(action)
                                          keyEquivalent:toNSString(keyEquivalent)]};
}

MenuItem* separatorItem() { return new MenuItem{[NSMenuItem separatorItem]}; }

void setItemTarget(MenuItem* item, Target* target) {
  [item->item setTarget:target->target];
}

void setItemTitle(MenuItem* item, std::u16string_view title) {
  [item->item setTitle:toNSString(title)];
}

void setItemEnabled(MenuItem* item, bool enabled) {
  [item->item setEnabled:enabled ? YES : NO];
}

Event currentEvent() {
  NSEvent* event = [app() currentEvent];
  if (event == nil) return Event{};
  return Event{static_cast<std::uint64_t>([event type]),
               static_cast<std::uint64_t>([event modifierFlags])};
}

bool appIsActive() { return [app() isActive]; }

// Deprecated from macOS 14 on, and what activates an application before it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
void activateIgnoringOtherApps() { [app() activateIgnoringOtherApps:YES]; }

void activate() {
  // Before macOS 14 the older call does the same.
  if (@available(macOS 14.0, *)) {
    [app() activate];
  } else {
    [app() activateIgnoringOtherApps:YES];
  }
}
#pragma clang diagnostic pop

int activationPolicy() { return static_cast<int>([app() activationPolicy]); }

void setActivationPolicy(int policy) {
  [app() setActivationPolicy:static_cast<NSApplicationActivationPolicy>(policy)];
}

void setAppearance(Appearance appearance) {
  NSAppearance* chosen = nil;
  if (appearance == Appearance::aqua) {
    chosen = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
  } else if (appearance == Appearance::darkAqua) {
    chosen = [NSAppearance appearanceNamed:NSAppearanceNameDarkAqua];
  }
  [app() setAppearance:chosen];
}

// ---- Authorization Services ----

std::int32_t authorizationCreate(Authorization** out) {
  AuthorizationRef ref = nullptr;
  OSStatus err = AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment,
                                     kAuthorizationFlagDefaults, &ref);
  if (err != errAuthorizationSuccess) return err;
  *out = new Authorization{ref};
  return errAuthorizationSuccess;
}

std::int32_t authorizationCopyRights(Authorization* auth, const char* right,
                                     const char* envName,
                                     std::span<const char> envValue,
                                     std::uint32_t flags) {
  AuthorizationItem rightItem = {right, 0, nullptr, 0};
  AuthorizationRights rights = {1, &rightItem};
  AuthorizationItem envItem = {envName, envValue.size(),
                               const_cast<char*>(envValue.data()), 0};
  AuthorizationEnvironment environment = {1, &envItem};
  return AuthorizationCopyRights(auth->ref, &rights, &environment, flags, nullptr);
}

namespace {

// This process's children. proc_listchildpids (libproc.h) answers with the
// number of pids it filled in, -1 on failure.
std::vector<pid_t> childPids() {
  std::vector<pid_t> pids(64);
  for (;;) {
    int n = proc_listchildpids(getpid(), pids.data(),
                               static_cast<int>(pids.size() * sizeof(pid_t)));
    if (n < 0) return {};
    // A full buffer may have cut the list short.
    if (static_cast<size_t>(n) < pids.size()) {
      pids.resize(static_cast<size_t>(n));
      return pids;
    }
    pids.resize(pids.size() * 2);
  }
}

}  // namespace

std::int32_t authorizationExecute(Authorization* auth, const char* path,
                                  std::uint32_t flags, char* const* args,
                                  OutputStream** out) {
  // AuthorizationExecuteWithPrivileges forks the tool as a child of this
  // process, never waits for it and does not tell its pid: the child is
  // found as the one that appeared across the call, and reaped by pid when
  // the stream closes (a wait for any child would take the JVM's own).
  FILE* pipe = nullptr;
  OSStatus err;
  pid_t child;
  {
    std::lock_guard lock(ql::statusitem::childStartLock());
    std::vector<pid_t> before = childPids();
    // Deprecated, with no replacement for a one-shot administrator run from
    // an unbundled library.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    err = AuthorizationExecuteWithPrivileges(auth->ref, path, flags, args, &pipe);
#pragma clang diagnostic pop
    child = ql::statusitem::startedChild(std::move(before), childPids());
  }
  *out = nullptr;
  if (err != errAuthorizationSuccess || pipe == nullptr) {
    ql::statusitem::reapChild(child);
    return err;
  }
  // The pipe is the tool's standard input and output at once (one stream
  // socket): the tool sees the end of its input only once our side of it is
  // shut, and a tool that reads it would otherwise wait for ever.
  shutdown(fileno(pipe), SHUT_WR);
  *out = new OutputStream{pipe, child};
  return errAuthorizationSuccess;
}

std::int32_t authorizationFree(Authorization* auth, std::uint32_t flags) {
  OSStatus err = AuthorizationFree(auth->ref, flags);
  delete auth;
  return err;
}

std::size_t readStream(OutputStream* stream, void* buffer, std::size_t size) {
  return std::fread(buffer, 1, size, stream->pipe);
}

void closeStream(OutputStream* stream) {
  std::fclose(stream->pipe);
  ql::statusitem::reapChild(stream->child);
  delete stream;
}

// ---- Wi-Fi ----

void inAutoreleasePool(const std::function<void()>& body) {
  @autoreleasepool {
    body();
  }
}

WifiInterface* defaultWifiInterface() {
  CWInterface* wifi = [[CWWiFiClient sharedWiFiClient] interface];
  if (wifi == nil) return nullptr;
  // Handed out as a plain pointer: the enclosing pool keeps it alive, as
  // ARC alone would release it when this function returns.
  CFTypeRef kept = CFAutorelease((__bridge_retained CFTypeRef)wifi);
  return static_cast<WifiInterface*>(const_cast<void*>(kept));
}

bool wifiPowerOn(WifiInterface* wifi) { return [interfaceOf(wifi) powerOn]; }

std::u16string wifiSsid(WifiInterface* wifi) {
  NSString* name = [interfaceOf(wifi) ssid];
  NSUInteger length = [name length];  // 0 for nil
  std::vector<unichar> chars(length + 1);
  [name getCharacters:chars.data() range:NSMakeRange(0, length)];
  std::u16string out(length, u'\0');
  std::memcpy(out.data(), chars.data(), length * sizeof(unichar));
  return out;
}

bool wifiHasChannel(WifiInterface* wifi) { return [interfaceOf(wifi) wlanChannel] != nil; }

long wifiRssi(WifiInterface* wifi) { return static_cast<long>([interfaceOf(wifi) rssiValue]); }

// ---- Location ----

bool locationServicesEnabled() { return [CLLocationManager locationServicesEnabled]; }

int locationAuthorizationStatus() {
  // The application's status, read from a manager of its own: the class
  // method is deprecated since macOS 11, whose managers carry the property.
  CLLocationManager* manager = [[CLLocationManager alloc] init];
  return static_cast<int>([manager authorizationStatus]);
}

LocationManager* newLocationManager() {
  return new LocationManager{[[CLLocationManager alloc] init]};
}

LocationDelegate* newLocationDelegate() {
  return new LocationDelegate{[[QLLocationDelegate alloc] init]};
}

void setLocationDelegate(LocationManager* manager, LocationDelegate* delegate) {
  // The manager holds its delegate weakly; the LocationDelegate record keeps
  // it alive.
  [manager->manager setDelegate:delegate->delegate];
}

void requestWhenInUseAuthorization(LocationManager* manager) {
  [manager->manager requestWhenInUseAuthorization];
}

}  // namespace ql::statusitem::platform
