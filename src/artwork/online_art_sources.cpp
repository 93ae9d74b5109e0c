/*
 * Adapts the free lookup and image-writing functions to the ArtSources interface: a lookup passes
 * in the current settings, then hands on either the error or the found fields, moved into the
 * interface's own result type.
 */
#include "artwork/online_art_sources.h"

#include <utility>

#include "artwork/artist_image.h"
#include "artwork/online_lookup.h"
#include "artwork/service_settings.h"

namespace velquin::online_art_sources {

using art_fix_job::ArtSources;

http_client::Fetched<ArtSources::AlbumArt> OnlineArtSources::lookup_album_art(const std::string& album_name,
                                                                              const std::string& album_artist,
                                                                              std::uint64_t track_count) {
  auto found = online_lookup::lookup_album_art(service_settings::current(), album_name, album_artist, track_count);
  // The error is passed on whole, not just its text, so an `unreachable` description still gets to
  // the caller.
  if (!found) return std::unexpected(std::move(found.error()));
  return AlbumArt{std::move(found->image), std::move(found->source)};
}

http_client::Fetched<ArtSources::ArtistImage> OnlineArtSources::lookup_artist_image(
    const std::string& artist_name, const std::optional<std::string>& known_mbid) {
  auto found = online_lookup::lookup_artist_image(service_settings::current(), artist_name, known_mbid);
  if (!found) return std::unexpected(std::move(found.error()));
  // Initialised by position: reordering ArtistImage's fields means reordering these too.
  return ArtistImage{std::move(found->candidates), std::move(found->chosen), std::move(found->image), found->confident};
}

Status OnlineArtSources::write_artist_image(std::span<const std::uint8_t> image,
                                            const std::filesystem::path& destination) {
  return artist_image::write_artist_image(image, destination);
}

std::shared_ptr<ArtSources> instance() {
  // Built on the first call, which C++ makes thread-safe; later calls share ownership of the same
  // object.
  static const auto sources = std::make_shared<OnlineArtSources>();
  return sources;
}

}  // namespace velquin::online_art_sources
