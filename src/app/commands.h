#pragma once
// The records that exist only to answer commands, with their JSON writers,
// and the registration of the product commands.
//
// Every answer is written the same way: keys in declaration order, an absent
// optional value written as null (never left out), integers in full, no
// floating-point values, compact.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "device/manifest.h"
#include "device/volumes.h"

namespace velquin::commands {

class CommandTable;

// Answer of "scan_library".
struct ScanResponse {
  uint32_t files_found = 0;
  uint32_t files_indexed = 0;
  uint32_t files_skipped = 0;
  uint32_t files_removed = 0;
  uint32_t art_found = 0;
  std::vector<std::string> errors;  // scan problems first, then the art pass's
};

// Answer of "get_synced_content_ids".
struct SyncedContentIds {
  std::vector<int64_t> album_ids;
  std::vector<int64_t> playlist_ids;
  uint64_t track_count = 0;
};

// One track file recorded in a player's manifest, with the library's tags
// when the track still exists.
struct DeviceTrackEntry {
  std::string dest_path;
  int64_t track_id = 0;
  std::string src_path;
  int64_t file_size = 0;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
};

// Answer of "get_device_content".
struct DeviceContentResult {
  std::vector<DeviceTrackEntry> tracks;
  std::vector<sync::manifest::PlaylistManifestEntry> playlists;
  std::optional<std::string> last_sync;
};

// Answer of "get_art_cache_diagnostics".
struct ArtCacheDiagnostics {
  std::string cache_dir;
  bool exists = false;
  bool writable = false;
  uint32_t file_count = 0;
  std::optional<std::string> error;
};

json::Json to_json(const ScanResponse& value);
json::Json to_json(const SyncedContentIds& value);
json::Json to_json(const DeviceTrackEntry& value);
json::Json to_json(const DeviceContentResult& value);
// The bytes json::dump(to_json(value)) gives, written without the value tree.
std::string to_json_text(const DeviceContentResult& value);
json::Json to_json(const ArtCacheDiagnostics& value);

inline void to_json(json::Json& out, const ScanResponse& value) { out = to_json(value); }
inline void to_json(json::Json& out, const SyncedContentIds& value) { out = to_json(value); }
inline void to_json(json::Json& out, const DeviceTrackEntry& value) { out = to_json(value); }
inline void to_json(json::Json& out, const DeviceContentResult& value) { out = to_json(value); }
inline void to_json(json::Json& out, const ArtCacheDiagnostics& value) { out = to_json(value); }

// Registers every product command in `table`. The rows arrive with the
// commands themselves; a command is registered only once it really works.
void register_commands(CommandTable& table);

// One registration function per group of commands, each in its own file
// (commands_<group>.cpp), so the groups grow independently.
void register_library_commands(CommandTable& table);   // library, folders, playlists
void register_device_commands(CommandTable& table);    // device profiles, presets, volumes, FFmpeg
void register_sync_commands(CommandTable& table);      // sync plans and jobs
void register_content_commands(CommandTable& table);   // what a player holds
void register_transfer_commands(CommandTable& table);  // transfer jobs
void register_media_commands(CommandTable& table);     // the media server's port
void register_art_commands(CommandTable& table);       // album art, artist images, the art cache
void register_art_fix_commands(CommandTable& table);   // the art-fix job and its review

// Writes the artist image file at `destination` from image bytes (the shared
// artist-image writer): used by the review of an art-fix job and by the
// manual pick of an artist image. Its error texts are the commands' answers.
Status cache_artist_image_for_review(std::span<const std::uint8_t> image, const std::filesystem::path& destination);

}  // namespace velquin::commands
