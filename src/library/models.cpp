#include "library/models.h"

namespace velquin::models {

json::Json to_json(const Track& track) {
  json::Json out = json::Json::object();
  out["id"] = track.id;
  out["path"] = track.path;
  out["title"] = track.title;
  out["artist"] = track.artist;
  out["album"] = track.album;
  out["album_artist"] = track.album_artist;
  out["track_no"] = optional_json(track.track_no);
  out["disc_no"] = optional_json(track.disc_no);
  out["year"] = optional_json(track.year);
  out["genre"] = optional_json(track.genre);
  out["duration_ms"] = track.duration_ms;
  out["codec"] = track.codec;
  out["bitrate"] = optional_json(track.bitrate);
  out["sample_rate"] = optional_json(track.sample_rate);
  out["file_size"] = track.file_size;
  out["mtime"] = track.mtime;
  out["added_at"] = track.added_at;
  return out;
}

json::Json to_json(const Album& album) {
  json::Json out = json::Json::object();
  out["id"] = album.id;
  out["name"] = album.name;
  out["album_artist"] = album.album_artist;
  out["year"] = optional_json(album.year);
  out["art_path"] = optional_json(album.art_path);
  out["art_source"] = album.art_source;
  out["art_cache_path"] = optional_json(album.art_cache_path);
  out["art_hash"] = optional_json(album.art_hash);
  return out;
}

json::Json to_json(const Artist& artist) {
  json::Json out = json::Json::object();
  out["id"] = artist.id;
  out["name"] = artist.name;
  out["mbid"] = optional_json(artist.mbid);
  out["image_source"] = optional_json(artist.image_source);
  out["image_cache_path"] = optional_json(artist.image_cache_path);
  return out;
}

json::Json to_json(const MusicFolder& folder) {
  json::Json out = json::Json::object();
  out["id"] = folder.id;
  out["path"] = folder.path;
  out["created_at"] = folder.created_at;
  return out;
}

json::Json to_json(const Playlist& playlist) {
  json::Json out = json::Json::object();
  out["id"] = playlist.id;
  out["name"] = playlist.name;
  out["created_at"] = playlist.created_at;
  return out;
}

json::Json to_json(const LibraryStats& stats) {
  json::Json out = json::Json::object();
  out["total_tracks"] = stats.total_tracks;
  out["total_artists"] = stats.total_artists;
  out["total_albums"] = stats.total_albums;
  out["total_playlists"] = stats.total_playlists;
  out["total_folders"] = stats.total_folders;
  return out;
}

Result<Track> read_track(const sqlite::Statement& row) {
  Track t;
  RowReader read(row);
  read(t.id)(t.path)(t.title)(t.artist)(t.album)(t.album_artist)(t.track_no)(t.disc_no)(t.year)(t.genre)(
      t.duration_ms)(t.codec)(t.bitrate)(t.sample_rate)(t.file_size)(t.mtime)(t.added_at);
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
  return read.finish(std::move(s));
}

}  // namespace velquin::models
