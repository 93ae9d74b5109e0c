#pragma once
// AlbumArtInfo: what the album-art commands answer about one album's art.
// One of the models records; kept in its own header beside models.h.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"

namespace velquin::models {

struct AlbumArtInfo {
  int64_t album_id = 0;
  std::string art_source;               // as stored: "none", "folder", "embedded", ...
  std::optional<std::string> art_hash;  // as stored
  bool has_art = false;                 // art_source != "none"
};

// Builds the record from the stored album fields; has_art follows art_source.
AlbumArtInfo make_album_art_info(int64_t album_id, std::string art_source, std::optional<std::string> art_hash);

json::Json to_json(const AlbumArtInfo& value);
inline void to_json(json::Json& out, const AlbumArtInfo& value) { out = to_json(value); }

}  // namespace velquin::models
