#pragma once
// Tag reading: one audio file turned into an AudioMeta record.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace velquin::metadata
