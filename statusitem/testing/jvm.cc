/*
 * Starts one Java virtual machine per test process, on first use, and wraps the JNI calls the
 * tests need. The thread that first asks for the machine becomes attached to it; other test code
 * runs through onJavaThread(), which attaches a thread of its own, and env() aborts on a thread
 * that is not attached. Failed setup ends the process, while an exception that a helper takes with
 * takeException() is cleared and reported as a test failure.
 */
#include "statusitem/testing/jvm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "statusitem/sim/main_queue.h"

namespace ql::statusitem::javatest {
namespace {

constexpr jint kVersion = JNI_VERSION_1_8;

// The kernel's thread id, the same kind threadId() returns, so ids recorded in Java can be
// compared with ids taken in C++.
jlong JNICALL nativeThreadId(JNIEnv*, jclass) { return gettid(); }

void registerRecorderNatives(JNIEnv* env) {
  jclass recorder = env->FindClass("com/quorlex/app/desktop/testing/Recorder");
  // JNI declares these fields as plain char*, hence the casts. "()J" means no arguments and a long
  // result.
  JNINativeMethod method{const_cast<char*>("nativeThreadId"),
                         const_cast<char*>("()J"),
                         reinterpret_cast<void*>(&nativeThreadId)};
  if (recorder == nullptr || env->RegisterNatives(recorder, &method, 1) != 0) {
    env->ExceptionDescribe();
    std::fprintf(stderr, "cannot register Recorder.nativeThreadId\n");
    std::abort();
  }
  env->DeleteLocalRef(recorder);
}

JavaVM* createVm() {
  std::string classPath = std::string("-Djava.class.path=") + QL_JAVA_CLASSES;
  std::string library =
      std::string("-Dquorlex.statusitem.library=") + QL_STATUSITEM_LIBRARY;
  std::vector<std::string> options = {
      classPath, library,
      // Turns a bad reference, or a JNI call made with an exception pending,
      // into a fatal error or a warning that fails the test run.
      "-Xcheck:jni",
      // Small and with few threads: the machine is shared and the
      // sanitizer builds are slow.
      "-Xmx128m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"};
  std::vector<JavaVMOption> vmOptions;
  // Stores pointers into the strings of `options`, which must therefore stay unchanged and alive
  // until the machine has been created.
  for (std::string& o : options) vmOptions.push_back({o.data(), nullptr});
  // JNI_FALSE makes an option the machine does not recognise an error instead of something it
  // skips.
  JavaVMInitArgs args{kVersion, static_cast<jint>(vmOptions.size()),
                      vmOptions.data(), JNI_FALSE};
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    std::fprintf(stderr, "cannot create the Java virtual machine\n");
    std::abort();
  }
  registerRecorderNatives(env);
  return vm;
}

}  // namespace

JavaVM* jvm() {
  // Initialised once even if several threads get here together; the machine is never destroyed.
  static JavaVM* vm = createVm();
  return vm;
}

JNIEnv* env() {
  void* e = nullptr;
  // GetEnv only looks the environment up; it does not attach the calling thread.
  if (jvm()->GetEnv(&e, kVersion) != JNI_OK) {
    std::fprintf(stderr, "thread not attached to the Java virtual machine\n");
    std::abort();
  }
  return static_cast<JNIEnv*>(e);
}

// Runs `body` on a new attached thread and returns once it has ended, so `body` may refer to the
// caller's variables.
void onJavaThread(const std::function<void(JNIEnv*)>& body) {
  JavaVM* vm = jvm();
  std::thread t([&] {
    void* e = nullptr;
    if (vm->AttachCurrentThread(&e, nullptr) != JNI_OK) {
      ADD_FAILURE() << "cannot attach a Java thread";
      return;
    }
    body(static_cast<JNIEnv*>(e));
    // An attached thread has to detach before it ends; this also releases the local references
    // `body` left behind.
    vm->DetachCurrentThread();
  });
  t.join();
}

long threadId() { return gettid(); }

LocalFrame::LocalFrame(JNIEnv* env, int capacity) : env_(env) {
  if (env_->PushLocalFrame(capacity) != 0) std::abort();
}

// Passing null carries no reference out, so none created inside the frame may be used afterwards.
LocalFrame::~LocalFrame() { env_->PopLocalFrame(nullptr); }

// Returns the pending exception's text and clears it, or "" when there is none; callers compare
// with "" to assert that nothing was thrown.
std::string takeException(JNIEnv* env) {
  jthrowable error = env->ExceptionOccurred();
  if (error == nullptr) return "";
  // Cleared before the lookups below, which may not be made with an exception pending.
  env->ExceptionClear();
  jclass cls = env->FindClass("java/lang/Object");
  jmethodID toString = env->GetMethodID(cls, "toString", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallObjectMethod(error, toString));
  // toString() can itself throw or return null; the fixed text still tells the caller that there
  // was an exception.
  if (env->ExceptionCheck() || text == nullptr) {
    env->ExceptionClear();
    return "(exception)";
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string description = chars != nullptr ? chars : "(exception)";
  if (chars != nullptr) env->ReleaseStringUTFChars(text, chars);
  return description;
}

jclass findClass(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  EXPECT_EQ(takeException(env), "") << name;
  return cls;
}

jobject newObject(JNIEnv* env, const char* className) {
  jclass cls = findClass(env, className);
  jmethodID init = env->GetMethodID(cls, "<init>", "()V");
  jobject object = env->NewObject(cls, init);
  EXPECT_EQ(takeException(env), "") << className;
  return object;
}

jbyteArray byteArray(JNIEnv* env, const std::vector<std::uint8_t>& bytes) {
  auto n = static_cast<jsize>(bytes.size());
  jbyteArray array = env->NewByteArray(n);
  if (n > 0) {
    env->SetByteArrayRegion(array, 0, n,
                            reinterpret_cast<const jbyte*>(bytes.data()));
  }
  return array;
}

std::vector<std::uint8_t> bytesOf(JNIEnv* env, jbyteArray array) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(env->GetArrayLength(array)));
  if (!bytes.empty()) {
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte*>(bytes.data()));
  }
  return bytes;
}

jstring javaString(JNIEnv* env, const std::u16string& text) {
  // One extra element keeps data() non-null for an empty text; the length passed to NewString
  // leaves it out.
  std::vector<jchar> chars(text.size() + 1);
  std::memcpy(chars.data(), text.data(), text.size() * sizeof(char16_t));
  return env->NewString(chars.data(), static_cast<jsize>(text.size()));
}

std::u16string charsOf(JNIEnv* env, jstring text) {
  std::u16string out(static_cast<std::size_t>(env->GetStringLength(text)), u'\0');
  if (!out.empty()) {
    env->GetStringRegion(text, 0, static_cast<jsize>(out.size()),
                         reinterpret_cast<jchar*>(out.data()));
  }
  return out;
}

jobjectArray stringArray(JNIEnv* env, const std::vector<std::u16string>& items) {
  jclass stringClass = findClass(env, "java/lang/String");
  jobjectArray array =
      env->NewObjectArray(static_cast<jsize>(items.size()), stringClass, nullptr);
  for (std::size_t i = 0; i < items.size(); ++i) {
    jstring s = javaString(env, items[i]);
    env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // Released on each pass, so a long list does not fill the local reference table.
    env->DeleteLocalRef(s);
  }
  return array;
}

std::vector<std::string> callsOf(JNIEnv* env, jobject recorder) {
  jclass cls = env->GetObjectClass(recorder);
  jmethodID calls = env->GetMethodID(cls, "calls", "()[Ljava/lang/String;");
  auto array = static_cast<jobjectArray>(env->CallObjectMethod(recorder, calls));
  EXPECT_EQ(takeException(env), "");
  std::vector<std::string> out;
  // The null test covers a failed calls(), which has been reported above and then yields an empty
  // list.
  for (jsize i = 0; array != nullptr && i < env->GetArrayLength(array); ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
    const char* chars = env->GetStringUTFChars(s, nullptr);
    out.emplace_back(chars);
    env->ReleaseStringUTFChars(s, chars);
    env->DeleteLocalRef(s);
  }
  return out;
}

std::vector<long> threadsOf(JNIEnv* env, jobject recorder) {
  jclass cls = env->GetObjectClass(recorder);
  jmethodID threads = env->GetMethodID(cls, "threads", "()[J");
  auto array = static_cast<jlongArray>(env->CallObjectMethod(recorder, threads));
  EXPECT_EQ(takeException(env), "");
  std::vector<jlong> ids(array != nullptr ? env->GetArrayLength(array) : 0);
  if (!ids.empty()) {
    env->GetLongArrayRegion(array, 0, static_cast<jsize>(ids.size()), ids.data());
  }
  return {ids.begin(), ids.end()};
}

bool mainThreadHasPendingException() {
  bool pending = false;
  JavaVM* vm = jvm();
  // Pending exceptions belong to a thread, so the check has to run on the main thread itself.
  sim::MainQueue::shared().sync([&] {
    void* e = nullptr;
    // A main thread that is not attached cannot have a Java exception pending, so the answer stays
    // false.
    if (vm->GetEnv(&e, kVersion) != JNI_OK) return;
    pending = static_cast<JNIEnv*>(e)->ExceptionCheck();
  });
  return pending;
}

}  // namespace ql::statusitem::javatest
