#include "statusitem/sim/main_queue.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ql::statusitem::sim {

struct MainQueue::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void()>> blocks;  // guarded by mu
  std::thread::id mainId;  // written before the thread is started
  pid_t tid = 0;           // written by the main thread before it serves
  std::condition_variable started;
  bool running = false;    // guarded by mu
};

MainQueue& MainQueue::shared() {
  // Leaked on purpose: a static object would be destroyed at exit while its
  // thread still waits on the queue's mutex.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

MainQueue::MainQueue() : state_(new State) {
  State* s = state_;
  std::thread t([s] {
    {
      std::lock_guard lock(s->mu);
      s->tid = gettid();
      s->running = true;
    }
    s->started.notify_all();
    std::unique_lock lock(s->mu);
    for (;;) {
      s->wake.wait(lock, [s] { return !s->blocks.empty(); });
      std::function<void()> block = std::move(s->blocks.front());
      s->blocks.pop_front();
      lock.unlock();
      block();
      // Destroy what the block captured before taking the lock again, as a
      // dispatch queue releases a block once it has run.
      block = nullptr;
      lock.lock();
    }
  });
  {
    std::unique_lock lock(s->mu);
    s->mainId = t.get_id();
    s->started.wait(lock, [s] { return s->running; });
  }
  t.detach();
}

void MainQueue::post(std::function<void()> block) {
  {
    std::lock_guard lock(state_->mu);
    state_->blocks.push_back(std::move(block));
  }
  state_->wake.notify_one();
}

void MainQueue::sync(const std::function<void()>& block) {
  if (onMainThread()) {
    if (block) block();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    if (block) block();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

bool MainQueue::onMainThread() const {
  std::lock_guard lock(state_->mu);
  return std::this_thread::get_id() == state_->mainId;
}

pid_t MainQueue::threadId() const {
  std::lock_guard lock(state_->mu);
  return state_->tid;
}

}  // namespace ql::statusitem::sim
