#include "library/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <mutex>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tdebuglistener.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "common/file_name.h"
#include "common/file_time.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "library/tag_io.h"

namespace velquin::models {

std::string cap_string(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars && utf8::is_valid(text)) return std::string(text);
  if (!utf8::is_valid(text)) return cap_string(utf8::to_valid_lossy(text), max_chars);
  return std::string(utf8::take_code_points(text, max_chars));
}

}  // namespace velquin::models

namespace velquin::metadata {
namespace {

constexpr std::array<CodecEntry, 24> kCodecTable = {{
    {"mp3", "MP3"},   {"mp2", "MP2"},    {"m4a", "AAC"}, {"aac", "AAC"},  {"m4r", "AAC"},      {"ogg", "OGG"},
    {"opus", "OPUS"}, {"flac", "FLAC"},  {"wav", "WAV"}, {"aif", "AIFF"}, {"aiff", "AIFF"},    {"wma", "WMA"},
    {"ape", "APE"},   {"wv", "WavPack"}, {"mka", "MKA"}, {"ac3", "AC3"},  {"caf", "CAF"},      {"amr", "AMR"},
    {"mid", "MIDI"},  {"midi", "MIDI"},  {"mmf", "MMF"}, {"au", "AU"},    {"ra", "RealAudio"}, {"ram", "RealAudio"},
}};

// TagLib reports parse problems through a global listener that prints to
// standard error; a library scan must stay quiet.
class SilentDebugListener final : public TagLib::DebugListener {
 public:
  void printMessage(const TagLib::String&) override {}
};

void silence_taglib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: TagLib keeps the pointer for the life of the process.
    static auto* listener = new SilentDebugListener();
    TagLib::setDebugListener(listener);
  });
}

// What the tag reader found in a file it could parse.
struct Reading {
  std::optional<TagLib::PropertyMap> tag;  // the one tag whose items are used
  int length_ms = 0;
  int sample_rate = 0;
};

// Tags of one file in priority order: the format's primary tag first. The
// first that holds any item wins; items are never merged across tags, so a
// stale ID3v1 artist cannot creep in beside a newer ID3v2 title. Item maps
// are built only as far as needed: usually the primary tag's alone.
class TagCandidates {
 public:
  template <class TagT>
  void add(bool present, const TagT* tag) {
    if (present && tag != nullptr) readers_.push_back([tag] { return tag->properties(); });
  }
  std::optional<TagLib::PropertyMap> first_non_empty() const {
    for (const auto& read : readers_) {
      TagLib::PropertyMap map = read();
      if (!map.isEmpty()) return map;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::function<TagLib::PropertyMap()>> readers_;
};

template <class FileT>
std::optional<Reading> finish(const FileT& file, const TagCandidates& tags) {
  if (!file.isValid()) return std::nullopt;
  Reading reading;
  reading.tag = tags.first_non_empty();
  if (const auto* properties = file.audioProperties()) {
    reading.length_ms = properties->lengthInMilliseconds();
    reading.sample_rate = properties->sampleRate();
  }
  return reading;
}

// Picks the reader by the extension alone: content sniffing would read an MP3
// renamed ".wma" as MP3, or a Matroska file carrying FLAC as FLAC.
std::optional<Reading> read_with_taglib(const std::filesystem::path& path, std::string_view ext) {
  // Opened only by the branch that has a reader for the extension.
  std::optional<tag_io::ReadStream> stream;
  const auto open = [&] { return &stream.emplace(path); };
  TagCandidates tags;
  if (ext == "mp3" || ext == "mp2" || ext == "aac") {
    // ADTS streams carry their tags as ID3v2 too. A file that ends in zeros
    // (preallocated, or cut off while written) is read without its audio
    // properties: without a Xing header TagLib would look for the last frame
    // by searching backward through every zero byte of it.
    const bool ends_in_zeros = open()->ends_in_zeros();
    TagLib::MPEG::File file(&*stream, TagLib::ID3v2::FrameFactory::instance(), /*readProperties=*/!ends_in_zeros);
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasID3v2Tag(), file.ID3v2Tag());
    tags.add(file.hasAPETag(), file.APETag());
    tags.add(file.hasID3v1Tag(), static_cast<const TagLib::Tag*>(file.ID3v1Tag()));
    return finish(file, tags);
  }
  if (ext == "m4a" || ext == "m4r") {
    TagLib::MP4::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasMP4Tag(), file.tag());
    return finish(file, tags);
  }
  if (ext == "ogg") {
    TagLib::Ogg::Vorbis::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(true, file.tag());
    return finish(file, tags);
  }
  if (ext == "opus") {
    TagLib::Ogg::Opus::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(true, file.tag());
    return finish(file, tags);
  }
  if (ext == "flac") {
    TagLib::FLAC::File file(open(), TagLib::ID3v2::FrameFactory::instance());
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasXiphComment(), file.xiphComment());
    tags.add(file.hasID3v2Tag(), file.ID3v2Tag());
    tags.add(file.hasID3v1Tag(), static_cast<const TagLib::Tag*>(file.ID3v1Tag()));
    return finish(file, tags);
  }
  if (ext == "wav") {
    TagLib::RIFF::WAV::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasID3v2Tag(), file.ID3v2Tag());
    tags.add(file.hasInfoTag(), static_cast<const TagLib::Tag*>(file.InfoTag()));
    return finish(file, tags);
  }
  if (ext == "aif" || ext == "aiff") {
    TagLib::RIFF::AIFF::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasID3v2Tag(), file.tag());
    return finish(file, tags);
  }
  if (ext == "wma") {
    TagLib::ASF::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(true, file.tag());
    return finish(file, tags);
  }
  if (ext == "ape") {
    TagLib::APE::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasAPETag(), file.APETag());
    tags.add(file.hasID3v1Tag(), static_cast<const TagLib::Tag*>(file.ID3v1Tag()));
    return finish(file, tags);
  }
  if (ext == "wv") {
    TagLib::WavPack::File file(open());
    if (!file.isValid()) return std::nullopt;
    tags.add(file.hasAPETag(), file.APETag());
    tags.add(file.hasID3v1Tag(), static_cast<const TagLib::Tag*>(file.ID3v1Tag()));
    return finish(file, tags);
  }
  // mka, ac3, caf, amr, mid, midi, mmf, au, ra, ram and everything else: no
  // reader, the record comes from the file name.
  return std::nullopt;
}

// The item stored under `key`, which must be upper case ASCII. PropertyMap
// stores its keys upper-cased and upper-cases every key it is asked for; the
// keys asked for here already are, so the plain map look-up gives the same
// answer without converting each key again.
TagLib::PropertyMap::ConstIterator find_item(const TagLib::PropertyMap& map, const char* key) {
  return static_cast<const TagLib::SimplePropertyMap&>(map).find(TagLib::String(key));
}

// An item's first value, made valid UTF-8; an item that is present but holds
// no value is the empty text, not a missing item.
std::optional<std::string> item_text(const TagLib::PropertyMap& map, const char* key) {
  const auto it = find_item(map, key);
  if (it == map.end()) return std::nullopt;
  if (it->second.isEmpty()) return std::string();
  return utf8::to_valid_lossy(it->second.front().to8Bit(true));
}

std::optional<std::string> capped_item(const TagLib::PropertyMap& map, const char* key) {
  auto text = item_text(map, key);
  if (!text) return std::nullopt;
  return models::cap_string(*text, kMaxTagTextChars);
}

// An optional sign and the leading ASCII digits as a 32-bit number: "7/12" is
// 7, "2019-05-01" is 2019, "-5" is -5. No digits, or a number beyond 32 bits,
// counts as missing. (TagLib's own track() would turn "-5" into 4294967291.)
std::optional<int32_t> parse_leading_number(std::string_view text) {
  text = utf8::trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int64_t value = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > int64_t{INT32_MAX} + 1) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> number_item(const TagLib::PropertyMap& map, const char* key) {
  const auto text = item_text(map, key);
  return text ? parse_leading_number(*text) : std::nullopt;
}

// The overall bit rate in kbit/s: the whole file over its playing time
// (bits per millisecond are kilobits per second), rounded to the nearest
// whole number, halves up. Absent when it would be 0 or beyond 32 bits.
std::optional<int32_t> overall_bitrate(int64_t file_size, int64_t duration_ms) {
  if (duration_ms <= 0 || file_size <= 0 || file_size > INT64_MAX / 8) return std::nullopt;
  const int64_t bits = file_size * 8;
  const int64_t remainder = bits % duration_ms;
  const int64_t kbps = bits / duration_ms + (remainder >= duration_ms - remainder ? 1 : 0);
  if (kbps <= 0 || kbps > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(kbps);
}

void fill_from_tag(AudioMeta& meta, const TagLib::PropertyMap& tag, const std::string& stem) {
  meta.title = capped_item(tag, "TITLE").value_or(models::cap_string(stem, kMaxTagTextChars));
  meta.artist = capped_item(tag, "ARTIST").value_or(std::string(kUnknown));
  meta.album = capped_item(tag, "ALBUM").value_or(std::string(kUnknown));
  meta.album_artist = capped_item(tag, "ALBUMARTIST").value_or(meta.artist);
  meta.genre = capped_item(tag, "GENRE");
  meta.track_no = number_item(tag, "TRACKNUMBER");
  if (!meta.track_no) meta.track_no = extract_track_no_from_filename(stem);
  meta.disc_no = number_item(tag, "DISCNUMBER");
  meta.year = find_item(tag, "DATE") != tag.end() ? number_item(tag, "DATE") : number_item(tag, "YEAR");
}

void fill_from_name(AudioMeta& meta, const std::string& stem) {
  meta.title = models::cap_string(stem, kMaxTagTextChars);
  meta.artist = std::string(kUnknown);
  meta.album = std::string(kUnknown);
  meta.album_artist = std::string(kUnknown);
  meta.track_no = extract_track_no_from_filename(stem);
}

}  // namespace

std::span<const CodecEntry> codec_table() { return kCodecTable; }

std::string_view codec_label(std::string_view lower_extension) {
  for (const auto& entry : kCodecTable) {
    if (entry.extension == lower_extension) return entry.label;
  }
  return kUnknown;
}

bool is_audio_extension(std::string_view lower_extension) {
  for (const auto& entry : kCodecTable) {
    if (entry.extension == lower_extension) return true;
  }
  return false;
}

Result<AudioMeta> parse_audio_file(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Err("Cannot read file metadata: " + last_os_error_text());

  AudioMeta meta;
  meta.mtime = file_time::text_from_stat(info);
  meta.file_size = static_cast<int64_t>(info.st_size);
  const file_name::Parts name = file_name::split(path);
  meta.codec = std::string(codec_label(name.extension));

  silence_taglib();
  const std::optional<Reading> reading = read_with_taglib(path, name.extension);
  if (reading && reading->tag) {
    fill_from_tag(meta, *reading->tag, name.stem);
  } else {
    fill_from_name(meta, name.stem);
  }
  if (reading) {
    // Zero means the reader could not measure it (random bytes named ".mp3"
    // parse as MPEG with every property 0).
    meta.duration_ms = std::max(reading->length_ms, 0);
    meta.bitrate = overall_bitrate(meta.file_size, meta.duration_ms);
    if (reading->sample_rate > 0) meta.sample_rate = reading->sample_rate;
  }
  return meta;
}

std::optional<int32_t> extract_track_no_from_filename(std::string_view stem) {
  const std::string_view trimmed = utf8::trim(stem);
  std::size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  int64_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    value = value * 10 + (trimmed[i] - '0');
    if (value > INT32_MAX) return std::nullopt;  // too long for a 32-bit number
  }
  if (value < 1 || value > 9999) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace velquin::metadata
