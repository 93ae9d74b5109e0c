#include "library/album_art_pass.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "common/file_name.h"
#include "common/utf8.h"
#include "library/album_art.h"
#include "library/allowed_roots.h"

namespace velquin::album_art {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFolderSource = "folder";
constexpr std::string_view kEmbeddedSource = "embedded";
constexpr std::string_view kNoSource = "none";

std::string display(const fs::path& path) { return utf8::to_valid_lossy(path.native()); }

bool is_image_extension(std::string_view extension) {
  return extension == "jpg" || extension == "jpeg" || extension == "png" || extension == "webp";
}

unsigned rank_of_stem(std::string_view lower_stem) {
  static constexpr std::array<std::string_view, 5> kRanked = {"cover", "folder", "album", "front", "artwork"};
  for (unsigned rank = 0; rank < kRanked.size(); ++rank) {
    if (lower_stem == kRanked[rank]) return rank;
  }
  return static_cast<unsigned>(kRanked.size());
}

std::optional<std::string> canonical_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

struct FolderSearch {
  bool listed = false;  // false: the folder could not be listed at all
  std::optional<fs::path> chosen;
};

FolderSearch search_folder(const fs::path& folder, std::span<const std::string> allowed_roots) {
  FolderSearch search;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return search;
  search.listed = true;
  struct Candidate {
    unsigned rank;
    uint64_t size;
    std::string path;
  };
  std::vector<Candidate> candidates;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end, or an unreadable rest: what was read still counts
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const fs::path path = folder / std::string(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const file_name::Parts parts = file_name::split(name);
    if (!is_image_extension(parts.extension)) continue;
    auto canonical = canonical_path(path);
    if (!canonical || !allowed_roots::lies_under_any(*canonical, allowed_roots)) continue;
    // A stem that is not valid UTF-8 comes back as "Unknown": rank 5.
    candidates.push_back(Candidate{rank_of_stem(utf8::ascii_lower(parts.stem)), static_cast<uint64_t>(info.st_size),
                                   std::move(*canonical)});
  }
  ::closedir(dir);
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
  struct stat info {};
  if (::stat(track_path.c_str(), &info) != 0) return false;
  auto canonical_folder = canonical_path(track_path.parent_path());
  return canonical_folder && *canonical_folder == track_path.parent_path().native();
}

// The whole file when it can be read within the size limit; otherwise none,
// and the caller lets cache_art_from_file report why.
std::optional<std::vector<uint8_t>> read_image_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  struct stat info {};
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
  struct stat info {};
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
  return metadata_readable(cache.path / album_file_name(album_id)) &&
         metadata_readable(cache.path / album_thumbnail_name(album_id, kThumbnailSmall)) &&
         metadata_readable(cache.path / album_thumbnail_name(album_id, kThumbnailLarge));
}

// Whether the source about to be cached is the one already cached: re-encoding
// it would write the same files again.
bool art_unchanged(const models::Album& album, std::string_view source, const std::string& hash,
                   const CacheFolder& cache) {
  return album.art_source == source && album.art_hash == hash && all_cache_files_exist(cache, album.id);
}

// Records unchanged art: the row is written only when the cache folder's
// text moved (say, a new data folder).
Status keep_art(db::Database& database, const models::Album& album, std::string_view source,
                const std::string& hash, const CacheFolder& cache) {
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

  // What the look ahead read of the album, handed over once to its turn.
  std::optional<std::vector<models::Track>> tracks;
  std::optional<bool> stored_where_it_was;
  std::optional<FolderSearch> folder_search;

 private:
  std::map<std::size_t, std::optional<std::vector<uint8_t>>> pictures_;
  std::string encoded_hash_;
  std::future<Result<std::string>> encoded_;
};

// The folder step. Answers true when the album's art came from the folder.
Result<bool> try_folder_art(db::Database& database, const models::Album& album, const fs::path& image,
                            const CacheFolder& cache, Lookahead& lookahead, std::vector<std::string>& failures) {
  Result<CachedArt> cached = Err("");
  if (auto bytes = read_image_file(image)) {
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
  std::fprintf(stderr, "[art] Album %lld: failed to cache folder art from %s: %s\n",
               static_cast<long long>(album.id), display(image).c_str(), cached.error().c_str());
  failures.push_back("Folder art (" + display(image) + "): " + cached.error());
  return false;
}

// The embedded step. Answers true when the album's art came from a track.
Result<bool> try_embedded_art(db::Database& database, const models::Album& album,
                              const std::vector<models::Track>& tracks, const CacheFolder& cache,
                              Lookahead& lookahead, std::vector<std::string>& failures) {
  for (std::size_t index = 0; index < tracks.size(); ++index) {
    const models::Track& track = tracks[index];
    auto picture = lookahead.picture(index, track.path);
    // A failure of this flag's update is of no consequence to the art.
    (void)sqlite::execute(database.connection(), "UPDATE tracks SET embedded_art_present = ?1 WHERE id = ?2",
                          static_cast<int64_t>(picture ? 1 : 0), track.id);
    if (!picture) continue;
    const std::string hash = compute_hash(*picture);
    if (!lookahead.encoding(hash) && art_unchanged(album, kEmbeddedSource, hash, cache)) {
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

Status process_album(db::Database& database, int64_t album_id, std::span<const std::string> allowed_roots,
                     const CacheFolder& cache, Lookahead& lookahead) {
  auto album = database.get_album_by_id(album_id);
  if (!album) return Err(album.error());
  if (!*album) return Err("Album " + std::to_string(album_id) + " not found");
  Result<std::vector<models::Track>> tracks =
      lookahead.tracks ? std::move(*lookahead.tracks) : database.get_tracks_for_album_id(album_id);
  if (!tracks) return Err(tracks.error());
  if (tracks->empty()) return database.update_album_art(album_id, kNoSource, std::nullopt, std::nullopt);

  std::vector<std::string> failures;
  const fs::path first_track(tracks->front().path);
  const fs::path folder = first_track.parent_path();
  if (!folder.empty()) {
    // The library cannot see this album as it was stored: its folder cannot
    // be listed or no longer lies where it did (a drive that is not mounted,
    // a parent folder replaced by a link), or its first file is gone while
    // the scan kept its track. What the album has stays as it is, just as
    // the scan keeps its tracks.
    const bool where_it_was =
        lookahead.stored_where_it_was ? *lookahead.stored_where_it_was : stored_where_it_was(first_track);
    if (!where_it_was) return Ok();
    const FolderSearch search =
        lookahead.folder_search ? std::move(*lookahead.folder_search) : search_folder(folder, allowed_roots);
    if (!search.listed) return Ok();
    if (search.chosen) {
      auto from_folder = try_folder_art(database, **album, *search.chosen, cache, lookahead, failures);
      if (!from_folder) return Err(from_folder.error());
      if (*from_folder) return Ok();
    }
  }
  auto embedded = try_embedded_art(database, **album, *tracks, cache, lookahead, failures);
  if (!embedded) return Err(embedded.error());
  if (*embedded) return Ok();

  if (!failures.empty()) {
    std::fprintf(stderr, "[art] Album %lld: art detected but caching failed: %s\n", static_cast<long long>(album_id),
                 join_failures(failures).c_str());
  }
  return database.update_album_art(album_id, kNoSource, std::nullopt, std::nullopt);
}

// Workers that cache album art from bytes: decode, resize, encode and write
// the three files. Nothing else runs on them.
class EncoderPool {
 public:
  explicit EncoderPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  // Runs what is queued, then stops.
  ~EncoderPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  std::future<Result<std::string>> submit(std::vector<uint8_t> bytes, int64_t album_id) {
    std::packaged_task<Result<std::string>()> task(
        [bytes = std::move(bytes), album_id] { return cache_art_from_bytes(bytes, album_id); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result;
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<Result<std::string>()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<std::string>()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

void start_encoding(Lookahead& lookahead, const models::Album& album, std::string_view source,
                    std::vector<uint8_t> bytes, const CacheFolder& cache, EncoderPool& pool) {
  std::string hash = compute_hash(bytes);
  if (art_unchanged(album, source, hash, cache)) return;
  lookahead.start_encoding(std::move(hash), pool.submit(std::move(bytes), album.id));
}

// The first steps of an album's processing, without writing anything: finds
// its first art source, reads it and starts its encoding. The album's turn
// then runs the whole algorithm and takes what was found here when it
// matches.
Lookahead look_ahead(db::Database& database, const models::Album& album, std::span<const std::string> allowed_roots,
                     const CacheFolder& cache, EncoderPool& pool) {
  Lookahead lookahead;
  auto tracks = database.get_tracks_for_album_id(album.id);
  if (!tracks) return lookahead;  // the album's turn reads them again and reports the error
  lookahead.tracks = std::move(*tracks);
  const std::vector<models::Track>& listed = *lookahead.tracks;
  if (listed.empty()) return lookahead;
  const fs::path first_track(listed.front().path);
  const fs::path folder = first_track.parent_path();
  if (!folder.empty()) {
    lookahead.stored_where_it_was = stored_where_it_was(first_track);
    if (!*lookahead.stored_where_it_was) return lookahead;
    lookahead.folder_search = search_folder(folder, allowed_roots);
    const FolderSearch& search = *lookahead.folder_search;
    if (!search.listed) return lookahead;
    if (search.chosen) {
      if (auto bytes = read_image_file(*search.chosen)) {
        start_encoding(lookahead, album, kFolderSource, std::move(*bytes), cache, pool);
      }
      return lookahead;
    }
  }
  for (std::size_t index = 0; index < listed.size(); ++index) {
    auto picture = extract_embedded_art(listed[index].path);
    std::optional<std::vector<uint8_t>> bytes = picture;
    lookahead.keep_picture(index, std::move(picture));
    if (bytes) {
      start_encoding(lookahead, album, kEmbeddedSource, std::move(*bytes), cache, pool);
      break;
    }
  }
  return lookahead;
}

// Art the user chose or the art-fix job fetched.
bool is_kept_source(std::string_view source) { return source == "manual" || source.starts_with("online:"); }

}  // namespace

std::optional<fs::path> find_folder_art(const fs::path& folder, std::span<const std::string> allowed_roots) {
  return search_folder(folder, allowed_roots).chosen;
}

Status process_album_art(db::Database& database, int64_t album_id, std::span<const std::string> allowed_roots) {
  Lookahead none;
  return process_album(database, album_id, allowed_roots, locate_cache_folder(), none);
}

unsigned default_art_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxArtThreads);
}

Result<ArtProcessResult> process_all_album_art(db::Database& database) {
  return process_all_album_art(database, default_art_threads());
}

Result<ArtProcessResult> process_all_album_art(db::Database& database, unsigned art_threads) {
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
  if (std::any_of(albums->begin(), albums->end(), [](const models::Album& a) { return is_kept_source(a.art_source); })) {
    auto missing = database.list_albums_missing_art();
    if (!missing) return Err(missing.error());
    for (const auto& album : *missing) missing_art.insert(album.id);
  }

  const CacheFolder cache = locate_cache_folder();
  auto kept = [&](const models::Album& album) {
    return is_kept_source(album.art_source) && !missing_art.contains(album.id);
  };

  // With several threads, the albums just ahead are looked at early so their
  // art is being encoded while earlier albums finish. Each album still takes
  // its turn in order: rows, lines and standard error come out as with one.
  std::optional<EncoderPool> pool;
  if (art_threads > 1) pool.emplace(art_threads);
  const std::size_t window = 2 * static_cast<std::size_t>(art_threads);
  std::deque<Lookahead> ahead;
  std::size_t next_ahead = 0;

  ArtProcessResult result;
  for (std::size_t i = 0; i < albums->size(); ++i) {
    const models::Album& album = (*albums)[i];
    Lookahead lookahead;
    if (pool) {
      for (; next_ahead < albums->size() && next_ahead <= i + window; ++next_ahead) {
        const models::Album& upcoming = (*albums)[next_ahead];
        ahead.push_back(kept(upcoming) ? Lookahead{} : look_ahead(database, upcoming, allowed_roots, cache, *pool));
      }
      lookahead = std::move(ahead.front());
      ahead.pop_front();
    }
    if (kept(album)) {
      ++result.albums_cached;
      continue;
    }
    auto processed = process_album(database, album.id, allowed_roots, cache, lookahead);
    if (!processed) {
      std::string line = "Art error for '" + album.name + "': " + processed.error();
      std::fprintf(stderr, "[art] %s\n", line.c_str());
      result.album_errors.push_back(std::move(line));
      continue;
    }
    auto after = database.get_album_by_id(album.id);
    if (after && *after && (*after)->art_source != kNoSource) ++result.albums_cached;
  }
  if (!result.album_errors.empty()) {
    std::fprintf(stderr, "[art] Art processing complete: %u cached, %zu errors out of %zu albums\n",
                 result.albums_cached, result.album_errors.size(), albums->size());
  }
  return result;
}

}  // namespace velquin::album_art
