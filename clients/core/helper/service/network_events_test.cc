#include "clients/core/helper/service/network_events.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = PollRhythm::Clock;

// Where the poll stands after checks that end at the given times: a long
// check collapses the ticks it missed into one owed at once, and the rhythm
// keeps its phase.
TEST(PollRhythm, MissedTicksCollapseIntoOneAndThePhaseStays) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    milliseconds checkEnds;  // after the tick at 3 s
    bool owedAtOnce;
    seconds nextDue;
  };
  const Case cases[] = {
      {"quick check", milliseconds(3100), false, seconds(6)},
      {"check ends on the next tick", milliseconds(6000), false, seconds(6)},
      {"one tick missed", milliseconds(6500), true, seconds(9)},
      {"three ticks missed", milliseconds(12500), true, seconds(15)},
  };
  for (const Case& c : cases) {
    PollRhythm r(t0, seconds(3));
    ASSERT_EQ(r.due(), t0 + seconds(3)) << c.name;
    EXPECT_EQ(r.ticked(t0 + c.checkEnds), c.owedAtOnce) << c.name;
    EXPECT_EQ(r.due(), t0 + c.nextDue) << c.name;
  }
}

}  // namespace
}  // namespace ql
