#include "device/sync_planner.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/file_system.h"
#include "common/path_prefix.h"
#include "common/text_map.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "device/manifest.h"
#include "device/sanitize.h"
#include "device/track_path.h"
#include "device/track_placement.h"
#include "device/transcode.h"
#include "device/volumes.h"
#include "library/art_cache_names.h"
#include "library/plan_action.h"
#include "library/track_selection.h"

namespace velquin::sync {

namespace fs = std::filesystem;
using models::Album;
using models::SyncPlan;
using models::SyncPlanAction;
using models::SyncPlanInput;
using Track = track_selection::SelectedTrack;
using plan_action::PlanAction;

namespace {

constexpr std::string_view kCoverFileName = "cover.jpg";

using file_system::display_text;
using file_system::join_name;
using sanitize::EntryStatus;
using track_placement::Placement;
using track_placement::PlacementShard;
using track_selection::TrackList;

// ---- track decisions ----

// The manifest's up-to-date test, answered from the status of the device
// file already read: the source must match the entry by size and file time
// text, and the device file must exist with the source's size.
bool is_up_to_date(const Placement& placed, const manifest::ManifestIndex::Entry& entry) {
  const Track& track = *placed.track;
  if (!placed.device_file_exists) return false;
  if (track.file_size != entry.file_size || track.mtime != entry.mtime) return false;
  return placed.device_file_size == track.file_size;
}

// An action's record, its kind written as its word.
SyncPlanAction plan_record(PlanAction kind, std::string src, std::string dst, std::optional<int64_t> track_id,
                           std::optional<int64_t> playlist_id, int64_t bytes, std::string reason) {
  return SyncPlanAction{std::string(plan_action::word_of(kind)),
                        std::move(src),
                        std::move(dst),
                        track_id,
                        playlist_id,
                        bytes,
                        std::move(reason)};
}

// The track's path moves into the action: each track is decided once, and
// nothing reads its path after that.
SyncPlanAction track_action(PlanAction kind, Track& track, std::string dst, int64_t bytes, std::string reason) {
  return plan_record(kind, std::move(track.path), std::move(dst), track.id, std::nullopt, bytes, std::move(reason));
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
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
  text_map::TextMap<std::size_t> index;
  const Track* previous = nullptr;
  for (const Track& track : tracks) {
    // Tracks of one album come together; their folder is the same.
    if (previous && previous->artist == track.artist && previous->album == track.album) continue;
    previous = &track;
    fs::path folder = root / "Music" / sanitize::sanitize_filename(track.artist) /
                      sanitize::sanitize_filename(track.album);
    if (index.contains(folder.native())) continue;
    index.emplace(folder.native(), folders.size());
    folders.push_back(AlbumFolder{std::move(folder).native(), track.album, track.album_artist, false, {}, {}});
  }
  std::sort(folders.begin(), folders.end(), [](const AlbumFolder& a, const AlbumFolder& b) { return a.path < b.path; });
  return folders;
}

// The cached picture to put on the player: the first of the album's picture
// files that is there.
std::optional<std::pair<fs::path, int64_t>> cover_source(const Album& album) {
  const fs::path folder = *album.art_cache_path;
  for (const std::string& name : art_cache_names::album_picture_files(album.id)) {
    fs::path source = folder / name;
    struct stat info{};
    if (::stat(source.c_str(), &info) == 0) return std::pair{std::move(source), static_cast<int64_t>(info.st_size)};
  }
  return std::nullopt;
}

std::vector<SyncPlanAction> cover_actions(db::Database& database, const std::vector<AlbumFolder>& folders,
                                          const manifest::ManifestIndex& working_manifest) {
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
    const manifest::ManifestIndex::Entry* entry = working_manifest.find(folder.cover_text);
    const bool up_to_date = entry ? entry->file_size == source_size && folder.cover.exists
                                  : folder.cover.exists && folder.cover.info.st_size == source_size;
    std::string src = display_text(source_path.native());
    if (up_to_date) {
      actions.push_back(plan_record(PlanAction::Skip, std::move(src), folder.cover_text, std::nullopt, std::nullopt, 0,
                                    "Album art already up to date"));
    } else {
      actions.push_back(plan_record(PlanAction::CopyArt, std::move(src), folder.cover_text, std::nullopt, std::nullopt,
                                    source_size, "Album art for " + in_quotes(folder.album)));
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
      case PlanAction::Skip: ++plan.total_skip; break;
      case PlanAction::Delete: ++plan.total_delete; break;
      case PlanAction::CreatePlaylistM3u: ++plan.total_playlist; break;
    }
  }
}

// Everything one plan works with.
class Planner {
 public:
  Planner(db::Database& database, const SyncPlanInput& input, std::string root_text, std::vector<std::string> formats)
      : database_(database),
        input_(input),
        root_text_(std::move(root_text)),
        root_(root_text_),
        formats_(std::move(formats)),
        placing_(root_text_, root_, [this](const Track& track, std::size_t order, PlacementShard& shard) {
          place_track(track, order, shard);
        }) {
    formats_lower_.reserve(formats_.size());
    for (const std::string& format : formats_) formats_lower_.push_back(unicode::to_lower(format));
  }

  Status run(SyncPlan& plan) {
    // Work overlaps: this thread reads the library, helpers place the
    // tracks as they are gathered (batches handed out in turn), and another
    // reads and parses the player's manifest (tens of megabytes on a big
    // player). Helpers start with the first track: an empty selection reads
    // nothing from the player.
    gatherer_.on_kept = [this](const Track& track) {
      if (!manifest_read_.started()) manifest_read_.start(root_, input_.device_id);
      placing_.add(track);
    };
    Status gathered = track_selection::gather_tracks(database_, input_, gatherer_);
    placing_.finish();  // a placing thread's failure is this call's
    if (!gathered) return gathered;
    const TrackList& tracks = gatherer_.tracks();
    // Nothing selected: nothing to plan, and above all nothing to delete.
    if (tracks.empty()) return Ok();
    std::vector<Placement> placements = placing_.merge();

    std::vector<AlbumFolder> folders;
    if (input_.options.include_album_art) {
      folders = album_folders(root_, tracks);
      plan_cover_paths(folders);
    }

    const manifest::ManifestIndex manifest = manifest_read_.take();
    plan.actions.reserve(placements.size());
    for (Placement& placed : placements) decide(placed, manifest, plan.actions);
    placements = {};  // what the actions need of them moved into them
    if (input_.options.delete_extras) plan_deletions(plan.actions);
    if (auto playlists = plan_playlists(manifest, plan.actions); !playlists) return playlists;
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
    Placement placed{&track, order, track_path::track_extension(track.path), {}, 0, false, false, false};
    placed.supported = is_supported(placed.extension);
    placed.transcode = !placed.supported && input_.options.transcode_if_needed;
    const std::string dst = shard.track_paths.build(track, target_of(placed));
    EntryStatus device_file;
    if (!shard.checker.check(dst, &device_file)) return;
    placed.device_file_exists = device_file.exists;
    placed.device_file_size = device_file.info.st_size;
    placed.dst_text = display_text(dst);
    shard.plan_destination(placed.dst_text, device_file);
    shard.placements.push_back(std::move(placed));
  }

  // Only reached with a non-empty format list: an empty one plays everything.
  const std::string& target_of(const Placement& placed) const {
    return placed.transcode ? formats_.front() : placed.extension;
  }

  void decide(Placement& placed, const manifest::ManifestIndex& manifest, std::vector<SyncPlanAction>& out) {
    Track& track = gatherer_.tracks()[placed.order];
    const std::string& extension = placed.extension;
    std::string dst_text = std::move(placed.dst_text);
    if (placed.transcode) {
      const std::string& target = target_of(placed);
      if (!transcode::is_transcodable_input(extension)) {
        out.push_back(
            track_action(PlanAction::Skip, track, std::move(dst_text), 0,
                         "." + extension + " cannot be transcoded (format not supported as transcode input)"));
      } else if (!transcode::OutputFormat::from_extension(target)) {
        out.push_back(track_action(
            PlanAction::Skip, track, std::move(dst_text), 0,
            "." + extension + " not supported and cannot transcode to ." + target + " (unsupported output format)"));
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
    const manifest::ManifestIndex::Entry* entry = manifest.find(dst_text);
    if (entry && is_up_to_date(placed, *entry)) {
      out.push_back(track_action(PlanAction::Skip, track, std::move(dst_text), 0, "Already up to date"));
      return;
    }
    out.push_back(track_action(PlanAction::Copy, track, std::move(dst_text), track.file_size,
                               placed.device_file_exists ? "File changed, will overwrite" : "New file"));
  }

  // The cover of every album folder of the selection is a planned
  // destination, whether or not it gets an action, so it is never deleted.
  void plan_cover_paths(std::vector<AlbumFolder>& folders) {
    for (AlbumFolder& folder : folders) {
      const std::string cover = join_name(folder.path, kCoverFileName);
      folder.cover_safe = shard().checker.check(cover, &folder.cover);
      if (!folder.cover_safe) continue;
      folder.cover_text = display_text(cover);
      shard().plan_destination(folder.cover_text, folder.cover);
    }
  }

  void plan_deletions(std::vector<SyncPlanAction>& out) {
    const std::string music = join_name(root_text_, "Music");
    struct stat music_info{};
    if (::stat(music.c_str(), &music_info) != 0) return;
    PlacementShard& planned = shard();
    auto on_folder = [&planned](const std::string& folder) { planned.checker.note_folder(folder); };
    auto on_file = [&](const std::string& path, const struct stat& info) {
      std::string text = display_text(path);
      if (planned.is_planned(text, info)) return;
      // The walk read the entry without following links and found a regular
      // file: that status is also its followed status.
      if (!planned.checker.check_known(path, info)) return;
      out.push_back(plan_record(PlanAction::Delete, "", std::move(text), std::nullopt, std::nullopt,
                                static_cast<int64_t>(info.st_size), "Not in sync selection"));
    };
    file_system::walk_files(music, on_file, on_folder);
  }

  // The removal of files the manifest records for a selected playlist that
  // now lives under another name (renamed, or no longer clashing with
  // another), then one M3U per selected playlist in the order of the
  // selection.
  Status plan_playlists(const manifest::ManifestIndex& manifest, std::vector<SyncPlanAction>& out) {
    if (!input_.playlist_ids) return Ok();
    std::vector<models::Playlist> found;
    for (int64_t id : *input_.playlist_ids) {
      auto playlist = database_.get_playlist_by_id(id);
      if (!playlist) return Err("Failed to fetch playlist: " + playlist.error());
      if (*playlist) found.push_back(std::move(**playlist));
    }
    std::vector<sanitize::PlaylistName> names;
    names.reserve(found.size());
    for (const auto& playlist : found) names.push_back({playlist.id, playlist.name});
    const auto paths = sanitize::assign_playlist_paths(root_, names);
    plan_moved_playlists(manifest, paths, out);

    for (const auto& playlist : found) {
      auto tracks = database_.get_playlist_tracks(playlist.id);
      if (!tracks) return Err("Failed to get playlist tracks: " + tracks.error());
      const fs::path& dst = paths.at(playlist.id);
      if (!shard().checker.check(dst.native(), nullptr)) continue;
      out.push_back(plan_record(PlanAction::CreatePlaylistM3u, "playlist:" + std::to_string(playlist.id),
                                display_text(dst.native()), std::nullopt, playlist.id, 0,
                                std::to_string(tracks->size()) + " tracks in " + in_quotes(playlist.name)));
    }
    return Ok();
  }

  void plan_moved_playlists(const manifest::ManifestIndex& manifest, const std::map<int64_t, fs::path>& paths,
                            std::vector<SyncPlanAction>& out) {
    std::set<std::string> kept;
    for (const auto& [id, path] : paths) kept.insert(display_text(path.native()));
    const std::string playlists_folder = file_system::join_name(root_text_, "Playlists");
    for (const auto& recorded : manifest.playlists) {
      if (!paths.contains(recorded.playlist_id) || kept.contains(recorded.dest_path)) continue;
      if (!path_prefix::is_strictly_below(recorded.dest_path, playlists_folder)) continue;
      sanitize::EntryStatus file;
      if (!shard().checker.check(recorded.dest_path, &file)) continue;
      if (!file.exists || !S_ISREG(file.info.st_mode)) continue;
      kept.insert(recorded.dest_path);
      out.push_back(plan_record(PlanAction::Delete, "", recorded.dest_path, std::nullopt, std::nullopt,
                                static_cast<int64_t>(file.info.st_size), "Playlist file renamed"));
    }
  }

  db::Database& database_;
  const SyncPlanInput& input_;
  std::string root_text_;
  fs::path root_;
  std::vector<std::string> formats_;
  std::vector<std::string> formats_lower_;
  // The gathered tracks outlive the placing threads that read them.
  track_selection::TrackGatherer gatherer_;
  track_placement::PlacementPool placing_;
  manifest::WorkingManifestRead manifest_read_;

  // After placing: the merged destinations and the memo used from then on.
  PlacementShard& shard() { return placing_.merged(); }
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

}  // namespace velquin::sync
