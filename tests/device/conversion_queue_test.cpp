#include "device/conversion_queue.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::conversion_queue {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(ConversionThreads, SettingIsAWholeNumberFromOneToTheCap) {
  struct Case {
    std::string text;
    std::optional<unsigned> threads;
  };
  const Case cases[] = {{"1", 1u},
                        {"8", 8u},
                        {"64", 64u},
                        {"0", std::nullopt},
                        {"65", std::nullopt},
                        {"", std::nullopt},
                        {"-2", std::nullopt},
                        {" 4", std::nullopt},
                        {"4x", std::nullopt},
                        {"eight", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_threads(c.text), c.threads) << "'" << c.text << "'";
}

class ConversionQueueTest : public testing::TempEnvTest {
 protected:
  // A conversion that writes its file at once.
  Convert writes(const std::string& name) {
    return [path = root() / name](const std::atomic<bool>*) -> Result<Converted> {
      write_file(path, "converted");
      return Converted(path);
    };
  }
};

// Twice the pool's size may be started and not taken; what is taken is
// handed over with its file, what is dropped or left at the end is removed.
TEST_F(ConversionQueueTest, HoldsAtMostTwiceThePoolAndRemovesWhatIsNotTaken) {
  {
    ConversionQueue queue(2, nullptr);
    for (std::size_t key = 0; key < 4; ++key) {
      ASSERT_TRUE(queue.has_room()) << key;
      queue.start(key, writes("c" + std::to_string(key)));
    }
    EXPECT_FALSE(queue.has_room());

    auto first = queue.take(0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->file(), root() / "c0");
    EXPECT_TRUE(fs::exists(root() / "c0"));
    EXPECT_TRUE(queue.has_room());
    EXPECT_FALSE(queue.holds(0));

    queue.drop(1);
    EXPECT_FALSE(queue.holds(1));
    EXPECT_FALSE(fs::exists(root() / "c1"));
    EXPECT_TRUE(queue.holds(2));
  }
  EXPECT_FALSE(fs::exists(root() / "c0"));  // the taken one went with its owner
  EXPECT_FALSE(fs::exists(root() / "c2"));
  EXPECT_FALSE(fs::exists(root() / "c3"));
}

// A conversion still queued when the job is cancelled, or when its item
// gives it up, never starts; a running one is told through its flag.
TEST_F(ConversionQueueTest, CancelAndDropReachQueuedAndRunningConversions) {
  std::atomic<bool> cancel{false};
  std::promise<void> running;
  std::atomic<int> started{0};

  ConversionQueue queue(1, &cancel);
  queue.start(0, [&](const std::atomic<bool>* dropped) -> Result<Converted> {
    running.set_value();
    while (!dropped->load()) std::this_thread::yield();  // as FFmpeg's run watches it
    return Err(std::string(sync::transcode::kCancelled));
  });
  queue.start(1, [&](const std::atomic<bool>*) -> Result<Converted> {
    ++started;
    return Converted();
  });
  running.get_future().wait();
  cancel.store(true);
  queue.drop(0);  // returns once the running one has seen its flag

  auto second = queue.take(1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), sync::transcode::kCancelled);
  EXPECT_EQ(started.load(), 0);
}

}  // namespace
}  // namespace velquin::conversion_queue
