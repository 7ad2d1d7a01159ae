// The menu-bar status item: installed once per process with the
// application's two icons and a three-command menu, updated on request, its
// clicks reported to the Java listener (see listener.h).
//
// The exports only copy their arguments on the calling Java thread and post
// the AppKit work to the main queue, whose blocks run in posting order: an
// update posted after an install always finds the item. Neither export
// reports anything to Java.
#pragma once

#include <jni.h>

#include <string>

#include "statusitem/platform.h"

extern "C" {

// StatusItem.nativeInstall(listener, monochromeIcon, colourIcon). Replaces
// the listener at once; the first call per process also builds the item,
// menu and icons (from encoded image files; later icons are ignored). Both
// arrays must be non-null.
JNIEXPORT void JNICALL Java_com_quorlex_app_desktop_StatusItem_nativeInstall(
    JNIEnv* env, jobject receiver, jobject listener, jbyteArray monochrome,
    jbyteArray colour);

// StatusItem.nativeUpdate(openTitle, toggleTitle, toggleEnabled, quitTitle,
// showColour). A null title counts as empty; a flag is true when it equals
// 1. Ignored until an install has built the item.
JNIEXPORT void JNICALL Java_com_quorlex_app_desktop_StatusItem_nativeUpdate(
    JNIEnv* env, jobject receiver, jstring openTitle, jstring toggleTitle,
    jboolean toggleEnabled, jstring quitTitle, jboolean showColour);

}  // extern "C"

namespace ql::statusitem {

// The platform string with the same UTF-16 characters as `text`; empty for
// null, or when the VM cannot provide the characters.
std::u16string toNSString(JNIEnv* env, jstring text);

}  // namespace ql::statusitem
