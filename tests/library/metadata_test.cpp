#include "library/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "common/file_time.h"
#include "support/audio_corpus.h"
#include "support/temp_env.h"

namespace velquin::metadata {
namespace {

namespace fs = std::filesystem;
using velquin::testing::corpus_file;
using velquin::testing::TempDir;
using velquin::testing::write_file;

AudioMeta parse_ok(const fs::path& path) {
  auto result = parse_audio_file(path);
  EXPECT_TRUE(result.has_value()) << path << ": " << result.error();
  return result.value_or(AudioMeta{});
}

fs::path copy_to(const fs::path& source, const fs::path& folder, const std::string& name) {
  const fs::path target = folder / name;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  return target;
}

// The tags and labels one file is expected to give.
struct Expected {
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::optional<int32_t> track_no;
  std::optional<int32_t> disc_no;
  std::optional<int32_t> year;
  std::optional<std::string> genre;
  std::string codec;
};

void expect_tags(const AudioMeta& meta, const Expected& want, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(meta.title, want.title);
  EXPECT_EQ(meta.artist, want.artist);
  EXPECT_EQ(meta.album, want.album);
  EXPECT_EQ(meta.album_artist, want.album_artist);
  EXPECT_EQ(meta.track_no, want.track_no);
  EXPECT_EQ(meta.disc_no, want.disc_no);
  EXPECT_EQ(meta.year, want.year);
  EXPECT_EQ(meta.genre, want.genre);
  EXPECT_EQ(meta.codec, want.codec);
}

// Size and time come from the file system, whatever the content.
void expect_file_facts(const AudioMeta& meta, const fs::path& path) {
  SCOPED_TRACE(path.string());
  EXPECT_EQ(meta.file_size, static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(meta.mtime, file_time::text_for_path(path));
  EXPECT_FALSE(meta.mtime.empty());
}

// A 1 s tone: duration within 100 ms, the overall bit rate from the file's
// size over that duration (rounded to nearest), and the tone's sample rate.
void expect_one_second_tone(const AudioMeta& meta, int32_t sample_rate, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_NEAR(static_cast<double>(meta.duration_ms), 1000.0, 100.0);
  ASSERT_GT(meta.duration_ms, 0);
  const double exact = static_cast<double>(meta.file_size) * 8.0 / static_cast<double>(meta.duration_ms);
  ASSERT_TRUE(meta.bitrate.has_value());
  EXPECT_NEAR(*meta.bitrate, exact, 0.5);
  EXPECT_EQ(meta.sample_rate, sample_rate);
}

void expect_no_stream(const AudioMeta& meta, const std::string& label) {
  SCOPED_TRACE(label);
  EXPECT_EQ(meta.duration_ms, 0);
  EXPECT_EQ(meta.bitrate, std::nullopt);
  EXPECT_EQ(meta.sample_rate, std::nullopt);
}

Expected corpus_tags(const std::string& codec) {
  return {"Corpus Tone", "Corpus Artist", "Corpus Album", "Corpus Album Artist", 7, 2, 2019, "Ambient", codec};
}

Expected name_only(const std::string& stem, const std::string& codec, std::optional<int32_t> track = {}) {
  return {stem, "Unknown", "Unknown", "Unknown", track, {}, {}, {}, codec};
}

struct CorpusRow {
  std::string file;
  Expected want;
  std::optional<int32_t> sample_rate;  // none: no stream properties expected
};

TEST(ParseAudioFile, ReadsEveryCorpusFile) {
  auto with = [](Expected e, auto change) {
    change(e);
    return e;
  };
  const CorpusRow rows[] = {
      // One file per primary tag type.
      {"tagged.mp3", corpus_tags("MP3"), 22050},                       // ID3v2
      {"tagged.m4a", corpus_tags("AAC"), 22050},                       // MP4 items
      {"lossless.m4a", corpus_tags("AAC"), 8000},                      // ALAC inside, still "AAC"
      {"tagged.ogg", corpus_tags("OGG"), 22050},                       // Vorbis comments
      {"tagged.opus", corpus_tags("OPUS"), 48000},                     // Vorbis comments
      {"tagged.flac", corpus_tags("FLAC"), 8000},                      // Vorbis comments
      {"tagged.aiff", corpus_tags("AIFF"), 8000},                      // ID3v2
      {"tagged.wma", corpus_tags("WMA"), 22050},                       // ASF attributes
      {"tagged.wv", corpus_tags("WavPack"), 8000},                     // APE tag
      // ADTS: the ID3v2 tag is read, but the reader measures no stream.
      {"tagged.aac", corpus_tags("AAC"), std::nullopt},
      // RIFF INFO holds no album artist and no disc.
      {"tagged.wav",
       with(corpus_tags("WAV"),
            [](Expected& e) {
              e.album_artist = "Corpus Artist";
              e.disc_no = {};
            }),
       8000},
      // No tag at all: the name's record, but the stream is still measured.
      {"plain.mp2", name_only("plain", "MP2"), 22050},
      {"artist_only.ogg", {"Artist Only", "Solo Artist", "Unknown", "Solo Artist", {}, {}, {}, {}, "OGG"}, 22050},
      {"title_only.opus", {"Title Only", "Unknown", "Unknown", "Unknown", {}, {}, {}, {}, "OPUS"}, 48000},
      // A present but empty title stays empty.
      {"empty_title.mp3", with(corpus_tags("MP3"), [](Expected& e) { e.title = ""; }), 22050},
      {"no_track.mp3", with(corpus_tags("MP3"), [](Expected& e) { e.track_no = {}; }), 22050},
      {"track_zero.mp3", with(corpus_tags("MP3"), [](Expected& e) { e.track_no = 0; }), 22050},
      {"track_negative.mp3", with(corpus_tags("MP3"), [](Expected& e) { e.track_no = -5; }), 22050},
      // The ID3v2 tag wins; the ID3v1 artist, genre, title and track stay out.
      {"id3v2_with_id3v1.mp3",
       {"Corpus Tone", "Unknown", "Corpus Album", "Corpus Album Artist", {}, 2, 2019, {}, "MP3"},
       22050},
      // The ID3v2 tag wins; the APE title, album, album artist and year stay out.
      {"id3v2_with_ape.mp3",
       {"Corpus Tone", "Corpus Artist", "Unknown", "Corpus Artist", 7, 2, {}, "Ambient", "MP3"},
       22050},
      // Without ID3v2, the first tag found.
      {"ape_only.mp3", {"Ape Title", "Ape Artist", "Unknown", "Ape Artist", 9, {}, {}, {}, "MP3"}, 22050},
      {"id3v1_only.mp3", {"V1 Title", "V1 Artist", "V1 Album", "V1 Artist", 4, {}, 1999, "Rock", "MP3"}, 22050},
      // The WAV's ID3v2 chunk wins over its INFO list (album "Corpus Album").
      {"wav_with_id3v2.wav", {"Chunk Title", "Chunk Artist", "Unknown", "Chunk Artist", 11, {}, {}, {}, "WAV"}, 8000},
      // Formats the tag reader has no reader for.
      {"tone.mka", name_only("tone", "MKA"), std::nullopt},
      {"tone.ac3", name_only("tone", "AC3"), std::nullopt},
      {"tone.caf", name_only("tone", "CAF"), std::nullopt},
      {"tone.au", name_only("tone", "AU"), std::nullopt},
      {"tone.mmf", name_only("tone", "MMF"), std::nullopt},
      {"tone.ra", name_only("tone", "RealAudio"), std::nullopt},
      {"junk.ape", name_only("junk", "APE"), std::nullopt},
      {"junk.amr", name_only("junk", "AMR"), std::nullopt},
      {"junk.mid", name_only("junk", "MIDI"), std::nullopt},
  };
  for (const auto& row : rows) {
    const fs::path path = corpus_file(row.file);
    const AudioMeta meta = parse_ok(path);
    expect_tags(meta, row.want, row.file);
    expect_file_facts(meta, path);
    if (row.sample_rate) {
      expect_one_second_tone(meta, *row.sample_rate, row.file);
    } else {
      expect_no_stream(meta, row.file);
    }
  }
}

// The reader follows the extension, never the content, and the codec label
// follows the name alone.
TEST(ParseAudioFile, ReaderAndLabelFollowTheExtension) {
  struct Case {
    std::string source;
    std::string name;
    Expected want;
  };
  const Case cases[] = {
      {"tagged.m4a", "ringtone.m4r", corpus_tags("AAC")},
      {"tagged.aiff", "short.aif", corpus_tags("AIFF")},
      {"tagged.mp3", "upper.MP3", corpus_tags("MP3")},
      {"tagged.flac", "mixed.Flac", corpus_tags("FLAC")},
      // An ADTS file is read as MPEG audio with ID3v2.
      {"tagged.mp3", "mpeg.aac", corpus_tags("AAC")},
      // Tagged MP3 content under other names: the tags must not be found.
      {"tagged.mp3", "07 Fake.wma", name_only("07 Fake", "WMA", 7)},
      {"tagged.mp3", "07 Fake.flac", name_only("07 Fake", "FLAC", 7)},
      {"tagged.ogg", "vorbis.opus", name_only("vorbis", "OPUS")},
      {"tone.mka", "matroska.flac", name_only("matroska", "FLAC")},
      {"tagged.m4a", "book.m4b", name_only("book", "Unknown")},
      {"tagged.flac", "no extension", name_only("no extension", "Unknown")},
      {"tagged.flac", ".flac", name_only(".flac", "Unknown")},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path path = copy_to(corpus_file(c.source), dir.path(), c.name);
    const AudioMeta meta = parse_ok(path);
    expect_tags(meta, c.want, c.name);
    expect_file_facts(meta, path);
  }
}

TEST(ParseAudioFile, UnparseableFileGivesTheNameRecord) {
  TempDir dir;
  const fs::path path = dir / "05 Intro.wma";
  std::string bytes(3000, '\0');
  std::mt19937 random(5);
  for (char& c : bytes) c = static_cast<char>(random());
  write_file(path, bytes);
  const AudioMeta meta = parse_ok(path);
  expect_tags(meta, name_only("05 Intro", "WMA", 5), "05 Intro.wma");
  expect_no_stream(meta, "05 Intro.wma");
  expect_file_facts(meta, path);
  EXPECT_EQ(meta.file_size, 3000);
}

TEST(ParseAudioFile, RandomBytesNamedMp3HaveNoStreamProperties) {
  // MPEG parsing accepts almost anything and measures zeros: those read as
  // absent, and nothing divides by a zero duration.
  TempDir dir;
  const fs::path path = dir / "noise.mp3";
  std::string bytes(8192, '\0');
  std::mt19937 random(42);
  for (char& c : bytes) c = static_cast<char>(random() & 0x7F);
  write_file(path, bytes);
  const AudioMeta meta = parse_ok(path);
  expect_no_stream(meta, "noise.mp3");
  EXPECT_EQ(meta.title, "noise");
}

TEST(ParseAudioFile, TagTrackNumberWinsOverTheFileName) {
  struct Case {
    std::string source;
    std::optional<int32_t> track_no;
  };
  const Case cases[] = {
      {"tagged.mp3", 7},          // "7/12" in the tag
      {"no_track.mp3", 3},        // no track item: from "03 Song"
      {"track_zero.mp3", 0},      // the tag's 0 stays 0
      {"track_negative.mp3", -5}, // parsed as a signed number, not 4294967291
  };
  TempDir dir;
  for (const auto& c : cases) {
    const AudioMeta meta = parse_ok(copy_to(corpus_file(c.source), dir.path(), "03 Song.mp3"));
    EXPECT_EQ(meta.track_no, c.track_no) << c.source;
  }
}

TEST(ParseAudioFile, CapsTitlesByCharactersNotBytes) {
  const AudioMeta ascii = parse_ok(corpus_file("title_600_ascii.mp3"));
  EXPECT_EQ(ascii.title, std::string(500, 'a'));
  const AudioMeta euro = parse_ok(corpus_file("title_400_euro.mp3"));
  std::string whole;
  for (int i = 0; i < 400; ++i) whole += "\xE2\x82\xAC";
  EXPECT_EQ(euro.title, whole);  // 400 characters, 1,200 bytes: kept whole
}

TEST(ParseAudioFile, StemThatIsNotUtf8IsUnknown) {
  TempDir dir;
  // No tag: the title would come from the name, which cannot be shown.
  const fs::path path = copy_to(corpus_file("plain.mp2"), dir.path(), "12 caf\xE9.mp2");
  const AudioMeta meta = parse_ok(path);
  EXPECT_EQ(meta.title, "Unknown");
  EXPECT_EQ(meta.track_no, std::nullopt);
  EXPECT_EQ(meta.codec, "MP2");
  expect_one_second_tone(meta, 22050, "non-UTF-8 stem");
}

TEST(ParseAudioFile, MissingFileIsTheOnlyError) {
  TempDir dir;
  const fs::path path = copy_to(corpus_file("tagged.mp3"), dir.path(), "gone.mp3");
  fs::remove(path);
  const auto result = parse_audio_file(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Cannot read file metadata: No such file or directory");

  write_file(dir / "file.txt", "x");
  EXPECT_EQ(parse_audio_file(dir / "file.txt" / "a.mp3").error(), "Cannot read file metadata: Not a directory");
}

TEST(ParseAudioFile, FollowsSymbolicLinks) {
  TempDir dir;
  fs::create_symlink(corpus_file("tagged.flac"), dir / "link.flac");
  const AudioMeta meta = parse_ok(dir / "link.flac");
  expect_tags(meta, corpus_tags("FLAC"), "link.flac");
  EXPECT_EQ(meta.file_size, static_cast<int64_t>(fs::file_size(corpus_file("tagged.flac"))));
}

TEST(ParseAudioFile, FileTimeBefore1970IsEmpty) {
  TempDir dir;
  const fs::path path = copy_to(corpus_file("tagged.ogg"), dir.path(), "old.ogg");
  const struct timespec times[2] = {{-315619200, 0}, {-315619200, 0}};  // 1960-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(parse_ok(path).mtime, "");
}

TEST(CodecLabel, CoversTheCollectedExtensions) {
  const std::pair<std::string, std::string> cases[] = {
      {"mp3", "MP3"},   {"mp2", "MP2"},    {"m4a", "AAC"}, {"aac", "AAC"},  {"m4r", "AAC"},      {"ogg", "OGG"},
      {"opus", "OPUS"}, {"flac", "FLAC"},  {"wav", "WAV"}, {"aif", "AIFF"}, {"aiff", "AIFF"},    {"wma", "WMA"},
      {"ape", "APE"},   {"wv", "WavPack"}, {"mka", "MKA"}, {"ac3", "AC3"},  {"caf", "CAF"},      {"amr", "AMR"},
      {"mid", "MIDI"},  {"midi", "MIDI"},  {"mmf", "MMF"}, {"au", "AU"},    {"ra", "RealAudio"}, {"ram", "RealAudio"},
  };
  for (const auto& [extension, label] : cases) {
    EXPECT_EQ(codec_label(extension), label) << extension;
    EXPECT_TRUE(is_audio_extension(extension)) << extension;
  }
  EXPECT_EQ(codec_table().size(), std::size(cases));
  for (const char* other : {"", "m4b", "MP3", "txt", "spx", "mp4"}) {
    EXPECT_EQ(codec_label(other), "Unknown") << other;
    EXPECT_FALSE(is_audio_extension(other)) << other;
  }
}

TEST(ExtractTrackNo, LeadingNumberInOneTo9999) {
  const std::pair<std::string, std::optional<int32_t>> cases[] = {
      {"01 Song", 1},
      {"7", 7},
      {"007 Bond", 7},
      {"9999 Last", 9999},
      {"2024 Remaster", 2024},
      {"  12 and x", 12},
      {"\u3000"
       "12",
       12},            // ideographic space is white space
      {"\u00A0"
       "3 Nbsp",
       3},         // so is the no-break space
      {"12\u2003", 12},
      {"0 Intro", std::nullopt},
      {"00 Intro", std::nullopt},
      {"10000 Intro", std::nullopt},
      {"Intro 5", std::nullopt},
      {"+5 Song", std::nullopt},
      {"-5 Song", std::nullopt},
      {"\uFF11\uFF12 Full-width", std::nullopt},
      {"99999999999", std::nullopt},  // beyond 32 bits
      {"4294967297", std::nullopt},   // wraps to 1 in 32 bits
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Unknown", std::nullopt},
  };
  for (const auto& [stem, expected] : cases) EXPECT_EQ(extract_track_no_from_filename(stem), expected) << stem;
}

}  // namespace
}  // namespace velquin::metadata

namespace velquin::models {
namespace {

TEST(CapString, CutsByCodePoints) {
  auto repeat = [](std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"short ascii", "abc", 500, "abc"},
      {"600 ascii", std::string(600, 'x'), 500, std::string(500, 'x')},
      {"exactly the cap", std::string(500, 'x'), 500, std::string(500, 'x')},
      {"400 three-byte", repeat("\xE2\x82\xAC", 400), 500, repeat("\xE2\x82\xAC", 400)},
      {"600 three-byte", repeat("\xE2\x82\xAC", 600), 500, repeat("\xE2\x82\xAC", 500)},
      {"four-byte", repeat("\xF0\x9F\x8E\xB5", 501), 500, repeat("\xF0\x9F\x8E\xB5", 500)},
      {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5z", 4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"zero", "abc", 0, ""},
      {"empty", "", 5, ""},
      {"invalid bytes replaced",
       "a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_string(c.text, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace velquin::models
