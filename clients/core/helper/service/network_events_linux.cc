// On Linux the system configuration store is the stand-in's state file, which
// the stand-in tools and the tests replace whole (a sibling renamed over it)
// or rewrite. Its directory is watched, so both forms are seen.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clients/core/helper/service/network_events.h"
#include "common/error.h"
#include "common/fileutil.h"
#include "common/log.h"

namespace ql {
namespace {

constexpr const char* kDefaultState = "/etc/quorlex-standin/network.json";

class StateFileEvents : public NetworkEvents {
 public:
  StateFileEvents(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~StateFileEvents() override { close(fd_); }
  StateFileEvents(const StateFileEvents&) = delete;
  StateFileEvents& operator=(const StateFileEvents&) = delete;

  bool wait(Clock::time_point deadline) override {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (r < 0 && errno != EINTR) return pollOnlyEvents()->wait(deadline);
      if (r > 0 && drain()) return true;
    }
  }

 private:
  // Reads every queued event; true when one concerns the state file.
  bool drain() {
    bool ours = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return ours;
      for (ssize_t at = 0; at < n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        const char* name = buf + at + sizeof ev;
        if (ev.len > 0 && name_ == name) ours = true;
        if (ev.mask & IN_Q_OVERFLOW) ours = true;
        at += static_cast<ssize_t>(sizeof ev + ev.len);
      }
    }
  }

  int fd_;
  std::string name_;
};

}  // namespace

std::unique_ptr<NetworkEvents> systemNetworkEvents() {
  const char* env = std::getenv("QL_STANDIN_NET");
  std::string path = env && *env ? env : kDefaultState;
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    logf("network events: %s; polling only", sysError("inotify_init1", errno).message.c_str());
    return pollOnlyEvents();
  }
  std::string dir = dirName(path);
  if (inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
    logf("network events: %s; polling only", pathError("watch", dir, errno).message.c_str());
    close(fd);
    return pollOnlyEvents();
  }
  return std::make_unique<StateFileEvents>(fd, path.substr(path.rfind('/') + 1));
}

}  // namespace ql
