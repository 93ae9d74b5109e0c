#include "artwork/artist_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "library/album_art.h"
#include "library/art_cache_names.h"
#include "library/image_fixtures.h"
#include "support/temp_env.h"

namespace velquin::artist_image {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::folder_names;
using testing::read_file;
using testing::write_file;

// A real PNG whose header is rewritten to declare width x height, cut after
// the first bytes of its data.
Bytes png_declaring(std::uint32_t width, std::uint32_t height) {
  Bytes png = testing::solid_rgba_png(16, 16, 9, 9, 9, 255);
  for (auto [at, side] : {std::pair{16, width}, {20, height}}) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(side >> (24 - 8 * i));
  }
  const std::uint32_t crc = testing::crc32_of(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  png.resize(60);
  return png;
}

class ArtistImageWriter : public testing::TempEnvTest {
 protected:
  fs::path destination() const { return root() / art_cache_names::artist_image(7); }
};

TEST_F(ArtistImageWriter, FitsEveryFormatIntoA300SquareAsBaselineRgbJpeg) {
  struct Case {
    const char* what;
    Bytes bytes;
    image::Size expected;
  };
  const Case cases[] = {
      {"small PNG enlarged", testing::solid_rgba_png(100, 50, 200, 10, 10, 255), {300, 150}},
      {"large JPEG reduced", testing::solid_rgb_jpeg(1200, 800, 10, 200, 10), {300, 200}},
      {"thin PNG keeps one pixel", testing::solid_rgba_png(1, 1000, 0, 0, 0, 255), {1, 300}},
      {"WebP", testing::lossless_webp_rgba(40, 80, 1, 2, 3, 255), {150, 300}},
      {"6000 square passes", testing::solid_rgb_jpeg(6000, 6000, 90, 90, 90), {300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_artist_image(c.bytes, destination()).has_value());
    const auto markers = testing::read_jpeg_markers(read_file(destination()));
    EXPECT_TRUE(markers.baseline);
    EXPECT_FALSE(markers.progressive);
    EXPECT_EQ(markers.components, 3);
    EXPECT_EQ((image::Size{markers.width, markers.height}), c.expected);
    // Quality 90's luminance table starts 3 2 2 3 2 2 3 3.
    ASSERT_GE(markers.first_table.size(), 8u);
    EXPECT_EQ(std::vector<int>(markers.first_table.begin(), markers.first_table.begin() + 8),
              (std::vector<int>{3, 2, 2, 3, 2, 2, 3, 3}));
  }
}

TEST_F(ArtistImageWriter, CreatedReadableByAllBeforeTheUmask) {
  const mode_t old_mask = ::umask(022);
  auto written = write_artist_image(testing::solid_rgb_jpeg(8, 8, 1, 2, 3), destination());
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error();
  struct stat info{};
  ASSERT_EQ(::stat(destination().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ArtistImageWriter, RefusalsKeepThePreviousImage) {
  ASSERT_TRUE(write_artist_image(testing::solid_rgb_jpeg(50, 50, 1, 2, 3), destination()));
  const std::string previous = read_file(destination());

  struct Case {
    const char* what;
    Bytes bytes;
    std::string error_prefix;
  };
  const std::string text = "this is not a picture";
  const Case cases[] = {
      {"6001 wide", testing::solid_rgba_png(6001, 1, 0, 0, 0, 255), "Image dimensions too large"},
      // A 60000 x 60000 canvas would need 10 GB of pixels: refused from the header.
      {"huge header", png_declaring(60000, 60000), "Image dimensions too large"},
      {"text", Bytes(text.begin(), text.end()), "Failed to load image: "},
      {"empty", Bytes{}, "Failed to load image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = write_artist_image(c.bytes, destination());
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().starts_with(c.error_prefix)) << written.error();
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_GT(written.error().size(), c.error_prefix.size());
    }
    EXPECT_EQ(read_file(destination()), previous);
  }
  EXPECT_EQ(folder_names(root()).count(art_cache_names::artist_image(7)), 1u);
}

TEST_F(ArtistImageWriter, MissingFolderIsACreateFailure) {
  const fs::path nowhere = root() / "no-such-folder" / art_cache_names::artist_image(7);
  auto written = write_artist_image(testing::solid_rgb_jpeg(8, 8, 1, 2, 3), nowhere);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Failed to create file: No such file or directory");
  EXPECT_FALSE(fs::exists(root() / "no-such-folder"));
}

TEST_F(ArtistImageWriter, FailedWriteLeavesTheOldFileWholeAndNoTemporary) {
  fs::create_directories(root() / "cache");
  const fs::path target = root() / "cache" / art_cache_names::artist_image(7);
  ASSERT_TRUE(write_artist_image(testing::solid_rgb_jpeg(50, 50, 1, 2, 3), target));
  const std::string previous = read_file(target);

  const album_art::NewFileWriter full_disk = [](const fs::path& path, std::span<const std::uint8_t> bytes) {
    // Half the bytes land, then the disk is full.
    write_file(path, std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
    return Status(Err("No space left on device"));
  };
  auto written = write_artist_image(testing::solid_rgb_jpeg(80, 40, 200, 0, 0), target, full_disk);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Failed to create file: No space left on device");
  EXPECT_EQ(read_file(target), previous);
  EXPECT_EQ(folder_names(root() / "cache"), std::set<std::string>{art_cache_names::artist_image(7)});
}

TEST_F(ArtistImageWriter, APlantedLinkIsReplacedNotWrittenThrough) {
  const fs::path precious = root() / "precious.txt";
  write_file(precious, "keep me");
  fs::create_symlink(precious, destination());
  ASSERT_TRUE(write_artist_image(testing::solid_rgb_jpeg(8, 8, 1, 2, 3), destination()));
  EXPECT_EQ(read_file(precious), "keep me");
  EXPECT_FALSE(fs::is_symlink(destination()));
}

}  // namespace
}  // namespace velquin::artist_image
