// The block-reading TagLib stream must hand TagLib exactly the bytes and
// positions a plain file read would: reads across block edges, reads larger
// than the kept blocks, the file's end, seeks in all three forms.
#include "library/tag_io.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::tag_io {
namespace {

using testing::TempDir;
using Stream = TagLib::IOStream;
constexpr long kBlock = static_cast<long>(ReadStream::kBlockBytes);

std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string as_string(const TagLib::ByteVector& bytes) { return std::string(bytes.data(), bytes.size()); }

TEST(ReadStream, ReadsAndSeeksLikeAPlainFile) {
  TempDir dir;
  const std::string content = random_bytes(5 * kBlock + 123);
  const long size = static_cast<long>(content.size());
  testing::write_file(dir / "song.mp3", content);
  ReadStream stream(dir / "song.mp3");
  ASSERT_TRUE(stream.isOpen());
  EXPECT_TRUE(stream.readOnly());
  EXPECT_EQ(stream.length(), size);
  EXPECT_EQ(std::string(stream.name()), (dir / "song.mp3").string());

  struct Step {
    long offset;
    Stream::Position from;
    unsigned long length;
    long expect_start;  // where the read should begin
  };
  const Step steps[] = {
      {0, Stream::Beginning, 10, 0},                   // the start
      {kBlock - 4, Stream::Beginning, 8, kBlock - 4},  // across one block edge
      {-128, Stream::End, 128, size - 128},            // a tag at the end
      {kBlock - 1, Stream::Beginning, static_cast<unsigned long>(2 * kBlock + 2), kBlock - 1},  // three blocks
      {100, Stream::Current, 3 * kBlock, 3 * kBlock + 101},                                      // direct read
      {-10, Stream::End, 100, size - 10},  // short read at the end
      {size + 5, Stream::Beginning, 10, size + 5},  // past the end: nothing
      {0, Stream::Beginning, 0, 0},                 // a zero-length read
      {2 * kBlock, Stream::Beginning, static_cast<unsigned long>(size), 2 * kBlock},  // more than is left
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.expect_start);
    stream.seek(step.offset, step.from);
    ASSERT_EQ(stream.tell(), step.expect_start);
    const std::string got = as_string(stream.readBlock(step.length));
    const std::string want = step.expect_start >= size ? std::string()
                                                       : content.substr(static_cast<std::size_t>(step.expect_start),
                                                                        step.length);
    EXPECT_EQ(got, want);
    EXPECT_EQ(stream.tell(), step.expect_start + static_cast<long>(got.size()));
  }

  // A seek before the start is refused and leaves the position alone.
  stream.seek(50);
  stream.seek(-51, Stream::Current);
  EXPECT_EQ(stream.tell(), 50);
  stream.seek(-size - 1, Stream::End);
  EXPECT_EQ(stream.tell(), 50);
}

TEST(ReadStream, AMissingFileIsNotOpenAndReadsNothing) {
  TempDir dir;
  ReadStream stream(dir / "gone.flac");
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(stream.length(), 0);
  EXPECT_TRUE(stream.readBlock(100).isEmpty());
}

TEST(ReadStream, AFifoOpensWithoutWaitingForAWriter) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
  ReadStream stream(dir / "pipe.mp3");
  EXPECT_TRUE(stream.isOpen());
  EXPECT_TRUE(stream.readBlock(100).isEmpty());
}

TEST(ReadStream, AFileThatShrankAfterOpeningGivesWhatItStillHolds) {
  TempDir dir;
  const std::string content = random_bytes(3 * kBlock);
  testing::write_file(dir / "song.ogg", content);
  ReadStream stream(dir / "song.ogg");
  std::filesystem::resize_file(dir / "song.ogg", kBlock + 10);
  stream.seek(kBlock);
  EXPECT_EQ(as_string(stream.readBlock(100)), content.substr(kBlock, 10));
  EXPECT_EQ(stream.tell(), kBlock + 10);
  stream.seek(2 * kBlock);
  EXPECT_TRUE(stream.readBlock(100).isEmpty());
}

}  // namespace
}  // namespace velquin::tag_io
