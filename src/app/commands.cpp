/*
 * Turns the answer records into JSON and fills the command table by calling each group's
 * registration. Each record has a value-tree form, and device content can also be written straight
 * to text. Both device paths share one track field list and one playlist converter, so a new track
 * field reaches both. The three outer keys are spelled out in each path and must be kept in step.
 */
#include "app/commands.h"

#include "app/dispatcher.h"

namespace velquin::commands {

json::Json to_json(const ScanResponse& value) {
  return json::ObjectBuilder(6)
      .add("files_found", value.files_found)
      .add("files_indexed", value.files_indexed)
      .add("files_skipped", value.files_skipped)
      .add("files_removed", value.files_removed)
      .add("art_found", value.art_found)
      .add("errors", value.errors)
      .take();
}

json::Json to_json(const SyncedContentIds& value) {
  return json::ObjectBuilder(3)
      .add("album_ids", value.album_ids)
      .add("playlist_ids", value.playlist_ids)
      .add("track_count", value.track_count)
      .take();
}

namespace {

// The fields of a device track in answer order; the value and the text writer
// both take this one list.
template <class Add>
void device_track_fields(const DeviceTrackEntry& value, Add&& add) {
  // The fields differ in type, with the last three optional, so add has to be a generic callable.
  add("dest_path", value.dest_path);
  add("track_id", value.track_id);
  add("src_path", value.src_path);
  add("file_size", value.file_size);
  add("title", value.title);
  add("artist", value.artist);
  add("album", value.album);
}

json::Json playlists_json(const std::vector<sync::manifest::PlaylistManifestEntry>& playlists) {
  json::Json out = json::Json::array();
  for (const auto& playlist : playlists) out.push_back(sync::manifest::to_json(playlist));
  return out;
}

}  // namespace

json::Json to_json(const DeviceTrackEntry& value) {
  json::ObjectBuilder builder(7);
  device_track_fields(value, [&](std::string_view key, const auto& field) { builder.add(key, field); });
  return builder.take();
}

json::Json to_json(const DeviceContentResult& value) {
  return json::ObjectBuilder(3)
      .add("tracks", value.tracks)
      .add("playlists", playlists_json(value.playlists))
      .add("last_sync", value.last_sync)
      .take();
}

std::string to_json_text(const DeviceContentResult& value) {
  // For 1,000 tracks the reservation is 288,064 bytes; longer text still grows the string.
  std::string out;
  // About 250 bytes a track with typical paths and tags.
  out.reserve(64 + value.tracks.size() * 288);
  {
    // The braces destroy the writer before out is returned, so nothing it appends on destruction
    // can come too late.
    json::ObjectWriter writer(out);
    writer.add_written("tracks", [&](std::string& text) {
      json::append_array(text, value.tracks, [](std::string& record, const DeviceTrackEntry& entry) {
        // One writer per record, gone when the callback returns and before the next track starts.
        json::ObjectWriter fields(record);
        device_track_fields(entry, [&](std::string_view key, const auto& field) { fields.add(key, field); });
      });
    });
    // Playlists still pass through a value tree, which is dumped and appended as finished text.
    writer.add_written("playlists", [&](std::string& text) { text += json::dump(playlists_json(value.playlists)); });
    writer.add("last_sync", value.last_sync);
  }
  return out;
}

json::Json to_json(const ArtCacheDiagnostics& value) {
  return json::ObjectBuilder(5)
      .add("cache_dir", value.cache_dir)
      .add("exists", value.exists)
      .add("writable", value.writable)
      .add("file_count", value.file_count)
      .add("error", value.error)
      .take();
}

// The groups all add to the same table; one not called here leaves its commands unregistered.
void register_commands(CommandTable& table) {
  register_library_commands(table);
  register_device_commands(table);
  register_sync_commands(table);
  register_content_commands(table);
  register_transfer_commands(table);
  register_media_commands(table);
  register_art_commands(table);
  register_art_fix_commands(table);
}

}  // namespace velquin::commands
