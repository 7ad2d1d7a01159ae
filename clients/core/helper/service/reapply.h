// How often the watcher may point a trampled system DNS back at the kernel.
// Another program that keeps resetting the DNS must not turn the helper into
// a loop of networksetup runs fighting it, so the re-applies are counted in
// a sliding minute; once the budget is spent the watcher gives up until the
// next start. Not thread-safe: the owner guards it with its own lock.
#pragma once

#include <chrono>
#include <deque>

namespace ql {

class ReapplyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerMinute = 5;

  enum class Verdict {
    reapply,    // go ahead; counted
    exhausted,  // the budget is spent just now: tell the user once
    givenUp,    // spent earlier: stay quiet
  };

  // One trampled override seen at `now`.
  Verdict take(Clock::time_point now);
  // A new start: the budget is whole again.
  void reset();
  // The budget was spent: no re-apply until reset.
  bool givenUp() const { return givenUp_; }

 private:
  std::deque<Clock::time_point> recent_;  // re-applies within the last minute
  bool givenUp_ = false;
};

}  // namespace ql
