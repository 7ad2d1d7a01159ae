// Fixtures shared by the kernel tests, beside the helper tests' own kit
// (the stand-in kernel, waiting for a condition).
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "clients/core/helper/testing/test_kit.h"
#include "common/fileutil.h"
#include "common/testing/temp_dir.h"

namespace ql::testing {

// Counts calls from other threads and lets a test wait for the next one.
class CallCounter {
 public:
  void operator()() {
    {
      std::lock_guard<std::mutex> l(mu_);
      n_++;
    }
    cv_.notify_all();
  }
  // Waits until at least `n` calls were made (or a minute passed); the count.
  int waitFor(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::minutes(1), [&] { return n_ >= n; });
    return n_;
  }
  int count() {
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace ql::testing
