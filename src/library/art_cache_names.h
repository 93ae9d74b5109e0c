#pragma once
// The names of the files in the artwork cache (the folder "art_cache" beside
// library.db), built and read here only:
//   "{id}.jpg"           an album's picture at its own size
//   "{id}_{side}.jpg"    the same fitted into a side x side square (64, 300)
//   "artist_{id}.jpg"    an artist's image
// The writers, the planner's covers, the art fix, the media server's "/art/"
// route and the answers that tell the page which file shows an album or an
// artist all take their names from this module. Names only: nothing here
// touches the disk.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquin::art_cache_names {

// The sides of an album's two fitted pictures.
inline constexpr int kThumbnailSmall = 64;
inline constexpr int kThumbnailLarge = 300;

// "12.jpg".
std::string album_file(std::int64_t album_id);
// "12_300.jpg".
std::string album_thumbnail(std::int64_t album_id, int side);
// "artist_12.jpg".
std::string artist_image(std::int64_t artist_id);

// An album's three files in the order they are written and deleted: full
// size, small, large.
std::array<std::string, 3> album_files(std::int64_t album_id);

// The files that show an album's picture, best first: the large thumbnail,
// then the full-size file. The page shows the first; a player's cover and the
// "has art" checks take whichever is there first.
std::array<std::string, 2> album_picture_files(std::int64_t album_id);

enum class Kind { kAlbum, kAlbumThumbnail, kArtist };

// A name as parse() reads it. The digits are the name's own text: the cache
// never writes an empty or oversized number, but a request may ask for one,
// and such a name is a file that is not there rather than a bad name.
struct ParsedName {
  Kind kind = Kind::kAlbum;
  std::string_view id;    // ASCII digits, possibly empty
  std::string_view side;  // kAlbumThumbnail only: ASCII digits, possibly empty
};

// The kind and numbers of a name of one of the three forms above, where each
// number is any run of ASCII digits (the empty one included) and the
// extension is exactly "jpg". Anything else (another extension or case, a
// second dot or "_", a sign, a slash, a NUL) is none. The views point into
// `name`.
std::optional<ParsedName> parse(std::string_view name);

}  // namespace velquin::art_cache_names
