#pragma once
// What lets a whole album-art pass pass over an album that nothing touched
// since an earlier pass processed it.
//
// An album's processing depends only on what it reads: the album row's art
// columns, its tracks (ids, paths, flags), their files, the images its folder
// offers, its cache files, the music folders and the cache folder's text.
// Once an album has been processed without a failure, a digest of all that
// is recorded, the files as they were seen before the processing and the
// rows as the processing left them: processing the album again in that state
// would write and print nothing new. A later pass that finds the same digest
// skips the album, which counts with the art its row holds.
//
// The digests live in one file in the application's cache folder, replaced
// whole at the end of a pass. A digest stays true however old it is (it
// describes a state, not a moment), so a crash, a lost file or a stale copy
// only costs time. Files and folders whose times fall within kRacyWindowNs
// of the moment they were looked at (the pass's start, or the track phase's
// for what its walk handed over) might change again without changing their
// times, so their album is not recorded.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/file_system.h"
#include "library/models.h"

namespace velquin::album_art_skip {

// An entry with an image extension in a folder the walk listed: its name and
// status (lstat), or no status when that failed.
struct SeenImage {
  std::string name;
  std::optional<struct stat> status;
};

// A folder the track phase's walk entered: reached from a canonical music
// folder through real folders only (no link), so its path is canonical.
struct SeenFolder {
  struct stat status{};
  std::vector<SeenImage> images;  // in listing order
  bool unread = false;            // an entry could not be read: what follows it is unknown
};

// What a caller saw of files and folders shortly before the pass, so the pass
// need not look at them again: their status as stat gave it and the folders'
// images, taken no earlier than `since_ns` (CLOCK_REALTIME nanoseconds).
// Files and folders not listed are looked at.
struct SeenFiles {
  int64_t since_ns = 0;
  std::vector<std::string> paths;  // the texts that `status`'s keys view
  std::unordered_map<std::string_view, struct stat> status;
  std::unordered_map<std::string, SeenFolder> folders;
};

// Records a folder the walk entered, with its status (taken before it was
// listed) and its listing.
void see_folder(SeenFiles& seen, const std::string& path, const struct stat& status,
                std::span<const file_system::ListedEntry> listing);

inline constexpr int64_t kRacyWindowNs = 2'000'000'000;

int64_t nanoseconds(const struct timespec& time);

// What an album's processing reads from the file system, seen before it.
struct Observed {
  std::string digest;
  bool settled = true;  // no time within the racy window
};

// An album's tracks in one order of their own (disc, number, id): the order
// the pass processes them in follows from these same values, whatever order
// they were read in.
using AlbumTracks = std::vector<models::TrackKey>;
void put_in_order(AlbumTracks& tracks);
AlbumTracks keys_of(const std::vector<models::Track>& tracks);

// Whether `path` names a folder exactly as its canonical path would: an
// absolute path without ".", ".." or empty parts, whose every part is a
// folder and none a link. The same answer as comparing the path with its
// canonical path, from one lstat per folder, and folders shared by albums
// are looked at once. Answers the folder's status when it does.
class CanonicalFolderCheck {
 public:
  std::optional<struct stat> canonical_status(const std::string& path);

 private:
  std::unordered_map<std::string, std::optional<struct stat>> known_;
};

class DigestText;

// Looks at what each album's processing would read of the file system.
// observe() may run on several threads at once, each with its own
// CanonicalFolderCheck.
class Observer {
 public:
  // `racy_after_ns`: files with a time at or after it leave the album
  // unsettled.
  Observer(std::filesystem::path cache_folder, std::string cache_text, std::span<const std::string> allowed_roots,
           int64_t racy_after_ns, const SeenFiles* seen);

  Observed observe(int64_t album_id, const AlbumTracks& tracks, CanonicalFolderCheck& folder_check) const;

 private:
  using StatCall = int (*)(const char*, struct stat*);

  bool cache_file_exists(const std::string& name) const;
  void add_track_file(DigestText& text, Observed& observed, const std::string& path) const;
  void add_file(DigestText& text, Observed& observed, const std::string& path, StatCall stat_call) const;
  static void add_status(DigestText& text, Observed& observed, const struct stat& info, int64_t racy_after_ns);
  void add_folder(DigestText& text, Observed& observed, const std::string& folder_text,
                  CanonicalFolderCheck& folder_check) const;
  int64_t seen_racy_after_ns() const { return seen_->since_ns - kRacyWindowNs; }

  std::filesystem::path cache_folder_;
  std::string cache_text_;
  std::span<const std::string> allowed_roots_;
  int64_t racy_after_ns_;
  const SeenFiles* seen_;
  bool cache_listed_ = true;
  std::unordered_set<std::string> cache_names_;
};

// The track's embedded_art_present as the pass knows it: '0', '1', or '?'.
using FlagState = std::function<char(int64_t track_id)>;

// What the rows hold for the album: its art columns and its tracks' flags.
std::string state_digest(const Observed& observed, const models::Album& row, const AlbumTracks& tracks,
                         const FlagState& flag_state);

// The name of the digests' file in the application's cache folder.
inline constexpr std::string_view kSkipFileName = "album_art_skip";

// The digests of the previous pass, and those this pass leaves, kept in the
// file the caller names.
class SkipDigests {
 public:
  explicit SkipDigests(std::filesystem::path file) : file_(std::move(file)) {}

  void load();
  bool matches(int64_t album_id, const std::string& digest) const;
  void keep(int64_t album_id, std::string digest);
  // Replaces the file whole; a failure only costs the next pass time.
  void save() const;

 private:
  std::filesystem::path file_;
  std::unordered_map<int64_t, std::string> previous_;
  std::map<int64_t, std::string> next_;
};

}  // namespace velquin::album_art_skip
