#include "common/worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/temp_env.h"

namespace velquin::worker {
namespace {

TEST(Worker, AThrowingWorkerLeavesTheProcessAliveWithOneStderrLine) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(spawn("sync job 7", [] { throw std::runtime_error("disk full"); }));
  ASSERT_TRUE(wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[worker] sync job 7 failed: disk full\n");
  EXPECT_EQ(running_count(), 0);
}

TEST(Worker, AThreadThatCannotStartGivesTheSystemMessage) {
  set_spawn_failure_for_testing("Resource temporarily unavailable");
  bool ran = false;
  auto started = spawn("transfer", [&] { ran = true; });
  set_spawn_failure_for_testing("");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "failed to spawn thread: Resource temporarily unavailable");
  EXPECT_EQ(running_count(), 0);
  EXPECT_FALSE(ran);
}

TEST(Worker, CountsRunningWorkersUntilTheyEnd) {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  ASSERT_TRUE(spawn("waiter", [&] {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return go; });
  }));
  EXPECT_EQ(running_count(), 1);
  EXPECT_FALSE(wait_idle(std::chrono::milliseconds(0)));
  {
    std::lock_guard<std::mutex> hold(m);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(wait_idle(std::chrono::seconds(30)));
}

TEST(Worker, ExitFlushesOutputAndLeavesUnderALiveWorker) {
  testing::TempDir temp;
  const auto out_file = temp / "stdout.txt";
  EXPECT_EXIT(
      {
        std::freopen(out_file.c_str(), "w", stdout);
        (void)spawn("forever", [] {
          std::mutex m;
          std::unique_lock<std::mutex> hold(m);
          std::condition_variable().wait(hold);
        });
        std::printf("last line without newline");
        exit_after_flush(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(testing::read_file(out_file), "last line without newline");
}

}  // namespace
}  // namespace velquin::worker
