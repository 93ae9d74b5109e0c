#pragma once
// The statements that store a scanned track, its artists and its album.
// Database::upsert_track runs them one call at a time; the scanner prepares
// them once per scan. Both must write the same rows, so they share the text.

namespace velquin::db::track_sql {

inline constexpr const char* kInsertArtist = "INSERT OR IGNORE INTO artists (name) VALUES (?1)";
inline constexpr const char* kSelectArtist = "SELECT id FROM artists WHERE name = ?1";
inline constexpr const char* kInsertAlbum = "INSERT OR IGNORE INTO albums (name, album_artist, year) VALUES (?1, ?2, ?3)";
inline constexpr const char* kSelectAlbum = "SELECT id FROM albums WHERE name = ?1 AND album_artist = ?2";
// Updating in place (never delete-and-insert) keeps the row's id, added_at
// and embedded_art_present, and with the id its playlist entries and
// transfer items, which a replace would cascade away.
inline constexpr const char* kUpsertTrack =
    "INSERT INTO tracks (path, title, artist, album, album_artist, track_no, disc_no, year, genre, "
    "duration_ms, codec, bitrate, sample_rate, file_size, mtime) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT(path) DO UPDATE SET title = excluded.title, artist = excluded.artist, "
    "album = excluded.album, album_artist = excluded.album_artist, track_no = excluded.track_no, "
    "disc_no = excluded.disc_no, year = excluded.year, genre = excluded.genre, "
    "duration_ms = excluded.duration_ms, codec = excluded.codec, bitrate = excluded.bitrate, "
    "sample_rate = excluded.sample_rate, file_size = excluded.file_size, mtime = excluded.mtime";

}  // namespace velquin::db::track_sql
