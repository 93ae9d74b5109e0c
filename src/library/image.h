#pragma once
// The image layer: decode JPEG, PNG and WebP (format told by content), fit and
// resample, and encode baseline JPEG. Every decoded image is 8-bit RGB:
// alpha is dropped (never composited onto a colour), grey and palette images
// are expanded, 16-bit samples are scaled to 8 bits, and stored levels are
// kept as they are (no gamma or colour-profile handling, no EXIF rotation).
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace velquin::image {

// Largest width or height accepted by the callers of this layer.
inline constexpr int kMaxDimension = 6000;

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Packed 8-bit RGB rows, width * 3 bytes each, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  Size size() const { return {width, height}; }
};

enum class Format { kUnknown, kJpeg, kPng, kWebp };

// The format named by the leading signature bytes.
Format sniff_format(std::span<const std::uint8_t> bytes);

struct DecodeError {
  enum class Kind {
    kLoad,      // not decodable: `message` is the decoder's text
    kTooLarge,  // the header declares a side above the limit: `size` holds it
  };
  Kind kind = Kind::kLoad;
  std::string message;
  Size size;
};

// Decodes the bytes. The dimensions are read from the header first and a side
// above `max_dimension` is refused before any pixel buffer is allocated, so a
// small file declaring a huge canvas cannot exhaust memory. Any decoder
// warning (a JPEG cut short, for one) is a failure, not a grey-filled image.
std::expected<Image, DecodeError> decode(std::span<const std::uint8_t> bytes, int max_dimension = kMaxDimension);

// The size that fits `source` inside a box x box square keeping the aspect
// ratio, scaling up when smaller. Integer arithmetic: with M the longer side,
// each side becomes max(1, round(side * box / M)), halves rounding up.
Size fit_within(Size source, int box);

// Resamples to exactly `target`. Large reductions first average whole blocks
// of pixels down to about twice the target, then filter (Mitchell when
// shrinking, Catmull-Rom when enlarging).
Image resize(const Image& source, Size target);

// `resize(source, fit_within(source.size(), box))`.
Image fit(const Image& source, int box);

enum class ChromaSubsampling { k444, k420 };

// Encodes as a baseline (SOF0, never progressive) three-component JPEG.
// The error text is the encoder's.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality, ChromaSubsampling subsampling);

}  // namespace velquin::image
