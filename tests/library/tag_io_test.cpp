// The block-reading TagLib stream must hand TagLib exactly the bytes and
// positions a plain file read would: reads across block edges, reads larger
// than the kept blocks, the file's end, seeks in all three forms.
#include "library/tag_io.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/fileref.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>

#include "common/file_read.h"
#include "library/album_art.h"
#include "library_fixtures.h"
#include "support/audio_corpus.h"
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
    const std::string want = step.expect_start >= size
                                 ? std::string()
                                 : content.substr(static_cast<std::size_t>(step.expect_start), step.length);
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

// What TagLib makes of a file through a stream: tags and stream properties.
std::string taglib_reading(TagLib::IOStream* stream) {
  TagLib::FileRef file(stream);
  if (file.isNull()) return "null";
  std::string reading = file.file()->properties().toString().to8Bit(true);
  if (const auto* properties = file.audioProperties()) {
    reading += "|" + std::to_string(properties->lengthInMilliseconds()) + "|" + std::to_string(properties->bitrate()) +
               "|" + std::to_string(properties->sampleRate()) + "|" + std::to_string(properties->channels());
  }
  return reading;
}

TEST(ReadStream, TagLibReadsEveryCorpusFileAsThroughItsOwnStream) {
  TempDir dir;
  std::size_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::audio_corpus_dir())) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    auto content = file_read::read_whole_file(entry.path());
    ASSERT_TRUE(content.has_value()) << entry.path();
    // The file whole, cut short in a few places, and with its middle spoilt.
    std::vector<std::string> variants = {*content, content->substr(0, content->size() / 2),
                                         content->substr(0, content->size() - 1), content->substr(0, 200)};
    std::string spoilt = *content;
    for (std::size_t i = spoilt.size() / 3; i < spoilt.size() / 3 + 64 && i < spoilt.size(); ++i) spoilt[i] ^= 0x5a;
    variants.push_back(std::move(spoilt));
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const auto copy = dir / ("v" + std::to_string(v)) / entry.path().filename();
      testing::write_file(copy, variants[v]);
      SCOPED_TRACE(copy.string());
      TagLib::FileStream plain(copy.c_str(), /*openReadOnly=*/true);
      ReadStream blocks(copy);
      EXPECT_EQ(taglib_reading(&blocks), taglib_reading(&plain));
      ++compared;
    }
  }
  EXPECT_GT(compared, 50u);
}

TEST(ReadStream, AFileLargerThanItsBlocksReadsAlike) {
  // A picture of 300 KB puts the tag across several blocks and past what the
  // stream keeps; the audio behind it is read from the far end.
  TempDir dir;
  const std::string picture = random_bytes(300 * 1024);
  const auto path = dir / "big.mp3";
  testing::make_mp3(path, testing::Mp3Tags{.pictures = {picture, "second"}});
  TagLib::FileStream plain(path.c_str(), /*openReadOnly=*/true);
  ReadStream blocks(path);
  EXPECT_EQ(taglib_reading(&blocks), taglib_reading(&plain));
  const auto extracted = album_art::extract_embedded_art(path);
  ASSERT_TRUE(extracted.has_value());
  EXPECT_EQ(std::string(extracted->begin(), extracted->end()), picture);
}

TEST(ReadStream, TagsLargerThanTheSearchWindowReadAlike) {
  // A long constant-bit-rate MP3 without a Xing header, so TagLib finds both
  // its first frame (behind a 3 MiB ID3v2 picture) and its last one (before
  // a 3 MiB APE item): the searches must reach past tags of any size, at
  // either end, though never far past them.
  TempDir dir;
  const auto path = dir / "long.mp3";
  ASSERT_EQ(testing::run_shell("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 90 -ac 1 "
                               "-c:a libmp3lame -b:a 128k -write_xing 0 -y '" +
                               path.string() + "'"),
            0);
  {
    TagLib::MPEG::File file(path.c_str());
    ASSERT_TRUE(file.isValid());
    file.ID3v2Tag(true)->setTitle("Long");
    auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
    picture->setPicture(TagLib::ByteVector(random_bytes(3 << 20).c_str(), 3 << 20));
    file.ID3v2Tag()->addFrame(picture);
    file.APETag(true)->addValue("COMMENT", TagLib::String(std::string(3 << 20, 'c')));
    ASSERT_TRUE(file.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::APE));
  }
  const auto size = static_cast<long>(std::filesystem::file_size(path));
  ASSERT_GT(size, 6 * ReadStream::kSearchWindowBytes);
  TagLib::FileStream plain(path.c_str(), /*openReadOnly=*/true);
  ReadStream blocks(path);
  const std::string reading = taglib_reading(&blocks);
  EXPECT_EQ(reading, taglib_reading(&plain));
  EXPECT_NE(reading.find("|90"), std::string::npos) << reading;  // about 90 s long
}

}  // namespace
}  // namespace velquin::tag_io
