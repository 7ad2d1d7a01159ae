// The simulated desktop's AppKit side: one application (active or not, with
// an activation policy and an appearance), a status bar whose items have a
// button and may have a menu, target-action dispatch, and the mouse events
// tests make. Objects are plain records that live until the process ends.
//
// Threading: like AppKit, everything here belongs to the main thread of
// MainQueue. The platform layer reports each call it makes off the main thread
// through checkMainThread; tests read the records inside MainQueue::sync. The
// test-side operations (click, setActive, ...) may be called on any thread:
// they post to the main queue as the window server would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql::statusitem::sim {

inline constexpr std::uint64_t kLeftMouseUp = 2;
inline constexpr std::uint64_t kRightMouseUp = 4;
inline constexpr std::uint64_t kControlKeyFlag = 1u << 18;

// An action message, numbered by the one who made the target.
using Selector = int;

struct Event {
  std::uint64_t type = 0;
  std::uint64_t modifierFlags = 0;
};

struct Image {
  std::vector<std::uint8_t> data;
  double width = 0;
  double height = 0;
  bool isTemplate = false;
};

// Receives action messages: `perform` runs with the action's selector.
struct Target {
  std::function<void(Selector)> perform;
};

struct MenuItem {
  bool separator = false;
  std::u16string title;
  std::u16string keyEquivalent;
  std::optional<Selector> action;
  Target* target = nullptr;
  bool enabled = true;
};

struct Menu {
  bool autoenablesItems = true;  // AppKit's default
  std::vector<MenuItem*> items;
};

struct Button {
  Image* image = nullptr;
  int imageSets = 0;  // how often an image was set, to tell "unchanged"
  std::string toolTip;
  std::uint64_t sendActionMask = 1u << kLeftMouseUp;  // AppKit's default
  Target* target = nullptr;
  std::optional<Selector> action;
};

struct StatusItem {
  double length = 0;
  std::string autosaveName;
  Button button;
  Menu* menu = nullptr;
};

// What a menu showed when it opened: per item, its title (empty for a
// separator) and whether it could be chosen.
struct MenuShown {
  std::vector<std::u16string> titles;
  std::vector<bool> enabled;
};

inline constexpr const char* kAqua = "NSAppearanceNameAqua";
inline constexpr const char* kDarkAqua = "NSAppearanceNameDarkAqua";

class Desktop {
 public:
  static Desktop& shared();  // never destroyed; the platform layer's desktop
  Desktop() = default;       // a private desktop, for the simulator's own tests

  // Counts (and logs) a platform call `op` made off the main thread. Any
  // thread.
  void checkMainThread(const char* op);
  int offMainCalls() const { return offMain_.load(); }

  // ---- The AppKit side (main thread) ----
  Image* newImage(std::vector<std::uint8_t> data);
  Target* newTarget(std::function<void(Selector)> perform);
  StatusItem* newStatusItem(double length);
  Menu* newMenu();
  MenuItem* newMenuItem(std::u16string title, Selector action,
                        std::u16string keyEquivalent);
  MenuItem* newSeparator();
  // Opens the attached menu (choosing the planned item, if any), or sends the
  // button's action when no menu is attached.
  void performClick(StatusItem* item);
  const Event& currentEvent() const { return event_; }
  bool isActive() const { return active_; }
  void activate();
  int activationPolicy() const { return policy_; }
  void setActivationPolicy(int policy);
  void setAppearance(std::string name);  // "" follows the system

  // ---- The user's side (any thread; each posts to the main queue) ----
  enum class Mouse { left, right };
  // A mouse-up on the item's button with these modifier flags.
  void click(StatusItem* item, Mouse mouse, std::uint64_t modifiers = 0);
  // The item the next opened menu will choose (by index, separators
  // counted), or nullopt to dismiss it. Used once.
  void planMenuChoice(std::optional<int> index);
  void setActive(bool active);  // another application came to the front
  void setSystemDark(bool dark);

  // ---- Inspection (main thread, e.g. inside MainQueue::sync) ----
  const std::vector<StatusItem*>& statusItems() const { return statusBar_; }
  const std::vector<MenuShown>& menusShown() const { return menusShown_; }
  int activations() const { return activations_; }
  // Every policy set, in order.
  const std::vector<int>& policyChanges() const { return policyChanges_; }
  bool dockIconShown() const { return policy_ == 0; }
  const std::string& appearanceName() const { return appearance_; }
  int appearanceSets() const { return appearanceSets_; }
  // The appearance the application draws with.
  std::string effectiveAppearance() const;
  int targetCount() const { return static_cast<int>(targets_.size()); }

 private:
  void trackMenu(Menu* menu);
  bool canChoose(const Menu& menu, const MenuItem& item) const;
  static void send(Target* target, std::optional<Selector> action);

  std::atomic<int> offMain_{0};
  // The rest is main-thread state.
  std::vector<std::unique_ptr<Image>> images_;
  std::vector<std::unique_ptr<Target>> targets_;
  std::vector<std::unique_ptr<StatusItem>> items_;
  std::vector<std::unique_ptr<Menu>> menus_;
  std::vector<std::unique_ptr<MenuItem>> menuItems_;
  std::vector<StatusItem*> statusBar_;
  std::vector<MenuShown> menusShown_;
  std::optional<int> plannedChoice_;
  Event event_;
  bool active_ = false;
  int activations_ = 0;
  int policy_ = 0;
  std::vector<int> policyChanges_;
  std::string appearance_;
  int appearanceSets_ = 0;
  bool systemDark_ = false;
};

}  // namespace ql::statusitem::sim
