#pragma once
// The tags of a test track as a scan would store them: title, artist and
// album, the artist as album artist, the codec and a fixed mtime. Callers set
// what their case needs on top.
#include <string>

#include "library/metadata.h"

namespace velquin::testing {

inline metadata::AudioMeta track_meta(const std::string& title, const std::string& artist, const std::string& album,
                                      const std::string& codec) {
  metadata::AudioMeta meta;
  meta.title = title;
  meta.artist = artist;
  meta.album = album;
  meta.album_artist = artist;
  meta.codec = codec;
  meta.mtime = "2024-01-01T00:00:00Z";
  return meta;
}

}  // namespace velquin::testing
