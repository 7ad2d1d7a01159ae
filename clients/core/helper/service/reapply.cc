/*
 * Queues the times of granted re-applies, oldest first, and latches a refusal that only reset()
 * lifts.
 */
#include "clients/core/helper/service/reapply.h"

namespace ql {

ReapplyBudget::Verdict ReapplyBudget::take(Clock::time_point now) {
  if (givenUp_) return Verdict::givenUp;
  // An entry exactly sixty seconds old already leaves the window.
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) {
    recent_.pop_front();
  }
  if (recent_.size() >= static_cast<size_t>(kPerMinute)) {
    givenUp_ = true;
    recent_.clear();
    return Verdict::exhausted;
  }
  recent_.push_back(now);
  return Verdict::reapply;
}

void ReapplyBudget::reset() {
  recent_.clear();
  givenUp_ = false;
}

}  // namespace ql
