#pragma once
// The library database: one SQLite connection to "library.db" in the
// application's data folder, created or upgraded to schema version 6 on open.
// Database has no lock of its own: every user takes the database guard of the
// application state first (see common/guarded.h).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"
#include "common/text_map.h"
#include "library/job_models.h"
#include "library/job_status.h"
#include "library/metadata.h"
#include "library/models.h"
#include "library/search_filters.h"

namespace velquin::db {

inline constexpr int kSchemaVersion = 6;

// Statement limits set on every connection, whatever the SQLite build allows:
// one statement binds at most this many parameters ...
inline constexpr int kMaxBoundParameters = 32766;
// ... and a LIKE pattern is at most this many bytes.
inline constexpr int kMaxLikePatternBytes = 50000;

// One item of a new transfer job. A refused item is stored "failed" with the
// refusal as its error at once.
struct NewTransferItem {
  int64_t track_id = 0;
  std::string src_path;
  std::string dst_path;
  int64_t bytes_total = 0;
  std::optional<std::string> refusal;
};

// A new transfer job's id and its items' ids, in the order given.
struct NewTransferJob {
  int64_t job_id = 0;
  std::vector<int64_t> item_ids;
};

class Database {
 public:
  // Opens "<data folder>/velquin/library.db", creating the folder and the
  // file when missing, and migrates it.
  static Result<Database> open();
  // The same on a given file (tests, tools).
  static Result<Database> open_at(const std::filesystem::path& file);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  sqlite::Connection& connection() { return connection_; }
  const std::filesystem::path& file_path() const { return file_path_; }

  Status set_schema_version(int version);

  // ---- Library queries (db_library.cpp) ----
  // Every method prepares its statements for this call only and binds every
  // value as ?1, ?2, ...; none of them locks (the caller holds the database
  // guard) and none opens a transaction: each statement commits by itself.

  // Written by the scanner. The upserts answer the row's id; an existing
  // artist or album is left unchanged (an album keeps its first year).
  Result<int64_t> upsert_artist(std::string_view name);
  Result<int64_t> upsert_album(std::string_view name, std::string_view album_artist, std::optional<int32_t> year);
  // Inserts the track or updates the stored row of that path in place: its
  // id, added_at, embedded_art_present, playlist entries and transfer items
  // stay. Artist and album rows written before a failing track write stay.
  Status upsert_track(std::string_view path, const metadata::AudioMeta& meta);
  // The stored mtime text of the track with exactly this path. None for no
  // row and for any failure after the statement was prepared, so the scanner
  // simply re-reads the file; only a prepare failure is an error.
  Result<std::optional<std::string>> get_track_mtime(std::string_view path);
  // Deletes every track whose path is none of `paths` (byte-equal), with its
  // playlist entries and transfer items; an empty list deletes every track.
  // All paths go into one statement, so more than the parameter limit fails
  // and deletes nothing. Answers the number of tracks deleted.
  Result<uint64_t> remove_tracks_not_in(const std::vector<std::string>& paths);
  // The stored mtime text of every track by path, the texts kept in `store`,
  // read in one query. A row whose path or time cannot be read as text is
  // left out, and a failure ends the read with the rows read so far (none
  // when the statement cannot be prepared): a file missing here is re-read,
  // which is always safe.
  using StoredTimes = std::unordered_map<std::string_view, std::string_view>;
  StoredTimes get_track_mtimes(text_map::TextStore& store);
  // Every track's id and path (raw bytes as stored), the paths kept in `store`.
  struct StoredTrack {
    int64_t id;
    std::string_view path;
  };
  Result<std::vector<StoredTrack>> get_track_paths(text_map::TextStore& store);
  // Every track's id, in id order.
  Result<std::vector<int64_t>> get_track_ids();
  // Deletes these tracks, with their playlist entries and transfer items, in
  // one transaction of statements of kDeleteChunk ids each; any failure
  // deletes none. Answers the number of tracks deleted.
  static constexpr std::size_t kDeleteChunk = 500;
  Result<uint64_t> delete_tracks(const std::vector<int64_t>& ids);
  // Whether a track is stored with exactly this path.
  Result<bool> has_track_path(std::string_view path);
  // The tracks whose embedded_art_present is not 0: the id, and whether the
  // flag is exactly 1.
  Result<std::vector<std::pair<int64_t, bool>>> get_non_zero_art_flags();
  // Stores embedded_art_present as 1 or 0; prepared once per connection.
  Status set_embedded_art_present(int64_t track_id, bool present);

  // Track lists.
  Result<std::vector<models::Track>> get_album_tracks(std::string_view album, std::string_view album_artist);
  Result<std::vector<models::Track>> get_artist_tracks(std::string_view artist);
  // get_album_tracks' rows in its order, with only what a sync plan reads:
  // half the columns to read, sort and copy. Prepared once per connection.
  Result<std::vector<models::SyncTrack>> get_album_sync_tracks(std::string_view album, std::string_view album_artist);
  // Prepared once per connection (with get_album_tracks and get_album_by_id):
  // passes over every album call it once per album.
  Result<std::vector<models::Track>> get_tracks_for_album_id(int64_t album_id);
  // Every album's tracks in one query, matched as get_tracks_for_album_id
  // matches them, keyed by album id; each album's tracks in no set order.
  Result<std::unordered_map<int64_t, std::vector<models::TrackKey>>> get_track_keys_by_album();
  // One statement over all ids (none for an empty list); repeated ids give
  // the track once, unknown ids are skipped.
  Result<std::vector<models::Track>> get_tracks_by_ids(const std::vector<int64_t>& ids);
  // The labels of these tracks, in no defined order; as get_tracks_by_ids
  // otherwise.
  Result<std::vector<models::TrackLabel>> get_track_labels_by_ids(const std::vector<int64_t>& ids);
  Result<std::vector<models::Track>> get_recently_added(uint32_t limit);
  Result<std::vector<models::Track>> search_tracks(std::string_view query, const models::SearchFilters& filters);
  Result<std::vector<models::Track>> get_playlist_tracks(int64_t playlist_id);

  // The track search as SQL text and the values for ?1, ?2, ... in order.
  // Pure: only parameter numbers are spliced into the text.
  struct TrackSearchSql {
    using Value = std::variant<std::string, int32_t>;
    std::string where;  // "WHERE ..." or empty
    std::string sql;
    std::vector<Value> values;
  };
  static TrackSearchSql build_track_search(std::string_view query, const models::SearchFilters& filters);

  // Albums and artists. The by-id lookups answer none only for a missing
  // row; a row that cannot be read is an error.
  Result<std::vector<models::Album>> get_album_list();
  Result<std::optional<models::Album>> get_album_by_id(int64_t id);
  Result<std::vector<models::Artist>> get_artist_list();
  Result<std::optional<models::Artist>> get_artist_by_id(int64_t id);
  Status update_album_art(int64_t album_id, std::string_view art_source, const std::optional<std::string>& cache_path,
                          const std::optional<std::string>& hash);
  Status update_artist_image(int64_t artist_id, std::string_view image_source,
                             const std::optional<std::string>& cache_path);
  Status update_artist_mbid(int64_t artist_id, std::string_view mbid);
  // Distinct ids of the albums these tracks belong to, in no defined order.
  // Sent in chunks of kAlbumIdChunk ids; any failing chunk fails the call.
  static constexpr std::size_t kAlbumIdChunk = 500;
  Result<std::vector<int64_t>> get_album_ids_for_track_ids(const std::vector<int64_t>& track_ids);
  // Albums (by name, ASCII case folded) whose cached art is missing on disk.
  Result<std::vector<models::Album>> list_albums_missing_art();
  // Artists (by name, ASCII case folded) whose cached image is missing.
  Result<std::vector<models::Artist>> list_artists_missing_image();

  // Playlists, ordered by name byte for byte ("Zebra" before "apple").
  Result<std::vector<models::Playlist>> get_playlists();
  Result<models::Playlist> create_playlist(std::string_view name);
  Result<std::optional<models::Playlist>> get_playlist_by_id(int64_t id);
  // Appends after the highest position; a track already in the playlist
  // keeps its place. Positions are never renumbered.
  Status add_track_to_playlist(int64_t playlist_id, int64_t track_id);
  // An id that matches no row changes nothing.
  Status rename_playlist(int64_t playlist_id, std::string_view name);
  Status delete_playlist(int64_t playlist_id);
  Status remove_track_from_playlist(int64_t playlist_id, int64_t track_id);

  // Music folders and statistics.
  // A path already stored answers the existing row unchanged.
  Result<models::MusicFolder> add_music_folder(std::string_view path);
  Result<std::vector<models::MusicFolder>> list_music_folders();
  // An id that matches no row changes nothing.
  Status delete_music_folder(int64_t folder_id);
  Result<models::LibraryStats> get_library_stats();

  // ---- Device and job rows (db_jobs.cpp) ----
  // Every method prepares its statements for this call and (except the
  // transactional create below) commits each statement by itself.

  // Devices. get_device_by_id gives none for a missing row and for any
  // failure after the statement was prepared; only a failed prepare is an
  // error.
  Result<std::optional<models::Device>> get_device_by_id(int64_t id);
  // Ordered by name, compared byte by byte.
  Result<std::vector<models::DeviceProfile>> list_device_profiles();
  // Inserts, or updates the device with the same root path (name, formats,
  // template and preset id; id, root path and created_at stay), then reads the
  // row back by root path. An absent preset id stores NULL.
  Result<models::DeviceProfile> save_device_profile(std::string_view name, std::string_view root_path,
                                                    std::string_view supported_formats_json,
                                                    std::string_view folder_template,
                                                    const std::optional<std::string>& preset_id);
  // With the device's jobs (the foreign keys cascade); an id that matches no
  // device changes nothing.
  Status delete_device(int64_t device_id);

  // Sync jobs. A new job is "pending".
  Result<models::SyncJob> create_sync_job(int64_t device_id);
  // None for a missing job and for any failure on the job's statement; a
  // failure reading the items is an error.
  Result<std::optional<models::SyncJobDetail>> get_sync_job(int64_t job_id);
  // The rows of one sync plan in one transaction: the job ("pending", read
  // back), one "pending" item per action in plan order, then the job set
  // "running". Any failure rolls all of it back. Answers the job as read back
  // after its insert (status "pending").
  Result<models::SyncJob> create_sync_job_with_items(int64_t device_id,
                                                     const std::vector<models::SyncPlanAction>& actions);
  // status and updated_at = now. An id that matches no job changes nothing.
  Status set_sync_job_status(int64_t job_id, std::string_view status);
  Status set_sync_job_status(int64_t job_id, job_status::JobStatus status) {
    return set_sync_job_status(job_id, job_status::word(status));
  }
  // The run's end status, written only over a job still "running": a status
  // someone else already set is kept.
  Status end_sync_job(int64_t job_id, job_status::JobStatus status);
  // The ids of the job's items, in plan order.
  Result<std::vector<int64_t>> get_sync_job_item_ids(int64_t job_id);
  Status update_sync_item_status(int64_t item_id, job_status::ItemStatus status, int64_t bytes_done);

  // Transfer jobs. A new job is "running"; get_transfer_job gives none only
  // for a missing row.
  Result<models::TransferJob> create_transfer_job(int64_t device_id);
  Result<std::optional<models::TransferJob>> get_transfer_job(int64_t job_id);
  // Newest first; with a status, only jobs with exactly that status.
  Result<std::vector<models::TransferJob>> list_transfer_jobs(const std::optional<std::string>& status);
  // The new item's id; it starts "pending" with 0 bytes done and no error.
  Result<int64_t> add_transfer_job_item(int64_t job_id, int64_t track_id, std::string_view src_path,
                                        std::string_view dst_path, int64_t bytes_total);
  Result<std::vector<models::TransferJobItem>> get_transfer_job_items(int64_t job_id);
  // The "pending" and "failed" items, in id order.
  Result<std::vector<models::TransferJobItem>> get_pending_transfer_items(int64_t job_id);
  // An absent error stores NULL, clearing an earlier message.
  Status update_transfer_item_status(int64_t item_id, std::string_view status, int64_t bytes_done,
                                     const std::optional<std::string>& error);
  Status update_transfer_item_status(int64_t item_id, job_status::ItemStatus status, int64_t bytes_done,
                                     const std::optional<std::string>& error) {
    return update_transfer_item_status(item_id, job_status::word(status), bytes_done, error);
  }
  // status and updated_at = now.
  Status set_transfer_job_status(int64_t job_id, std::string_view status);
  // The job ("running") and its items in one transaction. Errors name the
  // step: "Failed to create job: ..." or "Failed to add item: ...".
  Result<NewTransferJob> create_transfer_job_with_items(int64_t device_id, const std::vector<NewTransferItem>& items);
  // The worker's end status, written only over a job still "running".
  Status end_transfer_job(int64_t job_id, job_status::JobStatus status);
  // "cancelled", written only over a job that has not ended ("pending",
  // "running" or "paused").
  Status cancel_transfer_job(int64_t job_id);

  // Art-fix jobs. A new job is "running"; the JSON texts are stored as given.
  // get_art_fix_job gives none only for a missing row.
  Result<models::ArtFixJob> create_art_fix_job(std::string_view options_json, std::string_view progress_json);
  Result<std::optional<models::ArtFixJob>> get_art_fix_job(int64_t job_id);
  Result<std::vector<models::ArtFixJobItem>> get_art_fix_job_items(int64_t job_id);
  // The "needs_review" items, in id order.
  Result<std::vector<models::ArtFixJobItem>> get_art_fix_review_queue(int64_t job_id);
  // An absent reason stores NULL.
  Status update_art_fix_item_status(int64_t item_id, std::string_view status, const std::optional<std::string>& reason);
  Status update_art_fix_item_status(int64_t item_id, job_status::ItemStatus status,
                                    const std::optional<std::string>& reason) {
    return update_art_fix_item_status(item_id, job_status::word(status), reason);
  }
  // status and updated_at = now, written only over a job still "running" or
  // "paused": an ended job's row is left as it is. The text form writes the
  // status word as given.
  Status set_art_fix_job_status_if_active(int64_t job_id, std::string_view status);
  Status set_art_fix_job_status_if_active(int64_t job_id, job_status::JobStatus status) {
    return set_art_fix_job_status_if_active(job_id, job_status::word(status));
  }
  // progress_json and updated_at = now.
  Status save_art_fix_progress(int64_t job_id, std::string_view progress_json);
  // A new "pending" item.
  Status add_art_fix_job_item(int64_t job_id, std::string_view kind, int64_t entity_id, std::string_view entity_name);
  // The id of the job's first item (in id order) of that kind and entity;
  // none when there is none.
  Result<std::optional<int64_t>> find_art_fix_job_item_id(int64_t job_id, std::string_view kind, int64_t entity_id);
  // "needs_review" with the candidates offered, as JSON text.
  Status set_art_fix_item_needs_review(int64_t item_id, std::string_view candidate_json);

  // ---- end of query sections ----

 private:
  Database(sqlite::Connection connection, std::filesystem::path file_path)
      : connection_(std::move(connection)), file_path_(std::move(file_path)) {}
  sqlite::Connection connection_;
  std::filesystem::path file_path_;
};

// The statements of Database::upsert_track, prepared once and used for every
// file of a scan: it writes the same rows, without preparing five statements
// per file. Each use starts and ends with a reset, so no statement keeps a
// read open or a stale binding between files.
class TrackWriter {
 public:
  static Result<TrackWriter> prepare(Database& database);

  Status write(std::string_view path, const metadata::AudioMeta& meta);

  // Forgets which artist and album rows this writer has seen stored: after a
  // lost transaction they may be gone again.
  void forget_known_rows() {
    known_artists_.clear();
    known_albums_.clear();
  }

 private:
  TrackWriter() = default;
  Status upsert_artist(const std::string& name);
  Status upsert_album(const metadata::AudioMeta& meta);

  sqlite::Statement insert_artist_, select_artist_, insert_album_, select_album_, upsert_track_;
  std::unordered_set<std::string> known_artists_;
  std::set<std::pair<std::string, std::string>> known_albums_;
};

// Where open() puts the file.
std::filesystem::path default_database_path();

}  // namespace velquin::db
