#include "device/sync_planner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/file_system.h"
#include "common/sqlite.h"
#include "common/task_pool.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "device/manifest.h"
#include "device/sanitize.h"
#include "device/transcode.h"
#include "device/volumes.h"
#include "library/plan_action.h"

namespace velquin::sync {

namespace fs = std::filesystem;
using models::Album;
using models::SyncPlan;
using models::SyncPlanAction;
using models::SyncPlanInput;
using models::Track;
using plan_action::PlanAction;

namespace {

constexpr std::string_view kDefaultExtension = "mp3";
constexpr std::string_view kCoverFileName = "cover.jpg";

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A file on the player told apart from every other, whatever names lead to
// it: on case-insensitive file systems "ABBA/x.mp3" and "Abba/x.mp3" are one.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};
struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    const std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode));
    return h ^ (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.device)) + 0x9e3779b97f4a7c15ULL +
                (h << 6) + (h >> 2));
  }
};

std::string path_text(std::string_view path) { return file_system::display_text(path); }

using sanitize::DevicePathChecker;
using sanitize::EntryStatus;

// ---- listing the player's files ----

std::string join_name(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Depth-first walk in listing order; on_file gets every regular file with
// the status of its own entry, on_folder every real folder before it is
// walked.
template <class OnFile, class OnFolder>
void walk_files(const std::string& folder, OnFile& on_file, OnFolder& on_folder) {
  auto dir = file_system::DirectoryReader::open(folder);
  if (!dir) return;
  const int dir_fd = dir->fd();
  // A read that fails ends the folder's listing like its end does.
  for (auto entry = dir->next(); entry && *entry; entry = dir->next()) {
    const std::string& name = (*entry)->name;
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      const std::string child = join_name(folder, name);
      on_folder(child);
      walk_files(child, on_file, on_folder);
    } else if (S_ISREG(info.st_mode)) {
      on_file(join_name(folder, name), info);
    }
  }
}

// ---- track decisions ----

// The text of sanitize::build_device_track_path, with the album folder (two
// name clean-ups and four joins onto the root) made once for each run of
// tracks of one album: the file name never depends on artist or album.
class TrackPathBuilder {
 public:
  explicit TrackPathBuilder(fs::path root)
      : root_(std::move(root)),
        bare_prefix_((fs::path("Music") / sanitize::sanitize_filename("") / sanitize::sanitize_filename("")).native() +
                     "/") {}

  std::string build(const Track& track, std::string_view extension) {
    const fs::path bare = sanitize::build_device_track_path(fs::path(), "", "", track.track_no, track.title, extension);
    if (!bare.native().starts_with(bare_prefix_)) {
      return sanitize::build_device_track_path(root_, track.artist, track.album, track.track_no, track.title,
                                               extension)
          .native();
    }
    if (!folder_ || track.artist != artist_ || track.album != album_) {
      folder_ = (root_ / "Music" / sanitize::sanitize_filename(track.artist) / sanitize::sanitize_filename(track.album))
                    .native();
      artist_ = track.artist;
      album_ = track.album;
    }
    std::string dst;
    dst.reserve(folder_->size() + 1 + bare.native().size() - bare_prefix_.size());
    dst.append(*folder_).push_back('/');
    dst.append(bare.native(), bare_prefix_.size());
    return dst;
  }

 private:
  fs::path root_;
  std::string bare_prefix_;  // "Music/<no artist>/<no album>/"
  std::optional<std::string> folder_;
  std::string artist_;
  std::string album_;
};

// The text after the last dot of the file name, Unicode lower-cased; "mp3"
// when there is none (no dot, or only a leading one) or it is not UTF-8.
// "name." has the empty extension.
std::string track_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefaultExtension);
  const std::string_view extension = name.substr(dot + 1);
  if (!utf8::is_valid(extension)) return std::string(kDefaultExtension);
  return unicode::to_lower(extension);
}

// The manifest's up-to-date test, answered from the status of the device
// file already read: the source must match the entry by size and file time
// text, and the device file must exist with the source's size.
bool is_up_to_date(const Track& track, const manifest::ManifestEntry& entry, const EntryStatus& device_file) {
  if (!device_file.exists) return false;
  if (track.file_size != entry.file_size || track.mtime != entry.mtime) return false;
  return device_file.info.st_size == track.file_size;
}

// An action's record, its kind written as its word.
SyncPlanAction plan_record(PlanAction kind, std::string src, std::string dst, std::optional<int64_t> track_id,
                           std::optional<int64_t> playlist_id, int64_t bytes, std::string reason) {
  return SyncPlanAction{std::string(plan_action::word_of(kind)), std::move(src), std::move(dst), track_id,
                        playlist_id, bytes, std::move(reason)};
}

SyncPlanAction track_action(PlanAction kind, const Track& track, std::string dst, int64_t bytes,
                            std::string reason) {
  return plan_record(kind, track.path, std::move(dst), track.id, std::nullopt, bytes, std::move(reason));
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// ---- gathering ----

// Tens of thousands of tracks: a deque grows without moving them.
using TrackList = std::deque<Track>;

// Appends tracks not gathered yet, in order: a track keeps its first place.
class TrackGatherer {
 public:
  // Called with every track kept, as soon as it is kept.
  std::function<void(const Track&)> on_kept;

  void add(Track&& track) {
    if (!seen_.insert(track.id).second) return;
    gathered_.push_back(std::move(track));
    if (on_kept) on_kept(gathered_.back());
  }
  void append(std::vector<Track>&& tracks) {
    for (Track& track : tracks) add(std::move(track));
  }
  TrackList& tracks() { return gathered_; }

 private:
  std::unordered_set<int64_t> seen_;
  TrackList gathered_;
};

Status gather_tracks(db::Database& database, const SyncPlanInput& input, TrackGatherer& gatherer) {
  if (input.track_ids) {
    auto tracks = database.get_tracks_by_ids(*input.track_ids);
    if (!tracks) return Err("Failed to fetch tracks: " + tracks.error());
    gatherer.append(std::move(*tracks));
  }
  if (input.album_ids) {
    // Both look-ups use the connection's cached statements: a selection of
    // thousands of albums prepares each once, and reads them all in one
    // read transaction rather than two per album.
    sqlite::ReadSnapshot snapshot(database.connection());
    for (int64_t id : *input.album_ids) {
      auto album = database.get_album_by_id(id);
      if (!album) return Err("Failed to fetch album: " + album.error());
      if (!*album) continue;
      auto tracks = database.get_album_tracks((*album)->name, (*album)->album_artist);
      if (!tracks) return Err("Failed to fetch album tracks: " + tracks.error());
      gatherer.append(std::move(*tracks));
    }
  }
  if (input.playlist_ids) {
    for (int64_t id : *input.playlist_ids) {
      auto tracks = database.get_playlist_tracks(id);
      if (!tracks) return Err("Failed to fetch playlist tracks: " + tracks.error());
      gatherer.append(std::move(*tracks));
    }
  }
  return Ok();
}

// ---- covers ----

// One album folder on the player and the cover it would hold.
struct AlbumFolder {
  std::string path;          // the folder, as bytes
  std::string album;         // of the first track that named the folder
  std::string album_artist;  // likewise
  bool cover_safe = false;
  std::string cover_text;
  EntryStatus cover;
};

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& key) const {
    const std::size_t h = std::hash<std::string_view>{}(key.first);
    return h ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

// The album folders named by the gathered tracks, each with its first
// track's (album, album artist), in path order so plans are deterministic.
std::vector<AlbumFolder> album_folders(const fs::path& root, const TrackList& tracks) {
  std::vector<AlbumFolder> folders;
  TextMap<std::size_t> index;
  const Track* previous = nullptr;
  for (const Track& track : tracks) {
    // Tracks of one album come together; their folder is the same.
    if (previous && previous->artist == track.artist && previous->album == track.album) continue;
    previous = &track;
    fs::path folder =
        root / "Music" / sanitize::sanitize_filename(track.artist) / sanitize::sanitize_filename(track.album);
    if (index.contains(folder.native())) continue;
    index.emplace(folder.native(), folders.size());
    folders.push_back(AlbumFolder{std::move(folder).native(), track.album, track.album_artist, false, {}, {}});
  }
  std::sort(folders.begin(), folders.end(),
            [](const AlbumFolder& a, const AlbumFolder& b) { return a.path < b.path; });
  return folders;
}

// The cached picture to put on the player: "<id>_300.jpg", else "<id>.jpg".
std::optional<std::pair<fs::path, int64_t>> cover_source(const Album& album) {
  const fs::path folder = *album.art_cache_path;
  for (const std::string& name : {std::to_string(album.id) + "_300.jpg", std::to_string(album.id) + ".jpg"}) {
    fs::path source = folder / name;
    struct stat info {};
    if (::stat(source.c_str(), &info) == 0) return std::pair{std::move(source), static_cast<int64_t>(info.st_size)};
  }
  return std::nullopt;
}

std::vector<SyncPlanAction> cover_actions(db::Database& database, const std::vector<AlbumFolder>& folders,
                                          const manifest::SyncManifest& working_manifest) {
  std::vector<SyncPlanAction> actions;
  auto albums = database.get_album_list();
  if (!albums) return actions;
  // The first album of the list for each (name, album artist).
  std::unordered_map<std::pair<std::string_view, std::string_view>, const Album*, PairHash> by_key;
  by_key.reserve(albums->size());
  for (const Album& album : *albums) by_key.try_emplace({album.name, album.album_artist}, &album);

  for (const AlbumFolder& folder : folders) {
    if (!folder.cover_safe) continue;
    auto found = by_key.find({folder.album, folder.album_artist});
    if (found == by_key.end() || !found->second->art_cache_path) continue;
    auto source = cover_source(*found->second);
    if (!source) continue;
    const auto& [source_path, source_size] = *source;
    const manifest::ManifestEntry* entry = working_manifest.get_entry(folder.cover_text);
    const bool up_to_date = entry ? entry->file_size == source_size && folder.cover.exists
                                  : folder.cover.exists && folder.cover.info.st_size == source_size;
    std::string src = path_text(source_path.native());
    if (up_to_date) {
      actions.push_back(plan_record(PlanAction::Skip, std::move(src), folder.cover_text, std::nullopt, std::nullopt,
                                    0, "Album art already up to date"));
    } else {
      actions.push_back(plan_record(PlanAction::CopyArt, std::move(src), folder.cover_text, std::nullopt,
                                    std::nullopt, source_size, "Album art for " + in_quotes(folder.album)));
    }
  }
  return actions;
}

// ---- the plan ----

void add_totals(SyncPlan& plan) {
  for (const SyncPlanAction& action : plan.actions) {
    const std::optional<PlanAction> kind = plan_action::from_word(action.action);
    if (!kind) continue;
    switch (*kind) {
      case PlanAction::Copy:
        ++plan.total_copy;
        plan.total_bytes += action.bytes;
        break;
      case PlanAction::TranscodeCopy:
        ++plan.total_transcode;
        plan.total_bytes += action.bytes;
        break;
      case PlanAction::CopyArt:
        ++plan.total_art;
        plan.total_bytes += action.bytes;
        break;
      case PlanAction::Skip:
        ++plan.total_skip;
        break;
      case PlanAction::Delete:
        ++plan.total_delete;
        break;
      case PlanAction::CreatePlaylistM3u:
        ++plan.total_playlist;
        break;
    }
  }
}

manifest::SyncManifest working_manifest(const fs::path& root, int64_t device_id) {
  auto loaded = manifest::SyncManifest::load(root);
  if (!loaded) return manifest::SyncManifest::create(device_id);
  // Device id 0: a player without a manifest file, or one the engine wrote
  // for it; it counts as this device's. Another device's counts for nothing.
  if (loaded->device_id != 0 && loaded->device_id != device_id) return manifest::SyncManifest::create(device_id);
  return std::move(*loaded);
}

// The manifest a helper read; read again here when the helper failed (out of
// memory, say).
manifest::SyncManifest take_manifest(std::future<manifest::SyncManifest>& read, const fs::path& root,
                                     int64_t device_id) {
  try {
    return read.get();
  } catch (...) {
    return working_manifest(root, device_id);
  }
}

// A gathered track with a safe destination, before the manifest decides.
struct Placement {
  const Track* track;
  std::size_t order;      // place in the gathered list
  std::string extension;  // lower-cased; "mp3" when the file name has none
  std::string dst_text;
  EntryStatus device_file;
  bool supported;
  bool transcode;  // not supported, and transcoding is wanted
};

using FileIdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

// What one placing thread works with: its own link-check memo and album
// folder cache, and the destinations it planned. Shards are merged once all
// tracks are placed.
struct PlacementShard {
  PlacementShard(std::string_view root_text, const fs::path& root) : checker(root_text), track_paths(root) {}

  void plan_destination(std::string text, const EntryStatus& status) {
    if (status.exists) identities.insert(FileIdentity{status.info.st_dev, status.info.st_ino});
    planned.insert(std::move(text));
  }

  DevicePathChecker checker;
  TrackPathBuilder track_paths;
  TextSet planned;
  FileIdentitySet identities;
  std::vector<Placement> placements;  // in gathering order
};

// A gathered track handed to a placing thread: where it stays until the plan
// is made, and its place in the gathered list.
struct PlacementItem {
  const Track* track;
  std::size_t order;
};

using task_pool::TaskPool;

// Everything one plan works with.
class Planner {
 public:
  Planner(db::Database& database, const SyncPlanInput& input, std::string root_text,
          std::vector<std::string> formats)
      : database_(database),
        input_(input),
        root_text_(std::move(root_text)),
        root_(root_text_),
        formats_(std::move(formats)) {
    formats_lower_.reserve(formats_.size());
    for (const std::string& format : formats_) formats_lower_.push_back(unicode::to_lower(format));
    for (std::size_t i = 0; i < kPlacers; ++i) shards_.push_back(std::make_unique<PlacementShard>(root_text_, root_));
  }

  Status run(SyncPlan& plan) {
    // Work overlaps: this thread reads the library, helpers place the
    // tracks as they are gathered (batches handed out in turn), and another
    // reads and parses the player's manifest (tens of megabytes on a big
    // player). Helpers start with the first track: an empty selection reads
    // nothing from the player.
    TrackGatherer gatherer;
    std::optional<TaskPool> manifest_reader;
    std::future<manifest::SyncManifest> manifest_read;
    // One thread per shard, so that a shard's batches are placed one after
    // the other in the order they were handed over.
    std::array<std::optional<TaskPool>, kPlacers> placers;
    std::vector<std::future<void>> placing;
    std::vector<PlacementItem> batch;
    std::size_t kept = 0;
    std::size_t next_placer = 0;
    auto hand_over = [&] {
      PlacementShard& shard = *shards_[next_placer];
      if (!placers[next_placer]) placers[next_placer].emplace(1);
      placing.push_back(placers[next_placer]->submit([this, &shard, items = std::move(batch)] {
        for (const PlacementItem& item : items) place_track(*item.track, item.order, shard);
      }));
      batch = {};
      next_placer = (next_placer + 1) % kPlacers;
    };
    gatherer.on_kept = [&](const Track& track) {
      if (!manifest_reader) {
        manifest_reader.emplace(1);
        manifest_read = manifest_reader->submit([this] { return working_manifest(root_, input_.device_id); });
      }
      batch.push_back({&track, kept++});
      if (batch.size() >= kBatch) hand_over();
    };
    const Status gathered = gather_tracks(database_, input_, gatherer);
    if (!batch.empty()) hand_over();
    for (auto& batch_placed : placing) batch_placed.get();  // a placing thread's failure is this call's
    if (!gathered) return gathered;
    const TrackList& tracks = gatherer.tracks();
    // Nothing selected: nothing to plan, and above all nothing to delete.
    if (tracks.empty()) return Ok();
    std::vector<Placement> placements = merge_shards();

    std::vector<AlbumFolder> folders;
    if (input_.options.include_album_art) {
      folders = album_folders(root_, tracks);
      plan_cover_paths(folders);
    }

    const manifest::SyncManifest manifest = take_manifest(manifest_read, root_, input_.device_id);
    plan.actions.reserve(placements.size());
    for (Placement& placed : placements) decide(placed, manifest, plan.actions);
    if (input_.options.delete_extras) plan_deletions(plan.actions);
    if (auto playlists = plan_playlists(plan.actions); !playlists) return playlists;
    if (input_.options.include_album_art) {
      std::vector<SyncPlanAction> covers = cover_actions(database_, folders, manifest);
      std::move(covers.begin(), covers.end(), std::back_inserter(plan.actions));
    }
    return Ok();
  }

 private:
  bool is_supported(std::string_view extension) const {
    if (formats_lower_.empty()) return true;
    return std::find(formats_lower_.begin(), formats_lower_.end(), extension) != formats_lower_.end();
  }

  // Where a track goes on the player and what lies there now: everything
  // about it that the manifest does not decide. An unsafe destination gets
  // no placement, hence no action.
  void place_track(const Track& track, std::size_t order, PlacementShard& shard) const {
    Placement placed{&track, order, track_extension(track.path), {}, {}, false, false};
    placed.supported = is_supported(placed.extension);
    placed.transcode = !placed.supported && input_.options.transcode_if_needed;
    const std::string dst = shard.track_paths.build(track, target_of(placed));
    if (!shard.checker.check(dst, &placed.device_file)) return;
    placed.dst_text = path_text(dst);
    shard.plan_destination(placed.dst_text, placed.device_file);
    shard.placements.push_back(std::move(placed));
  }

  // Folds every shard into the first, which serves the later steps, and
  // answers the placements in gathering order.
  std::vector<Placement> merge_shards() {
    PlacementShard& first = *shards_.front();
    std::vector<Placement> placements = std::move(first.placements);
    for (std::size_t i = 1; i < shards_.size(); ++i) {
      PlacementShard& other = *shards_[i];
      first.planned.merge(other.planned);
      first.identities.merge(other.identities);
      // Each shard placed its batches in order: one linear merge.
      std::vector<Placement> merged;
      merged.reserve(placements.size() + other.placements.size());
      std::merge(std::make_move_iterator(placements.begin()), std::make_move_iterator(placements.end()),
                 std::make_move_iterator(other.placements.begin()), std::make_move_iterator(other.placements.end()),
                 std::back_inserter(merged), [](const Placement& a, const Placement& b) { return a.order < b.order; });
      placements = std::move(merged);
      other.placements.clear();
    }
    return placements;
  }

  // Only reached with a non-empty format list: an empty one plays everything.
  const std::string& target_of(const Placement& placed) const {
    return placed.transcode ? formats_.front() : placed.extension;
  }

  void decide(Placement& placed, const manifest::SyncManifest& manifest, std::vector<SyncPlanAction>& out) const {
    const Track& track = *placed.track;
    const std::string& extension = placed.extension;
    std::string dst_text = std::move(placed.dst_text);
    if (placed.transcode) {
      const std::string& target = target_of(placed);
      if (!transcode::is_transcodable_input(extension)) {
        out.push_back(
            track_action(PlanAction::Skip, track, std::move(dst_text), 0,
                         "." + extension + " cannot be transcoded (format not supported as transcode input)"));
      } else if (!transcode::OutputFormat::from_extension(target)) {
        out.push_back(track_action(PlanAction::Skip, track, std::move(dst_text), 0,
                                   "." + extension + " not supported and cannot transcode to ." + target +
                                       " (unsupported output format)"));
      } else {
        // Converted files are not compared with the source: planned every run.
        out.push_back(track_action(PlanAction::TranscodeCopy, track, std::move(dst_text), track.file_size,
                                   "." + extension + " not supported, will transcode to ." + target));
      }
      return;
    }
    if (!placed.supported) {
      out.push_back(
          track_action(PlanAction::Skip, track, std::move(dst_text), 0, "." + extension + " not supported by device"));
      return;
    }
    const manifest::ManifestEntry* entry = manifest.get_entry(dst_text);
    if (entry && is_up_to_date(track, *entry, placed.device_file)) {
      out.push_back(track_action(PlanAction::Skip, track, std::move(dst_text), 0, "Already up to date"));
      return;
    }
    out.push_back(track_action(PlanAction::Copy, track, std::move(dst_text), track.file_size,
                               placed.device_file.exists ? "File changed, will overwrite" : "New file"));
  }

  // The cover of every album folder of the selection is a planned
  // destination, whether or not it gets an action, so it is never deleted.
  void plan_cover_paths(std::vector<AlbumFolder>& folders) {
    for (AlbumFolder& folder : folders) {
      const std::string cover = join_name(folder.path, kCoverFileName);
      folder.cover_safe = shard().checker.check(cover, &folder.cover);
      if (!folder.cover_safe) continue;
      folder.cover_text = path_text(cover);
      shard().plan_destination(folder.cover_text, folder.cover);
    }
  }

  void plan_deletions(std::vector<SyncPlanAction>& out) {
    const std::string music = join_name(root_text_, "Music");
    struct stat music_info {};
    if (::stat(music.c_str(), &music_info) != 0) return;
    PlacementShard& planned = shard();
    auto on_folder = [&planned](const std::string& folder) { planned.checker.note_folder(folder); };
    auto on_file = [&](const std::string& path, const struct stat& info) {
      std::string text = path_text(path);
      if (planned.planned.contains(text)) return;
      if (planned.identities.contains(FileIdentity{info.st_dev, info.st_ino})) return;
      // The walk read the entry without following links and found a regular
      // file: that status is also its followed status.
      if (!planned.checker.check_known(path, info)) return;
      out.push_back(plan_record(PlanAction::Delete, "", std::move(text), std::nullopt, std::nullopt,
                                static_cast<int64_t>(info.st_size), "Not in sync selection"));
    };
    walk_files(music, on_file, on_folder);
  }

  Status plan_playlists(std::vector<SyncPlanAction>& out) {
    if (!input_.playlist_ids) return Ok();
    for (int64_t id : *input_.playlist_ids) {
      auto playlist = database_.get_playlist_by_id(id);
      if (!playlist) return Err("Failed to fetch playlist: " + playlist.error());
      if (!*playlist) continue;
      auto tracks = database_.get_playlist_tracks(id);
      if (!tracks) return Err("Failed to get playlist tracks: " + tracks.error());
      const fs::path dst = sanitize::build_playlist_path(root_, (*playlist)->name);
      if (!shard().checker.check(dst.native(), nullptr)) continue;
      out.push_back(plan_record(PlanAction::CreatePlaylistM3u, "playlist:" + std::to_string(id),
                                path_text(dst.native()), std::nullopt, id, 0,
                                std::to_string(tracks->size()) + " tracks in " + in_quotes((*playlist)->name)));
    }
    return Ok();
  }

  db::Database& database_;
  const SyncPlanInput& input_;
  std::string root_text_;
  fs::path root_;
  std::vector<std::string> formats_;
  std::vector<std::string> formats_lower_;
  // After placing: the merged destinations and the memo used from then on.
  PlacementShard& shard() { return *shards_.front(); }

  static constexpr std::size_t kPlacers = 2;
  static constexpr std::size_t kBatch = 256;
  std::vector<std::unique_ptr<PlacementShard>> shards_;
};

}  // namespace

Result<SyncPlan> build_sync_plan(db::Database& database, const SyncPlanInput& input) {
  auto device = database.get_device_by_id(input.device_id);
  if (!device) return Err("Failed to load device: " + device.error());
  if (!*device) return Err("Device not found");

  auto root = volumes::validate_device_root((*device)->root_path);
  if (!root) return Err(root.error());
  if (!utf8::is_valid(*root)) return Err("Device path contains invalid characters");

  // A root inside a music folder (or holding one) would have the plan copy
  // files onto their own sources and, with extras deleted, list library
  // files for deletion.
  auto music_folders = database.list_music_folders();
  if (!music_folders) return Err("Failed to load music folders: " + music_folders.error());
  std::vector<std::string> folder_paths;
  folder_paths.reserve(music_folders->size());
  for (const models::MusicFolder& folder : *music_folders) folder_paths.push_back(folder.path);
  if (auto outside = volumes::check_root_outside_music_folders(*root, folder_paths); !outside) {
    return Err(outside.error());
  }

  std::vector<std::string> formats = models::decode_format_list((*device)->supported_formats_json);

  SyncPlan plan;
  plan.device_id = input.device_id;
  plan.device_name = (*device)->name;
  plan.device_root = *root;

  Planner planner(database, input, *root, std::move(formats));
  if (auto planned = planner.run(plan); !planned) return Err(planned.error());
  add_totals(plan);
  return plan;
}

std::vector<fs::path> collect_files_recursive(const fs::path& folder) {
  std::vector<fs::path> files;
  auto on_file = [&files](const std::string& path, const struct stat&) { files.emplace_back(path); };
  auto on_folder = [](const std::string&) {};
  walk_files(folder.native(), on_file, on_folder);
  return files;
}

}  // namespace velquin::sync
