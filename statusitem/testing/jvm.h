// The test side's Java virtual machine: one per process (the JNI allows no
// more), created on first use with the test classes on its class path,
// -Xcheck:jni, and libquorlex-statusitem named for the classes to load.
// Plus small JNI conveniences that fail the current test on a Java
// exception.
#pragma once

#include <jni.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ql::statusitem::javatest {

// The process's virtual machine; aborts the process if it cannot start.
JavaVM* jvm();

// The calling thread's environment; the thread must be attached (the test
// thread that created the VM is).
JNIEnv* env();

// Runs `body` on a new native thread attached to the VM as a Java thread
// for the body's duration, and waits for it.
void onJavaThread(const std::function<void(JNIEnv*)>& body);

// The current thread's kernel id, as Recorder.nativeThreadId reports it.
long threadId();

// Frees the local references a test makes on the long-lived test thread.
class LocalFrame {
 public:
  explicit LocalFrame(JNIEnv* env, int capacity = 256);
  ~LocalFrame();
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;

 private:
  JNIEnv* env_;
};

// The description of a pending Java exception, cleared; "" when none.
std::string takeException(JNIEnv* env);

jclass findClass(JNIEnv* env, const char* name);
// A new object of `className` made with its no-argument constructor.
jobject newObject(JNIEnv* env, const char* className);
jbyteArray byteArray(JNIEnv* env, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> bytesOf(JNIEnv* env, jbyteArray array);
jstring javaString(JNIEnv* env, const std::u16string& text);
std::u16string charsOf(JNIEnv* env, jstring text);
jobjectArray stringArray(JNIEnv* env, const std::vector<std::u16string>& items);

// What a Recorder saw: method names and thread ids, in call order.
std::vector<std::string> callsOf(JNIEnv* env, jobject recorder);
std::vector<long> threadsOf(JNIEnv* env, jobject recorder);

// Whether the main thread of the simulated desktop holds a pending Java
// exception right now (false while it is not attached).
bool mainThreadHasPendingException();

}  // namespace ql::statusitem::javatest
