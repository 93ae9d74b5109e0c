// The library side of the database: tracks, albums, artists, playlists,
// music folders, the track search and the statistics.
//
// Every statement is prepared for one call and dropped after it. Values are
// always bound as numbered parameters; the only text ever spliced into SQL is
// a list of parameter numbers ("?1,?2,?3") built here. Orders come from the
// statements' ORDER BY clauses and are never re-sorted in C++.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "common/unicode_case.h"
#include "library/art_cache_names.h"
#include "library/db.h"

namespace velquin::db {
namespace {

using models::Album;
using models::Artist;
using models::LibraryStats;
using models::MusicFolder;
using models::Playlist;
using models::Track;

using models::kAlbumColumns;
using models::kArtistColumns;
using models::kPlaylistColumns;
using models::kTrackColumns;
constexpr std::string_view kFolderColumns = models::kMusicFolderColumns;
// The track columns of a join, taken from the `tracks` side.
constexpr std::string_view kJoinedTrackColumns =
    "t.id, t.path, t.title, t.artist, t.album, t.album_artist, t.track_no, t.disc_no, t.year, t.genre, "
    "t.duration_ms, t.codec, t.bitrate, t.sample_rate, t.file_size, t.mtime, t.added_at";

std::string select_from(std::string_view columns, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += ' ';
  sql += rest;
  return sql;
}

// One row by id: none only when there is no row; a failure to step or to
// read the row is an error, so a bad stored value is never mistaken for a
// missing record.
template <class T, class Reader>
Result<std::optional<T>> query_optional_row(sqlite::Connection& connection, std::string_view sql, Reader reader,
                                            int64_t id) {
  auto statement = sqlite::prepare_bound(connection, sql, id);
  if (!statement) return Err(statement.error());
  return sqlite::read_optional_first<T>(*statement, reader);
}

// Prepares one statement with a placeholder list over all `values` spliced
// into `before` ... `after` (which hold no parameters of their own), each
// value bound to its position.
template <class Value>
Result<sqlite::Statement> prepare_with_list(sqlite::Connection& connection, std::string_view before,
                                            const std::vector<Value>& values, std::string_view after) {
  // Past the connection's parameter limit SQLite would refuse the highest
  // number ("variable number must be between ..."); answer with its text for
  // too many parameters, which is what the caller ran into.
  const int limit = sqlite3_limit(connection.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  if (values.size() > static_cast<std::size_t>(limit)) return Err("too many SQL variables");
  std::string sql(before);
  sql += sqlite::anonymous_placeholders(static_cast<int>(values.size()));
  sql += after;
  auto statement = connection.prepare(sql);
  if (!statement) return statement;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto bound = statement->bind(static_cast<int>(i + 1), values[i]); !bound) return Err(bound.error());
  }
  return statement;
}

// File-system metadata readable, links followed (stat, not lstat). Any
// failure, missing file or no permission alike, counts as unreadable.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

bool names_directory(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool album_art_missing(const Album& album) {
  if (album.art_source == "none") return true;
  if (!album.art_cache_path || album.art_cache_path->empty()) return true;
  const std::filesystem::path cache(*album.art_cache_path);
  if (names_directory(cache)) {
    const auto names = art_cache_names::album_picture_files(album.id);
    return std::none_of(names.begin(), names.end(),
                        [&](const std::string& name) { return metadata_readable(cache / name); });
  }
  return !metadata_readable(cache);
}

bool artist_image_missing(const Artist& artist) {
  if (!artist.image_source || *artist.image_source == "none") return true;
  if (!artist.image_cache_path || artist.image_cache_path->empty()) return true;
  return !metadata_readable(std::filesystem::path(*artist.image_cache_path));
}

// The statements that store a scanned track, its artists and its album.
// Database::upsert_track runs them one call at a time; TrackWriter prepares
// them once per scan. Both must write the same rows, so they share the text.
namespace track_sql {

constexpr const char* kInsertArtist = "INSERT OR IGNORE INTO artists (name) VALUES (?1)";
constexpr const char* kSelectArtist = "SELECT id FROM artists WHERE name = ?1";
constexpr const char* kInsertAlbum = "INSERT OR IGNORE INTO albums (name, album_artist, year) VALUES (?1, ?2, ?3)";
constexpr const char* kSelectAlbum = "SELECT id FROM albums WHERE name = ?1 AND album_artist = ?2";
// Updating in place (never delete-and-insert) keeps the row's id, added_at
// and embedded_art_present, and with the id its playlist entries and
// transfer items, which a replace would cascade away.
constexpr const char* kUpsertTrack =
    "INSERT INTO tracks (path, title, artist, album, album_artist, track_no, disc_no, year, genre, "
    "duration_ms, codec, bitrate, sample_rate, file_size, mtime) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT(path) DO UPDATE SET title = excluded.title, artist = excluded.artist, "
    "album = excluded.album, album_artist = excluded.album_artist, track_no = excluded.track_no, "
    "disc_no = excluded.disc_no, year = excluded.year, genre = excluded.genre, "
    "duration_ms = excluded.duration_ms, codec = excluded.codec, bitrate = excluded.bitrate, "
    "sample_rate = excluded.sample_rate, file_size = excluded.file_size, mtime = excluded.mtime";

}  // namespace track_sql

}  // namespace

// ---- Written by the scanner ----

Result<int64_t> Database::upsert_artist(std::string_view name) {
  if (auto inserted = sqlite::execute(connection_, track_sql::kInsertArtist, name); !inserted) {
    return Err(inserted.error());
  }
  return sqlite::query_value<int64_t>(connection_, track_sql::kSelectArtist, name);
}

Result<int64_t> Database::upsert_album(std::string_view name, std::string_view album_artist,
                                       std::optional<int32_t> year) {
  if (auto inserted = sqlite::execute(connection_, track_sql::kInsertAlbum, name, album_artist, year); !inserted) {
    return Err(inserted.error());
  }
  return sqlite::query_value<int64_t>(connection_, track_sql::kSelectAlbum, name, album_artist);
}

Status Database::upsert_track(std::string_view path, const metadata::AudioMeta& meta) {
  // No transaction around the steps: artist and album rows written before a
  // failing track write stay, as each statement commits by itself.
  if (auto artist = upsert_artist(meta.artist); !artist) return Err(artist.error());
  if (auto album_artist = upsert_artist(meta.album_artist); !album_artist) return Err(album_artist.error());
  if (auto album = upsert_album(meta.album, meta.album_artist, meta.year); !album) return Err(album.error());
  return sqlite::execute(connection_, track_sql::kUpsertTrack, path, meta.title, meta.artist, meta.album,
                         meta.album_artist, meta.track_no, meta.disc_no, meta.year, meta.genre, meta.duration_ms,
                         meta.codec, meta.bitrate, meta.sample_rate, meta.file_size, meta.mtime);
}

Result<std::optional<std::string>> Database::get_track_mtime(std::string_view path) {
  auto statement = connection_.prepare("SELECT mtime FROM tracks WHERE path = ?1");
  if (!statement) return Err(statement.error());
  // Past the prepare every failure answers none: the scanner then re-reads
  // the file, which is always safe.
  if (!statement->bind(1, path)) return std::optional<std::string>();
  auto has_row = statement->step();
  if (!has_row || !*has_row) return std::optional<std::string>();
  auto mtime = statement->read_text(0);
  if (!mtime) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*mtime));
}

Result<uint64_t> Database::remove_tracks_not_in(const std::vector<std::string>& paths) {
  if (paths.empty()) {
    if (auto deleted = sqlite::execute(connection_, "DELETE FROM tracks"); !deleted) return Err(deleted.error());
    return static_cast<uint64_t>(connection_.changes());
  }
  auto statement = prepare_with_list(connection_, "DELETE FROM tracks WHERE path NOT IN (", paths, ")");
  if (!statement) return Err(statement.error());
  if (auto deleted = statement->run(); !deleted) return Err(deleted.error());
  return static_cast<uint64_t>(connection_.changes());
}

Database::StoredTimes Database::get_track_mtimes(text_map::TextStore& store) {
  StoredTimes times;
  auto statement = connection_.prepare("SELECT path, mtime FROM tracks");
  if (!statement) return times;
  while (true) {
    auto has_row = statement->step();
    if (!has_row || !*has_row) break;
    const auto path = statement->read_text_view(0);
    const auto mtime = statement->read_text_view(1);
    if (path && mtime) times.emplace(store.keep(*path), store.keep(*mtime));
  }
  return times;
}

Result<std::vector<Database::StoredTrack>> Database::get_track_paths(text_map::TextStore& store) {
  auto statement = connection_.prepare("SELECT id, path FROM tracks");
  if (!statement) return Err(statement.error());
  std::vector<StoredTrack> tracks;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Err(has_row.error());
    if (!*has_row) return tracks;
    auto id = statement->read_int64(0);
    if (!id) return Err(id.error());
    tracks.push_back(StoredTrack{*id, store.keep(statement->column_bytes(1))});
  }
}

Result<std::vector<int64_t>> Database::get_track_ids() {
  return sqlite::query_all<int64_t>(connection_, "SELECT id FROM tracks ORDER BY id",
                                    [](const sqlite::Statement& row) { return row.read_int64(0); });
}

Result<uint64_t> Database::delete_tracks(const std::vector<int64_t>& ids) {
  if (ids.empty()) return 0;
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return Err(transaction.error());
  uint64_t deleted = 0;
  for (std::size_t first = 0; first < ids.size(); first += kDeleteChunk) {
    const std::size_t count = std::min(kDeleteChunk, ids.size() - first);
    auto statement = connection_.prepare("DELETE FROM tracks WHERE id IN (" +
                                         sqlite::anonymous_placeholders(static_cast<int>(count)) + ")");
    if (!statement) return Err(statement.error());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = statement->bind(static_cast<int>(i + 1), ids[first + i]); !bound) return Err(bound.error());
    }
    if (auto done = statement->run(); !done) return Err(done.error());
    deleted += static_cast<uint64_t>(connection_.changes());
  }
  if (auto committed = transaction->commit(); !committed) return Err(committed.error());
  return deleted;
}

Result<bool> Database::has_track_path(std::string_view path) {
  auto found = sqlite::prepare_bound(connection_, "SELECT 1 FROM tracks WHERE path = ?1 LIMIT 1", path);
  if (!found) return Err(found.error());
  auto row = found->step();
  if (!row) return Err(row.error());
  return *row;
}

Result<std::vector<std::pair<int64_t, bool>>> Database::get_non_zero_art_flags() {
  return sqlite::query_all<std::pair<int64_t, bool>>(
      connection_, "SELECT id, embedded_art_present = 1 FROM tracks WHERE embedded_art_present IS NOT 0",
      [](const sqlite::Statement& row) -> Result<std::pair<int64_t, bool>> {
        auto id = row.read_int64(0);
        auto is_one = row.read_int64(1);
        if (!id) return Err(id.error());
        if (!is_one) return Err(is_one.error());
        return std::pair{*id, *is_one == 1};
      });
}

Status Database::set_embedded_art_present(int64_t track_id, bool present) {
  auto update = connection_.prepare_cached("UPDATE tracks SET embedded_art_present = ?1 WHERE id = ?2");
  if (!update) return Err(update.error());
  if (auto bound = (*update)->bind_all(static_cast<int64_t>(present ? 1 : 0), track_id); !bound) return bound;
  return (*update)->run();
}

// ---- The scanner's track writer ----

namespace {

template <class... Args>
Status run_reset(sqlite::Statement& statement, const Args&... args) {
  (void)statement.reset();  // a reset repeats the last step's error, which its caller had
  Status status = statement.bind_all(args...);
  if (status) status = statement.run();
  (void)statement.reset();  // the run's own error is the one returned
  return status;
}

// The id lookup after an upsert: no row (a trigger ignored the insert) is
// an error, as in Database::upsert_artist and upsert_album.
template <class... Args>
Status select_id_reset(sqlite::Statement& statement, const Args&... args) {
  (void)statement.reset();  // a reset repeats the last step's error, which its caller had
  Status status = statement.bind_all(args...);
  if (status) {
    auto id = sqlite::read_first<int64_t>(statement, [](const sqlite::Statement& row) { return row.read_int64(0); });
    if (!id) status = Err(id.error());
  }
  (void)statement.reset();  // the read's own error is the one returned
  return status;
}

}  // namespace

Result<TrackWriter> TrackWriter::prepare(Database& database) {
  TrackWriter writer;
  const std::pair<sqlite::Statement*, const char*> statements[] = {
      {&writer.insert_artist_, track_sql::kInsertArtist}, {&writer.select_artist_, track_sql::kSelectArtist},
      {&writer.insert_album_, track_sql::kInsertAlbum},   {&writer.select_album_, track_sql::kSelectAlbum},
      {&writer.upsert_track_, track_sql::kUpsertTrack},
  };
  for (const auto& [statement, sql] : statements) {
    auto prepared = database.connection().prepare(sql);
    if (!prepared) return Err(prepared.error());
    *statement = std::move(*prepared);
  }
  return writer;
}

Status TrackWriter::write(std::string_view path, const metadata::AudioMeta& meta) {
  if (auto done = upsert_artist(meta.artist); !done) return done;
  if (auto done = upsert_artist(meta.album_artist); !done) return done;
  if (auto done = upsert_album(meta); !done) return done;
  return run_reset(upsert_track_, path, meta.title, meta.artist, meta.album, meta.album_artist, meta.track_no,
                   meta.disc_no, meta.year, meta.genre, meta.duration_ms, meta.codec, meta.bitrate, meta.sample_rate,
                   meta.file_size, meta.mtime);
}

// An artist or album row stored earlier by this writer exists: upserting it
// again would change nothing (an existing row is left as it is), so the
// statements are spared. Most files share them with the file before.
Status TrackWriter::upsert_artist(const std::string& name) {
  if (known_artists_.contains(name)) return Ok();
  if (auto done = run_reset(insert_artist_, name); !done) return done;
  if (auto done = select_id_reset(select_artist_, name); !done) return done;
  known_artists_.insert(name);
  return Ok();
}

Status TrackWriter::upsert_album(const metadata::AudioMeta& meta) {
  auto key = std::make_pair(meta.album, meta.album_artist);
  if (known_albums_.contains(key)) return Ok();
  if (auto done = run_reset(insert_album_, meta.album, meta.album_artist, meta.year); !done) return done;
  if (auto done = select_id_reset(select_album_, meta.album, meta.album_artist); !done) return done;
  known_albums_.insert(std::move(key));
  return Ok();
}

// ---- Track lists ----

namespace {

// An album's tracks, whatever columns are read of them.
constexpr std::string_view kAlbumTracksRest =
    "FROM tracks WHERE album = ?1 AND album_artist = ?2 ORDER BY disc_no, track_no, title";

}  // namespace

Result<std::vector<Track>> Database::get_album_tracks(std::string_view album, std::string_view album_artist) {
  static const std::string sql = select_from(kTrackColumns, kAlbumTracksRest);
  return sqlite::query_all_cached<Track>(connection_, sql, models::read_track, album, album_artist);
}

// The same WHERE and ORDER BY, so the same plan: SQLite's sort keeps the
// order it read the rows in where they tie, and so gives the same order.
Result<std::vector<models::SyncTrack>> Database::get_album_sync_tracks(std::string_view album,
                                                                       std::string_view album_artist) {
  static const std::string sql = select_from(models::kSyncTrackColumns, kAlbumTracksRest);
  return sqlite::query_all_cached<models::SyncTrack>(connection_, sql, models::read_sync_track, album, album_artist);
}

Result<std::vector<Track>> Database::get_artist_tracks(std::string_view artist) {
  return sqlite::query_all<Track>(connection_,
                                  select_from(kTrackColumns,
                                              "FROM tracks WHERE artist = ?1 OR album_artist = ?1 "
                                              "ORDER BY album, disc_no, track_no, title"),
                                  models::read_track, artist);
}

namespace {

// An unknown id makes both sub-selects NULL, which equals nothing. The album
// index, named because without statistics SQLite may take the album-artist
// index instead and read every track of that artist ("Various Artists" can
// hold thousands) for each album; either way the rows come in id order
// before the sort.
std::string album_tracks_sql() {
  return select_from(kTrackColumns,
                     "FROM tracks INDEXED BY idx_tracks_album WHERE album = (SELECT name FROM albums WHERE id = ?1) "
                     "AND album_artist = (SELECT album_artist FROM albums WHERE id = ?1) "
                     "ORDER BY disc_no, track_no");
}

}  // namespace

Result<std::vector<Track>> Database::get_tracks_for_album_id(int64_t album_id) {
  static const std::string sql = album_tracks_sql();
  return sqlite::query_all_cached<Track>(connection_, sql, models::read_track, album_id);
}

Result<std::unordered_map<int64_t, std::vector<models::TrackKey>>> Database::get_track_keys_by_album() {
  auto statement = connection_.prepare(
      "SELECT a.id, t.id, t.path, t.disc_no, t.track_no FROM tracks t "
      "JOIN albums a ON t.album = a.name AND t.album_artist = a.album_artist");
  if (!statement) return Err(statement.error());
  std::unordered_map<int64_t, std::vector<models::TrackKey>> albums;
  while (true) {
    auto has_row = statement->step();
    if (!has_row) return Err(has_row.error());
    if (!*has_row) break;
    auto album_id = statement->read_int64(0);
    auto track_id = statement->read_int64(1);
    auto path = statement->read_text(2);
    auto disc_no = statement->read_optional_int32(3);
    auto track_no = statement->read_optional_int32(4);
    if (!album_id || !track_id || !path || !disc_no || !track_no) return Err(std::string("Unreadable track row"));
    albums[*album_id].push_back(models::TrackKey{*track_id, std::move(*path), *disc_no, *track_no});
  }
  return albums;
}

Result<std::vector<Track>> Database::get_tracks_by_ids(const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<Track>();
  auto statement = prepare_with_list(connection_, select_from(kTrackColumns, "FROM tracks WHERE id IN ("), ids,
                                     ") ORDER BY artist, album, track_no");
  if (!statement) return Err(statement.error());
  return sqlite::read_all<Track>(*statement, models::read_track);
}

Result<std::vector<models::TrackLabel>> Database::get_track_labels_by_ids(const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<models::TrackLabel>();
  auto statement = prepare_with_list(connection_, select_from(models::kTrackLabelColumns, "FROM tracks WHERE id IN ("),
                                     ids, ")");
  if (!statement) return Err(statement.error());
  return sqlite::read_all<models::TrackLabel>(*statement, models::read_track_label);
}

Result<std::vector<Track>> Database::get_recently_added(uint32_t limit) {
  // A scan adds many rows within one second of added_at; the id keeps the
  // newest first among them.
  return sqlite::query_all<Track>(connection_,
                                  select_from(kTrackColumns, "FROM tracks ORDER BY added_at DESC, id DESC LIMIT ?1"),
                                  models::read_track, limit);
}

Database::TrackSearchSql Database::build_track_search(std::string_view query, const models::SearchFilters& filters) {
  TrackSearchSql search;
  std::vector<std::string> conditions;
  int number = 1;
  // The query is used as given: not trimmed, "%" and "_" keep their LIKE
  // meaning. Both sides are lower-cased in every script (LIKE alone folds
  // ASCII letters only). One pattern value serves all three columns.
  if (!query.empty()) {
    const std::string n = "?" + std::to_string(number++);
    conditions.push_back("(fold_case(title) LIKE " + n + " OR fold_case(artist) LIKE " + n +
                         " OR fold_case(album) LIKE " + n + ")");
    search.values.emplace_back("%" + unicode::to_lower(query) + "%");
  }
  auto add_filter = [&](std::string_view column, TrackSearchSql::Value value) {
    conditions.push_back(std::string(column) + " = ?" + std::to_string(number++));
    search.values.push_back(std::move(value));
  };
  if (filters.artist) add_filter("artist", *filters.artist);
  if (filters.album) add_filter("album", *filters.album);
  if (filters.genre) add_filter("genre", *filters.genre);
  if (filters.year) add_filter("year", *filters.year);

  if (!conditions.empty()) {
    search.where = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
      if (i > 0) search.where += " AND ";
      search.where += conditions[i];
    }
  }
  search.sql = select_from(kTrackColumns, "FROM tracks ");
  if (!search.where.empty()) search.sql += search.where + " ";
  search.sql += "ORDER BY artist, album, track_no, title LIMIT 200";
  return search;
}

Result<std::vector<Track>> Database::search_tracks(std::string_view query, const models::SearchFilters& filters) {
  const TrackSearchSql search = build_track_search(query, filters);
  auto statement = connection_.prepare(search.sql);
  if (!statement) return Err(statement.error());
  for (std::size_t i = 0; i < search.values.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    auto bound = std::visit([&](const auto& value) { return statement->bind(index, value); }, search.values[i]);
    if (!bound) return Err(bound.error());
  }
  return sqlite::read_all<Track>(*statement, models::read_track);
}

Result<std::vector<Track>> Database::get_playlist_tracks(int64_t playlist_id) {
  return sqlite::query_all<Track>(connection_,
                                  select_from(kJoinedTrackColumns,
                                              "FROM tracks t JOIN playlist_items pi ON pi.track_id = t.id "
                                              "WHERE pi.playlist_id = ?1 ORDER BY pi.position"),
                                  models::read_track, playlist_id);
}

// ---- Albums and artists ----

Result<std::vector<Album>> Database::get_album_list() {
  return sqlite::query_all<Album>(connection_, select_from(kAlbumColumns, "FROM albums ORDER BY name COLLATE NOCASE"),
                                  models::read_album);
}

Result<std::optional<Album>> Database::get_album_by_id(int64_t id) {
  static const std::string sql = select_from(kAlbumColumns, "FROM albums WHERE id = ?1");
  return sqlite::query_optional_cached<Album>(connection_, sql, models::read_album, id);
}

Result<std::vector<Artist>> Database::get_artist_list() {
  return sqlite::query_all<Artist>(
      connection_, select_from(kArtistColumns, "FROM artists ORDER BY name COLLATE NOCASE"), models::read_artist);
}

Result<std::optional<Artist>> Database::get_artist_by_id(int64_t id) {
  return query_optional_row<Artist>(connection_, select_from(kArtistColumns, "FROM artists WHERE id = ?1"),
                                    models::read_artist, id);
}

Status Database::update_album_art(int64_t album_id, std::string_view art_source,
                                  const std::optional<std::string>& cache_path,
                                  const std::optional<std::string>& hash) {
  return sqlite::execute(connection_,
                         "UPDATE albums SET art_source = ?1, art_cache_path = ?2, art_hash = ?3 WHERE id = ?4",
                         art_source, cache_path, hash, album_id);
}

Status Database::update_artist_image(int64_t artist_id, std::string_view image_source,
                                     const std::optional<std::string>& cache_path) {
  return sqlite::execute(connection_, "UPDATE artists SET image_source = ?1, image_cache_path = ?2 WHERE id = ?3",
                         image_source, cache_path, artist_id);
}

Status Database::update_artist_mbid(int64_t artist_id, std::string_view mbid) {
  return sqlite::execute(connection_, "UPDATE artists SET mbid = ?1 WHERE id = ?2", mbid, artist_id);
}

Result<std::vector<int64_t>> Database::get_album_ids_for_track_ids(const std::vector<int64_t>& track_ids) {
  std::set<int64_t> album_ids;
  for (std::size_t start = 0; start < track_ids.size(); start += kAlbumIdChunk) {
    const std::size_t end = std::min(track_ids.size(), start + kAlbumIdChunk);
    const std::vector<int64_t> chunk(track_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                     track_ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto statement = prepare_with_list(connection_,
                                       "SELECT DISTINCT a.id FROM albums a JOIN tracks t "
                                       "ON t.album = a.name AND t.album_artist = a.album_artist "
                                       "WHERE t.id IN (",
                                       chunk, ")");
    if (!statement) return Err(statement.error());
    auto ids = sqlite::read_all<int64_t>(*statement, [](const sqlite::Statement& row) { return row.read_int64(0); });
    if (!ids) return Err(ids.error());
    album_ids.insert(ids->begin(), ids->end());
  }
  return std::vector<int64_t>(album_ids.begin(), album_ids.end());
}

Result<std::vector<Album>> Database::list_albums_missing_art() {
  auto albums = get_album_list();
  if (!albums) return albums;
  std::erase_if(*albums, [](const Album& album) { return !album_art_missing(album); });
  return albums;
}

Result<std::vector<Artist>> Database::list_artists_missing_image() {
  auto artists = get_artist_list();
  if (!artists) return artists;
  std::erase_if(*artists, [](const Artist& artist) { return !artist_image_missing(artist); });
  return artists;
}

// ---- Playlists ----

Result<std::vector<Playlist>> Database::get_playlists() {
  return sqlite::query_all<Playlist>(connection_, select_from(kPlaylistColumns, "FROM playlists ORDER BY name"),
                                     models::read_playlist);
}

Result<Playlist> Database::create_playlist(std::string_view name) {
  if (auto inserted = sqlite::execute(connection_, "INSERT INTO playlists (name) VALUES (?1)", name); !inserted) {
    return Err(inserted.error());
  }
  auto statement = sqlite::prepare_bound(connection_, select_from(kPlaylistColumns, "FROM playlists WHERE id = ?1"),
                                         connection_.last_insert_rowid());
  if (!statement) return Err(statement.error());
  return sqlite::read_first<Playlist>(*statement, models::read_playlist);
}

Result<std::optional<Playlist>> Database::get_playlist_by_id(int64_t id) {
  return query_optional_row<Playlist>(connection_, select_from(kPlaylistColumns, "FROM playlists WHERE id = ?1"),
                                      models::read_playlist, id);
}

Status Database::add_track_to_playlist(int64_t playlist_id, int64_t track_id) {
  auto highest = sqlite::query_value<int64_t>(
      connection_, "SELECT COALESCE(MAX(position), 0) FROM playlist_items WHERE playlist_id = ?1", playlist_id);
  if (!highest) return Err(highest.error());
  // Positions are 32-bit; compute the next one in 64 bits so a playlist
  // already at the top fails instead of wrapping around.
  if (*highest >= std::numeric_limits<int32_t>::max()) return Err("Playlist position overflow");
  const int64_t next = *highest + 1;
  // OR IGNORE covers only the duplicate pair, which keeps its first
  // position; a missing playlist or track still fails the foreign key.
  return sqlite::execute(connection_,
                         "INSERT OR IGNORE INTO playlist_items (playlist_id, track_id, position) VALUES (?1, ?2, ?3)",
                         playlist_id, track_id, next);
}

Status Database::rename_playlist(int64_t playlist_id, std::string_view name) {
  return sqlite::execute(connection_, "UPDATE playlists SET name = ?1 WHERE id = ?2", name, playlist_id);
}

Status Database::delete_playlist(int64_t playlist_id) {
  return sqlite::execute(connection_, "DELETE FROM playlists WHERE id = ?1", playlist_id);
}

Status Database::remove_track_from_playlist(int64_t playlist_id, int64_t track_id) {
  return sqlite::execute(connection_, "DELETE FROM playlist_items WHERE playlist_id = ?1 AND track_id = ?2",
                         playlist_id, track_id);
}

// ---- Music folders and statistics ----

Result<MusicFolder> Database::add_music_folder(std::string_view path) {
  if (auto inserted = sqlite::execute(connection_, "INSERT OR IGNORE INTO music_folders (path) VALUES (?1)", path);
      !inserted) {
    return Err(inserted.error());
  }
  auto statement = sqlite::prepare_bound(connection_, select_from(kFolderColumns, "FROM music_folders WHERE path = ?1"),
                                         path);
  if (!statement) return Err(statement.error());
  return sqlite::read_first<MusicFolder>(*statement, models::read_music_folder);
}

Result<std::vector<MusicFolder>> Database::list_music_folders() {
  return sqlite::query_all<MusicFolder>(connection_, select_from(kFolderColumns, "FROM music_folders ORDER BY path"),
                                        models::read_music_folder);
}

Status Database::delete_music_folder(int64_t folder_id) {
  return sqlite::execute(connection_, "DELETE FROM music_folders WHERE id = ?1", folder_id);
}

Result<LibraryStats> Database::get_library_stats() {
  // Five counts in a fixed order; the first failing one answers.
  constexpr std::string_view kCounts[] = {
      "SELECT COUNT(*) FROM tracks",    "SELECT COUNT(*) FROM artists",       "SELECT COUNT(*) FROM albums",
      "SELECT COUNT(*) FROM playlists", "SELECT COUNT(*) FROM music_folders",
  };
  uint32_t counts[std::size(kCounts)] = {};
  for (std::size_t i = 0; i < std::size(kCounts); ++i) {
    auto count = sqlite::query_value<uint32_t>(connection_, kCounts[i]);
    if (!count) return Err(count.error());
    counts[i] = *count;
  }
  LibraryStats stats;
  stats.total_tracks = counts[0];
  stats.total_artists = counts[1];
  stats.total_albums = counts[2];
  stats.total_playlists = counts[3];
  stats.total_folders = counts[4];
  return stats;
}

}  // namespace velquin::db
