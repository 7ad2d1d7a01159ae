// What a test reads of the simulated desktop it reads on the main thread,
// as the bridge itself does.
#pragma once

#include <optional>

#include "statusitem/sim/main_queue.h"

namespace ql::statusitem::javatest {

// `f()`, run on the main queue and waited for.
template <class F>
auto onMain(F f) {
  std::optional<decltype(f())> result;
  sim::MainQueue::shared().sync([&] { result.emplace(f()); });
  return *result;
}

}  // namespace ql::statusitem::javatest
