/*
 * Builds PNG, JPEG and WebP bytes in memory from raw pixels, so tests need no sample files and
 * know which colours went in. The solid and noisy helpers fill a pixel buffer and pass it to an
 * encoder, and the encoded bytes come back as Bytes that own their data. The PNG and JPEG encoders
 * can also be called directly for unusual formats. Going the other way, read_jpeg_markers walks
 * the header of a finished JPEG without decoding it, and crc32_of lets a test edit a PNG header
 * and seal it again.
 */
#pragma once
// Small images made in the tests with the real encoders, and a reader of the
// JPEG markers that the cache promises (SOF0, components, quantisation).
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velquin::testing {

// The names of the entries of a folder (a cache folder after a write, say).
inline std::set<std::string> folder_names(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // The iterator does not descend into subfolders. Its order is unspecified, so the sorted set is
  // what makes comparisons repeatable.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

using Bytes = std::vector<std::uint8_t>;

// The span borrows the string's memory, so the string must outlive it and stay unchanged while the
// span is in use.
inline std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- PNG (classic libpng write API; any libpng error aborts the test) ----

struct PngSpec {
  int width = 1;
  int height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  // Must hold height times the row size libpng computes: a 4x3 RGB image at 16 bits needs 3 rows
  // of 24 bytes, 72 in all.
  Bytes pixels;                      // packed rows as the colour type and depth say
  std::vector<png_color> palette;    // for PNG_COLOR_TYPE_PALETTE
  Bytes palette_alpha;               // tRNS for a palette
  int interlace = PNG_INTERLACE_NONE;
};

// libpng hands over its output in pieces through this callback; the io pointer is the Bytes that
// encode_png registered with png_set_write_fn.
inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

inline Bytes encode_png(const PngSpec& spec) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.color_type, spec.interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and tRNS must be set before png_write_info, which writes both chunks ahead of the
  // image data.
  if (!spec.palette.empty()) {
    png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
  }
  if (!spec.palette_alpha.empty()) {
    png_set_tRNS(png, info, spec.palette_alpha.data(), static_cast<int>(spec.palette_alpha.size()), nullptr);
  }
  png_write_info(png, info);
  // Asking libpng covers depths below a byte: four grey pixels at 2 bits take one byte per row.
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(spec.height);
  // The row pointers libpng takes are not const, hence a copy of the const spec's pixels.
  Bytes pixels = spec.pixels;
  for (int y = 0; y < spec.height; ++y) rows[y] = pixels.data() + row_bytes * y;
  // Writes the whole image at once, so libpng runs the seven Adam7 passes itself when interlacing
  // is on.
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A solid RGBA PNG.
inline Bytes solid_rgba_png(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  PngSpec spec{width, height, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}, {}, PNG_INTERLACE_NONE};
  for (int i = 0; i < width * height; ++i) spec.pixels.insert(spec.pixels.end(), {r, g, b, a});
  return encode_png(spec);
}

// The CRC-32 that PNG chunks carry, computed bit by bit from the low end. The expression 0u - (crc
// & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is mixed in just
// for set bits, without a branch.
inline std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ---- JPEG through TurboJPEG ----

inline Bytes encode_jpeg_raw(const Bytes& pixels, int width, int height, int pixel_format, int subsampling,
                             int quality = 90) {
  tjhandle handle = tjInitCompress();
  // A null buffer with size 0 makes TurboJPEG allocate the output itself, so it has to be released
  // with tjFree after the copy into out.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Bytes per row without padding: 16 CMYK pixels of 4 bytes give 64.
  const int pitch = width * tjPixelSize[pixel_format];
  if (tjCompress2(handle, pixels.data(), width, pitch, height, pixel_format, &buffer, &size, subsampling, quality, 0) !=
      0) {
    throw std::runtime_error(tjGetErrorStr2(handle));
  }
  Bytes out(buffer, buffer + size);
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

inline Bytes solid_rgb_jpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b});
  return encode_jpeg_raw(pixels, width, height, TJPF_RGB, TJSAMP_420);
}

// Noise, so the entropy-coded data is long enough to cut in a meaningful place.
inline Bytes noisy_rgb_jpeg(int width, int height) {
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = 12345;
  // A fixed seed gives the same noise on every run. The top byte is taken because the low bits of
  // such a generator repeat after short periods.
  for (auto& value : pixels) {
    state = state * 1664525u + 1013904223u;
    value = static_cast<std::uint8_t>(state >> 24);
  }
  return encode_jpeg_raw(pixels, width, height, TJPF_RGB, TJSAMP_444);
}

// ---- WebP ----

inline Bytes lossless_webp_rgba(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Bytes pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b, a});
  std::uint8_t* output = nullptr;
  // Lossless keeps the colour exact for visible pixels, but libwebp's simple encoder may alter the
  // colour under alpha 0, so a test of exact colours needs a non-zero alpha.
  const std::size_t size = WebPEncodeLosslessRGBA(pixels.data(), width, height, width * 4, &output);
  Bytes out(output, output + size);
  WebPFree(output);
  return out;
}

// ---- reading JPEG markers back ----

struct JpegMarkers {
  bool baseline = false;      // an SOF0 frame
  bool progressive = false;   // an SOF2 frame
  int components = 0;
  int width = 0;
  int height = 0;
  std::vector<int> first_table;  // the first DQT table, zigzag order
};

// Steps from segment to segment up to the start of the scan. It expects a JPEG whose header
// segments are complete, since only the four bytes of marker and length are checked against the
// end.
inline JpegMarkers read_jpeg_markers(const std::string& jpeg) {
  JpegMarkers markers;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(jpeg[i]); };
  // Skips the two-byte SOI marker, which has no length field.
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && byte(pos) == 0xFF) {
    const std::uint8_t marker = byte(pos + 1);
    const std::size_t length = (byte(pos + 2) << 8) | byte(pos + 3);
    const std::size_t body = pos + 4;
    if (marker == 0xC0 || marker == 0xC2) {
      (marker == 0xC0 ? markers.baseline : markers.progressive) = true;
      // The frame body starts with the sample precision, so height is at offset 1, width at 3 and
      // the component count at 5, numbers high byte first.
      markers.height = (byte(body + 1) << 8) | byte(body + 2);
      markers.width = (byte(body + 3) << 8) | byte(body + 4);
      markers.components = byte(body + 5);
    }
    if (marker == 0xDB && markers.first_table.empty()) {
      // The first body byte holds the table's precision and number; the 64 values after it are
      // read as single bytes.
      for (int i = 0; i < 64; ++i) markers.first_table.push_back(byte(body + 1 + i));
    }
    // Entropy-coded data follows the scan header and is not divided into segments with lengths, so
    // the walk has to end here.
    if (marker == 0xDA) break;
    // The length counts its own two bytes but not the marker: a frame header of length 17 moves
    // pos on by 19.
    pos += 2 + length;
  }
  return markers;
}

}  // namespace velquin::testing
