/*
 * Helper threads share one queue guarded by mutex_ and sleep on ready_ until a task or the stop
 * flag arrives; the destructor sets that flag, and its joins return once the queue is drained.
 */
#include "common/task_pool.h"

#include <algorithm>
#include <system_error>

namespace velquin::task_pool {

// hardware_concurrency() may answer 0 when the count is unknown, and a cap of 0 would put clamp's
// bounds out of order, so both are raised to 1.
unsigned cores(unsigned cap) { return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(cap, 1u)); }

TaskPool::TaskPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // the threads already started serve the pool
    }
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void TaskPool::enqueue(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Stopping alone does not end a thread: it leaves only when the queue is empty too.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();  // a packaged task: what it throws lands in its future
  }
}

}  // namespace velquin::task_pool
