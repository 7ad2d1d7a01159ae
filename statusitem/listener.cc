#include "statusitem/listener.h"

#include <mutex>

namespace ql::statusitem {
namespace {

// JNI_VERSION_1_8, spelled out: the bridge asks for this version whatever
// the jni.h it is built against defines.
constexpr jint kJniVersion = 0x10008;

// gJvm and gListener are written by setListener on any Java thread and read
// by callListener on the main thread. gListenerMu guards both. callListener
// holds it only while it takes its own local reference, never while Java
// code runs, so a listener method may itself install a new listener.
std::mutex gListenerMu;
JavaVM* gJvm = nullptr;       // guarded by gListenerMu
jobject gListener = nullptr;  // global reference; guarded by gListenerMu

// The current thread's JNI environment, attaching the thread as a daemon (no
// name, no group) when it is not attached; nullptr when that fails.
JNIEnv* attachedEnv(JavaVM* vm) {
  void* env = nullptr;
  if (vm->GetEnv(&env, kJniVersion) == JNI_OK) return static_cast<JNIEnv*>(env);
  if (vm->AttachCurrentThreadAsDaemon(&env, nullptr) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

// A local reference to the current listener in `env`, or nullptr. Taken
// under the lock so that setListener cannot delete the global reference
// between our read of it and the JVM's use of it.
jobject currentListener(JNIEnv* env) {
  std::lock_guard lock(gListenerMu);
  return gListener != nullptr ? env->NewLocalRef(gListener) : nullptr;
}

}  // namespace

void setListener(JNIEnv* env, jobject listener) {
  JavaVM* vm = nullptr;
  if (env->GetJavaVM(&vm) != JNI_OK) vm = nullptr;
  jobject ref = env->NewGlobalRef(listener);
  jobject old = nullptr;
  {
    std::lock_guard lock(gListenerMu);
    gJvm = vm;
    old = gListener;
    gListener = ref;
  }
  // Nobody can reach the old reference any more: callListener copies the
  // current one under the lock.
  if (old != nullptr) env->DeleteGlobalRef(old);
}

void callListener(const char* method) {
  JavaVM* vm = nullptr;
  {
    std::lock_guard lock(gListenerMu);
    if (gJvm == nullptr || gListener == nullptr) return;
    vm = gJvm;
  }
  JNIEnv* env = attachedEnv(vm);
  if (env == nullptr) return;
  jobject listener = currentListener(env);
  if (listener == nullptr) return;
  jclass cls = env->GetObjectClass(listener);
  jmethodID id = env->GetMethodID(cls, method, "()V");
  if (id != nullptr) env->CallVoidMethod(listener, id);
  // A missing method leaves NoSuchMethodError pending, a method that threw
  // its exception; either would break the next JNI call on this thread.
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(cls);
  // The main thread is attached natively and never returns to Java, so its
  // local references are never freed unless we free them.
  env->DeleteLocalRef(listener);
}

}  // namespace ql::statusitem
