#include "library/image.h"

#include <png.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace velquin::image {
namespace {

using Decoded = std::expected<Image, DecodeError>;

std::unexpected<DecodeError> load_error(std::string message) {
  return std::unexpected(DecodeError{DecodeError::Kind::kLoad, std::move(message), {}});
}

std::unexpected<DecodeError> too_large(int width, int height) {
  return std::unexpected(DecodeError{DecodeError::Kind::kTooLarge, {}, {width, height}});
}

bool exceeds(long long width, long long height, int max_dimension) {
  return width > max_dimension || height > max_dimension;
}

Image blank_image(int width, int height) {
  Image image;
  image.width = width;
  image.height = height;
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  return image;
}

// ---------------------------------------------------------------- JPEG

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// CMYK as Adobe applications store it (and libjpeg writes it with its Adobe
// marker): inverted, so 255 means no ink. R = C*K/255 and likewise for G
// from M and B from Y.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::size_t pixels, std::uint8_t* rgb) {
  for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
    const unsigned k = cmyk[3];
    rgb[0] = static_cast<std::uint8_t>((cmyk[0] * k + 127) / 255);
    rgb[1] = static_cast<std::uint8_t>((cmyk[1] * k + 127) / 255);
    rgb[2] = static_cast<std::uint8_t>((cmyk[2] * k + 127) / 255);
  }
}

Decoded decode_jpeg(std::span<const std::uint8_t> bytes, int max_dimension) {
  TjHandle handle(tjInitDecompress());
  if (!handle) return load_error(tjGetErrorStr2(nullptr));
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
    return load_error(tjGetErrorStr2(handle.get()));
  }
  if (exceeds(width, height, max_dimension)) return too_large(width, height);

  // Any non-zero answer fails, warnings included: a file cut short decodes
  // "successfully" with a warning and grey where the data ran out. Scans are
  // limited so a crafted progressive file cannot take minutes.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  Image image = blank_image(width, height);
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    // These cannot be decoded straight to RGB; take the inks and convert.
    std::vector<std::uint8_t> cmyk(static_cast<std::size_t>(width) * height * 4);
    if (tjDecompress2(handle.get(), data, size, cmyk.data(), width, width * 4, height, TJPF_CMYK, flags) != 0) {
      return load_error(tjGetErrorStr2(handle.get()));
    }
    cmyk_to_rgb(cmyk.data(), static_cast<std::size_t>(width) * height, image.rgb.data());
    return image;
  }
  if (tjDecompress2(handle.get(), data, size, image.rgb.data(), width, width * 3, height, TJPF_RGB, flags) != 0) {
    return load_error(tjGetErrorStr2(handle.get()));
  }
  return image;
}

// ---------------------------------------------------------------- PNG
//
// The classic libpng interface reports errors by longjmp. The functions that
// call setjmp below hold no C++ object with a destructor and only ever return
// a flag, so jumping out of libpng skips nothing that needed cleaning up.

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  char message[256] = "";
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int bit_depth = 0;
  std::size_t row_bytes = 0;
};

[[noreturn]] void png_error_handler(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

void png_read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (state->size - state->offset < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, state->data + state->offset, length);
  state->offset += length;
}

bool png_read_header(PngState* state) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_read_info(state->png, state->info);
  state->width = png_get_image_width(state->png, state->info);
  state->height = png_get_image_height(state->png, state->info);
  return true;
}

// Sets up the transforms to 8-bit RGB: palette and
// low-depth grey expanded, tRNS made alpha and then stripped with any other
// alpha (not composited), 16 bits scaled (not truncated), grey to RGB.
bool png_apply_transforms(PngState* state) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_set_expand(state->png);
  png_set_scale_16(state->png);
  png_set_gray_to_rgb(state->png);
  png_set_strip_alpha(state->png);
  png_set_interlace_handling(state->png);
  png_read_update_info(state->png, state->info);
  state->channels = png_get_channels(state->png, state->info);
  state->bit_depth = png_get_bit_depth(state->png, state->info);
  state->row_bytes = png_get_rowbytes(state->png, state->info);
  return true;
}

bool png_read_rows(PngState* state, png_bytepp rows) {
  if (setjmp(png_jmpbuf(state->png))) return false;
  png_read_image(state->png, rows);
  return true;
}

Decoded decode_png(std::span<const std::uint8_t> bytes, int max_dimension) {
  PngState state;
  state.data = bytes.data();
  state.size = bytes.size();
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_error_handler, png_warning_handler);
  if (state.png == nullptr) return load_error("libpng could not be initialised");
  state.info = png_create_info_struct(state.png);
  struct Cleanup {
    PngState& state;
    ~Cleanup() { png_destroy_read_struct(&state.png, &state.info, nullptr); }
  } cleanup{state};
  if (state.info == nullptr) return load_error("libpng could not be initialised");
  png_set_read_fn(state.png, &state, png_read_from_memory);

  if (!png_read_header(&state)) return load_error(state.message);
  if (exceeds(state.width, state.height, max_dimension)) {
    return too_large(static_cast<int>(state.width), static_cast<int>(state.height));
  }
  if (!png_apply_transforms(&state)) return load_error(state.message);
  const auto width = static_cast<int>(state.width);
  const auto height = static_cast<int>(state.height);
  if (state.channels != 3 || state.bit_depth != 8 || state.row_bytes != static_cast<std::size_t>(width) * 3) {
    return load_error("unexpected PNG pixel layout after conversion");
  }
  Image image = blank_image(width, height);
  std::vector<png_bytep> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[y] = image.rgb.data() + state.row_bytes * y;
  if (!png_read_rows(&state, rows.data())) return load_error(state.message);
  return image;
}

// ---------------------------------------------------------------- WebP

const char* webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data cut short";
  }
  return "unknown WebP error";
}

Decoded decode_webp(std::span<const std::uint8_t> bytes, int max_dimension) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return load_error(webp_status_text(status));
  if (exceeds(features.width, features.height, max_dimension)) {
    return too_large(features.width, features.height);
  }
  if (features.has_animation) return load_error("animated WebP is not supported");
  if (features.width <= 0 || features.height <= 0) return load_error("invalid WebP size");
  Image image = blank_image(features.width, features.height);
  // Decoding into RGB (no A) drops alpha; the colour under it is kept.
  if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image.rgb.data(), image.rgb.size(), features.width * 3) ==
      nullptr) {
    return load_error("WebP image data could not be decoded");
  }
  return image;
}

// ---------------------------------------------------------------- resize

// Averages blocks of factor x factor pixels (partial blocks at the right and
// bottom edges average what they hold). Cheap, and exact for the large
// reductions that would otherwise make the filter visit every source pixel
// for every output pixel's wide kernel.
Image box_reduce(const Image& source, int factor) {
  const int out_w = (source.width + factor - 1) / factor;
  const int out_h = (source.height + factor - 1) / factor;
  Image out = blank_image(out_w, out_h);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out_w) * 3);
  const std::size_t in_stride = static_cast<std::size_t>(source.width) * 3;
  for (int oy = 0; oy < out_h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const int y0 = oy * factor;
    const int y1 = std::min(source.height, y0 + factor);
    for (int y = y0; y < y1; ++y) {
      const std::uint8_t* row = source.rgb.data() + in_stride * y;
      for (int ox = 0; ox < out_w; ++ox) {
        const int x0 = ox * factor;
        const int x1 = std::min(source.width, x0 + factor);
        std::uint32_t r = 0, g = 0, b = 0;
        for (int x = x0; x < x1; ++x) {
          r += row[3 * x];
          g += row[3 * x + 1];
          b += row[3 * x + 2];
        }
        sums[3 * ox] += r;
        sums[3 * ox + 1] += g;
        sums[3 * ox + 2] += b;
      }
    }
    std::uint8_t* out_row = out.rgb.data() + static_cast<std::size_t>(out_w) * 3 * oy;
    const int rows = y1 - y0;
    for (int ox = 0; ox < out_w; ++ox) {
      const int cols = std::min(source.width, (ox + 1) * factor) - ox * factor;
      const std::uint32_t count = static_cast<std::uint32_t>(rows * cols);
      for (int c = 0; c < 3; ++c) {
        out_row[3 * ox + c] = static_cast<std::uint8_t>((sums[3 * ox + c] + count / 2) / count);
      }
    }
  }
  return out;
}

}  // namespace

Format sniff_format(std::span<const std::uint8_t> bytes) {
  auto starts_with = [&](std::size_t offset, std::string_view signature) {
    return bytes.size() >= offset + signature.size() &&
           std::memcmp(bytes.data() + offset, signature.data(), signature.size()) == 0;
  };
  if (starts_with(0, "\xFF\xD8\xFF")) return Format::kJpeg;
  if (starts_with(0, "\x89PNG\r\n\x1A\n")) return Format::kPng;
  if (starts_with(0, "RIFF") && starts_with(8, "WEBP")) return Format::kWebp;
  return Format::kUnknown;
}

std::expected<Image, DecodeError> decode(std::span<const std::uint8_t> bytes, int max_dimension) {
  switch (sniff_format(bytes)) {
    case Format::kJpeg: return decode_jpeg(bytes, max_dimension);
    case Format::kPng: return decode_png(bytes, max_dimension);
    case Format::kWebp: return decode_webp(bytes, max_dimension);
    case Format::kUnknown: break;
  }
  return load_error("unsupported image format (JPEG, PNG and WebP are understood)");
}

Size fit_within(Size source, int box) {
  const long long longer = std::max(source.width, source.height);
  if (longer <= 0 || box <= 0) return {1, 1};
  auto scale = [&](long long side) {
    return static_cast<int>(std::max(1LL, (2 * side * box + longer) / (2 * longer)));
  };
  return {scale(source.width), scale(source.height)};
}

Image resize(const Image& source, Size target) {
  if (source.size() == target) return source;
  const int factor = std::min(source.width / target.width, source.height / target.height) / 2;
  Image reduced;
  const Image* input = &source;
  if (factor >= 2) {
    reduced = box_reduce(source, factor);
    input = &reduced;
    if (reduced.size() == target) return reduced;
  }
  Image out = blank_image(target.width, target.height);
  if (!stbir_resize_uint8_generic(input->rgb.data(), input->width, input->height, input->width * 3, out.rgb.data(),
                                  out.width, out.height, out.width * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0,
                                  STBIR_EDGE_CLAMP, STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_LINEAR, nullptr)) {
    throw std::bad_alloc();  // the resizer fails only when it cannot allocate
  }
  return out;
}

Image fit(const Image& source, int box) { return resize(source, fit_within(source.size(), box)); }

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality, ChromaSubsampling subsampling) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return Err("invalid image buffer");
  }
  TjHandle handle(tjInitCompress());
  if (!handle) return Err(tjGetErrorStr2(nullptr));
  const int tj_subsampling = subsampling == ChromaSubsampling::k444 ? TJSAMP_444 : TJSAMP_420;
  // The encoder allocates and grows its own output buffer, to the size the
  // file needs. A buffer of the worst-case size (tjBufSize: several times
  // the pixels) made here would be filled and faulted in on every encode
  // for nothing.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Without TJFLAG_PROGRESSIVE the encoder writes a baseline (SOF0) file.
  const int failed = tjCompress2(handle.get(), image.rgb.data(), image.width, image.width * 3, image.height, TJPF_RGB,
                                 &buffer, &size, tj_subsampling, quality, 0);
  const std::unique_ptr<unsigned char, TjBufferDeleter> owned(buffer);
  if (failed != 0) return Err(tjGetErrorStr2(handle.get()));
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace velquin::image
