/*
 * Checks cache file names in both directions. Names from the builders are compared with literal
 * file names and then given to parse, which must return the same kind, id and side as text. A
 * second test marks the limits of the accepted forms with odd names that pass and near misses that
 * fail.
 */
#include "library/art_cache_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquin::art_cache_names {
namespace {

// Every name a builder makes parses back to its kind and numbers.
TEST(ArtCacheNames, BuiltNamesParseBack) {
  struct Row {
    std::string name;
    std::string expected;
    Kind kind;
    std::string_view id;
    std::string_view side;
  };
  const std::vector<Row> rows = {
      {album_file(12), "12.jpg", Kind::kAlbum, "12", ""},
      {album_thumbnail(12, kThumbnailSmall), "12_64.jpg", Kind::kAlbumThumbnail, "12", "64"},
      {album_thumbnail(12, kThumbnailLarge), "12_300.jpg", Kind::kAlbumThumbnail, "12", "300"},
      {artist_image(7), "artist_7.jpg", Kind::kArtist, "7", ""},
      {artist_image(1234567890123), "artist_1234567890123.jpg", Kind::kArtist, "1234567890123", ""},
      {album_file(0), "0.jpg", Kind::kAlbum, "0", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(row.name, row.expected);
    const auto parsed = parse(row.name);
    // Stops the test here on a refused name, since the lines below dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, row.kind);
    EXPECT_EQ(parsed->id, row.id);
    EXPECT_EQ(parsed->side, row.side);
  }
  // Arrays compare position by position, so order counts: the full picture leads in album_files,
  // the 300 thumbnail in album_picture_files.
  EXPECT_EQ(album_files(5), (std::array<std::string, 3>{"5.jpg", "5_64.jpg", "5_300.jpg"}));
  EXPECT_EQ(album_picture_files(5), (std::array<std::string, 2>{"5_300.jpg", "5.jpg"}));
}

// The media server answers a name that parses with the file or 404, anything
// else with 400: numbers may be empty or any length, nothing else varies.
TEST(ArtCacheNames, ParseTakesOnlyTheThreeForms) {
  // The last id is longer than the 19 digits of the largest int64_t, so parse must not refuse a
  // number for overflow.
  for (const char* name : {".jpg", "_.jpg", "12_.jpg", "_300.jpg", "99999999999999999999999.jpg"}) {
    EXPECT_TRUE(parse(name)) << name;
  }
  // Held as std::string because two entries contain a NUL byte. Without the explicit lengths 5 and
  // 6 they would shrink to "" and "1". An empty number is refused after "artist_", though ".jpg"
  // passes.
  const std::vector<std::string> refused = {"artist_.jpg",
                                            "artist_x.jpg",
                                            "artist_7_1.jpg",
                                            "Artist_7.jpg",
                                            "12_300_1.jpg",
                                            "12.png",
                                            "12.JPG",
                                            "x.jpg",
                                            "12_300.jpg?v=1",
                                            "12.jpg.jpg",
                                            "12",
                                            "",
                                            "/12.jpg",
                                            "sub/12.jpg",
                                            "1 2.jpg",
                                            "-1.jpg",
                                            "+1.jpg",
                                            std::string("\0.jpg", 5),
                                            std::string("1\0.jpg", 6)};
  for (const auto& name : refused) EXPECT_FALSE(parse(name)) << name;
}

}  // namespace
}  // namespace velquin::art_cache_names
