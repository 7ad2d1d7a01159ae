// The platform seam of libquorlex-statusitem: the few system calls the bridge
// makes, in the shape the bridge needs them. platform_darwin.mm serves them
// from AppKit, Foundation, the main dispatch queue, Authorization Services,
// CoreWLAN and CoreLocation; platform_linux.cc from the simulated desktop in
// sim/. Every decision (which icon, which listener method, which status line)
// stays in the portable units; nothing here chooses.
//
// Objects handed out (Image, StatusItem, Menu, MenuItem, Target,
// LocationManager, LocationDelegate) are owned by the platform and live until
// the process ends; the bridge never frees them. Unless a function says
// otherwise it must be called on the main thread, inside a block posted with
// postMain, as AppKit demands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::statusitem::platform {

// ---- Main queue (any thread) ----

// Runs `block` later on the main thread. Blocks run one at a time, in the
// order they were posted, whatever thread posted them.
void postMain(std::function<void()> block);

// ---- Status item, menu and application (main thread) ----

struct Image;
struct StatusItem;
struct Menu;
struct MenuItem;
struct Target;

// The four action methods of the one target object, in declaration order.
enum class Action { buttonClicked, open, toggle, quit };
using ActionHandler = void (*)(Action);

// The mouse-up event types and the Control modifier bit the click routing
// reads from the current event.
inline constexpr std::uint64_t kLeftMouseUp = 2;
inline constexpr std::uint64_t kRightMouseUp = 4;
inline constexpr std::uint64_t kControlKeyFlag = 0x40000;  // bit 18

// The application's current event; both fields are 0 when there is none.
struct Event {
  std::uint64_t type = 0;
  std::uint64_t modifierFlags = 0;
};

// An image decoded from encoded file bytes (PNG, for example). Bytes the
// platform cannot decode still give an object, one that draws nothing.
Image* newImage(const std::vector<std::uint8_t>& encoded);
void setImageSize(Image* image, double width, double height);
void setImageTemplate(Image* image, bool isTemplate);

// A new target whose action methods all call `handler` with their Action.
Target* newTarget(ActionHandler handler);

// A new item in the system status bar; length -1 means "as wide as its
// content".
StatusItem* newStatusItem(double length);
void setAutosaveName(StatusItem* item, std::string_view name);
// Attaches `menu` to the item (nullptr detaches). While attached, a click on
// the button opens the menu instead of sending the button's action.
void setItemMenu(StatusItem* item, Menu* menu);

// The item's button. buttonImage returns the very object last set (nullptr
// before any), so callers can compare identities.
void setButtonImage(StatusItem* item, Image* image);
Image* buttonImage(StatusItem* item);
void setButtonToolTip(StatusItem* item, std::string_view text);
// `mask` has bit n set for each event type n that fires the action.
void setButtonSendActionOn(StatusItem* item, std::uint64_t mask);
void setButtonTarget(StatusItem* item, Target* target);
void setButtonAction(StatusItem* item, Action action);
// A programmatic click: opens the attached menu and returns once it is
// closed (its chosen item's action has been sent by then), or sends the
// button's action when no menu is attached.
void performButtonClick(StatusItem* item);

Menu* newMenu();
void setAutoenablesItems(Menu* menu, bool on);
void addItem(Menu* menu, MenuItem* item);
MenuItem* newMenuItem(std::u16string_view title, Action action,
                      std::u16string_view keyEquivalent);
MenuItem* separatorItem();
void setItemTarget(MenuItem* item, Target* target);
void setItemTitle(MenuItem* item, std::u16string_view title);
void setItemEnabled(MenuItem* item, bool enabled);

Event currentEvent();
bool appIsActive();
void activateIgnoringOtherApps();
// Brings the application to the front.
void activate();

// Activation policies: 0 regular (Dock icon and menu bar), 1 accessory (no
// Dock icon); the platform may report others.
inline constexpr int kPolicyRegular = 0;
inline constexpr int kPolicyAccessory = 1;
int activationPolicy();
void setActivationPolicy(int policy);

// none: the application follows the system's light or dark setting.
enum class Appearance { none, aqua, darkAqua };
void setAppearance(Appearance appearance);

// ---- Authorization Services (any thread; objects are per call) ----

struct Authorization;
struct OutputStream;

// Each returns the platform's status code, 0 on success.
// A new authorisation object without rights or environment, default flags.
std::int32_t authorizationCreate(Authorization** out);
// Requests one right (no value, no flags) with one environment item whose
// value is `envValue`'s bytes (no terminator), no item flags.
std::int32_t authorizationCopyRights(Authorization* auth, const char* right,
                                     const char* envName,
                                     std::span<const char> envValue,
                                     std::uint32_t flags);
// Starts `path` with administrator rights; `args` ends with a null entry
// and excludes the program name. On success *out is the program's output,
// or nullptr when the platform gives no stream. The program's input is
// already at its end (the platform's stream carries both directions), and
// the program is a child of this process that closeStream reaps; without a
// stream it is reaped before this returns.
std::int32_t authorizationExecute(Authorization* auth, const char* path,
                                  std::uint32_t flags, char* const* args,
                                  OutputStream** out);
// Frees the object; `auth` is invalid afterwards.
std::int32_t authorizationFree(Authorization* auth, std::uint32_t flags);

// Reads up to `size` bytes; 0 means end of stream (or a read error).
std::size_t readStream(OutputStream* stream, void* buffer, std::size_t size);
// Closes the stream and waits for the program to end; `stream` is invalid
// afterwards.
void closeStream(OutputStream* stream);

// ---- Wi-Fi (any thread) ----

struct WifiInterface;

// Runs `body` inside an autorelease pool emptied before returning, so the
// platform's temporary objects do not outlive a call on a Java thread.
void inAutoreleasePool(const std::function<void()>& body);

// The interface pointer is valid only inside the enclosing autorelease pool.
WifiInterface* defaultWifiInterface();  // nullptr when there is none
bool wifiPowerOn(WifiInterface* wifi);
std::u16string wifiSsid(WifiInterface* wifi);  // empty when none is reported
bool wifiHasChannel(WifiInterface* wifi);
long wifiRssi(WifiInterface* wifi);  // 0 when not associated

// ---- Location (servicesEnabled and status: any thread) ----

struct LocationManager;
struct LocationDelegate;

bool locationServicesEnabled();
// 0 not determined, 1 restricted, 2 denied, 3 and above authorised.
int locationAuthorizationStatus();

// Main thread only.
LocationManager* newLocationManager();
// A delegate whose authorisation-change callback does nothing.
LocationDelegate* newLocationDelegate();
void setLocationDelegate(LocationManager* manager, LocationDelegate* delegate);
void requestWhenInUseAuthorization(LocationManager* manager);

}  // namespace ql::statusitem::platform
