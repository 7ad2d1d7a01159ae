#include "clients/core/helper/service/reapply.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

using V = ReapplyBudget::Verdict;
using std::chrono::seconds;

TEST(ReapplyBudget, FiveAMinuteThenSilenceUntilReset) {
  const ReapplyBudget::Clock::time_point t0{};
  ReapplyBudget b;
  // Spread over more than a minute: the oldest ones leave the window.
  for (int i = 0; i < 10; i++) EXPECT_EQ(b.take(t0 + seconds(15 * i)), V::reapply) << i;

  ReapplyBudget fast;
  for (int i = 0; i < 5; i++) EXPECT_EQ(fast.take(t0 + seconds(3 * i)), V::reapply) << i;
  EXPECT_EQ(fast.take(t0 + seconds(15)), V::exhausted);
  // Given up for good, even once the minute has passed.
  EXPECT_EQ(fast.take(t0 + seconds(18)), V::givenUp);
  EXPECT_EQ(fast.take(t0 + seconds(600)), V::givenUp);
  fast.reset();
  EXPECT_EQ(fast.take(t0 + seconds(603)), V::reapply);
}

}  // namespace
}  // namespace ql
