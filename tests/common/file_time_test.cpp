/*
 * Checks how a file's modification time becomes UTC text, from a path, a stat result or plain
 * seconds. The tests stamp real files with chosen times and expect empty text where no time can be
 * given.
 */
#include "common/file_time.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::file_time {
namespace {

using velquin::testing::TempDir;
using velquin::testing::write_file;

// A failed assertion here leaves only this helper, not the calling test.
void set_mtime(const std::filesystem::path& path, time_t seconds, long nanoseconds) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileTime, RendersUtcWholeSecondsOfARealFile) {
  // The time zone must not leak in: render under a zone far from UTC.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  TempDir dir;
  const auto file = dir / "a.mp3";
  write_file(file, "x");
  // The fraction is dropped, not rounded: 09.7 seconds gives 09, not 10.
  set_mtime(file, 1709647629, 700'000'000);  // 2024-03-05 14:07:09.7 UTC
  EXPECT_EQ(text_for_path(file), "2024-03-05T14:07:09Z");
  struct stat info{};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(text_from_stat(info), "2024-03-05T14:07:09Z");
}

TEST(FileTime, EpochIsATimeButEarlierIsNone) {
  TempDir dir;
  const auto file = dir / "old.flac";
  write_file(file, "x");
  set_mtime(file, 0, 0);
  EXPECT_EQ(text_for_path(file), "1970-01-01T00:00:00Z");
  set_mtime(file, -302486400, 0);  // 1960-06-01
  EXPECT_EQ(text_for_path(file), "");
  // The seconds field is -1 here; rounding the sum toward zero would wrongly give the epoch.
  set_mtime(file, -1, 999'999'999);  // 0.000000001 s before the epoch
  EXPECT_EQ(text_for_path(file), "");
}

TEST(FileTime, UnreadableFileGivesEmptyText) {
  TempDir dir;
  EXPECT_EQ(text_for_path(dir / "missing.mp3"), "");
}

TEST(FileTime, FarFutureStillRenders) {
  // This is the last second with a four-digit year.
  EXPECT_EQ(text_from_seconds(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(text_from_seconds(INT64_MAX), "");
}

}  // namespace
}  // namespace velquin::file_time
