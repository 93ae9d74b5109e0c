/*
 * Converts library records in two directions: query rows become structs, and structs become JSON.
 * Each reader hands its fields to a RowReader by position, and finish() returns either the filled
 * record or the first error. A track can be written as a value tree or straight as text, while the
 * other records written here have only the tree. A new column has to be added to the struct, its
 * column list, its reader and its writer together.
 */
#include "library/models.h"

#include "library/art_cache_names.h"

namespace velquin::models {

namespace {

// The fields of a track's answer, in their order: both track writers below
// take this one list, so their answers cannot drift apart.
template <class Add>
void track_fields(const Track& track, Add&& add) {
  add("id", track.id);
  add("path", track.path);
  add("title", track.title);
  add("artist", track.artist);
  add("album", track.album);
  add("album_artist", track.album_artist);
  add("track_no", track.track_no);
  add("disc_no", track.disc_no);
  add("year", track.year);
  add("genre", track.genre);
  add("duration_ms", track.duration_ms);
  add("codec", track.codec);
  add("bitrate", track.bitrate);
  add("sample_rate", track.sample_rate);
  add("file_size", track.file_size);
  add("mtime", track.mtime);
  add("added_at", track.added_at);
}

}  // namespace

// The 17 is the number of fields track_fields adds, so the two change together; the other builders
// below are likewise given their own field counts.
json::Json to_json(const Track& track) {
  json::ObjectBuilder builder(17);
  // The lambda is generic because the list mixes integers, strings and optionals, each passed on
  // with its own type.
  track_fields(track, [&](std::string_view key, const auto& value) { builder.add(key, value); });
  return builder.take();
}

void append_json(std::string& out, const Track& track) {
  json::ObjectWriter writer(out);
  track_fields(track, [&](std::string_view key, const auto& value) { writer.add(key, value); });
}

std::string to_json_text(const std::vector<Track>& tracks) {
  // About 330 bytes a track with typical paths and titles.
  return json::array_text(tracks, [](std::string& out, const Track& track) { append_json(out, track); }, 384);
}

// The last key is worked out from the album's id and not from art_cache_path, so a name here does
// not show that the album has art.
json::Json to_json(const Album& album) {
  return json::ObjectBuilder(9)
      .add("id", album.id)
      .add("name", album.name)
      .add("album_artist", album.album_artist)
      .add("year", album.year)
      .add("art_path", album.art_path)
      .add("art_source", album.art_source)
      .add("art_cache_path", album.art_cache_path)
      .add("art_hash", album.art_hash)
      .add("art_cache_name", art_cache_names::album_thumbnail(album.id, art_cache_names::kThumbnailLarge))
      .take();
}

json::Json to_json(const Artist& artist) {
  return json::ObjectBuilder(6)
      .add("id", artist.id)
      .add("name", artist.name)
      .add("mbid", artist.mbid)
      .add("image_source", artist.image_source)
      .add("image_cache_path", artist.image_cache_path)
      .add("image_cache_name", art_cache_names::artist_image(artist.id))
      .take();
}

json::Json to_json(const MusicFolder& folder) {
  return json::ObjectBuilder(3)
      .add("id", folder.id)
      .add("path", folder.path)
      .add("created_at", folder.created_at)
      .take();
}

json::Json to_json(const Playlist& playlist) {
  return json::ObjectBuilder(3)
      .add("id", playlist.id)
      .add("name", playlist.name)
      .add("created_at", playlist.created_at)
      .take();
}

json::Json to_json(const LibraryStats& stats) {
  return json::ObjectBuilder(5)
      .add("total_tracks", stats.total_tracks)
      .add("total_artists", stats.total_artists)
      .add("total_albums", stats.total_albums)
      .add("total_playlists", stats.total_playlists)
      .add("total_folders", stats.total_folders)
      .take();
}

// Fields are matched to columns by position alone, so this order must stay that of kTrackColumns:
// swapping title and artist would still read without an error. With only 16 columns, the call for
// added_at finds column index 16 out of range and the read fails. Extra columns at the end go
// unnoticed.
Result<Track> read_track(const sqlite::Statement& row) {
  Track t;
  RowReader read(row);
  read(t.id)(t.path)(t.title)(t.artist)(t.album)(t.album_artist)(t.track_no)(t.disc_no)(t.year)(t.genre)(t.duration_ms)(
      t.codec)(t.bitrate)(t.sample_rate)(t.file_size)(t.mtime)(t.added_at);
  return read.finish(std::move(t));
}

Result<TrackLabel> read_track_label(const sqlite::Statement& row) {
  TrackLabel t;
  RowReader read(row);
  read(t.id)(t.title)(t.artist)(t.album);
  return read.finish(std::move(t));
}

// Needs kSyncTrackColumns: in a kTrackColumns row, index 7 is disc_no, which would be read into
// file_size.
Result<SyncTrack> read_sync_track(const sqlite::Statement& row) {
  SyncTrack t;
  RowReader read(row);
  read(t.id)(t.path)(t.title)(t.artist)(t.album)(t.album_artist)(t.track_no)(t.file_size)(t.mtime);
  return read.finish(std::move(t));
}

Result<Album> read_album(const sqlite::Statement& row) {
  Album a;
  RowReader read(row);
  read(a.id)(a.name)(a.album_artist)(a.year)(a.art_path)(a.art_source)(a.art_cache_path)(a.art_hash);
  return read.finish(std::move(a));
}

Result<Artist> read_artist(const sqlite::Statement& row) {
  Artist a;
  RowReader read(row);
  read(a.id)(a.name)(a.mbid)(a.image_source)(a.image_cache_path);
  return read.finish(std::move(a));
}

Result<MusicFolder> read_music_folder(const sqlite::Statement& row) {
  MusicFolder f;
  RowReader read(row);
  read(f.id)(f.path)(f.created_at);
  return read.finish(std::move(f));
}

Result<Playlist> read_playlist(const sqlite::Statement& row) {
  Playlist p;
  RowReader read(row);
  read(p.id)(p.name)(p.created_at);
  return read.finish(std::move(p));
}

Result<LibraryStats> read_library_stats(const sqlite::Statement& row) {
  LibraryStats s;
  RowReader read(row);
  read(s.total_tracks)(s.total_artists)(s.total_albums)(s.total_playlists)(s.total_folders);
  // Passed without std::move because the record is five plain integers, for which a move is a
  // copy.
  return read.finish(s);
}

}  // namespace velquin::models
