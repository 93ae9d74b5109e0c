#pragma once
// The album-art cache: one folder "art_cache" beside library.db holding, per
// album, three JPEG files (own size, fitted into 64 and 300 pixel squares)
// plus the artists' images, named as library/art_cache_names.h says.
// Functions only, no state; none touches the database.
//
// Writers never leave a half-written file under a final name: the media
// server reads these files without any lock while the art-fix worker may be
// rewriting them. A set is encoded in memory, written to hidden temporary
// names, then renamed over the final names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "library/art_cache_names.h"
#include "library/image.h"

namespace velquin::album_art {

// Largest image accepted, as bytes in memory, as a file, or as an embedded picture.
inline constexpr std::uint64_t kMaxImageBytes = 20'971'520;
using art_cache_names::kThumbnailLarge;
using art_cache_names::kThumbnailSmall;

// ---- file-writing seam (tests make it fail) ----

// Creates `path` (which must not exist; never through a symbolic link),
// writes all bytes and closes it. Errors are operating-system texts.
using NewFileWriter = std::function<Status(const std::filesystem::path& path, std::span<const std::uint8_t> bytes)>;

// The real writer.
Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The cache folder, created with its parents when missing. A failure to
// create it only goes to standard error; the path is answered all the same.
std::filesystem::path get_art_cache_dir();

// The cache folder after checking that it is a directory we can write in
// (probe file ".write_test", never followed if it is a symbolic link).
Result<std::filesystem::path> verify_art_cache_dir();

// The artist's image in the cache folder (get_art_cache_dir, so created when
// missing).
std::filesystem::path artist_image_path(std::int64_t artist_id);

// Whether a bare file name's extension, as file_name::split gives it, is one
// that folder art may have: jpg, jpeg, png or webp in any ASCII case. Reads
// the name in place, since every entry of every album folder is asked.
bool has_image_extension(std::string_view file_name);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string compute_hash(std::span<const std::uint8_t> bytes);

// The chroma subsampling of every JPEG in the cache: full resolution up to
// the large thumbnail's size, half above it.
image::ChromaSubsampling jpeg_subsampling_for(const image::Image& image);

// Encodes the image (baseline JPEG, quality 90) and replaces the file at
// `path` with it in one rename.
Status save_jpeg(const image::Image& image, const std::filesystem::path& path);

// Decodes the bytes and writes the album's three files. Answers the cache
// folder's path as text (invalid UTF-8 replaced by U+FFFD). `write` writes
// the temporary files (empty: write_new_file).
Result<std::string> cache_art_from_bytes(std::span<const std::uint8_t> bytes, std::int64_t album_id,
                                         const NewFileWriter& write = {});

struct CachedArt {
  std::string cache_dir;  // as cache_art_from_bytes answers it
  std::string hash;       // of the file's bytes
};

// The bytes of an image file (links followed), reading at most limit + 1
// bytes so that a file grown since its size was checked shows as too long.
// Opened without blocking; a FIFO, a device or a socket answers "not a
// regular file" (a folder: "Is a directory"). Other errors are the operating
// system's texts.
Result<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path, std::uint64_t limit);

// Reads an image file (at most kMaxImageBytes, links followed) and caches it.
Result<CachedArt> cache_art_from_file(const std::filesystem::path& path, std::int64_t album_id);

// The bytes of the first picture of the audio file's primary tag (or of its
// first tag when the primary one is absent), at most kMaxImageBytes; none when
// the file cannot be read or that tag holds no picture. The file type is told
// by content first and by extension only when the content does not tell.
std::optional<std::vector<std::uint8_t>> extract_embedded_art(const std::filesystem::path& audio_path);

// Deletes the album's full-size, 64 and 300 files in that order; missing
// files are passed over, the first failing deletion stops with its error.
Status remove_cached_art(std::int64_t album_id);

// Replaces the file at `path` with the bytes: written to a hidden temporary
// beside it, then renamed over it, so readers see the old file or the new
// one, never a partial one, and a symbolic link at `path` is replaced rather
// than written through. Created 0666 before the umask. The error is the
// operating system's text. `write` writes the temporary (empty:
// write_new_file).
Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    const NewFileWriter& write = {});

}  // namespace velquin::album_art
