/*
 * A fallback event source whose wait is a plain sleep, so callers wake by deadline alone.
 */
#include "clients/core/helper/service/network_events.h"

#include <thread>

namespace ql {
namespace {

class PollOnly : public NetworkEvents {
 public:
  bool wait(Clock::time_point deadline) override {
    // Returns at once if the deadline has already passed.
    std::this_thread::sleep_until(deadline);
    return false;
  }
};

}  // namespace

std::unique_ptr<NetworkEvents> pollOnlyEvents() { return std::make_unique<PollOnly>(); }

}  // namespace ql
