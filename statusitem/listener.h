// The Java listener of the status item: the bridge globals gJvm and
// gListener, replaced by every install, and callListener, which reports a
// click to the current listener.
#pragma once

#include <jni.h>

namespace ql::statusitem {

// Takes the virtual machine handle from `env` and a new global reference to
// `listener`, replacing (and deleting) the previous reference. Any Java
// thread; safe against callListener running at the same moment on the main
// thread. `listener` must be a valid reference in `env`.
void setListener(JNIEnv* env, jobject listener);

// Calls the listener's instance method `method` with signature "()V". Main
// thread only: the thread is attached to the virtual machine as a daemon
// when it is not yet, and never detached. Does nothing when no listener is
// set, the thread cannot be attached, or the method is missing; leaves no
// Java exception pending (a missing method's or one the method threw).
void callListener(const char* method);

}  // namespace ql::statusitem
