// MacAppearance and MacDock through a real JVM against the simulated
// application.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "statusitem/sim/desktop.h"
#include "statusitem/sim/main_queue.h"
#include "statusitem/testing/jvm.h"
#include "statusitem/testing/on_main.h"

namespace ql::statusitem {
namespace {

using javatest::onMain;
using sim::Desktop;
using sim::MainQueue;

// Each test posts through the JNI exports, then reads the simulated desktop with onMain, whose
// block queues behind those posts and so sees their effect. The desktop is shared by the whole
// process, so tests put it into a known starting state and compare against marks taken beforehand
// instead of absolute counts.
class AppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = javatest::env();
    // Opened before the lookups below, so that the local references they return belong to this
    // frame. Both are invalid once TearDown resets it.
    frame_.emplace(env_);
    appearance_ = javatest::findClass(env_, "com/quorlex/app/desktop/MacAppearance");
    dock_ = javatest::newObject(env_, "com/quorlex/app/desktop/MacDock");
  }

  void TearDown() override {
    // Blocks still queued must run first, or a call they make off the main thread would be missed
    // by the check below.
    MainQueue::shared().sync();
    EXPECT_EQ(Desktop::shared().offMainCalls(), 0);
    frame_.reset();
  }

  // Posts only; callers sync when they look.
  void setAppearance(int value) {
    jmethodID m = env_->GetStaticMethodID(appearance_, "nativeSet", "(I)V");
    env_->CallStaticVoidMethod(appearance_, m, static_cast<jint>(value));
    EXPECT_EQ(javatest::takeException(env_), "");
  }

  void setDockVisible(bool visible) {
    jclass cls = env_->GetObjectClass(dock_);
    jmethodID m = env_->GetMethodID(cls, "nativeSetVisible", "(Z)V");
    env_->CallVoidMethod(dock_, m, static_cast<jboolean>(visible));
    EXPECT_EQ(javatest::takeException(env_), "");
  }

  // Policy values logged from index `mark` on, copied on the main queue. With a mark of 3 and five
  // entries logged, the last two come back. In the log 0 is the regular policy and 1 the accessory
  // one.
  static std::vector<int> policyChangesSince(std::size_t mark) {
    return onMain([mark] {
      const std::vector<int>& all = Desktop::shared().policyChanges();
      return std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
    });
  }
  static std::size_t policyMark() {
    return onMain([] { return Desktop::shared().policyChanges().size(); });
  }
  static int activations() { return onMain([] { return Desktop::shared().activations(); }); }

  JNIEnv* env_ = nullptr;
  std::optional<javatest::LocalFrame> frame_;
  jclass appearance_ = nullptr;
  jobject dock_ = nullptr;
};

TEST_F(AppearanceTest, ValueChoosesTheAppearance) {
  struct Case {
    int value;
    std::string appearance;
  };
  // The order matters: 0 and 3 follow a dark setting and -1 follows a light one, so the empty name
  // shows an override being removed, not one that was never set.
  for (Case c : {Case{1, sim::kAqua}, Case{2, sim::kDarkAqua}, Case{0, ""},
                 Case{2, sim::kDarkAqua}, Case{3, ""}, Case{1, sim::kAqua},
                 Case{-1, ""}, Case{2147483647, ""}}) {
    setAppearance(c.value);
    EXPECT_EQ(onMain([] { return Desktop::shared().appearanceName(); }), c.appearance)
        << c.value;
  }
}

TEST_F(AppearanceTest, DarkOverridesALightSystemUntilReset) {
  Desktop::shared().setSystemDark(false);
  setAppearance(2);
  EXPECT_EQ(onMain([] { return Desktop::shared().effectiveAppearance(); }), sim::kDarkAqua);
  setAppearance(0);
  EXPECT_EQ(onMain([] { return Desktop::shared().effectiveAppearance(); }), sim::kAqua);
  Desktop::shared().setSystemDark(true);
  EXPECT_EQ(onMain([] { return Desktop::shared().effectiveAppearance(); }), sim::kDarkAqua);
  setAppearance(1);
  EXPECT_EQ(onMain([] { return Desktop::shared().effectiveAppearance(); }), sim::kAqua);
  // Leaves the shared desktop without an override and with a light system for the tests that
  // follow.
  setAppearance(0);
  Desktop::shared().setSystemDark(false);
}

TEST_F(AppearanceTest, HidingTheDockIconKeepsTheAppWhereItIs) {
  setDockVisible(true);
  Desktop::shared().setActive(false);
  // Reading the mark waits for the show posted above, so that change is not counted.
  std::size_t mark = policyMark();
  int before = activations();
  setDockVisible(false);
  EXPECT_EQ(policyChangesSince(mark), std::vector<int>{1});
  EXPECT_FALSE(onMain([] { return Desktop::shared().dockIconShown(); }));
  EXPECT_EQ(activations(), before);
  EXPECT_FALSE(onMain([] { return Desktop::shared().isActive(); }));
  // Already hidden: nothing changes.
  setDockVisible(false);
  EXPECT_EQ(policyChangesSince(mark), std::vector<int>{1});
}

TEST_F(AppearanceTest, ShowingTheDockIconActivatesEvenWhenShown) {
  setDockVisible(false);
  Desktop::shared().setActive(false);
  std::size_t mark = policyMark();
  int before = activations();
  setDockVisible(true);
  EXPECT_EQ(policyChangesSince(mark), std::vector<int>{0});
  EXPECT_TRUE(onMain([] { return Desktop::shared().dockIconShown(); }));
  EXPECT_EQ(activations(), before + 1);
  // Already shown: only brought to the front again.
  Desktop::shared().setActive(false);
  setDockVisible(true);
  EXPECT_EQ(policyChangesSince(mark), std::vector<int>{0});
  // The second show adds an activation but no policy entry, both counted from the same starting
  // point.
  EXPECT_EQ(activations(), before + 2);
  EXPECT_TRUE(onMain([] { return Desktop::shared().isActive(); }));
}

TEST_F(AppearanceTest, HideThenShowEndsShownInPostingOrder) {
  setDockVisible(true);
  std::size_t mark = policyMark();
  // No sync in between: the two blocks queue behind each other.
  setDockVisible(false);
  setDockVisible(true);
  // Run in the opposite order, the show would change nothing and the hide would leave {1} with the
  // icon hidden.
  EXPECT_EQ(policyChangesSince(mark), (std::vector<int>{1, 0}));
  EXPECT_TRUE(onMain([] { return Desktop::shared().dockIconShown(); }));
}

}  // namespace
}  // namespace ql::statusitem
