#include "statusitem/wifi.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "statusitem/no_throw.h"
#include "statusitem/platform.h"

namespace ql::statusitem {
namespace {

namespace pf = platform;

// Created by the first location request and kept for the life of the
// process. Main thread only.
pf::LocationManager* gLocation = nullptr;
pf::LocationDelegate* gDelegate = nullptr;

pf::LocationManager* locationManager() {
  if (gLocation == nullptr) {
    gLocation = pf::newLocationManager();
    gDelegate = pf::newLocationDelegate();
    pf::setLocationDelegate(gLocation, gDelegate);
  }
  return gLocation;
}

jstring ssid(JNIEnv* env) {
  pf::WifiInterface* wifi = pf::defaultWifiInterface();
  if (wifi == nullptr || !pf::wifiPowerOn(wifi)) return nullptr;
  std::u16string name = pf::wifiSsid(wifi);
  if (!name.empty()) return toJString(env, name);
  // Without location permission recent macOS versions withhold the name,
  // but a channel or a signal still shows that the Mac is connected.
  if (pf::wifiHasChannel(wifi) || pf::wifiRssi(wifi) != 0) {
    return toJString(env, u"");
  }
  return nullptr;
}

}  // namespace

jint locationStatus(bool servicesEnabled, int authorizationStatus) {
  if (!servicesEnabled) return 3;
  switch (authorizationStatus) {
    case 0: return 1;
    case 1:
    case 2: return 2;
    default: return 0;
  }
}

jstring toJString(JNIEnv* env, const std::u16string& text) {
  // Room for one character even when empty, so the pointer is never null.
  std::vector<jchar> chars(std::max<std::size_t>(text.size(), 1));
  std::memcpy(chars.data(), text.data(), text.size() * sizeof(char16_t));
  return env->NewString(chars.data(), static_cast<jsize>(text.size()));
}

}  // namespace ql::statusitem

namespace qs = ql::statusitem;

extern "C" JNIEXPORT jstring JNICALL
Java_com_quorlex_app_desktop_MacWifi_nativeSsid(JNIEnv* env, jobject) {
  return qs::orOnThrow<jstring>(nullptr, [env] {
    jstring result = nullptr;
    qs::platform::inAutoreleasePool([&] { result = qs::ssid(env); });
    return result;
  });
}

extern "C" JNIEXPORT jint JNICALL
Java_com_quorlex_app_desktop_MacWifi_nativeLocationStatus(JNIEnv*, jobject) {
  namespace pf = qs::platform;
  jint result = 0;
  // A Java thread has no autorelease pool of its own; CoreLocation's
  // temporaries would otherwise pile up for the thread's life.
  pf::inAutoreleasePool([&] {
    // The system-wide switch is tested first, whatever the application's own
    // authorisation says.
    result = pf::locationServicesEnabled()
                 ? qs::locationStatus(true, pf::locationAuthorizationStatus())
                 : qs::locationStatus(false, 0);
  });
  return result;
}

extern "C" JNIEXPORT void JNICALL
Java_com_quorlex_app_desktop_MacWifi_nativeRequestLocation(JNIEnv*, jobject) {
  qs::ignoringThrow([] {
    qs::platform::postMain([] {
      qs::platform::requestWhenInUseAuthorization(qs::locationManager());
    });
  });
}
