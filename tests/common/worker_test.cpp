/*
 * Checks detached workers from start to end: how they are counted and named while running, waited
 * for, kept from ending the process when they throw, and left behind at exit. The count covers the
 * whole process, so the tests wait until it is idle before they finish; otherwise a leftover
 * worker would upset the next one's numbers.
 */
#include "common/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>

#include "support/temp_env.h"

namespace velquin::worker {
namespace {

using namespace std::chrono_literals;

TEST(Worker, RunsBodyDetachedAndCountsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto status = spawn("test", [released, &started] {
    started.set_value();
    released.wait();
  });
  ASSERT_TRUE(status) << status.error();
  started.get_future().wait();
  EXPECT_EQ(running_count(), 1);
  EXPECT_EQ(running_names(), std::vector<std::string>{"test"});
  // The worker is held until release is set, so a wait of zero must report that it is still busy.
  EXPECT_FALSE(wait_idle(0ms));
  release.set_value();
  EXPECT_TRUE(wait_idle(30s));
  EXPECT_EQ(running_count(), 0);
  EXPECT_TRUE(running_names().empty());
}

// The harness passes whatever --wait-seconds says; a bound too large for the
// clock must still mean "wait", not overflow into "already passed".
TEST(Worker, TheLargestTimeoutStillWaitsForTheWorker) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(spawn("slow", [released] { released.wait(); }));
  // Runs on a thread of its own, so the test can see that the wait has not returned while the
  // worker is held.
  auto idle = std::async(std::launch::async, [] { return wait_idle(std::chrono::milliseconds::max()); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout) << "returned before the worker ended";
  release.set_value();
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(running_count(), 0);
}

TEST(Worker, FailingBodyLeavesProcessAlive) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(spawn("thrower", [] { throw std::runtime_error("boom"); }));
  // An int is not a std::exception, so it has no message to log; uncaught in a thread, either
  // throw would end the process.
  ASSERT_TRUE(spawn("odd thrower", [] { throw 42; }));
  // Must come before the captured text is read, or the messages might not be written yet.
  EXPECT_TRUE(wait_idle(30s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[worker] thrower failed: boom"), std::string::npos) << err;
  EXPECT_NE(err.find("[worker] odd thrower failed"), std::string::npos) << err;
  EXPECT_EQ(running_count(), 0);
}

TEST(Worker, StartFailureIsAnError) {
  set_spawn_failure_for_testing("Resource temporarily unavailable");
  bool ran = false;
  auto status = spawn("never", [&ran] { ran = true; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(running_count(), 0);
  set_spawn_failure_for_testing("");
  EXPECT_TRUE(spawn("now", [] {}));
  EXPECT_TRUE(wait_idle(30s));
  // Checked after the idle wait, so a body that started late would show as well.
  EXPECT_FALSE(ran);
}

TEST(Worker, ExitFlushesOutputAndLeavesUnderALiveWorker) {
  velquin::testing::TempDir temp;
  const auto out_file = temp / "stdout.txt";
  // The statement runs in a child process. Its stdout goes to a file and is buffered, so text
  // without a newline reaches the file only if the exit flushes it.
  EXPECT_EXIT(
      {
        std::freopen(out_file.c_str(), "w", stdout);
        (void)spawn("forever", [] {
          // The mutex and condition are known to this thread alone, so nobody can notify it and it
          // is still waiting when the process exits.
          std::mutex m;
          std::unique_lock<std::mutex> hold(m);
          std::condition_variable().wait(hold);
        });
        std::printf("last line without newline");
        exit_after_flush(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(velquin::testing::read_file(out_file), "last line without newline");
}

}  // namespace
}  // namespace velquin::worker
