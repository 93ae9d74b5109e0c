#pragma once
// Tag reading: one audio file turned into an AudioMeta record.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velquin::models {

// The text cut to at most max_chars characters (code points). A text of at
// most max_chars bytes comes back unchanged; a capped text can take up to
// four bytes per character. Invalid UTF-8 is first made valid (U+FFFD).
std::string cap_string(std::string_view text, std::size_t max_chars);

}  // namespace velquin::models

namespace velquin::metadata {

// The tags, stream properties, codec label, size and file time text of one
// audio file, as stored in one row of `tracks`.
struct AudioMeta {
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::optional<int32_t> track_no;
  std::optional<int32_t> disc_no;
  std::optional<int32_t> year;
  std::optional<std::string> genre;
  int64_t duration_ms = 0;
  std::string codec;
  std::optional<int32_t> bitrate;
  std::optional<int32_t> sample_rate;
  int64_t file_size = 0;
  std::string mtime;
};

// Tag texts (and a title taken from the file name) keep at most this many
// characters.
inline constexpr std::size_t kMaxTagTextChars = 500;

// What an unknown artist, album or codec is called.
inline constexpr std::string_view kUnknown = "Unknown";

struct CodecEntry {
  std::string_view extension;  // lower-case, no dot
  std::string_view label;
};

// The audio extensions the library collects, with their codec labels.
std::span<const CodecEntry> codec_table();

// The label for a lower-case extension; "Unknown" for any other.
std::string_view codec_label(std::string_view lower_extension);

// Whether a lower-case extension is one of the collected audio extensions.
bool is_audio_extension(std::string_view lower_extension);

// Reads one file. The only error is "Cannot read file metadata: <os text>"
// when the file's own metadata cannot be read; a file whose content cannot be
// parsed still gives a record built from its name, size and time.
Result<AudioMeta> parse_audio_file(const std::filesystem::path& path);

// The number at the start of a file stem ("07 Song" -> 7), kept only in
// 1..9999 so that "2024 Remaster" counts but "10000 Hz" does not.
std::optional<int32_t> extract_track_no_from_filename(std::string_view stem);

}  // namespace velquin::metadata
