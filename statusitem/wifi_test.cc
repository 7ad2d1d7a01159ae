// MacWifi's natives through a real JVM against the simulated Wi-Fi interface
// and location services.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "statusitem/sim/desktop.h"
#include "statusitem/sim/main_queue.h"
#include "statusitem/sim/wireless.h"
#include "statusitem/testing/jvm.h"

namespace ql::statusitem {
namespace {

using sim::Wireless;
using sim::WifiState;

// Fixture for calling the natives as Java does, by static method lookup in the process's one
// virtual machine. The simulated Wi-Fi, location and main-queue objects are shared by all tests,
// so each test leaves them at the defaults the next one expects.
class WifiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = javatest::env();
    // Opened before the class lookup, so that cls_ and every string a test receives belong to this
    // frame and are freed with it.
    frame_.emplace(env_);
    cls_ = javatest::findClass(env_, "com/quorlex/app/desktop/MacWifi");
  }

  void TearDown() override {
    Wireless::shared().setWifi(WifiState{});
    Wireless::shared().setLocationServicesEnabled(true);
    Wireless::shared().setAuthorizationStatus(0);
    Wireless::shared().setPromptAnswer(std::nullopt);
    // Waits for location requests still queued on the main thread, so that their platform calls
    // are counted before the check below.
    sim::MainQueue::shared().sync();
    EXPECT_EQ(sim::Desktop::shared().offMainCalls(), 0);
    // cls_ is a local reference of this frame and is invalid from here on.
    frame_.reset();
  }

  // nativeSsid; nullopt for null.
  std::optional<std::u16string> ssid() {
    jmethodID m = env_->GetStaticMethodID(cls_, "nativeSsid", "()Ljava/lang/String;");
    auto s = static_cast<jstring>(env_->CallStaticObjectMethod(cls_, m));
    // Checked before the result is used: after an exception a null would pass for "no network",
    // and most JNI calls are not allowed while one is pending.
    EXPECT_EQ(javatest::takeException(env_), "");
    if (s == nullptr) return std::nullopt;
    return javatest::charsOf(env_, s);
  }

  int locationStatus() {
    jmethodID m = env_->GetStaticMethodID(cls_, "nativeLocationStatus", "()I");
    jint status = env_->CallStaticIntMethod(cls_, m);
    EXPECT_EQ(javatest::takeException(env_), "");
    return status;
  }

  void requestLocation() {
    jmethodID m = env_->GetStaticMethodID(cls_, "nativeRequestLocation", "()V");
    env_->CallStaticVoidMethod(cls_, m);
    EXPECT_EQ(javatest::takeException(env_), "");
  }

  JNIEnv* env_ = nullptr;
  // Optional because the frame has no default constructor and can only be built once SetUp has the
  // environment.
  std::optional<javatest::LocalFrame> frame_;
  jclass cls_ = nullptr;
};

struct SsidCase {
  const char* name = "";
  WifiState state;
  // nullopt stands for a Java null, which is distinct from u"", the answer for a connection whose
  // name is withheld.
  std::optional<std::u16string> expected;
};

// Found by GoogleTest through the argument's namespace; a failure then shows the case's name
// instead of raw bytes.
void PrintTo(const SsidCase& c, std::ostream* os) { *os << c.name; }

class SsidTest : public WifiTest, public ::testing::WithParamInterface<SsidCase> {};

TEST_P(SsidTest, MapsTheInterfaceState) {
  Wireless::shared().setWifi(GetParam().state);
  EXPECT_EQ(ssid(), GetParam().expected);
}

// Built by a function: GCC 12 at -O3 misreports brace-initialised strings
// inside ::testing::Values as maybe uninitialised.
SsidCase ssidCase(const char* name, bool present, bool powerOn,
                  std::u16string ssid, bool hasChannel, long rssi,
                  std::optional<std::u16string> expected) {
  SsidCase c;
  c.name = name;
  c.state.present = present;
  c.state.powerOn = powerOn;
  c.state.ssid = std::move(ssid);
  c.state.hasChannel = hasChannel;
  c.state.rssi = rssi;
  c.expected = std::move(expected);
  return c;
}

// The first two rows carry a name, a channel and a signal, so only the missing interface or the
// power switch can explain their null. OneCharacter has neither channel nor signal: a name alone
// is enough. Signals of -71 and 3 both give "", since the test is for non-zero, not for negative.
INSTANTIATE_TEST_SUITE_P(
    States, SsidTest,
    ::testing::Values(
        ssidCase("NoInterface", false, true, u"Home", true, -50, std::nullopt),
        ssidCase("SwitchedOff", true, false, u"Home", true, -50, std::nullopt),
        ssidCase("Named", true, true, u"Home", true, -50, u"Home"),
        ssidCase("NonAscii", true, true, u"Café ☕ Wlan 😀", true, -50,
                 u"Café ☕ Wlan 😀"),
        ssidCase("OneCharacter", true, true, u"x", false, 0, u"x"),
        // Connected, name withheld: a channel or a signal gives "".
        ssidCase("ChannelOnly", true, true, u"", true, 0, u""),
        ssidCase("SignalOnly", true, true, u"", false, -71, u""),
        ssidCase("PositiveSignal", true, true, u"", false, 3, u""),
        ssidCase("NotConnected", true, true, u"", false, 0, std::nullopt)),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(WifiTest, LocationStatusMapsEveryState) {
  struct Case {
    bool enabled;
    int status;
    int expected;
  };
  for (Case c : {Case{true, 0, 1}, Case{true, 1, 2}, Case{true, 2, 2},
                 Case{true, 3, 0}, Case{true, 4, 0}, Case{true, 5, 0},
                 // Off system-wide wins over any authorisation.
                 Case{false, 0, 3}, Case{false, 2, 3}, Case{false, 3, 3},
                 Case{false, 4, 3}}) {
    Wireless::shared().setLocationServicesEnabled(c.enabled);
    Wireless::shared().setAuthorizationStatus(c.status);
    EXPECT_EQ(locationStatus(), c.expected) << c.enabled << " " << c.status;
  }
}

TEST_F(WifiTest, RequestsShareOneManagerAndRunOnTheMainThread) {
  Wireless::shared().setAuthorizationStatus(0);
  // Sums over all managers, so a request made on an unexpected second one still counts. Called
  // only inside sync, because the managers are used on the main thread.
  auto requests = [] {
    int n = 0;
    for (const sim::LocationManager* m : Wireless::shared().managers()) {
      n += m->whenInUseRequests;
    }
    return n;
  };
  // The manager outlives a single test, so requests from earlier tests in this process are
  // subtracted.
  int before = 0;
  sim::MainQueue::shared().sync([&] { before = requests(); });
  requestLocation();
  requestLocation();
  sim::MainQueue::shared().sync([&] {
    const Wireless& w = Wireless::shared();
    // A failed ASSERT leaves only this lambda, which is enough to keep front() from running on an
    // empty list.
    ASSERT_EQ(w.managers().size(), 1u);
    EXPECT_EQ(w.delegatesMade(), 1);
    EXPECT_NE(w.managers().front()->delegate, nullptr);
    EXPECT_EQ(requests() - before, 2);
  });
  // The outcome reaches Java only through the status.
  EXPECT_EQ(locationStatus(), 1);
  // With an answer of 3 the request moves the authorisation from 0 to 3, so the reported status
  // goes from 1 to 0.
  Wireless::shared().setPromptAnswer(3);
  requestLocation();
  sim::MainQueue::shared().sync();
  EXPECT_EQ(locationStatus(), 0);
}

}  // namespace
}  // namespace ql::statusitem
