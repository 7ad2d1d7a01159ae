// The simulated AppKit behaviours the bridge's tests rely on: which mouse
// events fire a button, menus opening instead of actions, and automatic
// enabling of menu items.
#include "statusitem/sim/desktop.h"

#include <gtest/gtest.h>

#include <vector>

#include "statusitem/sim/main_queue.h"

namespace ql::statusitem::sim {
namespace {

// Each test gets a private desktop but shares the process's main queue. The button sends 7 and the
// menu's first item sends 1, so the received selectors tell which of them fired.
class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::shared().sync([&] {
      target_ = desktop_.newTarget([this](Selector s) {
        // The event type is noted during dispatch because the desktop clears the current event
        // once the action returns.
        sent_.push_back(s);
        events_.push_back(desktop_.currentEvent().type);
      });
      item_ = desktop_.newStatusItem(-1);
      item_->button.target = target_;
      item_->button.action = 7;
      menu_ = desktop_.newMenu();
      MenuItem* open = desktop_.newMenuItem(u"Open", 1, u"");
      open->target = target_;
      // Disabled by its own flag, so it can be chosen only through automatic enabling.
      open->enabled = false;
      menu_->items = {open, desktop_.newSeparator()};
    });
  }

  // What the target received so far; read on the main thread.
  std::vector<Selector> sent() {
    std::vector<Selector> out;
    // The sync queues behind the clicks posted so far, so the copy includes whatever they sent.
    MainQueue::shared().sync([&] { out = sent_; });
    return out;
  }

  // Posted clicks point into this member, so a test must end with a sync after its last click,
  // before the fixture goes away.
  Desktop desktop_;
  Target* target_ = nullptr;
  StatusItem* item_ = nullptr;
  Menu* menu_ = nullptr;
  std::vector<Selector> sent_;
  std::vector<std::uint64_t> events_;
};

TEST_F(DesktopTest, ButtonFiresOnlyForTheEventsOfItsMask) {
  desktop_.click(item_, Desktop::Mouse::right);
  EXPECT_TRUE(sent().empty()) << "left-mouse-up only by default";
  // 20 is 4 + 16, the bits of left-mouse-up (1 << 2) and right-mouse-up (1 << 4).
  MainQueue::shared().sync([&] { item_->button.sendActionMask = 20; });
  desktop_.click(item_, Desktop::Mouse::right);
  desktop_.click(item_, Desktop::Mouse::left);
  EXPECT_EQ(sent(), (std::vector<Selector>{7, 7}));
  MainQueue::shared().sync([&] {
    EXPECT_EQ(events_, (std::vector<std::uint64_t>{kRightMouseUp, kLeftMouseUp}));
    EXPECT_EQ(desktop_.currentEvent().type, 0u) << "no event outside dispatch";
  });
}

TEST_F(DesktopTest, AttachedMenuOpensInsteadOfTheAction) {
  MainQueue::shared().sync([&] { item_->menu = menu_; });
  desktop_.click(item_, Desktop::Mouse::left);
  MainQueue::shared().sync([&] { desktop_.performClick(item_); });
  EXPECT_TRUE(sent().empty());
  // One opening comes from the posted click and one from performClick; with no choice planned,
  // both menus are dismissed.
  MainQueue::shared().sync([&] { EXPECT_EQ(desktop_.menusShown().size(), 2u); });
}

TEST_F(DesktopTest, AutomaticEnablingOverridesTheItemsOwnFlag) {
  MainQueue::shared().sync([&] { item_->menu = menu_; });
  desktop_.planMenuChoice(0);
  desktop_.click(item_, Desktop::Mouse::left);
  EXPECT_EQ(sent(), std::vector<Selector>{1});
  MainQueue::shared().sync([&] { menu_->autoenablesItems = false; });
  desktop_.planMenuChoice(0);
  desktop_.click(item_, Desktop::Mouse::left);
  // Still a single 1: with automatic enabling off, the item's own flag blocks the second planned
  // choice.
  EXPECT_EQ(sent(), std::vector<Selector>{1});
  MainQueue::shared().sync([&] {
    EXPECT_EQ(desktop_.menusShown().back().enabled, (std::vector<bool>{false, false}));
  });
}

}  // namespace
}  // namespace ql::statusitem::sim
