/*
 * Builds the cache's file names from ids and sides, and splits a given name back into those
 * numbers as text, without converting them. Both directions use the same prefix and extension
 * constants, so changing one changes what is written and what is recognised together.
 */
#include "library/art_cache_names.h"

#include <algorithm>

namespace velquin::art_cache_names {
namespace {

constexpr std::string_view kArtistPrefix = "artist_";
constexpr std::string_view kExtension = ".jpg";

// True for an empty text, since all_of finds nothing to refuse; so ".jpg" parses as an album with
// an empty id.
bool is_ascii_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string album_file(std::int64_t album_id) { return std::to_string(album_id).append(kExtension); }

std::string album_thumbnail(std::int64_t album_id, int side) {
  return std::to_string(album_id).append("_").append(std::to_string(side)).append(kExtension);
}

std::string artist_image(std::int64_t artist_id) {
  return std::string(kArtistPrefix).append(std::to_string(artist_id)).append(kExtension);
}

std::array<std::string, 3> album_files(std::int64_t album_id) {
  return {album_file(album_id), album_thumbnail(album_id, kThumbnailSmall), album_thumbnail(album_id, kThumbnailLarge)};
}

std::array<std::string, 2> album_picture_files(std::int64_t album_id) {
  return {album_thumbnail(album_id, kThumbnailLarge), album_file(album_id)};
}

std::optional<ParsedName> parse(std::string_view name) {
  // The first dot ends the stem, so "12.jpg.jpg" has the extension "jpg.jpg".
  const auto dot = name.find('.');
  if (dot == std::string_view::npos || name.substr(dot) != kExtension) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  if (stem.size() > kArtistPrefix.size() && stem.starts_with(kArtistPrefix)) {
    const std::string_view id = stem.substr(kArtistPrefix.size());
    if (!is_ascii_digits(id)) return std::nullopt;
    return ParsedName{Kind::kArtist, id, {}};
  }
  const auto underscore = stem.find('_');
  if (underscore == std::string_view::npos) {
    if (!is_ascii_digits(stem)) return std::nullopt;
    return ParsedName{Kind::kAlbum, stem, {}};
  }
  const std::string_view id = stem.substr(0, underscore);
  // For "12_300.jpg" the stem "12_300" splits into id "12" and side "300". The split is at the
  // first underscore, so in "12_300_1" the side would be "300_1", which the digit test refuses.
  const std::string_view side = stem.substr(underscore + 1);
  if (!is_ascii_digits(id) || !is_ascii_digits(side)) return std::nullopt;
  return ParsedName{Kind::kAlbumThumbnail, id, side};
}

}  // namespace velquin::art_cache_names
