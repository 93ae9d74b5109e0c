#pragma once
// A gate a worker can wait on, opened by the test: holds started workers
// until the test has looked at the state it wants to see.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velquin::testing {

struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;

  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mutex);
    opened_cv.wait(hold, [&] { return opened; });
  }
  // Whether the gate opened within the limit.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex);
    return opened_cv.wait_for(hold, limit, [&] { return opened; });
  }
};

}  // namespace velquin::testing
