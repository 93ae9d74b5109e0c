#pragma once
// The artist image of the artwork cache (named by art_cache_names): a
// baseline JPEG (8-bit RGB, quality 90) fitted into a 300-pixel square. The
// one writer of that file, shared by the art-fix job, its review and the
// manual pick.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "library/album_art.h"

namespace velquin::artist_image {

inline constexpr int kSide = 300;

// How write_artist_image's error begins when the file could not be written.
inline constexpr std::string_view kStoreFailurePrefix = "Failed to create file: ";

// Decodes the image bytes (JPEG, PNG or WebP, told by content), fits them into
// kSide x kSide (small images are enlarged), encodes in memory and only then
// replaces `destination` in one rename: a failure leaves the previous file
// whole, and the media server never reads a half-written one. No byte limit
// of its own: callers bound what they read. Errors:
//   "Failed to load image: {}"    the decoder's message
//   "Image dimensions too large"  a side above 6000 (refused from the header)
//   "Failed to encode: {}"        the encoder's message
//   "Failed to create file: {}"   the operating system's message
// Only the last means the image was fine and the store refused it. `write`
// writes the temporary file (empty: album_art::write_new_file).
Status write_artist_image(std::span<const std::uint8_t> image_bytes, const std::filesystem::path& destination,
                          const album_art::NewFileWriter& write = {});

}  // namespace velquin::artist_image
