// When the network watcher wakes: at once when the system announces a change
// to what the watcher reads, and in any case on a 3-second poll, the safety
// net for a change that is never announced. The announcement is a platform
// seam: on macOS a notification of the system configuration store on the
// watcher's keys, on Linux a file-system watch on the stand-in store's state
// file.
#pragma once

#include <chrono>
#include <memory>

namespace ql {

class NetworkEvents {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~NetworkEvents() = default;
  // Blocks until a change is announced (true) or `deadline` passes (false).
  // Announcements that arrived since the last call count as one; a source
  // that can announce nothing only waits out the deadline.
  virtual bool wait(Clock::time_point deadline) = 0;
};

// The platform's source. Never null: when the announcement cannot be set
// up, the reason is logged and the source only waits.
std::unique_ptr<NetworkEvents> systemNetworkEvents();

// A source that announces nothing: the poll alone.
std::unique_ptr<NetworkEvents> pollOnlyEvents();

// The poll's rhythm, from `start`, every `every`. A check that ran long
// makes the ticks missed meanwhile collapse into one that is due at once;
// later ones return to the rhythm. Checks run for announcements do not move
// it.
class PollRhythm {
 public:
  using Clock = NetworkEvents::Clock;
  PollRhythm(Clock::time_point start, Clock::duration every) : every_(every), due_(start + every) {}

  Clock::time_point due() const { return due_; }
  // The check for the tick due at `due()` ended at `now`. True when ticks
  // fell due meanwhile: one more check is owed right away.
  bool ticked(Clock::time_point now) {
    due_ += every_;
    if (due_ >= now) return false;
    due_ += ((now - due_) / every_ + 1) * every_;
    return true;
  }

 private:
  Clock::duration every_;
  Clock::time_point due_;
};

}  // namespace ql
