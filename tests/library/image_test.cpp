/*
 * Checks decoding, scaling and JPEG encoding on images made in memory. Most decoding tests encode
 * a known solid colour, run it through decoded and compare the pixels with expect_solid, whose
 * tolerance reflects how lossy that path is. The failure tests call decode directly and look at
 * the error's kind, message or size. Encoder output is examined in three ways: by its header
 * markers, by decoding it again, and byte for byte against TurboJPEG called directly.
 */
#include "library/image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "image_fixtures.h"

namespace velquin::image {
namespace {

using testing::Bytes;

struct Rgb {
  int r, g, b;
};

// Pixels are packed row by row, three bytes each with no padding: in an image 64 wide, pixel (2,
// 32) starts at byte (32 * 64 + 2) * 3 = 6150. The caller must keep x and y inside the image.
Rgb pixel_at(const Image& image, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + x) * 3;
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

// Every pixel within `tolerance` of the colour.
void expect_solid(const Image& image, Rgb colour, int tolerance, const std::string& what) {
  // Without this check an empty image would pass, since the loops below would have nothing to
  // compare. A failed ASSERT leaves just this helper, at the first wrong pixel, and the calling
  // test goes on.
  ASSERT_FALSE(image.rgb.empty()) << what;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Rgb got = pixel_at(image, x, y);
      ASSERT_LE(std::abs(got.r - colour.r), tolerance) << what << " at " << x << "," << y;
      ASSERT_LE(std::abs(got.g - colour.g), tolerance) << what << " at " << x << "," << y;
      ASSERT_LE(std::abs(got.b - colour.b), tolerance) << what << " at " << x << "," << y;
    }
  }
}

// On failure the error text is reported and an empty Image returned, which expect_solid then
// rejects, so the test carries on without touching a missing value.
Image decoded(const Bytes& bytes) {
  auto image = decode(bytes);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
  return image ? *image : Image{};
}

// The longer side takes the box size and the other follows in proportion, also when that enlarges
// the image. 128x3 in 64 gives 1.5, rounded to 2; 3x2 gives 42.67, rounded to 43; 6000x1 gives
// about 0.01, raised to 1.
TEST(ImageFit, SidesRoundHalfUpAndNeverDropBelowOne) {
  struct Case {
    Size source;
    int box;
    Size expected;
  };
  const Case cases[] = {
      {{500, 250}, 64, {64, 32}},     {{500, 250}, 300, {300, 150}},   {{40, 20}, 64, {64, 32}},
      {{40, 20}, 300, {300, 150}},    {{1, 1000}, 64, {1, 64}},        {{1, 1000}, 300, {1, 300}},
      {{128, 3}, 64, {64, 2}},        {{100, 100}, 64, {64, 64}},      {{100, 100}, 300, {300, 300}},
      {{6000, 6000}, 64, {64, 64}},   {{6000, 6000}, 300, {300, 300}}, {{3, 2}, 64, {64, 43}},
      {{1200, 800}, 300, {300, 200}}, {{6000, 1}, 64, {64, 1}},
  };
  for (const auto& c : cases) {
    const Size got = fit_within(c.source, c.box);
    EXPECT_EQ(got, c.expected) << c.source.width << "x" << c.source.height << " in " << c.box << " gave " << got.width
                               << "x" << got.height;
  }
}

TEST(ImageDecode, PngVariantsKeepTheirStoredLevelsAndDropAlpha) {
  using testing::PngSpec;
  struct Case {
    std::string name;
    PngSpec spec;
    Rgb expected;
  };
  std::vector<Case> cases;
  // Grey 126: no gamma treatment may move it.
  cases.push_back({"grey 8", {4, 3, PNG_COLOR_TYPE_GRAY, 8, Bytes(12, 126), {}, {}, 0}, {126, 126, 126}});
  {
    PngSpec spec{4, 3, PNG_COLOR_TYPE_GRAY, 16, {}, {}, {}, 0};
    // Two bytes per sample: 126 * 257 is 0x7E7E, so both halves are 126 and the reduction to 8
    // bits is exact whether it drops the low byte or divides by 257.
    for (int i = 0; i < 12; ++i) spec.pixels.insert(spec.pixels.end(), {126, 126});  // 126*257
    cases.push_back({"grey 16", spec, {126, 126, 126}});
  }
  {
    PngSpec spec{4, 3, PNG_COLOR_TYPE_RGB, 16, {}, {}, {}, 0};
    for (int i = 0; i < 12; ++i) spec.pixels.insert(spec.pixels.end(), {200, 200, 100, 100, 50, 50});
    cases.push_back({"rgb 16", spec, {200, 100, 50}});
  }
  {
    PngSpec spec{4, 3, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {}, {}, {}, 0};
    // Alpha 0 is the strictest case: any blending with a background would replace the 90
    // completely.
    for (int i = 0; i < 12; ++i) spec.pixels.insert(spec.pixels.end(), {90, 0});
    cases.push_back({"grey+alpha, fully transparent", spec, {90, 90, 90}});
  }
  {
    // Index 1 is fully transparent through tRNS; its colour must survive.
    PngSpec spec{4, 3, PNG_COLOR_TYPE_PALETTE, 8, Bytes(12, 1), {{0, 0, 0}, {10, 20, 30}}, {255, 0}, 0};
    cases.push_back({"palette+tRNS", spec, {10, 20, 30}});
  }
  {
    // 0xAA is the bits 10 10 10 10, four pixels of level 2 in one byte per row. Scaled to 8 bits
    // that is 2 * 255 / 3 = 170.
    PngSpec spec{4, 3, PNG_COLOR_TYPE_GRAY, 2, Bytes(3, 0xAA), {}, {}, 0};  // level 2 of 3
    cases.push_back({"grey 2-bit", spec, {170, 170, 170}});
  }
  {
    // Nine pixels a side goes one past Adam7's 8x8 pattern, so the passes must also be put
    // together correctly across its edge.
    PngSpec spec{9, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}, {}, {}, PNG_INTERLACE_ADAM7};
    for (int i = 0; i < 81; ++i) spec.pixels.insert(spec.pixels.end(), {200, 100, 50, 0});
    cases.push_back({"interlaced rgba, alpha 0", spec, {200, 100, 50}});
  }
  for (const auto& c : cases) {
    const Image image = decoded(testing::encode_png(c.spec));
    EXPECT_EQ(image.width, c.spec.width) << c.name;
    EXPECT_EQ(image.height, c.spec.height) << c.name;
    // PNG is lossless, so not even one level of difference is accepted.
    expect_solid(image, c.expected, 0, c.name);
  }
}

TEST(ImageDecode, WebpDropsHalfAlphaWithoutCompositing) {
  // Blending alpha 128 over black would give about (100, 50, 25), so the untouched colour shows
  // that alpha was simply discarded.
  const Image image = decoded(testing::lossless_webp_rgba(10, 6, 200, 100, 50, 128));
  EXPECT_EQ(image.size(), (Size{10, 6}));
  expect_solid(image, {200, 100, 50}, 0, "webp");
}

TEST(ImageDecode, CmykJpegIsConvertedFromInvertedInks) {
  struct Case {
    std::uint8_t c, m, y, k;
    Rgb expected;
  };
  // Stored as Adobe writes them: 255 is no ink.
  const Case cases[] = {
      {255, 255, 255, 255, {255, 255, 255}},  // no ink: white
      {255, 0, 255, 255, {255, 0, 255}},      // full magenta ink
      {255, 255, 255, 0, {0, 0, 0}},          // full black
      {255, 255, 255, 128, {128, 128, 128}},
  };
  // With inverted inks each channel is ink * k / 255: the last case gives 255 * 128 / 255 = 128,
  // and magenta 0 leaves green at 0. The tolerance of 3 allows for JPEG loss.
  for (const auto& c : cases) {
    Bytes pixels;
    for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), {c.c, c.m, c.y, c.k});
    const Bytes jpeg = testing::encode_jpeg_raw(pixels, 16, 16, TJPF_CMYK, TJSAMP_444, 95);
    expect_solid(decoded(jpeg), c.expected, 3, "cmyk");
  }
}

TEST(ImageDecode, GreyJpegBecomesRgb) {
  // The file has a single component, yet the decoded image must hold three equal bytes per pixel.
  const Bytes jpeg = testing::encode_jpeg_raw(Bytes(8 * 8, 77), 8, 8, TJPF_GRAY, TJSAMP_GRAY);
  expect_solid(decoded(jpeg), {77, 77, 77}, 1, "grey jpeg");
}

TEST(ImageDecode, TruncatedJpegFailsInsteadOfFillingGrey) {
  const Bytes whole = testing::noisy_rgb_jpeg(64, 64);
  // Shows that the full file decodes, so the failure below can come only from the cut.
  ASSERT_TRUE(decode(whole).has_value());
  // Half the file keeps the headers and part of the noise. libjpeg by default treats such an early
  // end as a warning and fills in the rest, so a decoder has to turn that into an error on
  // purpose.
  const Bytes cut(whole.begin(), whole.begin() + whole.size() / 2);
  auto image = decode(cut);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().kind, DecodeError::Kind::kLoad);
  EXPECT_FALSE(image.error().message.empty());
}

TEST(ImageDecode, BrokenOrUnknownDataIsALoadError) {
  const Bytes png = testing::solid_rgba_png(8, 8, 1, 2, 3, 4);
  const Bytes webp = testing::lossless_webp_rgba(8, 8, 1, 2, 3, 4);
  const std::pair<std::string, Bytes> cases[] = {
      {"empty", {}},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"png cut short", Bytes(png.begin(), png.begin() + png.size() - 20)},
      {"png signature only", Bytes(png.begin(), png.begin() + 8)},
      {"webp cut short", Bytes(webp.begin(), webp.begin() + webp.size() / 2)},
      {"jpeg signature only", Bytes{0xFF, 0xD8, 0xFF}},
  };
  // The inputs range from nothing at all, through bare signatures, to files with a good header and
  // missing data. The 20 bytes cut from the PNG are the 12-byte IEND chunk plus the checksum and
  // last four data bytes of the IDAT before it.
  for (const auto& [name, bytes] : cases) {
    auto image = decode(bytes);
    ASSERT_FALSE(image.has_value()) << name;
    EXPECT_EQ(image.error().kind, DecodeError::Kind::kLoad) << name;
    EXPECT_FALSE(image.error().message.empty()) << name;
  }
}

// Headers declaring 40000x40000 over a few bytes of data: the size is refused
// from the header, before a pixel buffer of gigabytes is asked for.
TEST(ImageDecode, HugeDeclaredSizeIsRefusedFromTheHeader) {
  Bytes jpeg = testing::solid_rgb_jpeg(16, 16, 9, 9, 9);
  // Finds the SOF0 marker and overwrites its height at i + 5 and width at i + 7, high byte first;
  // 40000 is 0x9C40, so the bytes are 0x9C and 0x40. The loop bound keeps i + 8 inside the data.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = 40000 >> 8, jpeg[i + 6] = 40000 & 0xFF;
      jpeg[i + 7] = 40000 >> 8, jpeg[i + 8] = 40000 & 0xFF;
      break;
    }
  }
  jpeg.resize(jpeg.size() - 4);

  Bytes png = testing::solid_rgba_png(16, 16, 9, 9, 9, 9);
  // After the 8-byte signature and the IHDR chunk's length and type, width is at byte 16 and
  // height at 20, each four bytes with the highest first.
  for (int i : {16, 20}) {
    png[i] = 0, png[i + 1] = 0, png[i + 2] = 40000 >> 8, png[i + 3] = 40000 & 0xFF;
  }
  // The checksum covers the 4-byte chunk type and 13 data bytes, 17 from offset 12, and is stored
  // at 29. Left stale, it would make libpng reject the header as corrupt, and the size would never
  // be the reason.
  const std::uint32_t crc = testing::crc32_of(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  png.resize(60);

  // A RIFF header, then an extended VP8X chunk of 10 bytes: four for flags and reserved bits, then
  // the canvas sides appended below. No image data follows.
  Bytes webp = {'R', 'I', 'F', 'F', 0xE8, 0x03, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0};
  // VP8X stores each side minus one in 24 bits, low byte first: 39999 becomes 0x3F, 0x9C, 0x00.
  const int side = 40000 - 1;
  for (int twice = 0; twice < 2; ++twice) {
    webp.insert(webp.end(), {static_cast<std::uint8_t>(side & 0xFF), static_cast<std::uint8_t>((side >> 8) & 0xFF),
                             static_cast<std::uint8_t>(side >> 16)});
  }

  for (const auto& [name, bytes] : {std::pair{"jpeg", jpeg}, {"png", png}, {"webp", webp}}) {
    auto image = decode(bytes);
    ASSERT_FALSE(image.has_value()) << name;
    // The kind matters here: these files are also incomplete, and a decoder that reached the pixel
    // data first would report kLoad instead.
    EXPECT_EQ(image.error().kind, DecodeError::Kind::kTooLarge) << name << ": " << image.error().message;
    EXPECT_EQ(image.error().size, (Size{40000, 40000})) << name;
  }
}

TEST(ImageDecode, LimitIsInclusive) {
  const Bytes at_limit = testing::encode_jpeg_raw(Bytes(10 * 20, 50), 10, 20, TJPF_GRAY, TJSAMP_GRAY);
  // The limit applies to the longer side: 10x20 passes at 20 and fails at 19, and the error still
  // carries the full size.
  EXPECT_TRUE(decode(at_limit, 20).has_value());
  auto over = decode(at_limit, 19);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().size, (Size{10, 20}));
}

TEST(ImageResize, KeepsColourOnEveryPathAndHitsTheTarget) {
  struct Case {
    Size source;
    Size target;
  };
  // Enlarging, plain filtering, and the block pre-reduction (factor >= 2).
  const Case cases[] = {{{40, 20}, {300, 150}},
                        {{100, 100}, {64, 64}},
                        {{1500, 1500}, {64, 64}},
                        {{1503, 997}, {300, 199}},
                        {{1, 1000}, {1, 64}}};
  // Several factors are not whole numbers, such as 1503 / 300 = 5.01, and in the 1x1000 case just
  // one side shrinks.
  for (const auto& c : cases) {
    Image source;
    source.width = c.source.width;
    source.height = c.source.height;
    for (int i = 0; i < c.source.width * c.source.height; ++i) {
      source.rgb.insert(source.rgb.end(), {200, 100, 50});
    }
    const Image out = resize(source, c.target);
    EXPECT_EQ(out.size(), c.target);
    // In a solid image, filter weights that do not add up to one, or reads beyond an edge, show up
    // as a change of colour; one level is left for rounding.
    expect_solid(out, {200, 100, 50}, 1, std::to_string(c.source.width) + "->" + std::to_string(c.target.width));
  }
}

TEST(ImageResize, LargeReductionKeepsHalvesApart) {
  // Left half black, right half white: after 1500 -> 64 the outer columns must
  // still be black and white, which a wrong block stride would smear.
  Image source;
  source.width = source.height = 1500;
  for (int y = 0; y < 1500; ++y) {
    for (int x = 0; x < 1500; ++x) {
      const std::uint8_t v = x < 750 ? 0 : 255;
      source.rgb.insert(source.rgb.end(), {v, v, v});
    }
  }
  const Image out = fit(source, 64);
  ASSERT_EQ(out.size(), (Size{64, 64}));
  // Each output column covers 1500 / 64, about 23.4 source columns. Column 2 therefore draws on
  // roughly 47 to 70 and column 61 on 1430 to 1453, both far from the edge at 750.
  EXPECT_LE(pixel_at(out, 2, 32).r, 3);
  EXPECT_GE(pixel_at(out, 61, 32).r, 252);
}

TEST(ImageEncode, BaselineThreeComponentQuality90) {
  Image image;
  image.width = 40;
  image.height = 20;
  image.rgb.assign(40 * 20 * 3, 128);
  for (auto subsampling : {ChromaSubsampling::k444, ChromaSubsampling::k420}) {
    auto jpeg = encode_jpeg(image, 90, subsampling);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    const auto markers = testing::read_jpeg_markers(testing::as_text(*jpeg));
    EXPECT_TRUE(markers.baseline);
    EXPECT_FALSE(markers.progressive);
    EXPECT_EQ(markers.components, 3);
    EXPECT_EQ(markers.width, 40);
    EXPECT_EQ(markers.height, 20);
    ASSERT_GE(markers.first_table.size(), 8u);
    // The standard luminance table at quality 90 is scaled by 200 - 2 * 90 = 20 percent: its first
    // entry 16 becomes (16 * 20 + 50) / 100 = 3, and the next, 11, becomes 2. Another quality or
    // custom tables would change these values.
    EXPECT_EQ(std::vector<int>(markers.first_table.begin(), markers.first_table.begin() + 8),
              (std::vector<int>{3, 2, 2, 3, 2, 2, 3, 3}));
    expect_solid(decoded(*jpeg), {128, 128, 128}, 2, "round trip");
  }
  // An image without pixels must come back as an error, not as an empty file.
  EXPECT_FALSE(encode_jpeg(Image{}, 90, ChromaSubsampling::k444).has_value());
}

// The encoder's own growing buffer against the worst-case buffer allocated
// up front (the way the cache files were written before): the same bytes for
// every size and subsampling, noise included, whose file outgrows the first
// buffers many times over.
TEST(ImageEncode, GrowingBufferWritesTheSameBytesAsTheWorstCaseBuffer) {
  // TJFLAG_NOREALLOC keeps TurboJPEG inside the given buffer, so that must have the worst-case
  // size from tjBufSize. The capacity variable goes in as the room available and comes back as the
  // bytes written, hence the final resize. A failure returns an empty vector, which the caller
  // asserts against.
  auto reference = [](const Image& image, int subsampling) {
    tjhandle handle = tjInitCompress();
    unsigned long capacity = tjBufSize(image.width, image.height, subsampling);
    std::vector<std::uint8_t> jpeg(capacity);
    unsigned char* buffer = jpeg.data();
    const int failed = tjCompress2(handle, image.rgb.data(), image.width, image.width * 3, image.height, TJPF_RGB,
                                   &buffer, &capacity, subsampling, 90, TJFLAG_NOREALLOC);
    tjDestroy(handle);
    if (failed != 0) return std::vector<std::uint8_t>{};
    jpeg.resize(capacity);
    return jpeg;
  };
  // 1x1 is smaller than a JPEG block, 64x32 divides evenly into blocks, and 601x599 leaves partial
  // blocks at the right and bottom edges.
  for (const Size size : {Size{1, 1}, Size{64, 32}, Size{300, 300}, Size{601, 599}}) {
    Image image;
    image.width = size.width;
    image.height = size.height;
    image.rgb.resize(static_cast<std::size_t>(size.width) * size.height * 3);
    std::uint32_t state = 99;
    for (auto& value : image.rgb) {
      state = state * 1664525u + 1013904223u;
      value = static_cast<std::uint8_t>(state >> 24);
    }
    // Pairs each setting with TurboJPEG's constant for the same subsampling, so both encoders do
    // equal work.
    for (const auto& [ours, theirs] :
         {std::pair{ChromaSubsampling::k444, TJSAMP_444}, std::pair{ChromaSubsampling::k420, TJSAMP_420}}) {
      auto jpeg = encode_jpeg(image, 90, ours);
      ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
      const auto expected = reference(image, theirs);
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(*jpeg, expected) << size.width << "x" << size.height << " subsampling " << theirs;
    }
  }
}

}  // namespace
}  // namespace velquin::image
