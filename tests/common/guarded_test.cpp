#include "common/guarded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace velquin {
namespace {

TEST(Guarded, ChangesPersistBetweenLocks) {
  Guarded<std::string> text(lock_rank::kNone, "a");
  {
    auto guard = text.lock();
    ASSERT_TRUE(guard);
    **guard += "b";
  }
  auto guard = text.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, "ab");
}

TEST(Guarded, ExceptionThroughHeldGuardPoisons) {
  Guarded<int> value(lock_rank::kNone, 1);
  EXPECT_THROW(
      {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  EXPECT_TRUE(value.is_poisoned());
}

TEST(Guarded, ExceptionOnAnotherThreadPoisons) {
  Guarded<int> value(lock_rank::kNone, 1);
  std::thread worker([&] {
    try {
      auto guard = value.lock();
      throw std::runtime_error("worker failed");
    } catch (const std::exception&) {
    }
  });
  worker.join();
  auto again = value.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kPoisonedLockText);
}

// A destructor that runs while an exception unwinds may lock, work and
// unlock normally; only a guard the exception passes through is poisoned.
struct LocksInDestructor {
  Guarded<int>* value;
  ~LocksInDestructor() {
    auto guard = value->lock();
    if (guard) **guard += 1;
  }
};

TEST(Guarded, GuardUsedNormallyDuringUnwindingDoesNotPoison) {
  Guarded<int> value(lock_rank::kNone, 0);
  try {
    LocksInDestructor cleanup{&value};
    throw std::runtime_error("unrelated");
  } catch (const std::exception&) {
  }
  auto guard = value.lock();
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_EQ(**guard, 1);
}

TEST(Guarded, ReleasedGuardIsNotPoisonedByALaterException) {
  Guarded<int> value(lock_rank::kNone, 0);
  try {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    guard->unlock();
    throw std::runtime_error("after the work");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(value.lock());
}

// Notes that its thread has taken its place in line for a lock.
class QueuedFlag final : public lock_wait::Observer {
 public:
  void on_lock_wait(bool waiting) noexcept override {
    if (waiting) queued = true;
  }
  std::atomic<bool> queued{false};
};

// A thread that appends `mark` to `order` under its lock; returns once that
// thread waits in line for the lock (held by the caller).
std::thread queue_for(Guarded<std::string>& order, char mark) {
  auto flag = std::make_shared<QueuedFlag>();
  std::thread locker([&order, mark, flag] {
    lock_wait::ScopedObserver observed(flag.get());
    auto guard = order.lock();
    if (guard) **guard += mark;
  });
  while (!flag->queued) std::this_thread::yield();
  return locker;
}

TEST(Guarded, TheLockGoesToWaitersInArrivalOrderBeforeAnImmediateRelock) {
  Guarded<std::string> order(lock_rank::kNone);
  auto holder = order.lock();
  ASSERT_TRUE(holder);
  std::thread first = queue_for(order, 'a');
  std::thread second = queue_for(order, 'b');
  holder->unlock();
  {
    // Released and taken again at once, as a job's worker does between steps.
    auto again = order.lock();
    ASSERT_TRUE(again);
    **again += 'c';
  }
  first.join();
  second.join();
  auto result = order.lock();
  ASSERT_TRUE(result);
  EXPECT_EQ(**result, "abc");
}

#ifndef NDEBUG
TEST(GuardedDeathTest, WrongLockOrderAbortsInDebugBuilds) {
  Guarded<int> database(lock_rank::kDatabase, 0);
  Guarded<int> jobs(lock_rank::kJobs, 0);
  EXPECT_DEATH(
      {
        auto first = database.lock();
        auto second = jobs.lock();
      },
      "lock order violation");
}
#endif

}  // namespace
}  // namespace velquin
