#include "statusitem/privileged.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/exetrust.h"
#include "statusitem/no_throw.h"
#include "statusitem/platform.h"

namespace ql::statusitem {
namespace {

namespace pf = platform;

constexpr std::int32_t kCanceled = -60006;
// The platform's code for a tool that could not be run.
constexpr std::int32_t kToolExecuteFailure = -60031;
// The tool runs through the system's env with this environment alone, not
// with the application's (a JVM's, which a user sets as they like).
constexpr const char* kEnvProgram = "/usr/bin/env";
constexpr const char* kToolPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
// Interaction allowed (1), extend rights (2), pre-authorise (16).
constexpr std::uint32_t kRightsFlags = 0x13;
constexpr std::uint32_t kDefaultFlags = 0;
constexpr std::uint32_t kDestroyRights = 8;
constexpr std::size_t kInitialCapacity = 4096;
// Below this much free space the buffer doubles, so reads stay large.
constexpr std::size_t kMinFree = 1024;

// Frees the authorisation object when the call ends, however it ends. The
// flags change once rights were granted: those are destroyed with it.
class AuthorizationOwner {
 public:
  explicit AuthorizationOwner(pf::Authorization* auth) : auth_(auth) {}
  ~AuthorizationOwner() { pf::authorizationFree(auth_, freeFlags_); }
  AuthorizationOwner(const AuthorizationOwner&) = delete;
  AuthorizationOwner& operator=(const AuthorizationOwner&) = delete;
  pf::Authorization* get() const { return auth_; }
  void destroyRightsOnFree() { freeFlags_ = kDestroyRights; }

 private:
  pf::Authorization* auth_;
  std::uint32_t freeFlags_ = kDefaultFlags;
};

// Closes the output stream, if any, before the authorisation is freed.
class StreamOwner {
 public:
  StreamOwner() = default;
  ~StreamOwner() {
    if (stream_ != nullptr) pf::closeStream(stream_);
  }
  StreamOwner(const StreamOwner&) = delete;
  StreamOwner& operator=(const StreamOwner&) = delete;
  pf::OutputStream** out() { return &stream_; }
  pf::OutputStream* get() const { return stream_; }

 private:
  pf::OutputStream* stream_ = nullptr;
};

// Copies a Java string's modified UTF-8 form into *out; false when the VM
// cannot provide its characters.
bool utfCopy(JNIEnv* env, jstring text, std::string* out) {
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return false;
  out->assign(chars);
  env->ReleaseStringUTFChars(text, chars);
  return true;
}

jbyteArray toBytes(JNIEnv* env, const void* data, std::size_t length) {
  // A Java array holds at most 2^31-1 bytes; a longer output cannot be
  // returned, and the cast below would wrap into a negative length.
  if (length > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
    return nullptr;
  }
  jsize n = static_cast<jsize>(length);
  jbyteArray array = env->NewByteArray(n);
  if (array == nullptr) return nullptr;
  if (n > 0) {
    env->SetByteArrayRegion(array, 0, n, static_cast<const jbyte*>(data));
  }
  return array;
}

jbyteArray status(JNIEnv* env, const char* word, std::int32_t code) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%s %d\n", word, code);
  if (n < 0) return nullptr;
  return toBytes(env, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// Asks for the administrator right with the application's prompt.
bool requestAdmin(JNIEnv* env, pf::Authorization* auth, jstring prompt,
                  std::int32_t* err) {
  std::string text;
  if (!utfCopy(env, prompt, &text)) return false;
  *err = pf::authorizationCopyRights(auth, "system.privilege.admin", "prompt",
                                     std::span<const char>(text), kRightsFlags);
  return true;
}

// The arguments' copies, in order; false when the VM cannot provide one.
bool copyArguments(JNIEnv* env, jobjectArray arguments,
                   std::vector<std::string>* out) {
  jsize count = env->GetArrayLength(arguments);
  for (jsize i = 0; i < count; ++i) {
    auto element = static_cast<jstring>(env->GetObjectArrayElement(arguments, i));
    std::string copy;
    bool ok = utfCopy(env, element, &copy);
    env->DeleteLocalRef(element);
    if (!ok) return false;
    out->push_back(std::move(copy));
  }
  return true;
}

// Reads the program's output to its end behind "ok\n".
jbyteArray collect(JNIEnv* env, pf::OutputStream* stream) {
  std::vector<char> buffer(kInitialCapacity);
  std::memcpy(buffer.data(), "ok\n", 3);
  std::size_t used = 3;
  while (stream != nullptr) {
    std::size_t n = pf::readStream(stream, buffer.data() + used, buffer.size() - used);
    if (n == 0) break;
    used += n;
    if (buffer.size() - used < kMinFree) buffer.resize(buffer.size() * 2);
  }
  return toBytes(env, buffer.data(), used);
}

// A tool run with administrator rights must be one that nobody but root can
// change or replace: the file, and every directory and link on the way to
// it, root's alone (the walk the helper gives its kernel). Anything else,
// an application bundle its user dragged in included, lets any process of
// that user swap the tool between the administrator's consent and the run.
// A "=" would make env read the path as a setting.
bool trustedTool(const std::string& program) {
  return program.find('=') == std::string::npos && ql::checkRootOnly(program).ok();
}

jbyteArray startAndCollect(JNIEnv* env, AuthorizationOwner& auth, const std::string& program,
                           jobjectArray arguments) {
  // From here on the object holds granted rights.
  auth.destroyRightsOnFree();
  std::vector<std::string> args;
  if (!copyArguments(env, arguments, &args)) return nullptr;
  // Checked again: the dialog may have stood open for minutes.
  if (!trustedTool(program)) return status(env, "error", kToolExecuteFailure);
  std::string clear = "-i", path = kToolPath, tool = program;
  // The list ends with an empty entry; the platform takes mutable pointers.
  std::vector<char*> list = {clear.data(), path.data(), tool.data()};
  for (std::string& a : args) list.push_back(a.data());
  list.push_back(nullptr);
  StreamOwner stream;
  std::int32_t err = pf::authorizationExecute(auth.get(), kEnvProgram,
                                              kDefaultFlags, list.data(),
                                              stream.out());
  if (err != 0) return status(env, "error", err);
  return collect(env, stream.get());
}

jbyteArray run(JNIEnv* env, jstring path, jobjectArray arguments,
               jstring prompt) {
  pf::Authorization* created = nullptr;
  std::int32_t err = pf::authorizationCreate(&created);
  if (err != 0) return status(env, "error", err);
  AuthorizationOwner auth(created);
  std::string program;
  if (!utfCopy(env, path, &program)) return nullptr;
  // Nobody is asked to consent to a tool that would be refused.
  if (!trustedTool(program)) return status(env, "error", kToolExecuteFailure);
  if (!requestAdmin(env, auth.get(), prompt, &err)) return nullptr;
  if (err == kCanceled) return toBytes(env, "canceled\n", 9);
  if (err != 0) return status(env, "error", err);
  return startAndCollect(env, auth, program, arguments);
}

}  // namespace
}  // namespace ql::statusitem

extern "C" JNIEXPORT jbyteArray JNICALL
Java_com_quorlex_app_desktop_Privileged_nativeRun(JNIEnv* env, jobject,
                                                  jstring path,
                                                  jobjectArray arguments,
                                                  jstring prompt) {
  // Running out of memory for the output is reported like the VM's own
  // failure to allocate the result: null.
  return ql::statusitem::orOnThrow<jbyteArray>(nullptr, [&] {
    jbyteArray result = nullptr;
    // Security's temporaries are autoreleased; a Java thread has no pool.
    ql::statusitem::platform::inAutoreleasePool(
        [&] { result = ql::statusitem::run(env, path, arguments, prompt); });
    return result;
  });
}
