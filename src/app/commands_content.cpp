#include "app/commands_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/command_support.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/file_system.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "device/manifest.h"
#include "device/player_io.h"
#include "device/volumes.h"

namespace velquin::commands {
namespace fs = std::filesystem;
using sync::manifest::ManifestListing;
using sync::manifest::SyncManifest;

namespace {

bool metadata_readable(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// The track ids of the manifest's track entries (covers carry -1), each once,
// in ascending order.
std::vector<int64_t> distinct_track_ids(const ManifestListing& manifest) {
  std::vector<int64_t> ids;
  ids.reserve(manifest.entries().size());
  for (const ManifestListing::Entry& entry : manifest.entries()) {
    if (entry.track_id >= 0) ids.push_back(entry.track_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The labels of these tracks, fetched in chunks; only the three columns the
// listing shows are read. Any failing chunk makes the whole lookup empty:
// the answer then lists every entry without tags rather than failing.
std::unordered_map<int64_t, models::TrackLabel> fetch_labels_by_id(db::Database& database,
                                                                   const std::vector<int64_t>& ids) {
  std::unordered_map<int64_t, models::TrackLabel> by_id;
  by_id.reserve(ids.size());
  for (std::size_t start = 0; start < ids.size(); start += kTrackIdChunk) {
    const std::size_t end = std::min(ids.size(), start + kTrackIdChunk);
    std::vector<int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                               ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto labels = database.get_track_labels_by_ids(chunk);
    if (!labels) return {};
    for (auto& label : *labels) by_id.try_emplace(label.id, std::move(label));
  }
  return by_id;
}

// One listed entry while the listing is ordered: its manifest entry and its
// track's label when the library has it.
struct ListedEntry {
  std::string_view artist;  // empty without a label
  std::string_view album;
  const ManifestListing::Entry* entry;
  const models::TrackLabel* label;
};

// The page's order: artist, album and destination path, each compared byte
// by byte (unsigned, a proper prefix first), then the manifest key, so that
// the order never depends on the order the entries were read in. No label
// sorts as empty tags.
bool listed_before(const ListedEntry& a, const ListedEntry& b) {
  if (int c = a.artist.compare(b.artist); c != 0) return c < 0;
  if (int c = a.album.compare(b.album); c != 0) return c < 0;
  if (int c = a.entry->dest_path.compare(b.entry->dest_path); c != 0) return c < 0;
  return a.entry->key < b.entry->key;
}

// Whether a sync run registered on a root overlapping this one is still
// running. Takes only the job registry.
Result<bool> sync_running_on(lib::AppState& state, std::string_view root) {
  auto jobs = state.jobs->lock();
  if (!jobs) return Err(jobs.error());
  for (const auto& handle : (*jobs)->live(job_control::JobKind::Sync)) {
    const std::string& running = handle->device_root;
    if (path_prefix::is_within(root, running) || path_prefix::is_within(running, root)) return true;
  }
  return false;
}

Status check_outside_music_folders(lib::AppState& state, std::string_view root) {
  Result<std::vector<std::string>> folders;
  {
    auto database = state.database->lock();
    if (!database) return Err(database.error());
    folders = support::music_folder_paths(**database);
  }
  if (!folders) return Err(folders.error());
  return volumes::check_root_outside_music_folders(root, *folders);
}

// Removes the file at `joined` when it is there and may be removed. A file
// that is already gone is no error.
Status remove_track_file(const player_io::PlayerRoot& player, const std::string& joined) {
  const std::string& root = player.path().native();
  const std::string resolved = file_system::canonical_path(joined).value_or(joined);
  if (!path_prefix::is_within(resolved, root)) return Err(std::string(kPathTraversalDetected));

  struct stat info{};
  if (::lstat(joined.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Err("Failed to delete file: " + last_os_error_text());
  }
  const std::string music = (fs::path(root) / "Music").string();
  if (!path_prefix::is_strictly_below(resolved, music)) return Err(std::string(kOnlyMusicFiles));
  if (!S_ISREG(info.st_mode)) return Err(std::string(kNotRegularFile));

  // The removal goes relative to the player opened at the start, and only
  // while the root path still names it.
  auto folder = player.open_parent(resolved, false);
  if (!folder) return Err("Failed to delete file: " + folder.error());
  if (::unlinkat(folder->get(), fs::path(resolved).filename().c_str(), 0) != 0) {
    if (errno == ENOENT) return Ok();
    return Err("Failed to delete file: " + last_os_error_text());
  }
  const fs::path parent = fs::path(resolved).parent_path();
  remove_empty_parents(parent, root);
  return Ok();
}

bool folder_is_empty(const fs::path& folder) {
  auto reader = file_system::DirectoryReader::open(folder.native());
  if (!reader) return false;
  auto first = reader->next();
  // A listing that broke off may have hidden entries.
  return first && !*first;
}

}  // namespace

bool has_parent_segment(std::string_view dest_path) {
  std::size_t start = 0;
  while (start <= dest_path.size()) {
    std::size_t end = dest_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = dest_path.size();
    if (dest_path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

void remove_empty_parents(const fs::path& folder, const fs::path& root) {
  const std::string root_text = root.string();
  fs::path current = folder;
  while (true) {
    const std::string text = current.string();
    if (path_prefix::is_within(root_text, text)) return;  // the root itself (or above it)
    if (!path_prefix::is_within(text, root_text)) return;
    if (!folder_is_empty(current)) return;
    ::rmdir(current.c_str());  // a failure is harmless: the next round finds it not empty
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) return;
    current = std::move(parent);
  }
}

Result<DeviceContentResult> get_device_content(lib::AppState& state, std::string_view device_root) {
  auto root = volumes::validate_device_root(device_root);
  if (!root) return Err(root.error());
  if (!metadata_readable(*root)) return DeviceContentResult{};
  auto manifest = ManifestListing::load(*root);
  if (!manifest) return Err(manifest.error());

  const std::vector<int64_t> ids = distinct_track_ids(*manifest);
  std::unordered_map<int64_t, models::TrackLabel> labels;
  {
    auto database = state.database->lock();
    if (!database) return Err(database.error());
    labels = fetch_labels_by_id(**database, ids);
  }

  // One sort of small records that point into the manifest and the labels;
  // each text is copied once, into the answer, in its final place.
  std::vector<ListedEntry> listed;
  listed.reserve(manifest->entries().size());
  for (const ManifestListing::Entry& entry : manifest->entries()) {
    if (entry.track_id < 0) continue;
    ListedEntry item{{}, {}, &entry, nullptr};
    if (auto found = labels.find(entry.track_id); found != labels.end()) {
      item.label = &found->second;
      item.artist = found->second.artist;
      item.album = found->second.album;
    }
    listed.push_back(item);
  }
  std::sort(listed.begin(), listed.end(), listed_before);

  DeviceContentResult result;
  result.tracks.reserve(listed.size());
  for (const ListedEntry& item : listed) {
    DeviceTrackEntry& out = result.tracks.emplace_back();
    out.dest_path = std::string(item.entry->dest_path);
    out.track_id = item.entry->track_id;
    out.src_path = std::string(item.entry->src_path);
    out.file_size = item.entry->file_size;
    if (item.label) {
      out.title = item.label->title;
      out.artist = item.label->artist;
      out.album = item.label->album;
    }
  }
  result.playlists = std::move(manifest->playlists);
  result.last_sync = std::move(manifest->last_sync);
  return result;
}

Result<SyncedContentIds> get_synced_content_ids(lib::AppState& state, std::string_view device_root) {
  auto root = volumes::validate_device_root(device_root);
  if (!root) return Err(root.error());
  if (!metadata_readable(*root)) return SyncedContentIds{};
  auto manifest = ManifestListing::load(*root);
  if (!manifest) return Err(manifest.error());

  SyncedContentIds result;
  const std::vector<int64_t> ids = distinct_track_ids(*manifest);
  result.track_count = ids.size();
  for (const auto& playlist : manifest->playlists) result.playlist_ids.push_back(playlist.playlist_id);

  auto database = state.database->lock();
  if (!database) return Err(database.error());
  auto album_ids = (*database)->get_album_ids_for_track_ids(ids);
  if (!album_ids) return Err(album_ids.error());
  database->unlock();
  result.album_ids = std::move(*album_ids);
  std::sort(result.album_ids.begin(), result.album_ids.end());
  return result;
}

Status delete_device_track(lib::AppState& state, std::string_view device_root, std::string_view dest_path) {
  auto root = volumes::validate_device_root(device_root);
  if (!root) return Err(root.error());
  if (!metadata_readable(*root)) return Err(std::string(kDeviceNotConnected));
  if (has_parent_segment(dest_path)) return Err(std::string(kTraversalNotAllowed));
  if (dest_path.find('\0') != std::string_view::npos) return Err("Path contains null bytes");

  // A sync saves the manifest it loaded at its start when it ends, which
  // would bring the entry back; and deleting under a music folder would
  // remove a library original.
  auto running = sync_running_on(state, *root);
  if (!running) return Err(running.error());
  if (*running) return Err(std::string(kSyncRunningOnDevice));
  if (auto outside = check_outside_music_folders(state, *root); !outside) return outside;

  auto player = player_io::PlayerRoot::open(*root);
  if (!player) return Err(std::string(kDeviceNotConnected));
  auto manifest = SyncManifest::load(*root);
  if (!manifest) return Err(manifest.error());

  // Joining an absolute path gives that path; a relative one lies below the root.
  const std::string joined = (fs::path(*root) / fs::path(std::string(dest_path))).string();
  if (auto removed = remove_track_file(*player, joined); !removed) return removed;

  if (auto entry = manifest->tracks.find(dest_path); entry != manifest->tracks.end()) manifest->tracks.erase(entry);
  if (!player->still_present()) return Err(std::string(kDeviceNotConnected));
  return manifest->save_at(player->fd(), *root);
}

void register_content_commands(CommandTable& table) {
  table.add({"get_device_content",
             {text_param("deviceRoot")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Answer> {
               auto result = get_device_content(*context.state, args.text(0));
               if (!result) return Err(result.error());
               return Answer::from_text(to_json_text(*result));
             }});
  table.add({"get_synced_content_ids",
             {text_param("deviceRoot")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               auto result = get_synced_content_ids(*context.state, args.text(0));
               if (!result) return Err(result.error());
               return to_json(*result);
             }});
  // The page hands no state to this command; the dispatcher's context still
  // carries it, and the delete reads the running syncs and the music folders
  // from it to refuse unsafe deletes.
  table.add({"delete_device_track",
             {text_param("deviceRoot"), text_param("destPath")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               auto deleted = delete_device_track(*context.state, args.text(0), args.text(1));
               if (!deleted) return Err(deleted.error());
               return Json(nullptr);
             }});
}

}  // namespace velquin::commands
