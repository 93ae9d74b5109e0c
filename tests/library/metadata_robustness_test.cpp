// Damaged and hostile files: whatever the bytes, parse_audio_file answers a
// record (never an error for a readable file, never a crash), and what the
// reader measures in garbage never turns into a negative or zero property.
#include <random>

#include <gtest/gtest.h>

#include "library/metadata.h"
#include "support/audio_corpus.h"
#include "support/temp_env.h"

namespace velquin::metadata {
namespace {

namespace fs = std::filesystem;
using velquin::testing::audio_corpus_dir;
using velquin::testing::read_file;
using velquin::testing::TempDir;
using velquin::testing::write_file;

void expect_record(const fs::path& path, std::string_view codec, const std::string& label) {
  const auto result = parse_audio_file(path);
  ASSERT_TRUE(result.has_value()) << label << ": " << result.error();
  EXPECT_EQ(result->codec, codec) << label;
  EXPECT_EQ(result->file_size, static_cast<int64_t>(fs::file_size(path))) << label;
  EXPECT_GE(result->duration_ms, 0) << label;
  EXPECT_GT(result->bitrate.value_or(1), 0) << label;
  EXPECT_GT(result->sample_rate.value_or(1), 0) << label;
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(audio_corpus_dir())) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string random_bytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST(ParseAudioFileRobustness, TruncatedCorpusFiles) {
  TempDir dir;
  const auto files = corpus_files();
  ASSERT_GT(files.size(), 20u);
  for (const auto& source : files) {
    const std::string bytes = read_file(source);
    const std::string codec(codec_label(source.extension().string().substr(1)));
    const std::size_t lengths[] = {0, 1, 3, 4, 8, 12, 16, 32, 64, 128, 256, 1024, bytes.size() / 2, bytes.size() - 1};
    for (const std::size_t length : lengths) {
      if (length > bytes.size()) continue;
      const fs::path path = dir / source.filename();
      write_file(path, std::string_view(bytes).substr(0, length));
      expect_record(path, codec, source.filename().string() + " cut at " + std::to_string(length));
    }
  }
}

TEST(ParseAudioFileRobustness, CorruptedCorpusFiles) {
  // A few bytes overwritten at random places: headers, tag sizes and frame
  // lengths that lie.
  TempDir dir;
  std::mt19937 random(20240305);
  for (const auto& source : corpus_files()) {
    const std::string original = read_file(source);
    const std::string codec(codec_label(source.extension().string().substr(1)));
    for (int round = 0; round < 30; ++round) {
      std::string bytes = original;
      const int changes = 1 + static_cast<int>(random() % 16);
      for (int i = 0; i < changes && !bytes.empty(); ++i) {
        // Favour the first kilobyte, where headers and tags sit.
        const std::size_t span = (random() % 2 == 0) ? std::min<std::size_t>(bytes.size(), 1024) : bytes.size();
        bytes[random() % span] = static_cast<char>(random());
      }
      const fs::path path = dir / source.filename();
      write_file(path, bytes);
      expect_record(path, codec, source.filename().string() + " round " + std::to_string(round));
    }
  }
}

TEST(ParseAudioFileRobustness, RandomBytesUnderEveryExtension) {
  // Magic numbers of the formats, so that readers get past their first check.
  const std::string prefixes[] = {
      "",
      std::string("ID3\x04\x00\x00\x00\x00\x02\x00", 10),
      std::string("ID3\x03\x00\x40\x7F\x7F\x7F\x7F", 10),  // with an extended header, huge size
      "fLaC",
      "OggS",
      std::string("RIFF\xFF\xFF\xFF\x7FWAVEfmt ", 16),
      std::string("FORM\x00\x00\x10\x00"
                  "AIFFCOMM",
                  16),
      std::string("FORM\x00\x00\x10\x00"
                  "AIFC",
                  12),
      "MAC ",
      "wvpk",
      std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16),  // ASF header
      std::string("\x00\x00\x00\x20"
                  "ftypM4A ",
                  12),
      std::string("\xFF\xFB\x90\x64", 4),  // an MPEG frame header
      std::string("\xFF\xF1\x50\x80", 4),  // an ADTS header
      "APETAGEX",
  };
  TempDir dir;
  std::mt19937 random(1);
  for (const auto& entry : codec_table()) {
    for (const auto& prefix : prefixes) {
      for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{200}, std::size_t{5000}}) {
        const fs::path path = dir / ("12 Noise." + std::string(entry.extension));
        write_file(path, prefix + random_bytes(random, size));
        expect_record(path, entry.label,
                      path.filename().string() + " after a prefix of " + std::to_string(prefix.size()));
      }
    }
    // Trailing tags whose sizes lie: ID3v1 and APE footers at the end.
    const fs::path path = dir / ("tail." + std::string(entry.extension));
    write_file(path,
               random_bytes(random, 300) + "APETAGEX" + random_bytes(random, 24) + "TAG" + random_bytes(random, 125));
    expect_record(path, entry.label, path.filename().string());
  }
}

TEST(ParseAudioFileRobustness, FolderNamedLikeAudio) {
  TempDir dir;
  fs::create_directory(dir / "album.flac");
  const auto result = parse_audio_file(dir / "album.flac");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->title, "album");
  EXPECT_EQ(result->codec, "FLAC");
  EXPECT_EQ(result->duration_ms, 0);
}

}  // namespace
}  // namespace velquin::metadata
