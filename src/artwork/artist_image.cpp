/*
 * Image bytes pass through decode, fit, encode and replace in turn; the first step that fails
 * returns its own error text, and only the last touches the destination.
 */
#include "artwork/artist_image.h"

#include <utility>
#include <vector>

#include "library/album_art.h"
#include "library/image.h"

namespace velquin::artist_image {

Status write_artist_image(std::span<const std::uint8_t> image_bytes, const std::filesystem::path& destination,
                          const album_art::NewFileWriter& write) {
  // The decoder reads the header first and refuses a side above the limit
  // before any pixel buffer exists.
  auto decoded = image::decode(image_bytes, image::kMaxDimension);
  if (!decoded) {
    if (decoded.error().kind == image::DecodeError::Kind::kTooLarge) {
      return Err("Image dimensions too large");
    }
    return Err("Failed to load image: " + decoded.error().message);
  }
  const image::Image fitted = image::fit(*decoded, kSide);
  // The subsampling is chosen from the fitted picture, not the decoded one.
  auto jpeg = image::encode_jpeg(fitted, 90, album_art::jpeg_subsampling_for(fitted));
  if (!jpeg) return Err("Failed to encode: " + jpeg.error());
  if (auto written = album_art::replace_file(destination, *jpeg, write); !written) {
    // The art-fix job tests for this prefix: with it the artist fails outright, without it the job
    // turns to its candidates, so no earlier error may start this way.
    return Err(std::string(kStoreFailurePrefix) + written.error());
  }
  return Ok();
}

}  // namespace velquin::artist_image
