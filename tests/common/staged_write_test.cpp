/*
 * Runs staged writes and copies on real files in a temporary folder and checks what is left after
 * success, failure and cancellation. Faults come from an operations object handed over in the
 * options: it shortens or refuses a request and passes the rest on to the real system call. The
 * tests mostly look at three things together: the returned Result, the bytes at the destination,
 * and whether a temporary file remains beside it.
 */
#include "common/staged_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_env.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using velquin::testing::read_file;
using velquin::testing::TempDir;
using velquin::testing::write_file;

// System operations with injectable faults.
class FaultyOps : public StagedFileOps {
 public:
  std::optional<std::uint64_t> no_space_at;    // writes fail with ENOSPC at this byte
  std::optional<std::uint64_t> end_of_file_at;  // the source looks shorter than fstat says
  bool read_fails = false;                      // reads fail with EIO
  bool copy_range_fails_eio = false;
  int copy_range_unsupported = 0;               // copy_file_range fails with this errno
  bool rename_fails = false;
  // Both byte counters run over the life of the object and the limits are measured against them,
  // so a case that needs a fresh limit needs a fresh object.
  std::uint64_t written = 0;
  std::uint64_t read_bytes = 0;
  int copy_range_calls = 0;

  // Once the pretended end is reached the count becomes 0 and the answer is 0, which a caller
  // takes as end of file, without touching the descriptor.
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    if (read_fails) return fail(EIO);
    count = limit_read(count);
    const ssize_t n = count == 0 ? 0 : StagedFileOps::read(fd, buffer, count);
    if (n > 0) read_bytes += static_cast<std::uint64_t>(n);
    return n;
  }
  // A request that crosses the limit is first shortened and only the next one fails, as on a disk
  // that fills up. With no_space_at at 1000, a 4096-byte write stores 1000 bytes and the following
  // call gets ENOSPC.
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    count = limit_write(count);
    if (count == 0) return fail(ENOSPC);
    const ssize_t n = StagedFileOps::write(fd, buffer, count);
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  }
  // The unsupported errno is tested first, so a case can combine it with other faults and have
  // those strike in the read and write calls used instead.
  ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
    ++copy_range_calls;
    if (copy_range_unsupported != 0) return fail(copy_range_unsupported);
    if (copy_range_fails_eio || read_fails) return fail(EIO);
    count = limit_write(limit_read(count));
    // Either limit can bring the count to 0, so the cause is decided here: a spent write budget is
    // ENOSPC, otherwise the source has ended and the answer is 0. With no_space_at at 0 the very
    // first call fails.
    if (count == 0) return no_space_at && written >= *no_space_at ? fail(ENOSPC) : 0;
    const ssize_t n = StagedFileOps::copy_file_range(in_fd, out_fd, count);
    // These bytes pass through neither read nor write above, so both counters must advance here or
    // the limits would never be reached on this road.
    if (n > 0) {
      written += static_cast<std::uint64_t>(n);
      read_bytes += static_cast<std::uint64_t>(n);
    }
    return n;
  }
  int rename(int dir_fd, const char* from, const char* to) override {
    if (rename_fails) return fail(EIO);
    return StagedFileOps::rename(dir_fd, from, to);
  }

 private:
  // Reports failure as a system call does, -1 with the cause in errno, from which texts such as
  // "Input/output error" can be made.
  static int fail(int error) {
    errno = error;
    return -1;
  }
  std::size_t limit_write(std::size_t count) const {
    if (!no_space_at) return count;
    // The inner min keeps the unsigned subtraction from wrapping: with 1200 written and a limit of
    // 1000 it gives 1000 - 1000 = 0 and not a huge count.
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, *no_space_at - std::min(written, *no_space_at)));
  }
  std::size_t limit_read(std::size_t count) const {
    if (!end_of_file_at) return count;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(count, *end_of_file_at - std::min(read_bytes, *end_of_file_at)));
  }
};

// The bytes start 7, 138, 18 and repeat only every 251 positions, since 251 is prime. That period
// does not line up with power-of-two block sizes, so a block copied twice or to the wrong place
// changes the contents.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
  return bytes;
}

// Looks only at the folder itself, not below it, and relies on is_staged_temp_name to recognise
// the files, so the name test at the end supports every check made through here.
std::vector<std::string> leftover_temp_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (is_staged_temp_name(name)) names.push_back(name);
  }
  return names;
}

// GoogleTest builds a new fixture for each test, so each has its own folder, an existing
// destination with known contents and a 3 MiB source in a different folder.
class StagedWrite : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path player() const { return temp_.path() / "player"; }
  fs::path destination() const { return player() / "track.flac"; }
  fs::path source() const { return temp_.path() / "library" / "track.flac"; }
  void SetUp() override {
    fs::create_directories(player());
    write_file(destination(), "previous contents");
    write_file(source(), pattern_bytes(3 << 20));
  }
};

TEST_F(StagedWrite, WritesBytesOverTheDestinationAndLeavesNoTemporaryFile) {
  std::uint64_t last_progress = 0;
  StagedWriteOptions options;
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, 5u);
    // Overwritten on each call, so after the write it holds the final report, which must equal the
    // full size.
    last_progress = done;
  };
  ASSERT_TRUE(staged_write_bytes(destination(), "hello", options));
  EXPECT_EQ(read_file(destination()), "hello");
  EXPECT_EQ(last_progress, 5u);
  // Empty contents must still produce a file, of size 0.
  ASSERT_TRUE(staged_write_bytes(player() / "empty.m3u", ""));
  EXPECT_EQ(fs::file_size(player() / "empty.m3u"), 0u);
  EXPECT_TRUE(leftover_temp_files(player()).empty());
}

TEST_F(StagedWrite, CopiesExactBytesThroughEveryCopyRoad) {
  struct Case {
    const char* name;
    int copy_range_error;  // 0: copy_file_range works
  };
  // The three error codes must each lead to a copy through read and write instead of a failed
  // call.
  const Case cases[] = {{"copy_file_range", 0},
                        {"fallback on EXDEV", EXDEV},
                        {"fallback on EINVAL", EINVAL},
                        {"fallback on ENOSYS", ENOSYS}};
  for (const auto& c : cases) {
    FaultyOps ops;
    ops.copy_range_unsupported = c.copy_range_error;
    StagedWriteOptions options;
    options.ops = &ops;
    std::uint64_t last_progress = 0;
    options.progress = [&](std::uint64_t done, std::uint64_t) { last_progress = done; };
    // Without this, the identical copy from the round before could pass for the result of this
    // one.
    fs::remove(destination());
    auto copied = staged_copy_file(source(), destination(), options);
    ASSERT_TRUE(copied) << c.name << ": " << copied.error();
    EXPECT_EQ(*copied, 3u << 20) << c.name;
    EXPECT_EQ(last_progress, 3u << 20) << c.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings.
    EXPECT_TRUE(read_file(destination()) == read_file(source())) << c.name;
    EXPECT_TRUE(leftover_temp_files(player()).empty()) << c.name;
  }
}

// Every fault leaves the previous destination byte-identical and no
// temporary file behind.
TEST_F(StagedWrite, FaultsLeaveThePreviousFileAndNoTemporaryFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas below captures anything.
    void (*arrange)(FaultyOps&);
    const char* error_part;
  };
  const Case cases[] = {
      {"ENOSPC at byte 1000 (copy_file_range)", [](FaultyOps& o) { o.no_space_at = 1000; }, "No space left on device"},
      {"ENOSPC at byte 1000 (read/write)",
       [](FaultyOps& o) {
         // Two faults together: EXDEV turns the copy to read and write, so the full disk is met in
         // write and not in copy_file_range.
         o.no_space_at = 1000;
         o.copy_range_unsupported = EXDEV;
       },
       "No space left on device"},
      {"ENOSPC at byte 0", [](FaultyOps& o) { o.no_space_at = 0; }, "No space left on device"},
      {"EIO on read",
       [](FaultyOps& o) {
         // ENOSYS is needed as well, because read_fails alone already makes copy_file_range answer
         // EIO and read would not be what fails.
         o.read_fails = true;
         o.copy_range_unsupported = ENOSYS;
       },
       "Failed to read"},
      {"EIO from copy_file_range", [](FaultyOps& o) { o.copy_range_fails_eio = true; }, "Input/output error"},
      {"failed rename", [](FaultyOps& o) { o.rename_fails = true; }, "Failed to replace"},
      {"source shorter than its size (copy_file_range)", [](FaultyOps& o) { o.end_of_file_at = 4096; },
       "Size mismatch"},
      {"source shorter than its size (read/write)",
       [](FaultyOps& o) {
         // The source really holds 3145728 bytes but seems to end after 4096, so a copy that took
         // end of file for success would replace the destination with a cut-off file.
         o.end_of_file_at = 4096;
         o.copy_range_unsupported = EINVAL;
       },
       "Size mismatch"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so neither faults nor byte counts carry over.
    FaultyOps ops;
    c.arrange(ops);
    StagedWriteOptions options;
    options.ops = &ops;
    auto copied = staged_copy_file(source(), destination(), options);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_NE(copied.error().find(c.error_part), std::string::npos) << c.name << ": " << copied.error();
    EXPECT_EQ(read_file(destination()), "previous contents") << c.name;
    EXPECT_TRUE(leftover_temp_files(player()).empty()) << c.name;
  }
}

TEST_F(StagedWrite, ByteWriteFaultsLeaveThePreviousFile) {
  FaultyOps no_space;
  // Three of the twelve bytes are accepted before the failure, so a partly written temporary file
  // has to be cleared away.
  no_space.no_space_at = 3;
  FaultyOps no_rename;
  no_rename.rename_fails = true;
  for (FaultyOps* ops : {&no_space, &no_rename}) {
    StagedWriteOptions options;
    options.ops = ops;
    EXPECT_FALSE(staged_write_bytes(destination(), "new contents", options));
    EXPECT_EQ(read_file(destination()), "previous contents");
    EXPECT_TRUE(leftover_temp_files(player()).empty());
  }
}

TEST_F(StagedWrite, OperationsBelongToTheCallThatIsGivenThem) {
  FaultyOps ops;
  ops.rename_fails = true;
  StagedWriteOptions faulty;
  faulty.ops = &ops;
  EXPECT_FALSE(staged_write_bytes(destination(), "new", faulty));
  // No operations are given here, so the failing rename from the call before must not have stayed
  // in effect.
  EXPECT_TRUE(staged_write_bytes(destination(), "new"));
  EXPECT_EQ(read_file(destination()), "new");
}

TEST_F(StagedWrite, CancelStopsBeforeTheDestinationChanges) {
  // Set before the call, so the result does not depend on timing.
  std::atomic<bool> cancel{true};
  StagedWriteOptions options;
  options.cancel = &cancel;
  auto copied = staged_copy_file(source(), destination(), options);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), kStagedWriteCancelled);
  EXPECT_EQ(read_file(destination()), "previous contents");
  EXPECT_TRUE(leftover_temp_files(player()).empty());
}

// The rename puts the new file in place of the link itself. Opening the destination for writing
// would follow the link and change outside.txt.
TEST_F(StagedWrite, ReplacesALinkAtTheDestinationWithoutWritingThroughIt) {
  const fs::path outside = temp_.path() / "outside.txt";
  write_file(outside, "outside");
  fs::remove(destination());
  fs::create_symlink(outside, destination());
  ASSERT_TRUE(staged_write_bytes(destination(), "new"));
  EXPECT_FALSE(fs::is_symlink(destination()));
  EXPECT_EQ(read_file(destination()), "new");
  EXPECT_EQ(read_file(outside), "outside");
}

TEST_F(StagedWrite, RefusesWhatCannotBeCopied) {
  auto from_folder = staged_copy_file(player(), player() / "copy");
  ASSERT_FALSE(from_folder);
  EXPECT_NE(from_folder.error().find("Not a regular file"), std::string::npos);
  auto missing_source = staged_copy_file(temp_.path() / "missing", player() / "copy");
  ASSERT_FALSE(missing_source);
  EXPECT_NE(missing_source.error().find("No such file or directory"), std::string::npos);
  // The temporary file belongs in the destination's own folder, as rename takes one folder for
  // both names, so a missing folder already fails at creation and is not made on the way.
  auto missing_folder = staged_write_bytes(player() / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_NE(missing_folder.error().find("Failed to create a temporary file"), std::string::npos);
  EXPECT_FALSE(fs::exists(player() / "copy"));
}

// Prefix, ending and a non-empty middle are all required; each refused name breaks at least one of
// them.
TEST(StagedTempName, RecognisesOnlyItsOwnNames) {
  EXPECT_TRUE(is_staged_temp_name(".vqstage-1a2b3c4d.part"));
  EXPECT_FALSE(is_staged_temp_name(".vqstage-.part"));
  EXPECT_FALSE(is_staged_temp_name("track.part"));
  EXPECT_FALSE(is_staged_temp_name(".vqstage-1a2b3c4d.flac"));
}

}  // namespace
}  // namespace velquin
