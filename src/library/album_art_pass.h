#pragma once
// The album-art pass: finds local art for albums (an image in the folder of
// the album's first track, else a picture embedded in its audio files),
// caches it and records the album's art source, cache path and hash, and for
// every audio file it probes whether the file carries a picture.
//
// Art the user chose ("manual") or the art-fix job fetched ("online:...")
// survives the whole pass while its cached files exist; only a rescan of that
// one album may replace it. An album whose folder cannot be listed (a drive
// not mounted) keeps what it has. Art whose source is unchanged (same source
// word, same hash, all three cache files present) is not encoded again, and
// a whole pass passes over an album whose files, folder images, cache files
// and rows are all as an earlier pass left them (album_art_skip.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "library/album_art_skip.h"
#include "library/db.h"

namespace velquin::album_art {

struct ArtProcessResult {
  // One "Art error for '<album name>': <error>" line per album that failed,
  // in album order.
  std::vector<std::string> album_errors;
  // Albums processed (or kept) whose art source afterwards is not "none".
  uint32_t albums_cached = 0;
};

// The image the folder offers as an album's art, or none (also when the
// folder cannot be listed): a regular file directly inside it with extension
// jpg, jpeg, png or webp (any case), whose canonical path lies under one of
// the allowed roots. Ranked by lower-cased stem (cover, folder, album, front,
// artwork, anything else), then larger first; ties keep listing order.
std::optional<std::filesystem::path> find_folder_art(const std::filesystem::path& folder,
                                                     std::span<const std::string> allowed_roots);

// Finds, caches and records one album's local art. Errors: "Album <id> not
// found" and SQLite's texts; a picture that fails to cache is no error (it
// goes to standard error and the next source is tried).
Status process_album_art(db::Database& database, int64_t album_id, std::span<const std::string> allowed_roots);

// Every album, ordered by name. Fails as a whole only when the cache folder
// check fails or the album or folder list cannot be read.
Result<ArtProcessResult> process_all_album_art(db::Database& database);

// The same with `art_threads` threads decoding and encoding art (1: all on
// the caller's thread). Tag reads and database calls always stay on the
// caller's thread; rows, lines and standard error are the same for any count.
Result<ArtProcessResult> process_all_album_art(db::Database& database, unsigned art_threads);

// The same, taking what the caller saw of the tracks' files.
Result<ArtProcessResult> process_all_album_art(db::Database& database, unsigned art_threads,
                                               const album_art_skip::SeenFiles* seen);

// The machine's cores, at least 1 and at most kMaxArtThreads.
inline constexpr unsigned kMaxArtThreads = 8;
unsigned default_art_threads();

}  // namespace velquin::album_art
