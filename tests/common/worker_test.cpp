#include "common/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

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
  EXPECT_FALSE(wait_idle(0ms));
  release.set_value();
  EXPECT_TRUE(wait_idle(30s));
  EXPECT_EQ(running_count(), 0);
}

TEST(Worker, FailingBodyLeavesProcessAlive) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(spawn("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(spawn("odd thrower", [] { throw 42; }));
  EXPECT_TRUE(wait_idle(30s));
  const std::string err = testing::internal::GetCapturedStderr();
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
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velquin::worker
