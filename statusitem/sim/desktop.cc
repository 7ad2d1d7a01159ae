/*
 * Plays the user's events and the application's calls against one set of records. A click becomes
 * a block on the main queue; when it runs, it either opens the item's menu through trackMenu or
 * sends the button's action to its target. Objects are held by unique_ptr in growing vectors, so
 * the raw pointers handed out stay valid as more are made.
 */
#include "statusitem/sim/desktop.h"

#include <cstdio>
#include <utility>

#include "statusitem/sim/main_queue.h"

namespace ql::statusitem::sim {

Desktop& Desktop::shared() {
  // Leaked: blocks still queued at exit may reach it.
  static Desktop* desktop = new Desktop();
  return *desktop;
}

// Only reports: the offending call still goes ahead. The counter is atomic because it is raised on
// whichever thread made the call.
void Desktop::checkMainThread(const char* op) {
  if (MainQueue::shared().onMainThread()) return;
  ++offMain_;
  std::fprintf(stderr, "simulated desktop: %s called off the main thread\n", op);
}

Image* Desktop::newImage(std::vector<std::uint8_t> data) {
  images_.push_back(std::make_unique<Image>());
  images_.back()->data = std::move(data);
  return images_.back().get();
}

Target* Desktop::newTarget(std::function<void(Selector)> perform) {
  targets_.push_back(std::make_unique<Target>(Target{std::move(perform)}));
  return targets_.back().get();
}

StatusItem* Desktop::newStatusItem(double length) {
  items_.push_back(std::make_unique<StatusItem>());
  StatusItem* item = items_.back().get();
  item->length = length;
  statusBar_.push_back(item);
  return item;
}

Menu* Desktop::newMenu() {
  menus_.push_back(std::make_unique<Menu>());
  return menus_.back().get();
}

MenuItem* Desktop::newMenuItem(std::u16string title, Selector action,
                               std::u16string keyEquivalent) {
  menuItems_.push_back(std::make_unique<MenuItem>());
  MenuItem* item = menuItems_.back().get();
  item->title = std::move(title);
  item->action = action;
  item->keyEquivalent = std::move(keyEquivalent);
  return item;
}

MenuItem* Desktop::newSeparator() {
  menuItems_.push_back(std::make_unique<MenuItem>());
  menuItems_.back()->separator = true;
  menuItems_.back()->enabled = false;
  return menuItems_.back().get();
}

// A target whose perform is empty is skipped too, since calling an empty std::function throws.
void Desktop::send(Target* target, std::optional<Selector> action) {
  // A nil target or action sends nothing, as in AppKit when no responder
  // takes the message.
  if (target != nullptr && action && target->perform) target->perform(*action);
}

bool Desktop::canChoose(const Menu& menu, const MenuItem& item) const {
  if (item.separator) return false;
  // With automatic enabling the menu ignores the item's own flag and enables
  // every item whose target takes its action.
  if (menu.autoenablesItems) return item.target != nullptr && item.action;
  return item.enabled;
}

// The titles and enabled flags are copied before the choice is sent, so changes the action makes
// to the menu do not alter the record of this opening.
void Desktop::trackMenu(Menu* menu) {
  MenuShown shown;
  for (const MenuItem* item : menu->items) {
    shown.titles.push_back(item->title);
    shown.enabled.push_back(canChoose(*menu, *item));
  }
  menusShown_.push_back(std::move(shown));
  // The plan is used up before it is checked, so an index out of range, such as 2 in a menu of two
  // items, dismisses this menu and does not carry over to the next.
  std::optional<int> choice = std::exchange(plannedChoice_, std::nullopt);
  if (!choice || *choice < 0 || *choice >= static_cast<int>(menu->items.size()))
    return;
  MenuItem* item = menu->items[*choice];
  if (canChoose(*menu, *item)) send(item->target, item->action);
}

// Runs at once on the calling thread, without consulting the button's mask or setting an event.
// Called from within a click's action, it leaves that click as the current event.
void Desktop::performClick(StatusItem* item) {
  if (item->menu != nullptr) {
    trackMenu(item->menu);
    return;
  }
  send(item->button.target, item->button.action);
}

void Desktop::activate() {
  active_ = true;
  ++activations_;
}

void Desktop::setActivationPolicy(int policy) {
  policy_ = policy;
  policyChanges_.push_back(policy);
}

void Desktop::setAppearance(std::string name) {
  appearance_ = std::move(name);
  ++appearanceSets_;
}

// A name set by the application wins over the system's dark setting.
std::string Desktop::effectiveAppearance() const {
  if (!appearance_.empty()) return appearance_;
  return systemDark_ ? kDarkAqua : kAqua;
}

void Desktop::click(StatusItem* item, Mouse mouse, std::uint64_t modifiers) {
  std::uint64_t type = mouse == Mouse::left ? kLeftMouseUp : kRightMouseUp;
  // The menu and mask are read when the block runs, so changes made by blocks posted earlier
  // count. The desktop and the item are captured by pointer and must outlive the block.
  MainQueue::shared().post([this, item, type, modifiers] {
    if (item->menu != nullptr) {
      trackMenu(item->menu);
      return;
    }
    // The mask has one bit per event type: left-mouse-up is type 2, bit value 4, and
    // right-mouse-up is type 4, bit value 16.
    if ((item->button.sendActionMask & (std::uint64_t{1} << type)) == 0) return;
    event_ = Event{type, modifiers};
    send(item->button.target, item->button.action);
    event_ = Event{};
  });
}

void Desktop::planMenuChoice(std::optional<int> index) {
  // Posted like a click, so a plan made just before a click on the same thread is in place when
  // its menu opens.
  MainQueue::shared().post([this, index] { plannedChoice_ = index; });
}

void Desktop::setActive(bool active) {
  // Leaves the activation count alone; that counts only calls to activate.
  MainQueue::shared().post([this, active] { active_ = active; });
}

void Desktop::setSystemDark(bool dark) {
  MainQueue::shared().post([this, dark] { systemDark_ = dark; });
}

}  // namespace ql::statusitem::sim
