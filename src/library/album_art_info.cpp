/*
 * Builds an album's art record from its stored fields and turns such a record into a JSON object.
 */
#include "library/album_art_info.h"

namespace velquin::models {

AlbumArtInfo make_album_art_info(int64_t album_id, std::string art_source, std::optional<std::string> art_hash) {
  AlbumArtInfo info;
  info.album_id = album_id;
  // Must run before art_source is moved from below; any text other than exactly "none", even an
  // empty one, counts as art.
  info.has_art = art_source != "none";
  info.art_source = std::move(art_source);
  info.art_hash = std::move(art_hash);
  return info;
}

json::Json to_json(const AlbumArtInfo& value) {
  return json::ObjectBuilder(4)
      .add("album_id", value.album_id)
      .add("art_source", value.art_source)
      .add("art_hash", value.art_hash)
      .add("has_art", value.has_art)
      .take();
}

}  // namespace velquin::models
