// The application's light or dark appearance and its Dock icon. Both
// exports post their work to the main queue, in order with every other
// block of the bridge, and return at once.
#pragma once

#include <jni.h>

#include "statusitem/platform.h"

extern "C" {

// MacAppearance.nativeSet(value): 1 light, 2 dark, any other value follows
// the system again.
JNIEXPORT void JNICALL Java_com_quorlex_app_desktop_MacAppearance_nativeSet(
    JNIEnv* env, jobject receiver, jint value);

// MacDock.nativeSetVisible(visible): any non-zero value shows the Dock icon
// (regular policy) and brings the application to the front; zero hides it
// (accessory policy) and leaves the application running where it is.
JNIEXPORT void JNICALL Java_com_quorlex_app_desktop_MacDock_nativeSetVisible(
    JNIEnv* env, jobject receiver, jboolean visible);

}  // extern "C"

namespace ql::statusitem {

// The appearance set for the Java side's value.
platform::Appearance appearanceFor(jint value);

}  // namespace ql::statusitem
