#include "common/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velquin::task_pool {
namespace {

using namespace std::chrono_literals;

// With one thread the tasks run one after the other in submission order,
// even when they queue up behind a task that is still running.
TEST(TaskPool, OneThreadRunsTasksInSubmissionOrder) {
  std::vector<int> ran;  // written by the pool's one thread only
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::vector<std::future<void>> done;
  {
    TaskPool pool(1);
    ASSERT_EQ(pool.thread_count(), 1u);
    done.push_back(pool.submit([opened, &ran] {
      opened.wait();
      ran.push_back(0);
    }));
    for (int i = 1; i < 50; ++i) done.push_back(pool.submit([i, &ran] { ran.push_back(i); }));
    gate.set_value();
    for (auto& task : done) task.get();
  }
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
}

// Every future answers its own task's value, whatever thread ran it, and the
// threads really run at once: two tasks that wait for each other finish.
TEST(TaskPool, SeveralThreadsRunAtOnceAndEachFutureHoldsItsOwnValue) {
  TaskPool pool(4);
  ASSERT_EQ(pool.thread_count(), 4u);
  std::atomic<int> arrived = 0;
  auto meet = [&arrived] {
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (arrived.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return arrived.load() >= 2;
  };
  auto first = pool.submit(meet);
  auto second = pool.submit(meet);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  std::vector<std::future<long>> squares;
  for (long i = 0; i < 200; ++i) squares.push_back(pool.submit([i] { return i * i; }));
  for (long i = 0; i < 200; ++i) EXPECT_EQ(squares[i].get(), i * i);
}

// A task that throws hands its exception to its own future; the pool and the
// tasks after it carry on.
TEST(TaskPool, AThrowingTaskFailsOnlyItsOwnFuture) {
  for (unsigned threads : {0u, 1u, 3u}) {
    SCOPED_TRACE(threads);
    TaskPool pool(threads);
    auto failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    auto after = pool.submit([] { return 7; });
    EXPECT_THROW(
        {
          try {
            failing.get();
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "task failed");
            throw;
          }
        },
        std::runtime_error);
    EXPECT_EQ(after.get(), 7);
  }
}

// Tasks nobody waits for still run before the pool goes.
TEST(TaskPool, DestructionRunsEveryQueuedTask) {
  std::atomic<int> ran = 0;
  {
    TaskPool pool(2);
    for (int i = 0; i < 100; ++i) {
      (void)pool.submit([&ran] {
        std::this_thread::sleep_for(100us);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 100);
}

// A pool without threads runs each task inside submit, on the caller's
// thread, so its result is ready before submit returns.
TEST(TaskPool, WithoutThreadsTasksRunInsideSubmit) {
  TaskPool pool(0);
  EXPECT_EQ(pool.thread_count(), 0u);
  const auto caller = std::this_thread::get_id();
  auto ran_on = pool.submit([] { return std::this_thread::get_id(); });
  ASSERT_EQ(ran_on.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ran_on.get(), caller);
}

// A pool that is given no task starts and stops cleanly.
TEST(TaskPool, NoTasksAtAll) {
  for (unsigned threads : {0u, 1u, 8u}) {
    TaskPool pool(threads);
    EXPECT_EQ(pool.thread_count(), threads);
  }
}

}  // namespace
}  // namespace velquin::task_pool
