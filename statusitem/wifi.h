// The Wi-Fi network's name and the location permission that macOS ties to
// it. No error reaches Java: an unreadable Wi-Fi state is null, a permission
// state one of four numbers.
#pragma once

#include <jni.h>

#include <string>

extern "C" {

// MacWifi.nativeSsid(), on the calling thread:
//   the name, UTF-16 unchanged, when the interface is on and reports one;
//   "" when it reports no name but a channel or a non-zero signal strength
//      (connected to a network whose name is withheld);
//   null when there is no interface, it is off, or it reports none of these.
JNIEXPORT jstring JNICALL Java_com_quorlex_app_desktop_MacWifi_nativeSsid(
    JNIEnv* env, jobject receiver);

// MacWifi.nativeLocationStatus(), on the calling thread: 3 when location
// services are off system-wide; otherwise 1 not yet asked, 2 refused
// (restricted or denied), 0 authorised.
JNIEXPORT jint JNICALL Java_com_quorlex_app_desktop_MacWifi_nativeLocationStatus(
    JNIEnv* env, jobject receiver);

// MacWifi.nativeRequestLocation(): returns at once; the when-in-use request
// runs later on the main thread, on the library's one location manager. Its
// outcome is read afterwards with nativeLocationStatus.
JNIEXPORT void JNICALL Java_com_quorlex_app_desktop_MacWifi_nativeRequestLocation(
    JNIEnv* env, jobject receiver);

}  // extern "C"

namespace ql::statusitem {

// The location-permission number for the system-wide switch and the
// application's authorisation status (0 not determined, 1 restricted,
// 2 denied, others authorised).
jint locationStatus(bool servicesEnabled, int authorizationStatus);

// A new Java string with the UTF-16 characters of `text`.
jstring toJString(JNIEnv* env, const std::u16string& text);

}  // namespace ql::statusitem
