// What the daemon holds over time: bounded connections and lines, and no
// descriptor, thread or zombie left behind by start/stop cycles, watcher
// reloads and connections that end badly. The long forms of these runs are
// benchmarks (bench/soak.sh); these keep a leak from reaching a release.
#include <dirent.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "clients/core/helper/testing/e2e_fixture.h"

namespace ql::testing {
namespace {

using ResourceE2E = HelperE2E;

constexpr size_t kMaxLine = size_t{64} << 20;
constexpr int kMaxConnections = 512;

// Wi-Fi without manual servers: the network's DNS is the router, which the
// test can flip to make the watcher reload the kernel.
constexpr char kRouterOnly[] = R"({"services":[
  {"id":"A1","name":"Wi-Fi","interface":"en0","enabled":true,"manual_dns":[],"dhcp_dns":[]},
  {"id":"B2","name":"Ethernet","interface":"en1","enabled":true,"manual_dns":[],"dhcp_dns":[]}],
 "primary":"A1","router":"10.0.0.254","order":["A1","B2"]})";

size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The process's children that have ended and were never waited for.
int zombiesOf(pid_t parent) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    n += ppid == parent && state == 'Z';
  }
  if (d) closedir(d);
  return n;
}

struct Held {
  size_t fds = 0, threads = 0;
  int zombies = 0;
  // A task that was still ending when `base` was taken may be gone by now;
  // a leak grows with the cycles and stays.
  bool noMoreThan(const Held& base) const {
    return fds <= base.fds && threads <= base.threads && zombies == 0;
  }
};

std::ostream& operator<<(std::ostream& os, const Held& h) {
  return os << h.fds << " descriptors, " << h.threads << " threads, " << h.zombies << " zombies";
}

Held heldBy(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/fd"), entries(proc + "/task"), zombiesOf(pid)};
}

TEST_F(ResourceE2E, AnOverlongLineIsRefusedAndTheConnectionGoesOn) {
  startHelper();
  auto c = root();
  ASSERT_TRUE(c);
  // Sent in pieces, as a client would; the answer comes while it still sends.
  std::string piece(1 << 20, 'a');
  for (size_t sent = 0; sent <= kMaxLine; sent += piece.size()) c->send(piece);
  c->send("\n" R"({"cmd":"hello"})" "\n");
  EXPECT_EQ(c->readLine(),
            "{\"ok\":false,\"error\":\"bad request: line longer than 67108864 bytes\"}\n");
  EXPECT_NE(c->readLine().find("\"helper\":\"1\""), std::string::npos);
  // A line of exactly the limit is still read whole: a blank one gets no
  // answer, so the next answer is the next request's.
  c->send(std::string(kMaxLine, ' ') + "\n" R"({"cmd":"nosuch"})" "\n");
  EXPECT_EQ(c->readLine(), "{\"ok\":false,\"error\":\"unknown command \\\"nosuch\\\"\"}\n");
  // An overlong last line that the client cuts off gets its one answer.
  auto cut = root();
  ASSERT_TRUE(cut);
  for (size_t sent = 0; sent <= kMaxLine; sent += piece.size()) cut->send(piece);
  cut->shutdownWrite();
  EXPECT_NE(cut->readLine().find("line longer than"), std::string::npos);
  EXPECT_EQ(cut->readLine(), "");
}

TEST_F(ResourceE2E, ConnectionsBeyondTheLimitAreTurnedAway) {
  startHelper();
  // A connection that got its answer is counted. Connections of the start-up
  // check may still be ending, so one turned away is tried again.
  auto served = [&](std::unique_ptr<RootClient>& c) {
    return eventually([&] {
      c = root();
      return c && c->request(R"({"cmd":"nosuch"})").find("unknown command") != std::string::npos;
    });
  };
  std::vector<std::unique_ptr<RootClient>> held(kMaxConnections);
  for (auto& c : held) ASSERT_TRUE(served(c));
  auto over = root();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->readLine(), "{\"ok\":false,\"error\":\"too many connections\"}\n");
  EXPECT_EQ(over->readLine(), "");
  EXPECT_NE(held.front()->request(R"({"cmd":"hello"})").find("\"ok\":true"), std::string::npos);
  EXPECT_NE(held.back()->request(R"({"cmd":"hello"})").find("\"ok\":true"), std::string::npos);
  // One gone makes room again.
  held.pop_back();
  std::unique_ptr<RootClient> again;
  EXPECT_TRUE(served(again));
  held.clear();
  EXPECT_NE(ask(R"({"cmd":"hello"})").find("\"ok\":true"), std::string::npos);
}

TEST_F(ResourceE2E, CyclesLeaveNoDescriptorThreadOrZombieBehind) {
  sb_->writeNetwork(kRouterOnly);
  startHelper();
  auto app = root();
  ASSERT_TRUE(app);
  auto cycles = [&](int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_EQ(field(app->request(startLine(kernelConfig())), "status"), "running");
      ASSERT_EQ(field(app->request(R"({"cmd":"stop"})"), "status"), "stopped");
    }
  };
  cycles(10);
  // Everything the cycles start has ended once the last stop answered, but
  // threads and children may take a moment to be gone.
  Held base = heldBy(helper_->pid());
  EXPECT_TRUE(eventually([&] {
    base = heldBy(helper_->pid());
    return base.zombies == 0;
  }));

  cycles(30);
  // Two watcher reloads: the router flips and flips back.
  ASSERT_EQ(field(app->request(startLine(kernelConfig())), "status"), "running");
  for (const char* router : {"10.9.0.254", "10.0.0.254"}) {
    std::string state = kRouterOnly;
    sb_->writeNetwork(state.replace(state.find("10.0.0.254"), 10, router));
    ASSERT_TRUE(helper_->waitLog(std::string("-> [\"") + router + "\"], reloading"))
        << helper_->log();
  }
  ASSERT_EQ(field(app->request(R"({"cmd":"stop"})"), "status"), "stopped");
  // Connections that end badly: a partial line, garbage, a refused answer.
  for (int i = 0; i < 100; i++) {
    auto c = root();
    ASSERT_TRUE(c);
    if (i % 2 == 0) c->send(R"({"cmd":"sta)");
    if (i % 4 == 1) c->send(std::string(64 << 10, '\x01') + "\n");
    if (i % 4 == 3) {
      c->send(R"({"cmd":"status"})" "\n");
      shutdown(c->fd(), SHUT_RDWR);
    }
  }
  Held now;
  EXPECT_TRUE(eventually([&] { return (now = heldBy(helper_->pid())).noMoreThan(base); }))
      << "now " << now << ", after the first cycles " << base << "\n"
      << helper_->log();
}

}  // namespace
}  // namespace ql::testing
