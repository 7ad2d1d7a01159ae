/*
 * Checks the queue's promises from outside: posting order, a single serving thread, and sync as a
 * barrier. Blocks write to the tests' locals without a lock, which works because they all run on
 * the queue's thread and a final sync waits for them before the locals are read or destroyed.
 */
#include "statusitem/sim/main_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

namespace ql::statusitem::sim {
namespace {

TEST(MainQueueTest, RunsBlocksInPostingOrderOnItsOwnThread) {
  MainQueue& queue = MainQueue::shared();
  std::vector<int> order;     // main thread only
  std::vector<pid_t> threads;  // main thread only
  for (int i = 0; i < 500; ++i) {
    queue.post([&, i] {
      order.push_back(i);
      threads.push_back(gettid());
    });
  }
  queue.sync([&] {
    // Stops this block on a short vector, before the loop below would index past its end.
    ASSERT_EQ(order.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    for (pid_t t : threads) EXPECT_EQ(t, queue.threadId());
  });
  EXPECT_NE(queue.threadId(), gettid());
  EXPECT_FALSE(queue.onMainThread());
}

TEST(MainQueueTest, KeepsEachPostersOrderAcrossThreads) {
  MainQueue& queue = MainQueue::shared();
  std::vector<std::pair<int, int>> seen;  // (poster, sequence); main thread only
  auto poster = [&](int id) {
    for (int i = 0; i < 300; ++i) queue.post([&seen, id, i] { seen.emplace_back(id, i); });
  };
  std::thread a(poster, 0);
  std::thread b(poster, 1);
  a.join();
  b.join();
  queue.sync([&] {
    int next[2] = {0, 0};
    // Only the order within one poster is fixed: (0,0), (1,0), (0,1) passes, while (0,1) before
    // (0,0) fails.
    for (auto [id, i] : seen) EXPECT_EQ(i, next[id]++);
    EXPECT_EQ(next[0], 300);
    EXPECT_EQ(next[1], 300);
  });
}

TEST(MainQueueTest, SyncOnTheMainThreadRunsAtOnce) {
  MainQueue& queue = MainQueue::shared();
  bool inner = false;
  bool onMain = false;
  queue.sync([&] {
    onMain = queue.onMainThread();
    // If this were queued instead of run directly, the main thread would wait for a block that
    // only it can run.
    queue.sync([&] { inner = true; });
  });
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace ql::statusitem::sim
