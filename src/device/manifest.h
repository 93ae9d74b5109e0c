#pragma once
// The player's own record of what was synced onto it:
// <device root>/.velquin/manifest.json.
//
// Reading is strict (a known key twice, a missing key, a fraction where an
// integer belongs, or an out-of-range integer fails with line and column) and
// streams through a SAX reader: manifests of tens of thousands of entries are
// common. Saving replaces the file atomically, so an unplug leaves the old or
// the new manifest, never a truncated one.
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/staged_write.h"
#include "common/task_pool.h"
#include "common/text_map.h"

namespace velquin::sync::manifest {

struct ManifestEntry {
  std::int64_t track_id = 0;  // -1 for an album cover
  std::string src_path;
  std::string dest_path;
  std::int64_t file_size = 0;
  // A copied track: the source's file time text, compared byte for byte.
  // A transcoded track or a cover: when the entry was written (RFC 3339).
  std::string mtime;
  std::optional<std::string> hash;  // never set; kept as read

  bool operator==(const ManifestEntry&) const = default;
};

struct PlaylistManifestEntry {
  std::int64_t playlist_id = 0;
  std::string name;
  std::string dest_path;
  std::uint64_t track_count = 0;

  bool operator==(const PlaylistManifestEntry&) const = default;
};

// Looked up with std::string_view keys without a copy.
using TrackMap = text_map::TextMap<ManifestEntry>;

struct SyncManifest {
  std::uint32_t version = 0;
  std::int64_t device_id = 0;
  std::optional<std::string> last_sync;  // RFC 3339
  TrackMap tracks;                       // keyed by the destination path text
  std::vector<PlaylistManifestEntry> playlists;

  // A fresh manifest: version 1, bound to the device, nothing synced.
  static SyncManifest create(std::int64_t device_id);

  // The manifest on the player. A missing file answers version 0 and device
  // id 0 and creates nothing; any other failure is an error text.
  static Result<SyncManifest> load(const std::filesystem::path& device_root);

  // Parses manifest text (the part of `load` after reading the file).
  static Result<SyncManifest> parse(std::string_view text);

  // Writes the manifest (two-space layout, no final line feed) through a
  // temporary file in ".velquin" that is flushed and renamed over
  // "manifest.json". Refuses to write when ".velquin" or "manifest.json" is a
  // symbolic link. The staged write goes through `ops` (nullptr: the system).
  Status save(const std::filesystem::path& device_root, StagedFileOps* ops = nullptr) const;
  // The same relative to the root opened as `root_fd` (the path is for
  // messages only).
  Status save_at(int root_fd, const std::filesystem::path& device_root, StagedFileOps* ops = nullptr) const;

  // The entry stored under exactly `key`, or nullptr.
  const ManifestEntry* get_entry(std::string_view key) const;
  void set_entry(std::string key, ManifestEntry entry);

  // Records the playlist's file; any record of the same playlist or of the
  // same file goes, so each file belongs to exactly one playlist.
  void set_playlist(PlaylistManifestEntry entry);
  // Whether `dest_path` is recorded as some playlist's file.
  bool is_playlist_file(std::string_view dest_path) const;
  void remove_playlist_file(std::string_view dest_path);

  bool operator==(const SyncManifest&) const = default;
};

std::filesystem::path manifest_path(const std::filesystem::path& device_root);

// The manifest a plan for device_id starts from: the player's own, else a
// fresh one for device_id when the player's cannot be read or belongs to
// another device. Device id 0 (a player without a manifest file, or one the
// engine wrote for it) counts as this device's.
SyncManifest working_manifest(const std::filesystem::path& device_root, std::int64_t device_id);

// What a plan needs of a manifest: each entry's size and file time text under
// its key, and the playlists. Texts are kept once, packed, so that a player
// with tens of thousands of tracks costs a few megabytes.
class ManifestIndex {
 public:
  struct Entry {
    std::int64_t file_size = 0;
    std::string_view mtime;
    bool operator==(const Entry&) const = default;
  };

  static ManifestIndex of(const SyncManifest& manifest);

  // The entry stored under exactly `key`, or nullptr.
  const Entry* find(std::string_view key) const;
  // A key set again keeps the later entry.
  void set(std::string_view key, std::int64_t file_size, std::string_view mtime);
  std::size_t size() const { return entries_.size(); }

  std::vector<PlaylistManifestEntry> playlists;

  // The same entries and playlists, wherever their texts are kept.
  bool operator==(const ManifestIndex& other) const {
    return entries_ == other.entries_ && playlists == other.playlists;
  }

 private:
  text_map::TextStore texts_;
  std::unordered_map<std::string_view, Entry> entries_;
};

// The index of working_manifest, read without holding the whole parsed
// manifest: the entries go into the index as they are read. Anything but a
// plainly well-formed manifest is read by working_manifest itself, so every
// reading rule and fallback is the same.
ManifestIndex working_manifest_index(const std::filesystem::path& device_root, std::int64_t device_id);

// working_manifest_index, read on a helper thread of its own (tens of
// megabytes on a big player) while the caller does other work.
class WorkingManifestRead {
 public:
  // Starts the read; called once.
  void start(std::filesystem::path device_root, std::int64_t device_id);
  bool started() const { return pool_.has_value(); }

  // Waits for the read; reads again on this thread when the helper failed
  // (out of memory, say).
  ManifestIndex take();

 private:
  std::filesystem::path device_root_;
  std::int64_t device_id_ = 0;
  std::optional<task_pool::TaskPool> pool_;
  std::future<ManifestIndex> read_;
};

// What a listing of the player shows of its manifest: each entry of `tracks`
// under its key (covers too, with track id -1), the playlists and the last
// sync. The file is read in pieces straight into the listing, and its texts
// are kept once, packed: neither the file's text nor a map of its parsed
// entries is ever held whole.
class ManifestListing {
 public:
  struct Entry {
    std::string_view key;
    std::int64_t track_id = 0;
    std::string_view src_path;
    std::string_view dest_path;
    std::int64_t file_size = 0;
    bool operator==(const Entry&) const = default;
  };

  // The listing of SyncManifest::load(device_root), error texts included.
  // Anything but a plainly well-formed manifest is read by load itself.
  static Result<ManifestListing> load(const std::filesystem::path& device_root);
  // The listing of a manifest already read.
  static ManifestListing of(const SyncManifest& manifest);

  // One entry per key, a key given twice with its later entry; in no set
  // order.
  const std::vector<Entry>& entries() const { return entries_; }

  std::vector<PlaylistManifestEntry> playlists;
  std::optional<std::string> last_sync;

  // The same entries in any order, the same playlists and last sync.
  bool operator==(const ManifestListing& other) const;

 private:
  class Builder;

  text_map::TextStore texts_;
  std::vector<Entry> entries_;
};

// The JSON objects, keys in declared order.
json::Json to_json(const ManifestEntry& entry);
json::Json to_json(const PlaylistManifestEntry& entry);
// The whole manifest; `tracks` in key order so that saved files are stable.
json::Json to_json(const SyncManifest& manifest);

// Answers of is_file_up_to_date; only kUpToDate means the copy can be skipped.
inline constexpr int kUpToDate = 0;
inline constexpr int kDeviceFileMissing = 1;
inline constexpr int kSourceChanged = 2;
inline constexpr int kDeviceSizeDiffers = 3;

// Compares the source's size and file time text (as the caller read them)
// with the entry, and the entry with the file on the player.
int is_file_up_to_date(std::int64_t source_size, std::string_view source_mtime, const ManifestEntry& entry,
                       const std::filesystem::path& device_file);

}  // namespace velquin::sync::manifest
