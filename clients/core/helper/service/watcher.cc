// The network watcher's loop and its check: what is in force decides whether
// the network is read at all (NetworkWatch decides the rest), and a backup
// without a kernel is finished.
#include "clients/core/helper/service/helper.h"
#include "clients/core/helper/service/memory.h"

namespace ql {
namespace {

constexpr auto kNetworkPoll = std::chrono::seconds(3);

}  // namespace

void Helper::watchNetwork() {
  if (!deps_.events) deps_.events = systemNetworkEvents();
  PollRhythm rhythm(deps_.now(), kNetworkPoll);
  for (;;) {
    if (deps_.events->wait(rhythm.due())) {
      checkNetwork();
      continue;
    }
    checkNetwork();
    if (rhythm.ticked(deps_.now())) checkNetwork();
  }
}

void Helper::checkNetwork() {
  MutexLock lock(mu_);
  if (!plan_.inForce() || !kernel_->running()) {
    if (!kernel_->running() && dns_.pending()) dns_.restore();
    return;
  }
  // The rewrite and the reload's check used as much as a start.
  if (watch_.check(plan_, deps_.now())) releaseMemory();
}

}  // namespace ql
