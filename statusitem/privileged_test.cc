// Privileged.nativeRun through a real JVM against the simulated authorisation
// service, which, when it approves, really starts the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "statusitem/sim/authorization.h"
#include "statusitem/testing/jvm.h"

namespace ql::statusitem {
namespace {

using sim::AuthorizationService;
using sim::Plan;
using sim::Verdict;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The one environment a tool is run with.
constexpr char kToolPath[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// A temporary file removed with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    char name[] = "/tmp/statusitem-test-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  ~TempFile() { unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  std::u16string path() const { return std::u16string(path_.begin(), path_.end()); }

 private:
  std::string path_;
};

// `size` bytes covering every byte value, in an order that repeats rarely.
Bytes binary(std::size_t size) {
  std::mt19937 random(static_cast<unsigned>(size));
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(i < 256 ? i : random());
  }
  return out;
}

class PrivilegedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = javatest::env();
    frame_.emplace(env_);
    AuthorizationService::shared().setPlan(Plan{Verdict::approve, 0});
    mark_ = AuthorizationService::shared().sessions().size();
  }

  void TearDown() override {
    AuthorizationService::shared().setPlan(Plan{Verdict::approve, 0});
    for (const sim::Session& s : newSessions()) {
      EXPECT_EQ(s.frees, 1) << "each authorisation object is freed once";
    }
    frame_.reset();
  }

  // nativeRun on `env`; nullopt for a null result.
  static std::optional<Bytes> run(JNIEnv* env, const std::u16string& path,
                                  const std::vector<std::u16string>& args,
                                  const std::u16string& prompt = u"Quor-Lex needs to install its helper.") {
    jclass cls = javatest::findClass(env, "com/quorlex/app/desktop/Privileged");
    jmethodID m = env->GetStaticMethodID(
        cls, "nativeRun", "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;)[B");
    jstring jpath = javatest::javaString(env, path);
    jobjectArray jargs = javatest::stringArray(env, args);
    jstring jprompt = javatest::javaString(env, prompt);
    auto result = static_cast<jbyteArray>(
        env->CallStaticObjectMethod(cls, m, jpath, jargs, jprompt));
    EXPECT_EQ(javatest::takeException(env), "");
    std::optional<Bytes> out;
    if (result != nullptr) out = javatest::bytesOf(env, result);
    for (jobject local : {jobject{cls}, jobject{jpath}, jobject{jargs},
                          jobject{jprompt}, jobject{result}}) {
      env->DeleteLocalRef(local);
    }
    return out;
  }

  std::optional<Bytes> run(const std::u16string& path,
                           const std::vector<std::u16string>& args,
                           const std::u16string& prompt = u"Quor-Lex needs to install its helper.") {
    return run(env_, path, args, prompt);
  }

  std::vector<sim::Session> newSessions() const {
    std::vector<sim::Session> all = AuthorizationService::shared().sessions();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
  }

  sim::Session onlySession() const {
    std::vector<sim::Session> s = newSessions();
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? sim::Session{} : s.front();
  }

  JNIEnv* env_ = nullptr;
  std::optional<javatest::LocalFrame> frame_;
  std::size_t mark_ = 0;
};

TEST_F(PrivilegedTest, ApprovedRunReturnsOkAndTheOutput) {
  EXPECT_EQ(run(u"/bin/echo", {u"a b", u"grüß", u""}), bytes("ok\na b grüß \n"));
  sim::Session s = onlySession();
  EXPECT_EQ(s.path, "/usr/bin/env");
  EXPECT_EQ(s.args, (std::vector<std::string>{"-i", kToolPath, "/bin/echo", "a b", "grüß", ""}));
  EXPECT_EQ(s.startFlags, 0u);
  EXPECT_EQ(s.freeFlags, 8u) << "rights destroyed after a run";
}

TEST_F(PrivilegedTest, AsksForTheAdminRightWithThePromptInModifiedUtf8) {
  // U+1F600 leaves the VM as two encoded surrogates, not one 4-byte form;
  // the bridge passes the VM's bytes on unchanged.
  run(u"/bin/true", {}, u"Quor-Lex möchte 😀");
  sim::Session s = onlySession();
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].right, "system.privilege.admin");
  EXPECT_EQ(s.requests[0].envName, "prompt");
  EXPECT_EQ(s.requests[0].envValue,
            "Quor-Lex m\xc3\xb6" "chte \xed\xa0\xbd\xed\xb8\x80");
  EXPECT_EQ(s.requests[0].flags, 0x13u);
}

TEST_F(PrivilegedTest, ArgumentsPassInModifiedUtf8) {
  EXPECT_EQ(run(u"/bin/echo", {std::u16string(u"x\u0000y", 3)}),
            bytes("ok\nx\xc0\x80y\n"));
}

TEST_F(PrivilegedTest, EmptyArgumentsStartTheProgramWithNone) {
  EXPECT_EQ(run(u"/bin/echo", {}), bytes("ok\n\n"));
  EXPECT_EQ(onlySession().args, (std::vector<std::string>{"-i", kToolPath, "/bin/echo"}));
}

TEST_F(PrivilegedTest, ProgramWritingNothingGivesOkAlone) {
  EXPECT_EQ(run(u"/bin/true", {}), bytes("ok\n"));
}

TEST_F(PrivilegedTest, OutputStreamIsClosedAndTheProgramEnded) {
  ASSERT_EQ(run(u"/bin/true", {}), bytes("ok\n"));
  pid_t pid = onlySession().pid;
  ASSERT_GT(pid, 0);
  // Nobody but the bridge reaps the program it started: left alone, it stays
  // a zombie child of the JVM that still answers signal 0.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(PrivilegedTest, ProgramReadingItsInputSeesItsEnd) {
  // The program's input and output are one stream: unless the bridge ends
  // its side of the input, a program that reads it never ends, and neither
  // does the call.
  std::promise<void> done;
  std::optional<Bytes> result;
  std::thread caller([&] {
    javatest::onJavaThread([&](JNIEnv* env) { result = run(env, u"/bin/cat", {}); });
    done.set_value();
  });
  // Generous: this bounds a hang, it measures nothing.
  bool ended = done.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    // Ends the stuck program so that the caller's thread can be joined.
    for (const sim::Session& s : newSessions()) {
      if (s.pid > 0) kill(s.pid, SIGKILL);
    }
  }
  caller.join();
  EXPECT_TRUE(ended) << "the call waited on a program reading its input";
  EXPECT_EQ(result, bytes("ok\n"));
}

// Sizes around the buffer's first growth (4,096 bytes holding "ok\n", more
// room once fewer than 1,024 remain) and far beyond it.
class LargeOutputTest : public PrivilegedTest,
                        public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LargeOutputTest, ReturnsEveryByteUnchanged) {
  Bytes content = binary(GetParam());
  TempFile file(content);
  std::optional<Bytes> result = run(u"/bin/cat", {file.path()});
  ASSERT_TRUE(result.has_value());
  Bytes expected = bytes("ok\n");
  expected.insert(expected.end(), content.begin(), content.end());
  ASSERT_EQ(result->size(), expected.size());
  EXPECT_TRUE(*result == expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeOutputTest,
                         ::testing::Values(256, 3069, 3070, 3071, 4093, 4094, 4097,
                                           7168, 8192, 100000, (1u << 21) + 7));

TEST_F(PrivilegedTest, CancelReturnsCanceledAndStartsNothing) {
  AuthorizationService::shared().setPlan(Plan{Verdict::cancel, 0});
  std::optional<Bytes> result = run(u"/bin/echo", {u"never"});
  EXPECT_EQ(result, bytes("canceled\n"));
  EXPECT_EQ(result->size(), 9u);
  sim::Session s = onlySession();
  EXPECT_FALSE(s.startTried);
  EXPECT_EQ(s.freeFlags, 0u);
}

struct FailureCase {
  Verdict verdict;
  std::int32_t code;
  const char* path;
  const char* expected;
  bool startTried;
  std::uint32_t freeFlags;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  std::string line = c.expected;
  line.pop_back();  // the line feed
  *os << c.path << " -> " << line;
}

class FailureTest : public PrivilegedTest,
                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReturnsTheErrorLine) {
  const FailureCase& c = GetParam();
  AuthorizationService::shared().setPlan(Plan{c.verdict, c.code});
  std::string path = c.path;
  EXPECT_EQ(run(std::u16string(path.begin(), path.end()), {u"x"}), bytes(c.expected));
  std::vector<sim::Session> sessions = newSessions();
  if (c.verdict == Verdict::refuseCreate) {
    EXPECT_TRUE(sessions.empty());
    return;
  }
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].startTried, c.startTried);
  EXPECT_EQ(sessions[0].pid, 0);
  EXPECT_EQ(sessions[0].freeFlags, c.freeFlags);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FailureTest,
    ::testing::Values(
        // The request refused: nothing starts; the object is freed plainly.
        FailureCase{Verdict::refuse, -60005, "/bin/echo", "error -60005\n", false, 0},
        FailureCase{Verdict::refuse, -60007, "/bin/echo", "error -60007\n", false, 0},
        FailureCase{Verdict::refuse, 7, "/bin/echo", "error 7\n", false, 0},
        // The start refused after approval: rights destroyed with the object.
        FailureCase{Verdict::refuseStart, -60031, "/bin/echo", "error -60031\n", true, 8},
        // A tool that is not there is refused before anybody is asked.
        FailureCase{Verdict::approve, 0, "/nonexistent/tool", "error -60031\n", false, 0},
        // No object at all.
        FailureCase{Verdict::refuseCreate, -60008, "/bin/echo", "error -60008\n", false, 0}));

// The tool runs with a fixed environment, not the application's.
TEST_F(PrivilegedTest, TheToolGetsAFixedEnvironmentAlone) {
  setenv("QL_FROM_THE_APPLICATION", "leaks", 1);
  std::optional<Bytes> result = run(u"/usr/bin/env", {});
  unsetenv("QL_FROM_THE_APPLICATION");
  EXPECT_EQ(result, bytes(std::string("ok\n") + kToolPath + "\n"));
}

// A root-owned directory of tools for a test, removed with it.
class ToolDir {
 public:
  ToolDir() {
    char name[] = "/tmp/statusitem-tools-XXXXXX";
    if (mkdtemp(name) == nullptr || chmod(name, 0755) != 0) std::abort();
    path_ = name;
  }
  ~ToolDir() { std::filesystem::remove_all(path_); }
  ToolDir(const ToolDir&) = delete;
  ToolDir& operator=(const ToolDir&) = delete;
  // A script printing `text`, with `mode`.
  std::string tool(const std::string& name, const std::string& text, mode_t mode = 0755) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\necho " << text << "\n";
    if (chmod(p.c_str(), mode) != 0) std::abort();
    return p;
  }
  // A tool in a new sub-directory `name` of mode `dirMode`.
  std::string toolIn(const std::string& name, mode_t dirMode) const {
    std::string sub = path_ + "/" + name;
    if (mkdir(sub.c_str(), 0755) != 0 || chmod(sub.c_str(), dirMode) != 0) std::abort();
    return tool(name + "/tool", "x");
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A tool that anyone but root could change or replace is refused, before
// the dialog and, when it became so while the dialog stood open, after it;
// nothing is started. A root-owned tool under root-owned directories runs.
TEST_F(PrivilegedTest, AToolOthersCouldReplaceIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  ToolDir dir;
  struct Case {
    const char* what;
    std::function<std::string()> make;  // the tool's path
  } cases[] = {
      {"owned by a user",
       [&] {
         std::string t = dir.tool("user", "x");
         if (chown(t.c_str(), 501, 20) != 0) std::abort();
         return t;
       }},
      {"writable by its group", [&] { return dir.tool("group", "x", 0775); }},
      {"writable by everyone", [&] { return dir.tool("world", "x", 0757); }},
      {"in a directory everyone may write to", [&] { return dir.toolIn("open", 0777); }},
      {"a user's link to a system tool",
       [&] {
         std::string link = dir.path() + "/link";
         std::filesystem::create_symlink("/bin/echo", link);
         if (lchown(link.c_str(), 501, 20) != 0) std::abort();
         return link;
       }},
      {"a relative path", [&] { return std::string("bin/echo"); }},
      {"a path env would read as a setting", [&] { return dir.toolIn("a=b", 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mark_ = AuthorizationService::shared().sessions().size();
    EXPECT_EQ(run(u16(c.make()), {}), bytes("error -60031\n"));
    sim::Session s = onlySession();
    EXPECT_TRUE(s.requests.empty()) << "nobody is asked to consent to it";
    EXPECT_FALSE(s.startTried);
  }

  std::string tool = dir.tool("trusted", "trusted");
  mark_ = AuthorizationService::shared().sessions().size();
  EXPECT_EQ(run(u16(tool), {}), bytes("ok\ntrusted\n"));

  // Made writable by others while the dialog stands open: refused after
  // the consent, the rights destroyed with the object.
  AuthorizationService::shared().setWhileAsking([&] { chmod(dir.path().c_str(), 0777); });
  mark_ = AuthorizationService::shared().sessions().size();
  EXPECT_EQ(run(u16(tool), {}), bytes("error -60031\n"));
  AuthorizationService::shared().setWhileAsking(nullptr);
  sim::Session s = onlySession();
  EXPECT_EQ(s.requests.size(), 1u);
  EXPECT_FALSE(s.startTried);
  EXPECT_EQ(s.freeFlags, 8u);
  chmod(dir.path().c_str(), 0755);
}

TEST_F(PrivilegedTest, CallsOnSeveralJavaThreadsRunApart) {
  TempFile first(binary(50000));
  TempFile second(binary(70001));
  std::optional<Bytes> a;
  std::optional<Bytes> b;
  std::thread other([&] {
    javatest::onJavaThread([&](JNIEnv* env) { b = run(env, u"/bin/cat", {second.path()}); });
  });
  a = run(u"/bin/cat", {first.path()});
  other.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 3u + 50000);
  EXPECT_EQ(b->size(), 3u + 70001);
  Bytes expected = bytes("ok\n");
  Bytes content = binary(70001);
  expected.insert(expected.end(), content.begin(), content.end());
  EXPECT_TRUE(*b == expected);
  EXPECT_EQ(newSessions().size(), 2u);
}

}  // namespace
}  // namespace ql::statusitem
