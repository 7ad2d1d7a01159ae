// The platform seam served by the simulated desktop (sim/). The seam's
// opaque types are the simulator's records under another name; the casts
// below only change the name.
#include <dirent.h>
#include <sys/socket.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "statusitem/platform.h"
#include "statusitem/sim/authorization.h"
#include "statusitem/sim/desktop.h"
#include "statusitem/sim/main_queue.h"
#include "statusitem/sim/wireless.h"
#include "statusitem/started_child.h"

namespace ql::statusitem::platform {

// Ties a started program's output to its process id, so that closeStream can end both together.
// authorizationExecute allocates it on success and closeStream deletes it.
struct OutputStream {
  sim::Output* output;
  pid_t child;  // 0 when it could not be told
};

namespace {

// The cast is unchecked: the compiler accepts a wrong pairing of types, so each caller must name
// the record that really lies behind the pointer. Null stays null.
template <class To, class From>
To* as(From* p) {
  return reinterpret_cast<To*>(p);
}

// The desktop, after noting a call made off the main thread (AppKit would
// misbehave or crash there; the simulator counts it for the tests).
sim::Desktop& appKit(const char* op) {
  sim::Desktop& desktop = sim::Desktop::shared();
  desktop.checkMainThread(op);
  return desktop;
}

// Returns a reference, so an assignment through it changes the item's own button. It makes no
// thread check; its callers go through appKit first.
sim::Button& button(StatusItem* item) { return as<sim::StatusItem>(item)->button; }

}  // namespace

// Skips the appKit check, since handing work to the main thread is what other threads need this
// for.
void postMain(std::function<void()> block) {
  sim::MainQueue::shared().post(std::move(block));
}

Image* newImage(const std::vector<std::uint8_t>& encoded) {
  return as<Image>(appKit("newImage").newImage(encoded));
}

void setImageSize(Image* image, double width, double height) {
  appKit("setImageSize");
  as<sim::Image>(image)->width = width;
  as<sim::Image>(image)->height = height;
}

void setImageTemplate(Image* image, bool isTemplate) {
  appKit("setImageTemplate");
  as<sim::Image>(image)->isTemplate = isTemplate;
}

// The lambda keeps its own copy of the handler, which therefore outlives this call. Actions cross
// the seam by number: setButtonAction and newMenuItem cast an Action to a Selector, and this casts
// it back, so 3 leaves as 3 and returns as 3. Renumbering one enum alone would misroute clicks.
Target* newTarget(ActionHandler handler) {
  return as<Target>(appKit("newTarget").newTarget(
      [handler](sim::Selector s) { handler(static_cast<Action>(s)); }));
}

StatusItem* newStatusItem(double length) {
  return as<StatusItem>(appKit("newStatusItem").newStatusItem(length));
}

void setAutosaveName(StatusItem* item, std::string_view name) {
  appKit("setAutosaveName");
  as<sim::StatusItem>(item)->autosaveName = name;
}

void setItemMenu(StatusItem* item, Menu* menu) {
  appKit("setMenu");
  as<sim::StatusItem>(item)->menu = as<sim::Menu>(menu);
}

void setButtonImage(StatusItem* item, Image* image) {
  appKit("setImage");
  button(item).image = as<sim::Image>(image);
  // Counts assignments, not changes: setting the same image twice adds 2.
  ++button(item).imageSets;
}

Image* buttonImage(StatusItem* item) {
  appKit("image");
  return as<Image>(button(item).image);
}

void setButtonToolTip(StatusItem* item, std::string_view text) {
  appKit("setToolTip");
  button(item).toolTip = text;
}

void setButtonSendActionOn(StatusItem* item, std::uint64_t mask) {
  appKit("sendActionOn");
  button(item).sendActionMask = mask;
}

void setButtonTarget(StatusItem* item, Target* target) {
  appKit("setTarget");
  button(item).target = as<sim::Target>(target);
}

void setButtonAction(StatusItem* item, Action action) {
  appKit("setAction");
  button(item).action = static_cast<sim::Selector>(action);
}

void performButtonClick(StatusItem* item) {
  appKit("performClick").performClick(as<sim::StatusItem>(item));
}

Menu* newMenu() { return as<Menu>(appKit("newMenu").newMenu()); }

void setAutoenablesItems(Menu* menu, bool on) {
  appKit("setAutoenablesItems");
  as<sim::Menu>(menu)->autoenablesItems = on;
}

void addItem(Menu* menu, MenuItem* item) {
  appKit("addItem");
  // Appends without looking for duplicates, so the order of calls is the order of the menu, and an
  // item added twice is listed twice.
  as<sim::Menu>(menu)->items.push_back(as<sim::MenuItem>(item));
}

MenuItem* newMenuItem(std::u16string_view title, Action action,
                      std::u16string_view keyEquivalent) {
  // The views are copied into strings here, so the caller's characters need to last only for this
  // call.
  return as<MenuItem>(appKit("newMenuItem")
                          .newMenuItem(std::u16string(title),
                                       static_cast<sim::Selector>(action),
                                       std::u16string(keyEquivalent)));
}

MenuItem* separatorItem() {
  return as<MenuItem>(appKit("separatorItem").newSeparator());
}

void setItemTarget(MenuItem* item, Target* target) {
  // Same label as in setButtonTarget, so the label alone does not tell which of the two was called
  // off the main thread.
  appKit("setTarget");
  as<sim::MenuItem>(item)->target = as<sim::Target>(target);
}

void setItemTitle(MenuItem* item, std::u16string_view title) {
  appKit("setTitle");
  as<sim::MenuItem>(item)->title = title;
}

void setItemEnabled(MenuItem* item, bool enabled) {
  appKit("setEnabled");
  as<sim::MenuItem>(item)->enabled = enabled;
}

Event currentEvent() {
  const sim::Event& e = appKit("currentEvent").currentEvent();
  return Event{e.type, e.modifierFlags};
}

bool appIsActive() { return appKit("isActive").isActive(); }

void activateIgnoringOtherApps() {
  appKit("activateIgnoringOtherApps").activate();
}

// Does the same as activateIgnoringOtherApps in the simulator; only the label given to the thread
// check differs.
void activate() { appKit("activate").activate(); }

int activationPolicy() { return appKit("activationPolicy").activationPolicy(); }

void setActivationPolicy(int policy) {
  appKit("setActivationPolicy").setActivationPolicy(policy);
}

void setAppearance(Appearance appearance) {
  // An appearance other than the two tested below keeps this initial name, which is then passed
  // on.
  const char* name = "";
  if (appearance == Appearance::aqua) name = sim::kAqua;
  if (appearance == Appearance::darkAqua) name = sim::kDarkAqua;
  appKit("setAppearance").setAppearance(name);
}

// ---- Authorization Services ----

std::int32_t authorizationCreate(Authorization** out) {
  sim::Session* session = nullptr;
  std::int32_t err = sim::AuthorizationService::shared().create(&session);
  // Written only on success. After a refusal the caller's pointer keeps its earlier value, and
  // there is no object to free.
  if (err == 0) *out = as<Authorization>(session);
  return err;
}

std::int32_t authorizationCopyRights(Authorization* auth, const char* right,
                                     const char* envName,
                                     std::span<const char> envValue,
                                     std::uint32_t flags) {
  return sim::AuthorizationService::shared().copyRights(
      as<sim::Session>(auth), right, envName, envValue, flags);
}

namespace {

// This process's children, from every thread's list (Linux files a child
// under the thread that forked it).
std::vector<pid_t> childPids() {
  std::vector<pid_t> pids;
  DIR* tasks = opendir("/proc/self/task");
  // A failed listing looks the same as having no children.
  if (tasks == nullptr) return pids;
  while (dirent* e = readdir(tasks)) {
    // Skips the "." and ".." entries; the remaining names are thread ids.
    if (e->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
    // The file holds process ids separated by spaces: "812 815 " adds 812, then 815. If the thread
    // has ended meanwhile or the file cannot be opened, the first extraction fails and nothing is
    // added.
    for (pid_t pid; list >> pid;) pids.push_back(pid);
  }
  closedir(tasks);
  return pids;
}

}  // namespace

// The service reports a stream but no process id here, so the child is sought by comparing the
// children before and after the start: {812} and then {812, 815} point to 815.
std::int32_t authorizationExecute(Authorization* auth, const char* path,
                                  std::uint32_t flags, char* const* args,
                                  OutputStream** out) {
  sim::Output* output = nullptr;
  std::int32_t err;
  pid_t child;
  {
    // Held across both listings and the start; otherwise a call on another thread could start its
    // own program in between, and two new children would appear. It is released before any output
    // is read, so a long-running program does not hold up other starts.
    std::lock_guard lock(childStartLock());
    std::vector<pid_t> before = childPids();
    err = sim::AuthorizationService::shared().execute(as<sim::Session>(auth), path,
                                                      flags, args, &output);
    child = startedChild(std::move(before), childPids());
  }
  *out = nullptr;
  // Success without a stream also ends here: the caller gets 0 and a null *out, which collect in
  // privileged.cc treats as no output. The child is reaped now because no OutputStream will carry
  // its id to closeStream.
  if (err != 0 || output == nullptr) {
    reapChild(child);
    return err;
  }
  // The program's input is the same stream; it must see its end.
  shutdown(output->fd(), SHUT_WR);
  *out = new OutputStream{output, child};
  return err;
}

std::int32_t authorizationFree(Authorization* auth, std::uint32_t flags) {
  return sim::AuthorizationService::shared().free(as<sim::Session>(auth), flags);
}

// A count below size is normal and does not mean the end; collect keeps reading until it gets 0.
std::size_t readStream(OutputStream* stream, void* buffer, std::size_t size) {
  return stream->output->read(buffer, size);
}

void closeStream(OutputStream* stream) {
  // Closed before the reaping, so that a program still writing meets a closed stream rather than a
  // full one that nobody reads.
  stream->output->close();
  reapChild(stream->child);
  delete stream;
}

// ---- Wi-Fi ----

// The simulator has no autorelease pool; its objects are plain records.
void inAutoreleasePool(const std::function<void()>& body) { body(); }

namespace {
// The one simulated interface, as a CoreWLAN interface object: its getters
// read the state the tests set, at the moment of the call.
struct SimInterface {};
// Has no state; only its address is used, as a non-null handle.
SimInterface gInterface;
}  // namespace

WifiInterface* defaultWifiInterface() {
  // Presence is tested only here. A handle obtained earlier still works with the getters after the
  // interface is gone, because they ignore it.
  if (!sim::Wireless::shared().wifi().present) return nullptr;
  return as<WifiInterface>(&gInterface);
}

// Like the three getters after it, this makes no main-thread check. Each reads the state afresh,
// so values fetched one after another may stem from different moments.
bool wifiPowerOn(WifiInterface*) { return sim::Wireless::shared().wifi().powerOn; }

std::u16string wifiSsid(WifiInterface*) { return sim::Wireless::shared().wifi().ssid; }

bool wifiHasChannel(WifiInterface*) {
  return sim::Wireless::shared().wifi().hasChannel;
}

long wifiRssi(WifiInterface*) { return sim::Wireless::shared().wifi().rssi; }

// ---- Location ----

bool locationServicesEnabled() {
  return sim::Wireless::shared().locationServicesEnabled();
}

int locationAuthorizationStatus() {
  return sim::Wireless::shared().authorizationStatus();
}

LocationManager* newLocationManager() {
  // Called for the thread check alone; the object comes from the wireless simulator, not the
  // desktop.
  appKit("CLLocationManager new");
  return as<LocationManager>(sim::Wireless::shared().newManager());
}

LocationDelegate* newLocationDelegate() {
  appKit("QLLocationDelegate new");
  return as<LocationDelegate>(sim::Wireless::shared().newDelegate());
}

void setLocationDelegate(LocationManager* manager, LocationDelegate* delegate) {
  appKit("setDelegate");
  // Stores the bare pointer, so the delegate must stay alive for as long as the manager may use
  // it.
  as<sim::LocationManager>(manager)->delegate = as<sim::LocationDelegate>(delegate);
}

void requestWhenInUseAuthorization(LocationManager* manager) {
  appKit("requestWhenInUseAuthorization");
  // Gives no answer to the caller; the status is read separately through
  // locationAuthorizationStatus.
  sim::Wireless::shared().requestWhenInUse(as<sim::LocationManager>(manager));
}

}  // namespace ql::statusitem::platform
