#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace ql {
namespace {

TEST(Run, CapturesOutputAndStatus) {
  auto r = run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "fed\n");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->out, "fed\n");
  EXPECT_FALSE(r->success());
  EXPECT_EQ(describeExit(r->status), "exit status 3");

  auto both = run({"/bin/sh", "-c", "echo out; echo err >&2"}, {}, Capture::Combined);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->out, "out\nerr\n");
  EXPECT_TRUE(both->success());
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  std::string big(1 << 20, 'x');
  auto r = run({"/bin/cat"}, big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), big.size());
}

TEST(Run, MissingProgramIsAStartError) {
  auto r = run({"/nonexistent/tool"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "fork/exec /nonexistent/tool: no such file or directory");
}

TEST(Spawn, ChildSeesDefaultSignalsAndNoLeakedDescriptors) {
  // Block SIGTERM here as the helper's threads do; the child must still die of it.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int leak = open("/dev/null", O_RDONLY | O_CLOEXEC);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(leak) +
                                    " && echo leaked; exec sleep 60"};
  spec.out = Redirect::pipe();
  auto c = spawn(spec);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(c.ok()) << c.message();
  kill(c->pid, SIGTERM);
  auto st = waitFor(c->pid);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(describeExit(*st), "signal: terminated");
  char buf[16];
  EXPECT_EQ(read(c->out, buf, sizeof buf), 0);
  close(c->out);
  close(leak);
}

TEST(Spawn, NewSessionDetachesFromOurProcessGroup) {
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "ps -o sid= -p $$"};
  spec.out = Redirect::pipe();
  spec.newSession = true;
  auto c = spawn(spec);
  ASSERT_TRUE(c.ok());
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(c->out, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(c->out);
  ASSERT_TRUE(waitFor(c->pid).ok());
  EXPECT_EQ(std::stoi(out), c->pid);
}

TEST(SignalName, FixedWordsWithoutNumbers) {
  struct Case {
    int sig;
    const char* want;
  } cases[] = {
      {SIGTERM, "terminated"}, {SIGKILL, "killed"},    {SIGINT, "interrupt"},
      {SIGHUP, "hangup"},      {SIGSEGV, "segmentation fault"},
      {SIGABRT, "aborted"},    {SIGPIPE, "broken pipe"}, {SIGXCPU, "CPU time limit exceeded"},
      {SIGIO, "I/O possible"}, {0, "signal 0"},        {1000, "signal 1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(signalName(c.sig), c.want) << c.sig;
  // No platform's wording leaks through, such as a trailing ": 15".
  for (int sig = 1; sig < 32; sig++) {
    std::string name = signalName(sig);
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace ql
