#include "common/file_read.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::file_read {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, GivesEveryByteOrTheSystemText) {
  testing::TempDir temp;
  std::string bytes(200'000, 'a');
  bytes[1] = '\0';
  testing::write_file(temp.path() / "data", bytes);
  EXPECT_EQ(read_whole_file(temp.path() / "data"), bytes);
  EXPECT_EQ(read_whole_file(temp.path() / "missing").error(), "No such file or directory");
  EXPECT_EQ(read_whole_file(temp.path()).error(), "Is a directory");
}

// Files under /proc report size 0; the reader must not trust that.
TEST(ReadWholeFile, ReadsPastAReportedSizeOfZero) {
  if (!fs::exists("/proc/self/mountinfo")) GTEST_SKIP() << "no /proc on this system";
  auto text = read_whole_file("/proc/self/mountinfo");
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->empty());
}

}  // namespace
}  // namespace velquin::file_read
