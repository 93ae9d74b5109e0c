/*
 * Exercises cover art from both ends: pictures embedded in audio files are pulled out as raw
 * bytes, and picture bytes or files are decoded, resized and stored as a set of three JPEGs per
 * numeric id. Both fixtures build on a per-test temporary environment, so cache files, inputs and
 * planted obstacles live under its root. The cache tests look at folder contents and exact error
 * texts as well as return values, because leftovers and half-replaced sets matter as much as
 * success. The embedded tests create audio with ffmpeg, tag it through TagLib or by hand, and then
 * extract. The last test joins the two halves.
 */
#include "library/album_art.h"

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/xiphcomment.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/hash.h"
#include "image_fixtures.h"
#include "support/temp_env.h"

namespace velquin::album_art {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::Bytes;
using testing::folder_names;
using testing::read_file;
using testing::write_file;

// Cache tests share one path helper and one size helper. Ids are reused freely between tests,
// which relies on each test having a data folder of its own.
class AlbumArtCache : public testing::TempEnvTest {
 protected:
  // Computes the path without creating anything, so a test can put a file or link in the way
  // first. get_art_cache_dir() is the call that creates the folder.
  fs::path cache_dir() const { return data_home() / "velquin" / "art_cache"; }

  // Bytes of a JPEG padded after its end marker to exactly `size` bytes.
  static Bytes padded_jpeg(std::size_t size) {
    // The 8x8 picture has to be smaller than the requested size: resize() then appends zeros after
    // the end marker, whereas a smaller size would cut into the picture itself.
    Bytes jpeg = testing::solid_rgb_jpeg(8, 8, 10, 20, 30);
    jpeg.resize(size, 0);
    return jpeg;
  }
};

TEST_F(AlbumArtCache, FolderIsArtCacheBesideTheDatabaseAndIsCreated) {
  const fs::path dir = get_art_cache_dir();
  EXPECT_EQ(dir, cache_dir());
  EXPECT_TRUE(fs::is_directory(dir));
  auto verified = verify_art_cache_dir();
  ASSERT_TRUE(verified.has_value()) << verified.error();
  EXPECT_EQ(*verified, cache_dir());
  EXPECT_TRUE(folder_names(dir).empty()) << "the probe file must be gone";
}

TEST_F(AlbumArtCache, A40x20PngGivesThreeBaselineFilesOfTheFittedSizes) {
  const Bytes png = testing::solid_rgba_png(40, 20, 200, 100, 50, 0);
  auto folder = cache_art_from_bytes(png, 12);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, cache_dir().string());
  // Comparing the whole set of names also proves that no temporary or probe file is left behind.
  EXPECT_EQ(folder_names(cache_dir()), (std::set<std::string>{"12.jpg", "12_64.jpg", "12_300.jpg"}));

  // The bare name keeps the source size, and the other two fit the longer side to 64 or 300,
  // enlarging if needed: 40x20 times 1.6 is 64x32, times 7.5 is 300x150.
  const std::pair<std::string, image::Size> files[] = {
      {"12.jpg", {40, 20}}, {"12_64.jpg", {64, 32}}, {"12_300.jpg", {300, 150}}};
  for (const auto& [name, size] : files) {
    const std::string jpeg = read_file(cache_dir() / name);
    const auto markers = testing::read_jpeg_markers(jpeg);
    EXPECT_TRUE(markers.baseline) << name;
    EXPECT_FALSE(markers.progressive) << name;
    EXPECT_EQ(markers.components, 3) << name;
    EXPECT_EQ((image::Size{markers.width, markers.height}), size) << name;
    // Must stop the test here, since the next check forms an iterator eight entries into the
    // table.
    ASSERT_GE(markers.first_table.size(), 8u) << name;
    // libjpeg scales its base table by 200 - 2 * 90 = 20 percent at quality 90. The first entry,
    // 16, becomes (16 * 20 + 50) / 100 = 3 and the second, 11, becomes 2, so another quality
    // setting would show up here.
    EXPECT_EQ(std::vector<int>(markers.first_table.begin(), markers.first_table.begin() + 8),
              (std::vector<int>{3, 2, 2, 3, 2, 2, 3, 3}))
        << name << ": quality 90 luminance table";

    // Alpha 0 is dropped, not composited onto black.
    auto decoded = image::decode(testing::as_bytes(jpeg));
    ASSERT_TRUE(decoded.has_value()) << name;
    // Index of the middle pixel's red byte in packed RGB rows. For 40x20 that is (10 * 40 + 20) *
    // 3 = 1260; green and blue follow it.
    const std::size_t centre = (static_cast<std::size_t>(decoded->height / 2) * decoded->width + decoded->width / 2) *
                               3;
    // JPEG is lossy, so the colour may drift by a few levels. Compositing onto black would give
    // values near 0 and fail clearly.
    EXPECT_NEAR(decoded->rgb[centre], 200, 4) << name;
    EXPECT_NEAR(decoded->rgb[centre + 1], 100, 4) << name;
    EXPECT_NEAR(decoded->rgb[centre + 2], 50, 4) << name;
  }
}

TEST_F(AlbumArtCache, ByteFileAndDimensionLimits) {
  // The limit is inclusive: exactly kMaxImageBytes passes and one byte more is refused. Padding
  // keeps the picture valid, so size alone decides the outcome.
  EXPECT_TRUE(cache_art_from_bytes(padded_jpeg(kMaxImageBytes), 1).has_value());
  EXPECT_EQ(cache_art_from_bytes(padded_jpeg(kMaxImageBytes + 1), 1).error(), "Image data exceeds maximum size");

  write_file(root() / "exact.jpg", as_text(padded_jpeg(kMaxImageBytes)));
  write_file(root() / "over.jpg", as_text(padded_jpeg(kMaxImageBytes + 1)));
  EXPECT_TRUE(cache_art_from_file(root() / "exact.jpg", 2).has_value());
  EXPECT_EQ(cache_art_from_file(root() / "over.jpg", 2).error(), "Image file exceeds maximum size");
  // Size is taken through links.
  fs::create_symlink(root() / "over.jpg", root() / "link.jpg");
  EXPECT_EQ(cache_art_from_file(root() / "link.jpg", 2).error(), "Image file exceeds maximum size");

  // One pixel too wide while the height stays tiny, so the check has to look at each side and not
  // at the area.
  const Bytes wide = testing::encode_jpeg_raw(Bytes(6001 * 10, 90), 6001, 10, TJPF_GRAY, TJSAMP_GRAY);
  EXPECT_EQ(cache_art_from_bytes(wide, 3).error(), "Image dimensions 6001x10 exceed maximum 6000");

  // The byte limit applies to the encoded data. This flat picture holds 36,000,000 pixels yet
  // compresses far enough to be accepted at the largest allowed dimensions.
  const Bytes largest = testing::encode_jpeg_raw(Bytes(6000 * 6000, 90), 6000, 6000, TJPF_GRAY, TJSAMP_GRAY);
  ASSERT_TRUE(cache_art_from_bytes(largest, 4).has_value());
  // The full-size file is not scaled down, and a one-component grey source still comes out with
  // three components.
  const auto markers = testing::read_jpeg_markers(read_file(cache_dir() / "4.jpg"));
  EXPECT_EQ(markers.width, 6000);
  EXPECT_EQ(markers.components, 3);
}

TEST_F(AlbumArtCache, HugeDeclaredPngGivesTheDimensionMessage) {
  Bytes png = testing::solid_rgba_png(16, 16, 9, 9, 9, 9);
  // In a PNG, the width starts at byte 16 and the height at byte 20, both big-endian. 40000 is
  // stored as 0, 0, 156, 64, since 156 * 256 + 64 = 40000.
  for (int i : {16, 20}) png[i] = 0, png[i + 1] = 0, png[i + 2] = 40000 >> 8, png[i + 3] = 40000 & 0xFF;
  // The header checksum covers the 4-byte chunk type and 13 data bytes, so 17 bytes from offset
  // 12. It is stored at offset 29, high byte first; without this update the decoder could reject
  // the header before its dimensions were considered.
  const std::uint32_t crc = testing::crc32_of(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  // Sixty bytes keep the 33 bytes of signature and header but cannot hold a 40000x40000 picture,
  // so the message has to come from the declared size, before any pixels are decoded.
  png.resize(60);
  EXPECT_EQ(cache_art_from_bytes(png, 5).error(), "Image dimensions 40000x40000 exceed maximum 6000");
}

TEST_F(AlbumArtCache, FormatIsToldByContentOnly) {
  // A PNG named cover.jpg is decoded as PNG.
  write_file(root() / "cover.jpg", as_text(testing::solid_rgba_png(10, 10, 1, 2, 3, 255)));
  auto cached = cache_art_from_file(root() / "cover.jpg", 7);
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_TRUE(fs::exists(cache_dir() / "7_300.jpg"));

  // Text, GIF and BMP are refused with the load message.
  write_file(root() / "notes.jpg", "this is not an image\n");
  // One ffmpeg run writes both files, and each output needs its own -frames:v 1 because output
  // options apply to the next file named.
  ASSERT_EQ(testing::run_shell("ffmpeg -v error -f lavfi -i color=red:s=8x8 -frames:v 1 -y '" +
                               (root() / "red.gif").string() + "' -frames:v 1 '" + (root() / "red.bmp").string() + "'"),
            0);
  for (const char* name : {"notes.jpg", "red.gif", "red.bmp"}) {
    auto result = cache_art_from_file(root() / name, 8);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_TRUE(result.error().starts_with("Failed to load image: ")) << result.error();
    // The decoder's reason must follow the prefix, but its wording is left open.
    EXPECT_GT(result.error().size(), std::string("Failed to load image: ").size());
  }
  EXPECT_FALSE(fs::exists(cache_dir() / "8.jpg"));

  // A JPEG cut short fails rather than caching a grey-filled picture.
  const Bytes whole = testing::noisy_rgb_jpeg(64, 64);
  // libjpeg treats missing scan data as a warning and fills in the rest, so a decoder that checks
  // only for hard errors would accept this half.
  const Bytes cut(whole.begin(), whole.begin() + whole.size() / 2);
  EXPECT_TRUE(cache_art_from_bytes(cut, 9).error().starts_with("Failed to load image: "));
}

TEST_F(AlbumArtCache, FileErrorsCarryTheSystemText) {
  EXPECT_EQ(cache_art_from_file(root() / "missing.png", 1).error(), "Cannot read file: No such file or directory");
  fs::create_directory(root() / "folder.png");
  // On Linux a folder can be opened for reading and fails only at the read itself, hence the
  // different prefix from the missing file above.
  EXPECT_EQ(cache_art_from_file(root() / "folder.png", 1).error(), "Failed to read file: Is a directory");
}

TEST_F(AlbumArtCache, HashIsOfTheSourceBytes) {
  const std::string abc = "abc";
  // The standard SHA-256 test value for "abc", which fixes both the algorithm and the lowercase
  // hex form.
  EXPECT_EQ(compute_hash(testing::as_bytes(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Bytes png = testing::solid_rgba_png(10, 10, 1, 2, 3, 255);
  write_file(root() / "art.png", as_text(png));
  auto cached = cache_art_from_file(root() / "art.png", 3);
  ASSERT_TRUE(cached.has_value()) << cached.error();
  EXPECT_EQ(cached->hash, compute_hash(png));
  EXPECT_EQ(cached->cache_dir, cache_dir().string());
  // The stored JPEG is re-encoded, so hashing it would give another value, one that changes with
  // the encoder and not with the source.
  EXPECT_NE(cached->hash, hash::sha256_hex(read_file(cache_dir() / "3.jpg")));
}

TEST_F(AlbumArtCache, FailedSetLeavesThePreviousFilesWholeAndNoTemporaries) {
  // Puts a complete set for id 12 in place, so the failing call below has something to damage.
  ASSERT_TRUE(cache_art_from_bytes(testing::solid_rgba_png(40, 20, 200, 100, 50, 255), 12));
  const auto before = folder_names(cache_dir());
  std::map<std::string, std::string> old_bytes;
  for (const auto& name : before) old_bytes[name] = read_file(cache_dir() / name);

  int writes = 0;
  // Stands in for the default writer and counts its calls. The first write really reaches the
  // disk, so the failure has both a finished new file and a half-written one to clean up.
  const NewFileWriter fails_second = [&](const fs::path& path, std::span<const std::uint8_t> bytes) {
    if (++writes == 2) {
      // Fail half-way through, as a full disk would.
      write_file(path, std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
      // Status is spelled out because both return statements of the lambda must deduce the same
      // type.
      return Status(Err("No space left on device"));
    }
    return write_new_file(path, bytes);
  };
  auto result = cache_art_from_bytes(testing::solid_rgba_png(30, 30, 0, 0, 255, 255), 12, fails_second);
  ASSERT_FALSE(result.has_value());
  // The message names the final file, not the temporary path the writer was given.
  EXPECT_EQ(result.error(), "Failed to create " + (cache_dir() / "12_64.jpg").string() + ": No space left on device");
  // The first new file had been written in full, yet 12.jpg must still hold its old bytes: nothing
  // may be swapped in until the whole set has been written.
  EXPECT_EQ(folder_names(cache_dir()), before);
  for (const auto& [name, bytes] : old_bytes) {
    EXPECT_EQ(read_file(cache_dir() / name), bytes) << name;
  }
}

TEST_F(AlbumArtCache, PlantedLinksAreNeverWrittenThrough) {
  // Called for its side effect: the folder must exist before links can be placed in it.
  get_art_cache_dir();
  const fs::path target = root() / "precious.txt";
  write_file(target, "keep me");

  fs::create_symlink(target, cache_dir() / "12.jpg");
  ASSERT_TRUE(cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 12));
  EXPECT_EQ(read_file(target), "keep me");
  // The link itself is replaced by a regular file, which is why its target keeps its content.
  EXPECT_FALSE(fs::is_symlink(cache_dir() / "12.jpg"));

  // .write_test is the probe file's name. Opening it must refuse to follow a link, which Linux
  // reports as "Too many levels of symbolic links", and caching then stops before any picture is
  // stored.
  fs::create_symlink(target, cache_dir() / ".write_test");
  auto result = cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 13);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Art cache directory is not writable: Too many levels of symbolic links");
  EXPECT_EQ(read_file(target), "keep me");
}

TEST_F(AlbumArtCache, CacheFolderThatIsAFileIsReported) {
  write_file(cache_dir(), "not a folder");
  ::testing::internal::CaptureStderr();
  auto verified = verify_art_cache_dir();
  // Ends the capture before the first assertion that can leave the test, so a failure does not
  // leave stderr redirected.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error(), "Art cache path exists but is not a directory: " + cache_dir().string());
  EXPECT_TRUE(diagnostics.starts_with("[art_cache] Failed to create cache dir " + cache_dir().string() + ": "))
      << diagnostics;
  // Caching passes the folder check's error on unchanged, so callers see one wording for both
  // entry points.
  EXPECT_EQ(cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 1).error(), verified.error());
}

TEST_F(AlbumArtCache, RemoveDeletesTheSetAndStopsAtTheFirstFailure) {
  EXPECT_TRUE(remove_cached_art(12).has_value()) << "nothing to remove is fine";

  ASSERT_TRUE(cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 12));
  // Id 120 begins with the same digits as 12, so removal that matched on a name prefix would
  // delete its files too.
  ASSERT_TRUE(cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 120));
  ASSERT_TRUE(remove_cached_art(12).has_value());
  EXPECT_EQ(folder_names(cache_dir()), (std::set<std::string>{"120.jpg", "120_64.jpg", "120_300.jpg"}));

  ASSERT_TRUE(cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 12));
  fs::remove(cache_dir() / "12.jpg");
  // An empty folder in place of the file makes a plain unlink fail with "Is a directory".
  // std::filesystem::remove would delete the empty folder and report success, so this check rules
  // it out.
  fs::create_directory(cache_dir() / "12.jpg");
  auto removed = remove_cached_art(12);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Failed to remove " + (cache_dir() / "12.jpg").string() + ": Is a directory");
  // 12.jpg is tried first, and after it fails the two smaller sizes are left untouched.
  EXPECT_TRUE(fs::exists(cache_dir() / "12_64.jpg"));
  EXPECT_TRUE(fs::exists(cache_dir() / "12_300.jpg"));
}

TEST_F(AlbumArtCache, FolderTextReplacesBytesThatAreNotUtf8) {
  // The byte 0xFF cannot occur in UTF-8, yet it is legal in a Linux file name.
  const fs::path odd = root() / "data\xff";
  fs::create_directories(odd);
  setenv("XDG_DATA_HOME", odd.c_str(), 1);
  auto folder = cache_art_from_bytes(testing::solid_rgba_png(8, 8, 1, 2, 3, 255), 1);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  // The returned text holds U+FFFD (EF BF BD) in place of the bad byte, so it no longer names the
  // real folder. The files themselves still go under the original bytes, as the next check shows.
  EXPECT_EQ(*folder, (root() / "data\xEF\xBF\xBD" / "velquin" / "art_cache").string());
  EXPECT_TRUE(fs::exists(odd / "velquin" / "art_cache" / "1_64.jpg"));
}

TEST_F(AlbumArtCache, SaveJpegReplacesTheFileAndNamesItInErrors) {
  image::Image picture;
  picture.width = 30;
  picture.height = 10;
  // Three bytes per pixel with no row padding: 30 * 10 * 3 = 900 bytes.
  picture.rgb.assign(30 * 10 * 3, 77);
  const fs::path target = root() / "keep.txt";
  write_file(target, "keep me");
  fs::create_symlink(target, root() / "artist_7.jpg");
  ASSERT_TRUE(save_jpeg(picture, root() / "artist_7.jpg").has_value());
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(testing::read_jpeg_markers(read_file(root() / "artist_7.jpg")).width, 30);

  // save_jpeg does not create missing parent folders; it reports the final path with the system's
  // text.
  const fs::path nowhere = root() / "missing" / "artist_7.jpg";
  EXPECT_EQ(save_jpeg(picture, nowhere).error(),
            "Failed to create " + nowhere.string() + ": No such file or directory");
  // An image with no pixels fails in the encoder. Searching with rfind from position 0 tests just
  // the prefix, leaving the encoder's own words open.
  EXPECT_EQ(save_jpeg(image::Image{}, root() / "x.jpg")
                .error()
                .rfind("Failed to encode JPEG " + (root() / "x.jpg").string() + ": ", 0),
            0u);
}

// ---------------------------------------------------------------- embedded

class EmbeddedArt : public testing::TempEnvTest {
 protected:
  // Passes the length explicitly, because cover data may hold zero bytes that would end a C
  // string.
  static TagLib::ByteVector bytes_of(const std::string& text) {
    return TagLib::ByteVector(text.data(), static_cast<unsigned int>(text.size()));
  }

  // The marker keeps "no picture" distinct from a picture of zero bytes, which would give an empty
  // string.
  static std::string text_of(const std::optional<Bytes>& picture) {
    return picture ? std::string(picture->begin(), picture->end()) : std::string("<none>");
  }

  // A short silent file; `extra` carries the muxer options.
  fs::path make_audio(const std::string& name, const std::string& codec_args) {
    const fs::path path = root() / name;
    // Existing metadata is dropped so that tests start from a known state. The path is wrapped in
    // single quotes, so names passed in must not contain one.
    const int status = testing::run_shell(
        "ffmpeg -v error -f lavfi -i anullsrc=r=44100:cl=mono -t 0.2 -map_metadata -1 " + codec_args + " -y '" +
        path.string() + "'");
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(status, 0) << name;
    return path;
  }

  // Suppresses both the ID3v2 tag and the Xing info frame ffmpeg would otherwise add, so a test's
  // own tags are the first the file holds.
  fs::path make_untagged_mp3(const std::string& name) {
    return make_audio(name, "-c:a libmp3lame -id3v2_version 0 -write_xing 0");
  }

  // Returns a raw pointer on purpose: addFrame() hands ownership to the tag, so callers must not
  // delete the frame.
  static TagLib::ID3v2::AttachedPictureFrame* apic(TagLib::ID3v2::AttachedPictureFrame::Type type,
                                                   const std::string& data) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setType(type);
    frame->setMimeType("image/jpeg");
    frame->setPicture(bytes_of(data));
    return frame;
  }

  // Ownership passes to the FLAC file or Opus comment through addPicture(), so each call needs a
  // fresh picture.
  static TagLib::FLAC::Picture* flac_picture(const std::string& data) {
    auto* picture = new TagLib::FLAC::Picture;
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/jpeg");
    picture->setData(bytes_of(data));
    return picture;
  }

  // An APEv2 tag (footer only) with binary items in the order given.
  static std::string ape_tag(const std::vector<std::pair<std::string, std::string>>& items) {
    // Low byte first, whatever the host's byte order: 2000 becomes D0 07 00 00.
    auto le32 = [](std::uint32_t v) {
      std::string out(4, '\0');
      for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
      return out;
    };
    std::string body;
    for (const auto& [key, value] : items) {
      // An item is its value size, flags, zero-terminated key and value. A 17-letter key with 11
      // value bytes takes 4 + 4 + 17 + 1 + 11 = 37 bytes.
      body += le32(static_cast<std::uint32_t>(value.size())) + le32(2 /* binary */) + key + std::string(1, '\0') +
              value;
    }
    // The size field counts the items plus this 32-byte footer. The two covers in the order test
    // take 37 + 35 bytes, giving 104.
    const std::string footer = "APETAGEX" + le32(2000) + le32(static_cast<std::uint32_t>(body.size() + 32)) +
                               le32(static_cast<std::uint32_t>(items.size())) + le32(0) + std::string(8, '\0');
    return body + footer;
  }
};

TEST_F(EmbeddedArt, Id3v2GivesItsFirstPictureWhateverItsType) {
  const fs::path mp3 = make_untagged_mp3("song.mp3");
  {
    TagLib::MPEG::File file(mp3.c_str());
    auto* tag = file.ID3v2Tag(true);
    // The back cover is added first, so an extractor that preferred front covers would answer
    // FRONT-Y.
    tag->addFrame(apic(TagLib::ID3v2::AttachedPictureFrame::BackCover, "BACK-X"));
    tag->addFrame(apic(TagLib::ID3v2::AttachedPictureFrame::FrontCover, "FRONT-Y"));
    ASSERT_TRUE(file.save());
  }
  EXPECT_EQ(text_of(extract_embedded_art(mp3)), "BACK-X");

  // The content decides, not the name.
  fs::copy_file(mp3, root() / "song.flac");
  EXPECT_EQ(text_of(extract_embedded_art(root() / "song.flac")), "BACK-X");
}

TEST_F(EmbeddedArt, OnlyThePrimaryTagCounts) {
  const fs::path mp3 = make_untagged_mp3("both.mp3");
  {
    TagLib::MPEG::File file(mp3.c_str());
    file.ID3v2Tag(true)->setTitle("no picture here");
    file.APETag(true)->setItem("Cover Art (Front)",
                               TagLib::APE::Item("Cover Art (Front)", bytes_of(std::string("c.jpg\0APE", 9)), true));
    ASSERT_TRUE(file.save());
  }
  {
    TagLib::MPEG::File file(mp3.c_str());
    ASSERT_TRUE(file.hasID3v2Tag());
    ASSERT_TRUE(file.hasAPETag());
  }
  EXPECT_EQ(text_of(extract_embedded_art(mp3)), "<none>");
}

TEST_F(EmbeddedArt, ApeCoversAreTakenInTheTagsOwnOrder) {
  // No ID3v2 tag, so the APE tag is the first tag the file holds. Its items
  // say Front before Back; a sorted map would answer Back.
  const fs::path mp3 = make_untagged_mp3("ape.mp3");
  std::string bytes = read_file(mp3);
  // Appended by hand because TagLib keeps APE items in a sorted map and would write Back before
  // Front. The explicit lengths keep the zero byte between file name and picture, and extraction
  // must drop everything up to it.
  bytes += ape_tag(
      {{"Cover Art (Front)", std::string("f.jpg\0FRONT", 11)}, {"Cover Art (Back)", std::string("b.jpg\0BACK", 10)}});
  write_file(mp3, bytes);
  EXPECT_EQ(text_of(extract_embedded_art(mp3)), "FRONT");
}

TEST_F(EmbeddedArt, FlacM4aAndOpusPictures) {
  const fs::path flac = make_audio("a.flac", "-c:a flac");
  {
    TagLib::FLAC::File file(flac.c_str());
    file.addPicture(flac_picture("FLAC-BLOCK"));
    ASSERT_TRUE(file.save());
  }
  EXPECT_EQ(text_of(extract_embedded_art(flac)), "FLAC-BLOCK");

  const fs::path m4a = make_audio("a.m4a", "-c:a aac");
  {
    TagLib::MP4::File file(m4a.c_str());
    TagLib::MP4::CoverArtList covers;
    // Two covers in one item show that the first is the one returned.
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes_of("COVR-1")));
    covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bytes_of("COVR-2")));
    file.tag()->setItem("covr", covers);
    ASSERT_TRUE(file.save());
  }
  EXPECT_EQ(text_of(extract_embedded_art(m4a)), "COVR-1");

  const fs::path opus = make_audio("a.opus", "-c:a libopus");
  {
    TagLib::Ogg::Opus::File file(opus.c_str());
    file.tag()->addPicture(flac_picture("OPUS-PIC"));
    ASSERT_TRUE(file.save());
  }
  EXPECT_EQ(text_of(extract_embedded_art(opus)), "OPUS-PIC");
}

TEST_F(EmbeddedArt, NothingToFindGivesNone) {
  EXPECT_EQ(text_of(extract_embedded_art(make_untagged_mp3("plain.mp3"))), "<none>");
  EXPECT_EQ(text_of(extract_embedded_art(make_audio("plain.flac", "-c:a flac"))), "<none>");
  // A missing file and one that is not audio count as having no picture; extraction gives no
  // separate error for them.
  EXPECT_EQ(text_of(extract_embedded_art(root() / "missing.mp3")), "<none>");
  write_file(root() / "noise.mp3", "definitely not audio");
  EXPECT_EQ(text_of(extract_embedded_art(root() / "noise.mp3")), "<none>");
}

TEST_F(EmbeddedArt, ExtractedPictureCachesEndToEnd) {
  const Bytes png = testing::solid_rgba_png(40, 20, 200, 100, 50, 255);
  const fs::path mp3 = make_untagged_mp3("real.mp3");
  {
    TagLib::MPEG::File file(mp3.c_str());
    // The frame declares image/jpeg while holding a PNG, so the bytes must survive extraction
    // unchanged and the cache must recognise them by content.
    file.ID3v2Tag(true)->addFrame(apic(TagLib::ID3v2::AttachedPictureFrame::FrontCover, as_text(png)));
    ASSERT_TRUE(file.save());
  }
  auto picture = extract_embedded_art(mp3);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(*picture, png);
  ASSERT_TRUE(cache_art_from_bytes(*picture, 5).has_value());
  EXPECT_TRUE(fs::exists(get_art_cache_dir() / "5_64.jpg"));
}

}  // namespace
}  // namespace velquin::album_art
