#include "library/album_art_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "common/file_name.h"
#include "common/file_system.h"
#include "common/path_prefix.h"
#include "common/paths.h"
#include "common/task_pool.h"
#include "common/utf8.h"
#include "library/album_art.h"
#include "library/album_art_skip.h"
#include "library/art_cache_names.h"

namespace velquin::album_art {
namespace fs = std::filesystem;
using album_art_skip::AlbumTracks;
using album_art_skip::FlagState;
using album_art_skip::keys_of;
using album_art_skip::kRacyWindowNs;
using album_art_skip::nanoseconds;
using album_art_skip::Observed;
using album_art_skip::Observer;
using album_art_skip::put_in_order;
using album_art_skip::SkipDigests;

namespace {

constexpr std::string_view kFolderSource = "folder";
constexpr std::string_view kEmbeddedSource = "embedded";
constexpr std::string_view kNoSource = "none";

std::string display(const fs::path& path) { return file_system::display_text(path.native()); }

unsigned rank_of_stem(std::string_view lower_stem) {
  static constexpr std::array<std::string_view, 5> kRanked = {"cover", "folder", "album", "front", "artwork"};
  for (unsigned rank = 0; rank < kRanked.size(); ++rank) {
    if (lower_stem == kRanked[rank]) return rank;
  }
  return static_cast<unsigned>(kRanked.size());
}

struct FolderSearch {
  bool listed = false;  // false: the folder could not be listed at all
  std::optional<fs::path> chosen;
};

FolderSearch search_folder(const fs::path& folder, std::span<const std::string> allowed_roots) {
  FolderSearch search;
  auto listing = file_system::read_directory(folder);
  if (!listing) return search;
  search.listed = true;
  struct Candidate {
    unsigned rank;
    uint64_t size;
    std::string path;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : *listing) {
    // A read that failed ends the listing: what was read still counts.
    if (!entry.error.empty()) break;
    if (!has_image_extension(entry.name)) continue;
    const fs::path path = folder / entry.name;
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const file_name::Parts parts = file_name::split(std::string_view(entry.name));
    auto canonical = file_system::canonical_path(path.native());
    if (!canonical || !path_prefix::is_within_any(*canonical, allowed_roots)) continue;
    // A stem that is not valid UTF-8 comes back as "Unknown": rank 5.
    candidates.push_back(Candidate{rank_of_stem(utf8::ascii_lower(parts.stem)), static_cast<uint64_t>(info.st_size),
                                   std::move(*canonical)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.size > b.size;
  });
  if (!candidates.empty()) search.chosen = fs::path(std::move(candidates.front().path));
  return search;
}

// Whether a stored track path still names a file reached as stored: the file
// exists and its folder's canonical path is the stored folder text.
bool stored_where_it_was(const fs::path& track_path) {
  struct stat info{};
  if (::stat(track_path.c_str(), &info) != 0) return false;
  auto canonical_folder = file_system::canonical_path(track_path.parent_path().native());
  return canonical_folder && *canonical_folder == track_path.parent_path().native();
}

// The whole file when it can be read within the size limit; otherwise none,
// and the caller lets cache_art_from_file report why.
std::optional<std::vector<uint8_t>> read_image_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  struct stat info{};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= kMaxImageBytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ok = false;
      } else {
        done += static_cast<std::size_t>(got);
      }
    }
    // A file that grew after fstat is read by cache_art_from_file instead.
    uint8_t extra = 0;
    if (ok && ::read(fd, &extra, 1) != 0) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

bool metadata_readable(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// What the pass needs of the cache folder, located once per pass.
struct CacheFolder {
  fs::path path;
  std::string text;
};

CacheFolder locate_cache_folder() {
  fs::path path = get_art_cache_dir();
  std::string text = display(path);
  return CacheFolder{std::move(path), std::move(text)};
}

bool all_cache_files_exist(const CacheFolder& cache, int64_t album_id) {
  const auto names = art_cache_names::album_files(album_id);
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return metadata_readable(cache.path / name); });
}

// Whether the source about to be cached is the one already cached: re-encoding
// it would write the same files again.
bool art_unchanged(const models::Album& album, std::string_view source, const std::string& hash,
                   const CacheFolder& cache) {
  return album.art_source == source && album.art_hash == hash && all_cache_files_exist(cache, album.id);
}

// Records unchanged art: the row is written only when the cache folder's
// text moved (say, a new data folder).
Status keep_art(db::Database& database, const models::Album& album, std::string_view source, const std::string& hash,
                const CacheFolder& cache) {
  if (album.art_cache_path == cache.text) return Ok();
  return database.update_album_art(album.id, source, cache.text, hash);
}

Status store_art(db::Database& database, int64_t album_id, std::string_view source, const std::string& cache_dir,
                 const std::string& hash) {
  return database.update_album_art(album_id, source, cache_dir, hash);
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure;
  }
  return joined;
}

// Writes tracks' embedded_art_present. Over a whole pass it first reads the
// flags that are not 0, and skips a write that would store the value a row
// already holds: a rescan in which nothing changed then writes no flag at
// all. For one album on its own every write happens.
class FlagWriter {
 public:
  explicit FlagWriter(db::Database& database) : database_(database) {}

  void load_current() {
    auto rows = database_.get_non_zero_art_flags();
    if (!rows) return;  // unknown: every write happens
    non_zero_.emplace(rows->begin(), rows->end());
  }

  // Whether the flags are known (loaded, and kept up to date by write).
  bool known() const { return non_zero_.has_value(); }

  // The track's flag as the pass knows it: '0', '1', or '?' for anything
  // else (NULL). Only when known().
  char state_of(int64_t track_id) const {
    const auto found = non_zero_->find(track_id);
    if (found == non_zero_->end()) return '0';
    return found->second ? '1' : '?';
  }

  // A failure of this write is of no consequence to the art.
  void write(int64_t track_id, bool present) {
    if (non_zero_) {
      const auto found = non_zero_->find(track_id);
      const bool unchanged = present ? found != non_zero_->end() && found->second : found == non_zero_->end();
      if (unchanged) return;
    }
    if (!database_.set_embedded_art_present(track_id, present)) return;
    if (non_zero_) {
      if (present) {
        (*non_zero_)[track_id] = true;
      } else {
        non_zero_->erase(track_id);
      }
    }
  }

 private:
  db::Database& database_;
  // Track ids whose flag is not 0, and whether it is exactly 1; none when
  // the current flags are not known.
  std::optional<std::unordered_map<int64_t, bool>> non_zero_;
};

// What the pass needs from album to album.
struct Pass {
  Pass(db::Database& db, std::span<const std::string> roots, CacheFolder cache_folder)
      : database(db), allowed_roots(roots), cache(std::move(cache_folder)), flags(db) {}

  Result<std::vector<models::Track>> tracks_of(int64_t album_id) { return database.get_tracks_for_album_id(album_id); }

  db::Database& database;
  std::span<const std::string> allowed_roots;
  CacheFolder cache;
  FlagWriter flags;
  // What went wrong with the album processed last, each already on standard
  // error; empty when its processing printed nothing.
  std::vector<std::string> failures;
};

// What a look ahead at an album found before its turn: the pictures its
// tracks gave (so no tag is read twice) and the encoding of its first art
// source, started on a worker thread. Without a look ahead every read and
// encode happens at the album's turn. Only tag reads and database calls are
// kept off the workers: the workers decode, resize, encode and write files.
class Lookahead {
 public:
  // The track's picture, read once.
  std::optional<std::vector<uint8_t>> picture(std::size_t index, const std::string& path) {
    if (auto found = pictures_.find(index); found != pictures_.end()) {
      auto picture = std::move(found->second);
      pictures_.erase(found);
      return picture;
    }
    return extract_embedded_art(path);
  }

  void keep_picture(std::size_t index, std::optional<std::vector<uint8_t>> picture) {
    pictures_[index] = std::move(picture);
  }

  // Caches the bytes for the album, taking the encoding started ahead when
  // it was started for the same bytes.
  Result<std::string> encode(std::span<const uint8_t> bytes, const std::string& hash, int64_t album_id) {
    if (encoding(hash)) return encoded_.get();
    return cache_art_from_bytes(bytes, album_id);
  }

  // Whether an encoding of these bytes was started ahead: the look ahead then
  // found the art changed, before its own files could make it look unchanged.
  bool encoding(const std::string& hash) const { return encoded_.valid() && encoded_hash_ == hash; }

  void start_encoding(std::string hash, std::future<Result<std::string>> encoded) {
    encoded_hash_ = std::move(hash);
    encoded_ = std::move(encoded);
  }

  // What the look ahead found of a source it read and hashed: the hash, and
  // whether the source is the album's cached art already. The album's turn
  // then neither hashes it again nor looks at the cache files again.
  struct Seen {
    std::string hash;
    bool unchanged = false;
  };
  void keep_seen_folder_image(fs::path image, Seen seen) { folder_image_ = {std::move(image), std::move(seen)}; }
  const Seen* seen_folder_image(const fs::path& image) const {
    return folder_image_ && folder_image_->first == image ? &folder_image_->second : nullptr;
  }
  void keep_seen_picture(std::size_t index, Seen seen) { picture_ = {index, std::move(seen)}; }
  const Seen* seen_picture(std::size_t index) const {
    return picture_ && picture_->first == index ? &picture_->second : nullptr;
  }

  // What the look ahead read of the album, handed over once to its turn.
  std::optional<std::vector<models::Track>> tracks;
  std::optional<bool> stored_where_it_was;
  std::optional<FolderSearch> folder_search;

 private:
  std::map<std::size_t, std::optional<std::vector<uint8_t>>> pictures_;
  std::optional<std::pair<fs::path, Seen>> folder_image_;
  std::optional<std::pair<std::size_t, Seen>> picture_;
  std::string encoded_hash_;
  std::future<Result<std::string>> encoded_;
};

// The folder step. Answers true when the album's art came from the folder.
Result<bool> try_folder_art(db::Database& database, const models::Album& album, const fs::path& image,
                            const CacheFolder& cache, Lookahead& lookahead, std::vector<std::string>& failures) {
  const auto* seen = lookahead.seen_folder_image(image);
  if (seen != nullptr && seen->unchanged) {
    if (auto kept = keep_art(database, album, kFolderSource, seen->hash, cache); !kept) return Err(kept.error());
    return true;
  }
  Result<CachedArt> cached = Err("");
  if (seen != nullptr && lookahead.encoding(seen->hash)) {
    auto dir = lookahead.encode({}, seen->hash, album.id);
    cached = dir ? Result<CachedArt>(CachedArt{std::move(*dir), seen->hash}) : Err(dir.error());
  } else if (auto bytes = read_image_file(image)) {
    const std::string hash = compute_hash(*bytes);
    if (!lookahead.encoding(hash) && art_unchanged(album, kFolderSource, hash, cache)) {
      if (auto kept = keep_art(database, album, kFolderSource, hash, cache); !kept) return Err(kept.error());
      return true;
    }
    auto dir = lookahead.encode(*bytes, hash, album.id);
    cached = dir ? Result<CachedArt>(CachedArt{std::move(*dir), hash}) : Err(dir.error());
  } else {
    cached = cache_art_from_file(image, album.id);
  }
  if (cached) {
    if (auto stored = store_art(database, album.id, kFolderSource, cached->cache_dir, cached->hash); !stored) {
      return Err(stored.error());
    }
    return true;
  }
  std::fprintf(stderr, "[art] Album %lld: failed to cache folder art from %s: %s\n", static_cast<long long>(album.id),
               display(image).c_str(), cached.error().c_str());
  failures.push_back("Folder art (" + display(image) + "): " + cached.error());
  return false;
}

// The embedded step. Answers true when the album's art came from a track.
Result<bool> try_embedded_art(Pass& pass, const models::Album& album, const std::vector<models::Track>& tracks,
                              Lookahead& lookahead, std::vector<std::string>& failures) {
  db::Database& database = pass.database;
  const CacheFolder& cache = pass.cache;
  for (std::size_t index = 0; index < tracks.size(); ++index) {
    const models::Track& track = tracks[index];
    auto picture = lookahead.picture(index, track.path);
    pass.flags.write(track.id, picture.has_value());
    if (!picture) continue;
    const auto* seen = lookahead.seen_picture(index);
    const std::string hash = seen != nullptr ? seen->hash : compute_hash(*picture);
    const bool unchanged = seen != nullptr
                               ? seen->unchanged
                               : !lookahead.encoding(hash) && art_unchanged(album, kEmbeddedSource, hash, cache);
    if (unchanged) {
      if (auto kept = keep_art(database, album, kEmbeddedSource, hash, cache); !kept) return Err(kept.error());
      return true;
    }
    auto dir = lookahead.encode(*picture, hash, album.id);
    if (dir) {
      if (auto stored = store_art(database, album.id, kEmbeddedSource, *dir, hash); !stored) {
        return Err(stored.error());
      }
      return true;
    }
    std::fprintf(stderr, "[art] Album %lld: failed to cache embedded art from %s: %s\n",
                 static_cast<long long>(album.id), track.path.c_str(), dir.error().c_str());
    failures.push_back("Embedded art (" + track.path + "): " + dir.error());
  }
  return false;
}

// Runs the pass's steps for one album. Answers whether the album has art
// afterwards.
Result<bool> process_album(Pass& pass, const models::Album& album, Lookahead& lookahead) {
  db::Database& database = pass.database;
  pass.failures.clear();
  const auto store_no_art = [&]() -> Result<bool> {
    if (auto stored = database.update_album_art(album.id, kNoSource, std::nullopt, std::nullopt); !stored) {
      return Err(stored.error());
    }
    return false;
  };
  Result<std::vector<models::Track>> tracks = lookahead.tracks ? std::move(*lookahead.tracks)
                                                               : pass.tracks_of(album.id);
  if (!tracks) return Err(tracks.error());
  if (tracks->empty()) return store_no_art();

  std::vector<std::string>& failures = pass.failures;
  const fs::path first_track(tracks->front().path);
  const fs::path folder = first_track.parent_path();
  if (!folder.empty()) {
    // The library cannot see this album as it was stored: its folder cannot
    // be listed or no longer lies where it did (a drive that is not mounted,
    // a parent folder replaced by a link), or its first file is gone while
    // the scan kept its track. What the album has stays as it is, just as
    // the scan keeps its tracks.
    const bool where_it_was = lookahead.stored_where_it_was ? *lookahead.stored_where_it_was
                                                            : stored_where_it_was(first_track);
    if (!where_it_was) return album.art_source != kNoSource;
    const FolderSearch search = lookahead.folder_search ? std::move(*lookahead.folder_search)
                                                        : search_folder(folder, pass.allowed_roots);
    if (!search.listed) return album.art_source != kNoSource;
    if (search.chosen) {
      auto from_folder = try_folder_art(database, album, *search.chosen, pass.cache, lookahead, failures);
      if (!from_folder) return Err(from_folder.error());
      if (*from_folder) return true;
    }
  }
  auto embedded = try_embedded_art(pass, album, *tracks, lookahead, failures);
  if (!embedded) return Err(embedded.error());
  if (*embedded) return true;

  if (!failures.empty()) {
    std::fprintf(stderr, "[art] Album %lld: art detected but caching failed: %s\n", static_cast<long long>(album.id),
                 join_failures(failures).c_str());
  }
  return store_no_art();
}

// The pass's helpers (a task pool) take only what may run off the scanning
// thread: listing an album's folder, reading and hashing its image, and
// decoding, resizing, encoding and writing the cache files. Tag reads and
// database calls never run on them.
using task_pool::TaskPool;

// The source's hash, and whether it is the album's cached art already.
Lookahead::Seen see_source(const models::Album& album, std::string_view source, std::span<const uint8_t> bytes,
                           const CacheFolder& cache) {
  Lookahead::Seen seen{compute_hash(bytes), false};
  seen.unchanged = art_unchanged(album, source, seen.hash, cache);
  return seen;
}

// Hashes the bytes and starts their encoding unless they are the album's
// cached art already.
Lookahead::Seen start_encoding(Lookahead& lookahead, const models::Album& album, std::string_view source,
                               std::vector<uint8_t> bytes, const CacheFolder& cache, TaskPool& pool) {
  Lookahead::Seen seen = see_source(album, source, bytes, cache);
  if (seen.unchanged) return seen;
  const int64_t album_id = album.id;
  lookahead.start_encoding(
      seen.hash, pool.submit([bytes = std::move(bytes), album_id] { return cache_art_from_bytes(bytes, album_id); }));
  return seen;
}

// The folder step of a look ahead, done on a worker: whether the album is
// where it was stored, its folder's image, and that image's hash and
// encoding when it changed.
struct FolderLook {
  bool stored_where_it_was = false;
  FolderSearch search;
  std::optional<Lookahead::Seen> image;
  std::optional<Result<std::string>> encoded;  // only when the image changed
};

FolderLook look_at_folder(const fs::path& first_track, const models::Album& album,
                          std::span<const std::string> allowed_roots, const CacheFolder& cache) {
  FolderLook look;
  look.stored_where_it_was = stored_where_it_was(first_track);
  if (!look.stored_where_it_was) return look;
  look.search = search_folder(first_track.parent_path(), allowed_roots);
  if (!look.search.listed || !look.search.chosen) return look;
  auto bytes = read_image_file(*look.search.chosen);
  if (!bytes) return look;
  look.image = see_source(album, kFolderSource, *bytes, cache);
  if (!look.image->unchanged) look.encoded = cache_art_from_bytes(*bytes, album.id);
  return look;
}

// An album looked at ahead of its turn, in two stages. Started: its tracks
// are read and, when they lie in a folder, that folder's step runs on a
// worker. Finished: that step's result is taken and, when the folder gave no
// image, the tracks' pictures are read (here, on the scanning thread) until
// one is found and its encoding started.
struct AheadAlbum {
  Lookahead lookahead;
  std::future<FolderLook> folder;
  bool finished = false;
};

AheadAlbum start_look_ahead(Pass& pass, const models::Album& album, TaskPool& pool) {
  AheadAlbum ahead;
  auto tracks = pass.tracks_of(album.id);
  if (!tracks) return ahead;  // the album's turn reads them again and reports the error
  ahead.lookahead.tracks = std::move(*tracks);
  const std::vector<models::Track>& listed = *ahead.lookahead.tracks;
  if (listed.empty()) return ahead;
  fs::path first_track(listed.front().path);
  if (!first_track.parent_path().empty()) {
    ahead.folder = pool.submit([first_track = std::move(first_track), album, roots = pass.allowed_roots,
                                &cache = pass.cache] { return look_at_folder(first_track, album, roots, cache); });
  }
  return ahead;
}

void finish_look_ahead(Pass& pass, const models::Album& album, AheadAlbum& ahead, TaskPool& pool) {
  if (ahead.finished) return;
  ahead.finished = true;
  Lookahead& lookahead = ahead.lookahead;
  if (!lookahead.tracks || lookahead.tracks->empty()) return;
  if (ahead.folder.valid()) {
    FolderLook look = ahead.folder.get();
    lookahead.stored_where_it_was = look.stored_where_it_was;
    if (!look.stored_where_it_was) return;
    const bool listed = look.search.listed;
    const bool has_image = look.search.chosen.has_value();
    if (look.image) {
      if (look.encoded) {
        std::promise<Result<std::string>> done;
        done.set_value(std::move(*look.encoded));
        lookahead.start_encoding(look.image->hash, done.get_future());
      }
      lookahead.keep_seen_folder_image(*look.search.chosen, std::move(*look.image));
    }
    lookahead.folder_search = std::move(look.search);
    if (!listed || has_image) return;
  }
  const std::vector<models::Track>& listed = *lookahead.tracks;
  for (std::size_t index = 0; index < listed.size(); ++index) {
    auto picture = extract_embedded_art(listed[index].path);
    std::optional<std::vector<uint8_t>> bytes = picture;
    lookahead.keep_picture(index, std::move(picture));
    if (bytes) {
      lookahead.keep_seen_picture(
          index, start_encoding(lookahead, album, kEmbeddedSource, std::move(*bytes), pass.cache, pool));
      break;
    }
  }
}

// Art the user chose or the art-fix job fetched.
bool is_kept_source(std::string_view source) { return source == "manual" || source.starts_with("online:"); }

}  // namespace

std::optional<fs::path> find_folder_art(const fs::path& folder, std::span<const std::string> allowed_roots) {
  return search_folder(folder, allowed_roots).chosen;
}

Status process_album_art(db::Database& database, int64_t album_id, std::span<const std::string> allowed_roots) {
  auto album = database.get_album_by_id(album_id);
  if (!album) return Err(album.error());
  if (!*album) return Err("Album " + std::to_string(album_id) + " not found");
  Pass pass(database, allowed_roots, locate_cache_folder());
  Lookahead none;
  auto processed = process_album(pass, **album, none);
  if (!processed) return Err(processed.error());
  return Ok();
}

unsigned default_art_threads() { return task_pool::cores(kMaxArtThreads); }

Result<ArtProcessResult> process_all_album_art(db::Database& database) {
  return process_all_album_art(database, default_art_threads());
}

Result<ArtProcessResult> process_all_album_art(db::Database& database, unsigned art_threads) {
  return process_all_album_art(database, art_threads, nullptr);
}

Result<ArtProcessResult> process_all_album_art(db::Database& database, unsigned art_threads,
                                               const album_art_skip::SeenFiles* seen) {
  auto verified = verify_art_cache_dir();
  if (!verified) return Err(verified.error());
  auto albums = database.get_album_list();
  if (!albums) return Err(albums.error());
  auto folders = database.list_music_folders();
  if (!folders) return Err(folders.error());
  std::vector<std::string> allowed_roots;
  for (const auto& folder : *folders) allowed_roots.push_back(folder.path);

  // Chosen and fetched art stays while its cached files exist; the albums
  // whose files are gone are found by the library's own missing-art rule.
  std::unordered_set<int64_t> missing_art;
  if (std::any_of(albums->begin(), albums->end(),
                  [](const models::Album& a) { return is_kept_source(a.art_source); })) {
    auto missing = database.list_albums_missing_art();
    if (!missing) return Err(missing.error());
    for (const auto& album : *missing) missing_art.insert(album.id);
  }

  Pass pass(database, allowed_roots, locate_cache_folder());
  pass.flags.load_current();
  auto kept = [&](const models::Album& album) {
    return is_kept_source(album.art_source) && !missing_art.contains(album.id);
  };

  // Every album's files are looked at before any is processed, so what is
  // recorded for an album never postdates what its processing read. What
  // the track phase saw is older still, as if taken by a scan that ran a
  // moment earlier: a change since then changed some time in the digest, so
  // at worst the next pass processes the album again.
  struct timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  const FlagState flag_state = [&pass](int64_t track_id) { return pass.flags.state_of(track_id); };
  const Observer observer(pass.cache.path, pass.cache.text, pass.allowed_roots, nanoseconds(started) - kRacyWindowNs,
                          seen);
  SkipDigests digests(paths::app_cache_dir() / album_art_skip::kSkipFileName);
  std::vector<std::optional<Observed>> observed(albums->size());
  std::vector<bool> skipped(albums->size(), false);
  std::optional<TaskPool> pool;
  if (art_threads > 1) pool.emplace(art_threads);
  auto album_tracks = pass.flags.known() ? database.get_track_keys_by_album()
                                         : Result<std::unordered_map<int64_t, AlbumTracks>>(Err(std::string()));
  if (album_tracks) {
    for (auto& [id, tracks] : *album_tracks) put_in_order(tracks);
    digests.load();
    // Albums are looked at in runs on the pool; only reads happen there.
    std::vector<std::string> state(albums->size());
    const AlbumTracks no_tracks;
    const auto observe_run = [&](std::size_t begin, std::size_t end) {
      album_art_skip::CanonicalFolderCheck folder_check;
      for (std::size_t i = begin; i < end; ++i) {
        const models::Album& album = (*albums)[i];
        if (kept(album)) continue;
        const auto found = album_tracks->find(album.id);
        const AlbumTracks& tracks = found != album_tracks->end() ? found->second : no_tracks;
        observed[i] = observer.observe(album.id, tracks, folder_check);
        state[i] = state_digest(*observed[i], album, tracks, flag_state);
      }
    };
    const std::size_t runs = pool ? 4 * static_cast<std::size_t>(art_threads) : 1;
    const std::size_t run_size = (albums->size() + runs - 1) / runs;
    std::vector<std::future<void>> done;
    for (std::size_t begin = 0; begin < albums->size(); begin += run_size) {
      const std::size_t end = std::min(albums->size(), begin + run_size);
      if (pool) {
        done.push_back(pool->submit([&observe_run, begin, end] { observe_run(begin, end); }));
      } else {
        observe_run(begin, end);
      }
    }
    for (auto& run : done) run.get();
    for (std::size_t i = 0; i < albums->size(); ++i) {
      if (!observed[i] || !digests.matches((*albums)[i].id, state[i])) continue;
      skipped[i] = true;
      digests.keep((*albums)[i].id, std::move(state[i]));
    }
  }
  // After a clean processing, the album's rows as it left them.
  auto record = [&](std::size_t i) {
    const int64_t album_id = (*albums)[i].id;
    if (!observed[i] || !observed[i]->settled || !pass.failures.empty()) return;
    auto row = database.get_album_by_id(album_id);
    auto tracks = pass.tracks_of(album_id);
    if (!row || !*row || !tracks) return;
    digests.keep(album_id, state_digest(*observed[i], **row, keys_of(*tracks), flag_state));
  };

  // With several threads, the albums just ahead are looked at early so their
  // art is being encoded while earlier albums finish. Each album still takes
  // its turn in order: rows, lines and standard error come out as with one.
  // Albums up to `finish_window` ahead have their pictures read and their
  // encoding started; up to `start_window` ahead their folders are being
  // looked at on the workers.
  const std::size_t finish_window = 2 * static_cast<std::size_t>(art_threads);
  const std::size_t start_window = 2 * finish_window;
  std::deque<AheadAlbum> ahead;  // albums first_ahead, first_ahead + 1, ...
  std::size_t first_ahead = 0;

  ArtProcessResult result;
  for (std::size_t i = 0; i < albums->size(); ++i) {
    const models::Album& album = (*albums)[i];
    Lookahead lookahead;
    if (pool) {
      while (first_ahead + ahead.size() < albums->size() && first_ahead + ahead.size() <= i + start_window) {
        const models::Album& upcoming = (*albums)[first_ahead + ahead.size()];
        const bool passed_over = kept(upcoming) || skipped[first_ahead + ahead.size()];
        ahead.push_back(passed_over ? AheadAlbum{} : start_look_ahead(pass, upcoming, *pool));
      }
      for (std::size_t k = 0; k < ahead.size() && first_ahead + k <= i + finish_window; ++k) {
        finish_look_ahead(pass, (*albums)[first_ahead + k], ahead[k], *pool);
      }
      lookahead = std::move(ahead.front().lookahead);
      ahead.pop_front();
      ++first_ahead;
    }
    if (kept(album)) {
      ++result.albums_cached;
      continue;
    }
    if (skipped[i]) {
      if (album.art_source != kNoSource) ++result.albums_cached;
      continue;
    }
    // The listed row is the album's row at its turn: only its own turn
    // writes it.
    auto processed = process_album(pass, album, lookahead);
    if (!processed) {
      std::string line = "Art error for '" + album.name + "': " + processed.error();
      std::fprintf(stderr, "[art] %s\n", line.c_str());
      result.album_errors.push_back(std::move(line));
      continue;
    }
    record(i);
    if (*processed) ++result.albums_cached;
  }
  digests.save();
  if (!result.album_errors.empty()) {
    std::fprintf(stderr, "[art] Art processing complete: %u cached, %zu errors out of %zu albums\n",
                 result.albums_cached, result.album_errors.size(), albums->size());
  }
  return result;
}

}  // namespace velquin::album_art
