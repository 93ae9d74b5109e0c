#pragma once
// The art-fix job's network side in the running application: the online
// lookups with the process-wide service settings, read afresh for every call
// (a test or a settings change applies to the next lookup), and the shared
// artist-image writer.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "artwork/art_fix_job.h"

namespace velquin::online_art_sources {

class OnlineArtSources final : public art_fix_job::ArtSources {
 public:
  http_client::Fetched<AlbumArt> lookup_album_art(const std::string& album_name, const std::string& album_artist,
                                                  std::uint64_t track_count) override;
  http_client::Fetched<ArtistImage> lookup_artist_image(const std::string& artist_name,
                                                        const std::optional<std::string>& known_mbid) override;
  Status write_artist_image(std::span<const std::uint8_t> image, const std::filesystem::path& destination) override;
};

// The one instance the commands hand to jobs and reviews (it keeps no state).
std::shared_ptr<art_fix_job::ArtSources> instance();

}  // namespace velquin::online_art_sources
