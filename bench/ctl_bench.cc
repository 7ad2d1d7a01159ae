// Drives a running quorlex-helper over its control socket and reports what
// the benchmarks in the README quote:
//   ctl-bench rtt SOCKET SECONDS CONNECTIONS LINE   requests/s, one request
//                                                   in flight per connection
//   ctl-bench bigline SOCKET MEGABYTES ROUNDS       MB/s for one huge line
//   ctl-bench start SOCKET ROUNDS CONFIG_FILE       start (launch) and reload
//                                                   latency, median and p90
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fileutil.h"

namespace {

using Clock = std::chrono::steady_clock;

int dial(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    exit(1);
  }
  return fd;
}

// One request, one answer line.
class Conn {
 public:
  explicit Conn(const char* path) : fd_(dial(path)) {}
  ~Conn() { close(fd_); }
  std::string ask(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t w = write(fd_, line.data() + done, line.size() - done);
      if (w <= 0) exit(1);
      done += static_cast<size_t>(w);
    }
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string a = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return a;
      }
      char chunk[65536];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) exit(1);
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One task drives every connection through poll, as redis-benchmark drives
// its own: the figure is then the server's, not that of a client thread per
// connection sharing the cores with it.
int rtt(const char* path, double secs, int conns, std::string line) {
  line += "\n";
  std::vector<pollfd> fds;
  std::vector<std::string> held(static_cast<size_t>(conns));
  for (int i = 0; i < conns; i++) fds.push_back({dial(path), POLLIN, 0});
  auto send = [&](int fd) {
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) exit(1);
  };
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (auto& p : fds) send(p.fd);
  long total = 0;
  int inFlight = conns;
  bool over = false;
  while (inFlight > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) exit(1);
    over = over || Clock::now() >= until;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) exit(1);
      held[i].append(chunk, static_cast<size_t>(n));
      size_t nl = held[i].find('\n');
      if (nl == std::string::npos) continue;
      held[i].erase(0, nl + 1);
      total++;
      if (over) {
        inFlight--;
        fds[i].events = 0;
      } else {
        send(fds[i].fd);
      }
    }
  }
  printf("%.0f requests/s (%d connection%s, %ld requests)\n",
         static_cast<double>(total) / seconds(Clock::now() - t0), conns, conns == 1 ? "" : "s", total);
  for (auto& p : fds) close(p.fd);
  return 0;
}

int bigline(const char* path, int mb, int rounds) {
  std::string line = R"({"cmd":"status","name":")" + std::string(static_cast<size_t>(mb) << 20, 'x') +
                     "\"}\n";
  Conn c(path);
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; i++) c.ask(line);
  double s = seconds(Clock::now() - t0);
  printf("%.0f MB/s (%d MB line, %d rounds)\n", static_cast<double>(line.size()) * rounds / s / 1e6,
         mb, rounds);
  return 0;
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  printf("%s: median %.2f ms, p90 %.2f ms (%zu runs)\n", what, ms[ms.size() / 2],
         ms[ms.size() * 9 / 10], ms.size());
}

int start(const char* path, int rounds, const char* configFile) {
  auto config = ql::readFile(configFile);
  if (!config.ok()) {
    fprintf(stderr, "%s\n", config.message().c_str());
    return 1;
  }
  // A request is one line; JSON strings hold no raw line feeds, so dropping
  // them keeps the document as it was.
  std::string oneLine = *config;
  oneLine.erase(std::remove(oneLine.begin(), oneLine.end(), '\n'), oneLine.end());
  std::string startLine = R"({"cmd":"start","config":)" + oneLine + "}\n";
  Conn c(path);
  std::vector<double> launch, reload;
  for (int i = 0; i < rounds; i++) {
    c.ask("{\"cmd\":\"stop\"}\n");
    auto t0 = Clock::now();
    std::string a = c.ask(startLine);
    launch.push_back(seconds(Clock::now() - t0) * 1e3);
    if (a.find("\"running\"") == std::string::npos) {
      fprintf(stderr, "start failed: %s\n", a.c_str());
      return 1;
    }
    t0 = Clock::now();
    c.ask(startLine);
    reload.push_back(seconds(Clock::now() - t0) * 1e3);
  }
  c.ask("{\"cmd\":\"stop\"}\n");
  report("start (launch)", launch);
  report("start (reload)", reload);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rtt" && argc == 6) return rtt(argv[2], atof(argv[3]), atoi(argv[4]), argv[5]);
  if (mode == "bigline" && argc == 5) return bigline(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (mode == "start" && argc == 5) return start(argv[2], atoi(argv[3]), argv[4]);
  fprintf(stderr, "usage: ctl-bench rtt|bigline|start ...\n");
  return 2;
}
