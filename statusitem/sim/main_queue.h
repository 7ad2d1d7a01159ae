// The simulated main dispatch queue: one thread, started on first use and
// never stopped, runs the posted blocks one at a time in posting order. It is
// the simulated desktop's "main thread": every AppKit-like object of the
// simulator belongs to it.
#pragma once

#include <sys/types.h>

#include <functional>

namespace ql::statusitem::sim {

class MainQueue {
 public:
  // The process's one queue. It is never destroyed: its thread may still be
  // attached to a Java virtual machine when the process exits.
  static MainQueue& shared();

  // Queues `block`; any thread. Returns at once.
  void post(std::function<void()> block);

  // Runs `block` on the main thread after every block posted before it and
  // returns when it has run. On the main thread itself the block runs at
  // once. An empty block only waits for the queue to drain to this point.
  void sync(const std::function<void()>& block = {});

  // Whether the caller runs on the main thread.
  bool onMainThread() const;

  // The kernel thread id of the main thread.
  pid_t threadId() const;

  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

 private:
  MainQueue();
  struct State;
  State* state_;  // never freed, like the queue itself
};

}  // namespace ql::statusitem::sim
