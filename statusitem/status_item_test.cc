// The status item through a real JVM: StatusItem's natives are called as Java
// calls them, clicks come from the simulated desktop, and Java listeners
// record what reaches them.
//
// The item is built once per process, so tests make no assumption about
// which test installed first; each installs its own listener.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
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
using Mouse = sim::Desktop::Mouse;
using Calls = std::vector<std::string>;

// The two vectors share their first four bytes and differ after them, so comparing an image's data
// shows which icon the button carries.
const std::vector<std::uint8_t> kMonoIcon = {0x89, 'P', 'N', 'G', 'm', 'o', 'n', 'o'};
const std::vector<std::uint8_t> kColourIcon = {0x89, 'P', 'N', 'G', 'c', 'o', 'l'};

constexpr const char* kRecording = "com/quorlex/app/desktop/testing/RecordingListener";
constexpr const char* kNoQuit = "com/quorlex/app/desktop/testing/NoQuitListener";
constexpr const char* kThrowing = "com/quorlex/app/desktop/testing/ThrowingListener";

// Menu positions, separators counted.
constexpr int kOpenItem = 0;
constexpr int kToggleItem = 2;
constexpr int kQuitItem = 4;

// Whether an install ran earlier in this process.
bool gInstalled = false;

// Waits on the main queue. Its blocks run in posting order, so whatever was posted before this
// call has finished when it returns.
void sync() { MainQueue::shared().sync(); }

// The bridge's item, or nullptr before the first install has run; main
// thread.
sim::StatusItem* findItem() {
  // Returns null rather than failing when no item matches, which lets a test check that nothing
  // has been built yet.
  for (sim::StatusItem* item : Desktop::shared().statusItems()) {
    if (item->autosaveName == "QuorLexMenuBarItem") return item;
  }
  return nullptr;
}

// For use on the test thread. Code already running in a main-queue block calls findItem() directly
// instead of waiting on the queue again.
sim::StatusItem* theItem() { return onMain([] { return findItem(); }); }

// The item's button and attached menu; main thread.
const sim::Button& theItemButton() { return findItem()->button; }
// Dereferences findItem() unchecked, as theItemButton() does, so an install must have run first.
// The result is null whenever the menu is closed.
sim::Menu* theItemMenu() { return findItem()->menu; }

// Fixture for tests that share one process-wide item. Titles, icon, toggle state and desktop
// counters carry over from test to test, so a test sets the state it depends on and compares
// counters with a value read beforehand.
class StatusItemTest : public ::testing::Test {
 protected:
  // The order matters: the frame needs the environment, and the class is looked up inside the
  // frame so that its local reference is released with it.
  void SetUp() override {
    env_ = javatest::env();
    frame_.emplace(env_);
    cls_ = javatest::findClass(env_, "com/quorlex/app/desktop/StatusItem");
  }

  // Waits first, so that work still queued by this test is charged to it and not to the next one.
  // The frame goes last, because it ends the local references to the class and the listeners.
  void TearDown() override {
    sync();
    EXPECT_EQ(Desktop::shared().offMainCalls(), 0);
    EXPECT_FALSE(javatest::mainThreadHasPendingException());
    frame_.reset();
  }

  // Takes the environment and class explicitly because both belong to one thread: a JNIEnv is
  // valid only on its own thread, and so is a local class reference. It leaves gInstalled alone
  // and does not wait for the main queue.
  static void install(JNIEnv* env, jclass cls, jobject listener,
                      const std::vector<std::uint8_t>& mono,
                      const std::vector<std::uint8_t>& colour) {
    jmethodID m = env->GetStaticMethodID(cls, "nativeInstall",
                                         "(Ljava/lang/Object;[B[B)V");
    jbyteArray monoArray = javatest::byteArray(env, mono);
    jbyteArray colourArray = javatest::byteArray(env, colour);
    env->CallStaticVoidMethod(cls, m, listener, monoArray, colourArray);
    EXPECT_EQ(javatest::takeException(env), "");
    // Released here rather than left to a frame: the swap test calls this 300 times on one thread,
    // which would otherwise pile up 600 array references.
    env->DeleteLocalRef(monoArray);
    env->DeleteLocalRef(colourArray);
  }

  // Returns without waiting for the main queue; a caller that needs the item to exist must sync,
  // as listen() does.
  void install(jobject listener, const std::vector<std::uint8_t>& mono = kMonoIcon,
               const std::vector<std::uint8_t>& colour = kColourIcon) {
    install(env_, cls_, listener, mono, colour);
    gInstalled = true;
  }

  // A new listener of `cls`, installed; the item exists when this returns.
  jobject listen(const char* cls = kRecording) {
    // The listener is a local reference of the test's frame, so it must not be used after TearDown
    // or on another thread.
    jobject listener = javatest::newObject(env_, cls);
    install(listener);
    sync();
    return listener;
  }

  // nativeUpdate; a null title is passed as a Java null.
  void update(const char16_t* open, const char16_t* toggle, bool toggleEnabled,
              const char16_t* quit, bool colour) {
    jmethodID m = env_->GetStaticMethodID(
        cls_, "nativeUpdate",
        "(Ljava/lang/String;Ljava/lang/String;ZLjava/lang/String;Z)V");
    // Both branches have type jstring, so a null title travels through the variadic call as a null
    // reference.
    auto str = [&](const char16_t* s) {
      return s == nullptr ? nullptr : javatest::javaString(env_, s);
    };
    env_->CallStaticVoidMethod(cls_, m, str(open), str(toggle),
                               static_cast<jboolean>(toggleEnabled), str(quit),
                               static_cast<jboolean>(colour));
    EXPECT_EQ(javatest::takeException(env_), "");
    // The native only posts its work; waiting here lets callers inspect the new titles and icon
    // straight away.
    sync();
  }

  // Looking up the item goes through the main queue, so an install or update posted earlier has
  // taken effect before the click.
  static void click(Mouse mouse, std::uint64_t modifiers = 0) {
    Desktop::shared().click(theItem(), mouse, modifiers);
  }

  // Opens the menu with a right click and chooses the item at `index`.
  static void choose(int index) {
    // Planned before the click, because the click is what opens the menu.
    Desktop::shared().planMenuChoice(index);
    click(Mouse::right);
  }

  // Waits first, so that callbacks still queued are recorded before the list is read.
  Calls calls(jobject listener) {
    sync();
    return javatest::callsOf(env_, listener);
  }

  // This and menusShown() are running totals that the fixture does not reset, so tests compare
  // differences.
  static int activations() { return onMain([] { return Desktop::shared().activations(); }); }
  static std::size_t menusShown() {
    return onMain([] { return Desktop::shared().menusShown().size(); });
  }

  // Belongs to the test thread; code on another thread must use that thread's own environment.
  JNIEnv* env_ = nullptr;
  // Optional so that the frame can start in SetUp and end in TearDown, after the final checks.
  std::optional<javatest::LocalFrame> frame_;
  jclass cls_ = nullptr;
};

// Can only check anything when it is the first test in the process to install. The update waits
// for the queue, so a null item means the update was ignored, not that it is still pending. The
// install that follows shows that the early update did not block building.
TEST_F(StatusItemTest, UpdateBeforeAnyInstallIsIgnored) {
  if (gInstalled) GTEST_SKIP() << "the item was installed earlier in this process";
  update(u"Open", u"Connect", true, u"Quit", true);
  EXPECT_EQ(theItem(), nullptr);
  listen();
  EXPECT_NE(theItem(), nullptr);
}

TEST_F(StatusItemTest, InstallBuildsTheItemAndItsMenu) {
  // Read before listen(), which sets the flag. Only a fresh item is sure to have empty titles;
  // otherwise an earlier test may have set them.
  bool fresh = !gInstalled;
  listen();
  MainQueue::shared().sync([&] {
    const Desktop& desktop = Desktop::shared();
    // A failed ASSERT returns from this block only, not from the test, so the code after the block
    // still runs.
    ASSERT_EQ(desktop.statusItems().size(), 1u);
    const sim::StatusItem& item = *desktop.statusItems().front();
    EXPECT_EQ(item.length, -1);
    EXPECT_EQ(item.autosaveName, "QuorLexMenuBarItem");
    EXPECT_EQ(item.button.toolTip, "Quor-Lex");
    EXPECT_EQ(item.button.sendActionMask, 20u);
    EXPECT_EQ(item.menu, nullptr) << "the menu is attached only while it opens";
    ASSERT_NE(item.button.image, nullptr);
    // Holds on an item built earlier only because tests that switch to the colour icon switch back
    // before they end.
    EXPECT_EQ(item.button.image->data, kMonoIcon);
    EXPECT_TRUE(item.button.image->isTemplate);
    EXPECT_EQ(item.button.image->width, 22);
    EXPECT_EQ(item.button.image->height, 22);
    ASSERT_NE(item.button.target, nullptr);
    EXPECT_EQ(desktop.targetCount(), 1);
  });
  // The menu shows what was built: three titled items between separators.
  std::size_t before = menusShown();
  click(Mouse::right);
  MainQueue::shared().sync([&] {
    const auto& shown = Desktop::shared().menusShown();
    ASSERT_EQ(shown.size(), before + 1);
    const sim::MenuShown& menu = shown.back();
    ASSERT_EQ(menu.titles.size(), 5u);
    // Positions 1 and 3 are the separators, reported as disabled. Position 2 is the toggle, so
    // this also relies on earlier tests leaving it enabled.
    EXPECT_EQ(menu.enabled, (std::vector<bool>{true, false, true, false, true}));
    if (fresh) {
      for (const std::u16string& title : menu.titles) EXPECT_EQ(title, u"");
    }
  });
}

TEST_F(StatusItemTest, SecondInstallSwapsTheListenerAndKeepsItemAndIcons) {
  jobject first = listen();
  sim::StatusItem* item = theItem();
  jobject second = javatest::newObject(env_, kRecording);
  // Passes icon bytes unlike the constants, so that an icon wrongly taken from this second install
  // would show in the button's data.
  install(second, {1, 2, 3}, {4, 5, 6});
  Desktop::shared().setActive(true);
  click(Mouse::left);
  EXPECT_EQ(calls(first), Calls{});
  EXPECT_EQ(calls(second), Calls{"onToggleWindow"});
  MainQueue::shared().sync([&] {
    EXPECT_EQ(Desktop::shared().statusItems().size(), 1u);
    EXPECT_EQ(Desktop::shared().statusItems().front(), item);
    EXPECT_EQ(Desktop::shared().targetCount(), 1);
    EXPECT_NE(item->button.image->data, (std::vector<std::uint8_t>{1, 2, 3}));
  });
  // The button carries one image at a time, so the colour icon has to be shown before its bytes
  // can be checked.
  update(u"o", u"t", true, u"q", true);
  MainQueue::shared().sync([&] {
    EXPECT_NE(item->button.image->data, (std::vector<std::uint8_t>{4, 5, 6}));
  });
  // Restores the monochrome icon, because the item outlives this test and
  // InstallBuildsTheItemAndItsMenu expects it.
  update(u"o", u"t", true, u"q", false);
}

// One left click: whether the application is in front beforehand, the callbacks expected and how
// many activations the click adds.
struct LeftClickCase {
  bool active;
  Calls expected;
  int activationsAdded;
};

// GoogleTest finds this overload by argument type and uses it to describe the parameter in its
// output.
void PrintTo(const LeftClickCase& c, std::ostream* os) {
  *os << (c.active ? "active" : "inactive");
}

class LeftClickTest : public StatusItemTest,
                      public ::testing::WithParamInterface<LeftClickCase> {};

TEST_P(LeftClickTest, ReachesTheListener) {
  jobject listener = listen();
  Desktop::shared().setActive(GetParam().active);
  int before = activations();
  std::size_t menusBefore = menusShown();
  click(Mouse::left);
  EXPECT_EQ(calls(listener), GetParam().expected);
  EXPECT_EQ(activations() - before, GetParam().activationsAdded);
  // True in both cases: the application was in front already, or the click activated it.
  EXPECT_TRUE(onMain([] { return Desktop::shared().isActive(); }));
  EXPECT_EQ(menusShown(), menusBefore);
}

// In front, a click reports onToggleWindow and adds no activation; behind, it reports onOpen and
// adds one.
INSTANTIATE_TEST_SUITE_P(
    Routing, LeftClickTest,
    ::testing::Values(LeftClickCase{true, {"onToggleWindow"}, 0},
                      LeftClickCase{false, {"onOpen"}, 1}));

struct MenuClickCase {
  Mouse mouse;
  std::uint64_t modifiers;
};

void PrintTo(const MenuClickCase& c, std::ostream* os) {
  *os << (c.mouse == Mouse::left ? "left" : "right") << " flags=0x" << std::hex
      << c.modifiers;
}

class MenuClickTest : public StatusItemTest,
                      public ::testing::WithParamInterface<MenuClickCase> {};

// The second, plain left click shows that the menu was detached again. In AppKit an item with a
// menu attached opens it on a click instead of sending the button's action, so a leftover menu
// would raise the count to before + 2 and onToggleWindow would not arrive.
TEST_P(MenuClickTest, OpensTheMenuOnlyForThatClick) {
  jobject listener = listen();
  Desktop::shared().setActive(true);
  std::size_t before = menusShown();
  click(GetParam().mouse, GetParam().modifiers);
  EXPECT_EQ(menusShown(), before + 1);
  EXPECT_EQ(calls(listener), Calls{}) << "nothing until an item is chosen";
  EXPECT_EQ(onMain([] { return theItemMenu(); }), nullptr);
  click(Mouse::left);
  EXPECT_EQ(menusShown(), before + 1);
  EXPECT_EQ(calls(listener), Calls{"onToggleWindow"});
}

// The last case sets another modifier bit beside Control, so the flag has to be tested as a bit;
// comparing the whole value for equality would miss this click.
INSTANTIATE_TEST_SUITE_P(
    Routing, MenuClickTest,
    ::testing::Values(MenuClickCase{Mouse::right, 0},
                      MenuClickCase{Mouse::left, sim::kControlKeyFlag},
                      MenuClickCase{Mouse::right, sim::kControlKeyFlag},
                      MenuClickCase{Mouse::left, sim::kControlKeyFlag | (1u << 17)}));

// The index counts separators, so 1 stands for the line between the first two commands.
struct ChoiceCase {
  int index;
  bool active;
  Calls expected;
  int activationsAdded;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << "item " << c.index << (c.active ? " active" : " inactive");
}

class MenuChoiceTest : public StatusItemTest,
                       public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(MenuChoiceTest, ReportsTheChosenItem) {
  jobject listener = listen();
  // Enables the toggle explicitly, since its state carries over from earlier tests and a disabled
  // item reports nothing.
  update(u"Open", u"Connect", true, u"Quit", false);
  Desktop::shared().setActive(GetParam().active);
  int before = activations();
  choose(GetParam().index);
  EXPECT_EQ(calls(listener), GetParam().expected);
  EXPECT_EQ(activations() - before, GetParam().activationsAdded);
}

// Only the first command adds an activation. Index 1 is a separator, so choosing it must report
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Items, MenuChoiceTest,
    ::testing::Values(
        // Open activates even an application that is already in front.
        ChoiceCase{kOpenItem, true, {"onOpen"}, 1},
        ChoiceCase{kOpenItem, false, {"onOpen"}, 1},
        ChoiceCase{kToggleItem, true, {"onToggle"}, 0},
        // Quit only reports; the process (this test) goes on.
        ChoiceCase{kQuitItem, false, {"onQuit"}, 0},
        ChoiceCase{1, true, {}, 0}));

TEST_F(StatusItemTest, UpdateSetsTitlesAndTheToggleState) {
  jobject listener = listen();
  update(u"Öffnen 😀", u"Verbinden", false, u"Beenden", false);
  std::size_t before = menusShown();
  choose(kToggleItem);
  EXPECT_EQ(calls(listener), Calls{}) << "a disabled item cannot be chosen";
  MainQueue::shared().sync([&] {
    // The count taken beforehand is the index of the next menu shown: with 3 menus recorded
    // earlier, the new one is at index 3.
    const sim::MenuShown& menu = Desktop::shared().menusShown().at(before);
    EXPECT_EQ(menu.titles,
              (std::vector<std::u16string>{u"Öffnen 😀", u"", u"Verbinden", u"", u"Beenden"}));
    EXPECT_EQ(menu.enabled, (std::vector<bool>{true, false, false, false, true}));
  });
  // Shows that the toggle can be enabled again, and leaves it enabled for the tests that follow.
  update(u"Öffnen", u"Trennen", true, u"Beenden", false);
  choose(kToggleItem);
  EXPECT_EQ(calls(listener), Calls{"onToggle"});
}

TEST_F(StatusItemTest, NullTitlesAreEmpty) {
  listen();
  // Sets real titles first, so that the null update has to overwrite them; a null that merely left
  // a title alone would fail.
  update(u"Open", u"Connect", true, u"Quit", false);
  update(nullptr, nullptr, true, nullptr, false);
  std::size_t before = menusShown();
  click(Mouse::right);
  MainQueue::shared().sync([&] {
    EXPECT_EQ(Desktop::shared().menusShown().at(before).titles,
              (std::vector<std::u16string>{u"", u"", u"", u"", u""}));
  });
}

TEST_F(StatusItemTest, ColourIconOnlyWhenAskedAndImageNotResetWhenUnchanged) {
  listen();
  // Forces a known starting icon, because the first step counts on a change from monochrome to
  // colour.
  update(u"o", u"t", true, u"q", false);
  struct Step {
    bool colour;
    bool isTemplate;
    int setsAdded;
  };
  // From the monochrome icon: colour, colour again (unchanged), back,
  // back again (unchanged).
  for (Step step : {Step{true, false, 1}, Step{true, false, 0},
                    Step{false, true, 1}, Step{false, true, 0}}) {
    // Read anew for each step, so the expected additions are 1, 0, 1, 0: an update that asks for
    // the icon already shown must not set the image again.
    int before = onMain([] { return theItemButton().imageSets; });
    update(u"o", u"t", true, u"q", step.colour);
    MainQueue::shared().sync([&] {
      const sim::Button& button = theItemButton();
      EXPECT_EQ(button.image->isTemplate, step.isTemplate) << step.colour;
      EXPECT_EQ(button.imageSets - before, step.setsAdded) << step.colour;
      EXPECT_EQ(button.image->width, 22);
    });
  }
}

// Covers the four callbacks, with onOpen reached both by a left click from behind and through the
// menu.
TEST_F(StatusItemTest, ClicksReachTheListenerOnTheMainThreadOnly) {
  jobject listener = listen();
  update(u"o", u"t", true, u"q", false);
  Desktop::shared().setActive(true);
  click(Mouse::left);
  Desktop::shared().setActive(false);
  click(Mouse::left);
  choose(kToggleItem);
  choose(kQuitItem);
  choose(kOpenItem);
  EXPECT_EQ(calls(listener),
            (Calls{"onToggleWindow", "onOpen", "onToggle", "onQuit", "onOpen"}));
  long mainThread = MainQueue::shared().threadId();
  // Without this the loop below would prove nothing: if the queue ran on the test thread, the ids
  // would match anyway.
  ASSERT_NE(mainThread, javatest::threadId());
  for (long id : javatest::threadsOf(env_, listener)) EXPECT_EQ(id, mainThread);
}

// In JNI a failed method lookup leaves NoSuchMethodError pending. It has to be cleared, or it
// would disturb the next callback, which the toggle choice then exercises.
TEST_F(StatusItemTest, ListenerWithoutOnQuitIgnoresQuit) {
  jobject listener = listen(kNoQuit);
  update(u"o", u"t", true, u"q", false);
  choose(kQuitItem);
  EXPECT_FALSE(javatest::mainThreadHasPendingException());
  choose(kToggleItem);
  EXPECT_EQ(calls(listener), Calls{"onToggle"});
}

// An exception left pending on the main thread would spoil later JNI calls there. The two menu
// choices after the first throw show that the listener is still called.
TEST_F(StatusItemTest, ListenerThatThrowsLeavesNoPendingException) {
  jobject listener = listen(kThrowing);
  update(u"o", u"t", true, u"q", false);
  Desktop::shared().setActive(true);
  click(Mouse::left);
  EXPECT_FALSE(javatest::mainThreadHasPendingException());
  choose(kToggleItem);
  choose(kQuitItem);
  EXPECT_FALSE(javatest::mainThreadHasPendingException());
  EXPECT_EQ(calls(listener), (Calls{"onToggleWindow", "onToggle", "onQuit"}));
}

TEST_F(StatusItemTest, ListenerMayInstallItsSuccessorFromACallback) {
  jobject successor = javatest::newObject(env_, kRecording);
  jclass cls = javatest::findClass(env_, "com/quorlex/app/desktop/testing/ReinstallingListener");
  // The constructor takes the successor, so newObject(), which uses the no-argument one, does not
  // fit.
  jmethodID init = env_->GetMethodID(cls, "<init>", "(Ljava/lang/Object;)V");
  jobject first = env_->NewObject(cls, init, successor);
  ASSERT_EQ(javatest::takeException(env_), "");
  install(first);
  update(u"o", u"t", true, u"q", false);
  // The listener is replaced while its own method is still running, so the bridge must cope with a
  // swap in the middle of a callback. The next choice must reach the successor alone.
  choose(kToggleItem);  // installs `successor` on the main thread
  choose(kToggleItem);
  EXPECT_EQ(calls(first), Calls{"onToggle"});
  EXPECT_EQ(calls(successor), Calls{"onToggle"});
}

// Run under ThreadSanitizer too: one Java thread keeps replacing the listener
// while another thread keeps clicking, so swaps and callbacks on the main
// thread overlap. Every click must reach exactly one live listener.
TEST_F(StatusItemTest, ListenerSwapWhileClicksAreDelivered) {
  constexpr int kRounds = 300;
  jobject start = listen();
  // Global references, because a local one is valid only on the thread that made it and the
  // installs run on another.
  jobject a = env_->NewGlobalRef(javatest::newObject(env_, kRecording));
  jobject b = env_->NewGlobalRef(javatest::newObject(env_, kRecording));
  // Set once for the whole run, so that each click reports onToggleWindow and the recorded names
  // can be checked below.
  Desktop::shared().setActive(true);
  // Fetched once, so the clicking thread need not wait on the main queue for the item before each
  // click.
  sim::StatusItem* item = theItem();
  // Holds the clicker back until the Java thread has found its class, so that the two loops
  // overlap.
  std::atomic<bool> go{false};
  std::thread clicker([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kRounds; ++i) Desktop::shared().click(item, Mouse::left);
  });
  javatest::onJavaThread([&](JNIEnv* env) {
    jclass cls = javatest::findClass(env, "com/quorlex/app/desktop/StatusItem");
    go.store(true);
    for (int i = 0; i < kRounds; ++i) {
      // Even rounds install a and odd rounds b, so b is the listener in place after round 299.
      install(env, cls, i % 2 == 0 ? a : b, kMonoIcon, kColourIcon);
    }
    env->DeleteLocalRef(cls);
  });
  clicker.join();
  // The split among the three depends on timing, but the sum does not: 2 + 140 + 158 would be as
  // good as any other 300. A lost click lowers the sum and a doubled one raises it.
  std::size_t delivered =
      calls(start).size() + calls(a).size() + calls(b).size();
  EXPECT_EQ(delivered, static_cast<std::size_t>(kRounds));
  for (jobject l : {start, a, b}) {
    for (const std::string& call : calls(l)) EXPECT_EQ(call, "onToggleWindow");
  }
  // After the race, a fresh install must still take effect and receive the next click exactly
  // once.
  jobject last = listen();
  click(Mouse::left);
  EXPECT_EQ(calls(last), Calls{"onToggleWindow"});
  // The test's frame frees local references only, so the global ones are deleted by hand.
  env_->DeleteGlobalRef(a);
  env_->DeleteGlobalRef(b);
}

}  // namespace
}  // namespace ql::statusitem
