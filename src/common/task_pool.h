#pragma once
// The one pool of helper threads that a call keeps for its own duration (the
// scan's art workers, the planner's placing and manifest reading), as
// opposed to worker::spawn's detached threads that outlive the call.
//
// Tasks are taken in the order they were submitted; with one thread they
// also run in that order, one after the other. Each task's value, or the
// exception it threw, comes back through its future. A pool whose threads
// the system refused (or that was asked for none) runs each task inside
// submit(), so work is never lost for want of a thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velquin::task_pool {

// The machine's cores, at least 1 and at most `cap`: how many threads a pool
// for work that keeps every core busy should ask for.
unsigned cores(unsigned cap);

class TaskPool {
 public:
  // Starts up to `threads` threads; those the system refuses are left out.
  explicit TaskPool(unsigned threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every task still queued, then joins the threads.
  ~TaskPool();

  template <class F>
  std::future<std::invoke_result_t<F>> submit(F task) {
    std::packaged_task<std::invoke_result_t<F>()> packaged(std::move(task));
    auto result = packaged.get_future();
    if (threads_.empty()) {
      packaged();
    } else {
      enqueue(std::move(packaged));
    }
    return result;
  }

  // Threads actually running; 0 when every task runs inside submit().
  std::size_t thread_count() const { return threads_.size(); }

 private:
  void enqueue(std::move_only_function<void()> task);
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> tasks_;  // guarded by mutex_
  bool stopping_ = false;                              // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace velquin::task_pool
