/*
 * Runs real programs, mostly /bin/sh scripts, through spawn and run and compares their output,
 * wait status and error texts with the expected ones. Tests of run go through the loop that feeds
 * and drains a child; tests that call spawn directly get the pid and pipe end themselves, so they
 * must reap the one and close the other. Signal mask, environment and run cutoff outlive a test,
 * so a test that changes one puts it back for those after it.
 */
#include "common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <thread>

#include "common/testing/temp_dir.h"

namespace ql {
namespace {

TEST(Run, CapturesOutputAndStatus) {
  // The default capture discards standard error, so "err" must not show up. A non-zero exit is
  // still an ok Result; only the status tells of it.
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
  // 1,048,576 bytes, more than a pipe holds by default: cat would block on its output, and then
  // stop reading, unless run drains it while still feeding.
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
  // With exec, sleep takes over the shell's pid, so SIGTERM ends the last holder of the pipe's
  // write end. As a separate process it would survive the shell, and the read below would wait for
  // it instead of returning 0 at end of file.
  spec.argv = {"/bin/sh", "-c", "test -e /proc/self/fd/" + std::to_string(leak) +
                                    " && echo leaked; exec sleep 60"};
  spec.out = Redirect::pipe();
  auto c = spawn(spec);
  // Restored before the first assertion, since a failing ASSERT leaves the test at once.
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
  // setsid makes the child the leader of a session whose id is its own pid; stoi skips the blanks
  // ps may pad with.
  EXPECT_EQ(std::stoi(out), c->pid);
}

// A run past its limit is ended (SIGTERM, or SIGKILL for one that ignores
// it) and reported; one within its limit is untouched.
TEST(Run, TimeLimitEndsAProgramThatDoesNotAnswer) {
  using std::chrono::milliseconds;
  // The limits also pick the wording: 300 ms is no whole second, 2000 ms becomes "2 s". An ignored
  // signal stays ignored across exec, so in the second case sleep outlives SIGTERM and gets
  // SIGKILL after the 100 ms grace.
  struct Case {
    const char* script;
    milliseconds limit;
    const char* overtime;
    const char* ended;  // describeExit of how it ended
  } cases[] = {
      {"echo partial; exec sleep 600", milliseconds(300), "no answer in 300 ms",
       "signal: terminated"},
      {"trap '' TERM; echo partial; exec sleep 600", milliseconds(2000), "no answer in 2 s",
       "signal: killed"},
      // Output closed, process still running: the limit still holds.
      {"echo partial; exec sleep 600 >&-", milliseconds(300), "no answer in 300 ms",
       "signal: terminated"},
      {"echo partial; sleep 0.1", milliseconds(60000), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", c.script};
    auto r = run(spec, {}, Capture::Stdout, c.limit, milliseconds(100));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->out, "partial\n");
    EXPECT_EQ(r->overtime, c.overtime);
    EXPECT_EQ(describeExit(r->status), c.ended);
  }
}

TEST(Run, CutoffEndsRunsInFlightAndRefusesNewOnes) {
  using namespace std::chrono;
  testing::TempDir dir;
  const std::string started = dir.file("started");
  std::promise<Result<RunOutput>> done;
  std::thread t([&] {
    SpawnSpec spec;
    // The argument after the script becomes $0, so the path needs no quoting inside it.
    spec.argv = {"/bin/sh", "-c", "touch \"$0\"; exec sleep 600", started};
    done.set_value(run(spec, {}, Capture::Stdout, milliseconds(600000), milliseconds(100)));
  });
  // Once the run is under way: a cutoff moved while it runs is seen.
  while (access(started.c_str(), F_OK) != 0) std::this_thread::sleep_for(milliseconds(5));
  // The run's own limit is ten minutes away, so only this can end it, noticed within one poll
  // slice of 200 ms. The grace shrinks to 0 past the cutoff, so SIGKILL may follow SIGTERM at
  // once; how the child died is therefore not checked.
  setRunCutoff(steady_clock::now());
  t.join();
  Result<RunOutput> r = done.get_future().get();
  SpawnSpec later;
  later.argv = {"/bin/true"};
  Result<RunOutput> refused = run(later, {}, Capture::Stdout, milliseconds(0));
  std::chrono::milliseconds left = withinCutoff(milliseconds(5000));
  // The cutoff holds for the whole process: left in place, it would make later runs refuse to
  // start.
  setRunCutoff(steady_clock::time_point::max());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->overtime, "cut short by shutdown");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "cut short by shutdown");
  EXPECT_EQ(left, milliseconds(0));
  EXPECT_EQ(withinCutoff(milliseconds(5000)), milliseconds(5000));
}

TEST(Spawn, EnvironmentAndProcessGroupAsAsked) {
  setenv("QL_PROCESS_TEST_SECRET", "x", 1);
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "echo \"$(ps -o pgid= -p $$) $QL_PROCESS_TEST_SECRET$ONLY\""};
  spec.extraEnv = {"ONLY=y", "PATH=/usr/bin:/bin"};
  spec.onlyExtraEnv = true;
  spec.newGroup = true;
  // Copied before spec is moved from, and it keeps ONLY=y: the script joins both variables, giving
  // "y" without our environment and "xy" with it.
  SpawnSpec plain = spec;
  plain.onlyExtraEnv = false;
  plain.newGroup = false;
  auto r = run(std::move(spec), {}, Capture::Stdout);
  ASSERT_TRUE(r.ok());
  std::istringstream words(r->out);
  pid_t group = 0;
  std::string rest;
  words >> group >> rest;
  EXPECT_NE(group, getpgrp());  // a group of its own (the shell leads it)
  EXPECT_EQ(rest, "y");         // nothing of ours
  auto inherited = run(std::move(plain), {}, Capture::Stdout);
  ASSERT_TRUE(inherited.ok());
  std::istringstream w2(inherited->out);
  w2 >> group >> rest;
  EXPECT_EQ(group, getpgrp());
  EXPECT_EQ(rest, "xy");
  unsetenv("QL_PROCESS_TEST_SECRET");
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
    // Numbers the table lacks come back as "signal N", which has no colon either.
    std::string name = signalName(sig);
    EXPECT_EQ(name.find(':'), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace ql
