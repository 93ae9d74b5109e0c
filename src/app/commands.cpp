#include "app/commands.h"

#include "app/dispatcher.h"

namespace velquin::commands {
namespace {

json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

}  // namespace

json::Json to_json(const ScanResponse& value) {
  json::Json out = json::Json::object();
  out["files_found"] = value.files_found;
  out["files_indexed"] = value.files_indexed;
  out["files_skipped"] = value.files_skipped;
  out["files_removed"] = value.files_removed;
  out["art_found"] = value.art_found;
  out["errors"] = value.errors;
  return out;
}

json::Json to_json(const SyncedContentIds& value) {
  json::Json out = json::Json::object();
  out["album_ids"] = value.album_ids;
  out["playlist_ids"] = value.playlist_ids;
  out["track_count"] = value.track_count;
  return out;
}

json::Json to_json(const DeviceTrackEntry& value) {
  json::Json out = json::Json::object();
  out["dest_path"] = value.dest_path;
  out["track_id"] = value.track_id;
  out["src_path"] = value.src_path;
  out["file_size"] = value.file_size;
  out["title"] = optional_text(value.title);
  out["artist"] = optional_text(value.artist);
  out["album"] = optional_text(value.album);
  return out;
}

json::Json to_json(const DeviceContentResult& value) {
  json::Json out = json::Json::object();
  json::Json tracks = json::Json::array();
  for (const auto& track : value.tracks) tracks.push_back(to_json(track));
  out["tracks"] = std::move(tracks);
  json::Json playlists = json::Json::array();
  for (const auto& playlist : value.playlists) playlists.push_back(sync::manifest::to_json(playlist));
  out["playlists"] = std::move(playlists);
  out["last_sync"] = optional_text(value.last_sync);
  return out;
}

json::Json to_json(const ArtCacheDiagnostics& value) {
  json::Json out = json::Json::object();
  out["cache_dir"] = value.cache_dir;
  out["exists"] = value.exists;
  out["writable"] = value.writable;
  out["file_count"] = value.file_count;
  out["error"] = optional_text(value.error);
  return out;
}

void register_commands(CommandTable& table) {
  register_library_commands(table);
  register_device_commands(table);
  register_sync_commands(table);
  register_content_commands(table);
  register_transfer_commands(table);
  register_media_commands(table);
}

}  // namespace velquin::commands
