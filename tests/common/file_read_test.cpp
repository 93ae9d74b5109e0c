/*
 * Checks a whole-file read that yields either the complete bytes or an error text. Each test
 * builds its own temporary folder or uses a system path, calls the reader on a path, and compares
 * the content or the exact error. The cases cover binary content, missing paths, folders, links,
 * special files and the size cap.
 */
#include "common/file_read.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::file_read {
namespace {

namespace fs = std::filesystem;

TEST(ReadWholeFile, GivesEveryByteOrTheSystemText) {
  testing::TempDir temp;
  std::string bytes(200'000, 'a');
  // A zero byte near the start shows that the content is not cut where a C string would end.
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

// Player files are read with bounds: a FIFO or a device answers a clear
// refusal at once, and a file above the cap loads nothing.
TEST(ReadWholeFile, RefusesSpecialFilesAndFilesAboveTheCap) {
  testing::TempDir temp;
  const fs::path pipe = temp.path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const fs::path zero = temp.path() / "zero";
  // The refusal names the link, not the endless device behind it, so the path itself is judged and
  // not its target.
  fs::create_symlink("/dev/zero", zero);
  testing::write_file(temp.path() / "ten", "0123456789");
  fs::create_symlink(temp.path() / "ten", temp.path() / "ten-link");

  EXPECT_EQ(read_whole_file(pipe).error(), pipe.string() + " is a FIFO (named pipe), not a regular file");
  EXPECT_EQ(read_whole_file(zero).error(), zero.string() + " is a symbolic link, not a regular file");
  EXPECT_EQ(read_whole_file(temp.path() / "ten-link").error(),
            (temp.path() / "ten-link").string() + " is a symbolic link, not a regular file");
  if (fs::exists("/dev/null")) {
    EXPECT_EQ(read_whole_file("/dev/null").error(), "/dev/null is a character device, not a regular file");
  }
  // The cap is inclusive: ten bytes pass a cap of 10 and are refused at 9.
  EXPECT_EQ(read_whole_file(temp.path() / "ten", 10), "0123456789");
  EXPECT_EQ(read_whole_file(temp.path() / "ten", 9).error(),
            (temp.path() / "ten").string() + " is larger than 9 bytes, refusing to load it");
  EXPECT_EQ(kMaxWholeFileBytes, 256u << 20);
}

}  // namespace
}  // namespace velquin::file_read
