/*
 * Opens the library's SQLite file and brings its tables up to kSchemaVersion before a caller gets
 * hold of it. Database::open_at makes the folder, sets up the connection, reads the version number
 * stored in the file and runs the numbered steps above that number, one transaction each. The
 * first failure ends the opening and is returned in place of a Database. The connection's settings
 * come before the steps because some of them cannot be changed inside a transaction. The steps
 * tolerate tables, columns and indexes that already exist, so running one again does no harm to a
 * file that has them.
 */
#include "library/db.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "common/paths.h"
#include "common/unicode_case.h"

namespace velquin::db {
namespace {

// How long a statement waits for a lock held by another connection before it fails with
// SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

using sqlite::Connection;

// The UPDATE has no WHERE and relies on the row that read_or_init_schema_version put there; on an
// empty table it would change nothing and still succeed.
Status store_schema_version(Connection& connection, int version) {
  return sqlite::execute(connection, "UPDATE schema_version SET version = ?1", static_cast<int64_t>(version));
}

Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column) {
  auto count = sqlite::query_value<int64_t>(connection, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                            table, column);
  if (!count) return Err(count.error());
  return *count > 0;
}

// ALTER TABLE ... ADD COLUMN, skipped when the column is already there: a file
// whose upgrade stopped half-way (or that another build already extended)
// must still open.
Status add_column(Connection& connection, std::string_view table, std::string_view column,
                  std::string_view definition) {
  auto present = has_column(connection, table, column);
  if (!present) return Err(present.error());
  if (*present) return Ok();
  // SQLite cannot bind identifiers or column definitions, so they are pasted into the statement
  // unquoted. Pass only literals written in the code, as the steps below do.
  std::string sql = "ALTER TABLE ";
  sql += table;
  sql += " ADD COLUMN ";
  sql += column;
  sql += ' ';
  sql += definition;
  return connection.exec(sql);
}

// CREATE TABLE IF NOT EXISTS leaves an existing table as it is, whatever its columns, so a column
// added to this text reaches new files only; older ones need a step with add_column. Tracks hold
// artist and album as plain text, not as references, so deleting an album row leaves its tracks
// alone. The key of playlist_items allows a track once per playlist.
Status step_1_library_and_devices(Connection& c) {
  return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS music_folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS artists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS albums (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  album_artist TEXT NOT NULL DEFAULT 'Unknown',
  year INTEGER,
  art_path TEXT,
  UNIQUE(name, album_artist)
);
CREATE TABLE IF NOT EXISTS tracks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT 'Unknown',
  album TEXT NOT NULL DEFAULT 'Unknown',
  album_artist TEXT NOT NULL DEFAULT 'Unknown',
  track_no INTEGER,
  disc_no INTEGER,
  year INTEGER,
  genre TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  codec TEXT NOT NULL DEFAULT 'Unknown',
  bitrate INTEGER,
  sample_rate INTEGER,
  file_size INTEGER NOT NULL DEFAULT 0,
  mtime TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS playlists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS playlist_items (
  playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (playlist_id, track_id)
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  supported_formats_json TEXT NOT NULL DEFAULT '[]',
  folder_template TEXT NOT NULL DEFAULT '{artist}/{album}',
  preset_id TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sync_job_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES sync_jobs(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  src TEXT NOT NULL,
  dst TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  bytes_total INTEGER NOT NULL DEFAULT 0,
  bytes_done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_tracks_artist ON tracks(artist);
CREATE INDEX IF NOT EXISTS idx_tracks_album ON tracks(album);
CREATE INDEX IF NOT EXISTS idx_tracks_title ON tracks(title);
CREATE INDEX IF NOT EXISTS idx_tracks_genre ON tracks(genre);
CREATE INDEX IF NOT EXISTS idx_tracks_path ON tracks(path);
CREATE INDEX IF NOT EXISTS idx_tracks_album_artist ON tracks(album_artist);
CREATE INDEX IF NOT EXISTS idx_playlist_items_playlist ON playlist_items(playlist_id);
CREATE INDEX IF NOT EXISTS idx_sync_job_items_job ON sync_job_items(job_id);
)sql");
}

// Fails with "UNIQUE constraint failed: devices.root_path" when an older file
// holds two devices on one root; the device profile upsert relies on it.
Status step_2_unique_device_roots(Connection& c) {
  // When this fails, run_step leaves the file at version 1 and the opening fails too; the next
  // opening tries the same step again.
  return c.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_devices_root_path ON devices(root_path);");
}

Status step_3_album_art(Connection& c) {
  // SQLite refuses to add a NOT NULL column without a non-null default, so the definitions carry
  // one; rows already there then read as 'none'.
  for (auto [column, definition] : {std::pair{"art_source", "TEXT NOT NULL DEFAULT 'none'"},
                                    std::pair{"art_cache_path", "TEXT"}, std::pair{"art_hash", "TEXT"}}) {
    if (auto status = add_column(c, "albums", column, definition); !status) return status;
  }
  if (auto status = add_column(c, "tracks", "embedded_art_present", "INTEGER NOT NULL DEFAULT 0"); !status) {
    return status;
  }
  // Comes last because the index needs the art_source column added above.
  return c.exec("CREATE INDEX IF NOT EXISTS idx_albums_art_source ON albums(art_source);");
}

Status step_4_art_fix_jobs(Connection& c) {
  // Nullable columns without a default: existing artists read NULL in all three. They must be
  // there before the index on mbid is created below.
  for (const char* column : {"mbid", "image_source", "image_cache_path"}) {
    if (auto status = add_column(c, "artists", column, "TEXT"); !status) return status;
  }
  return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS art_fix_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  status TEXT NOT NULL DEFAULT 'pending',
  options_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  progress_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS art_fix_job_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES art_fix_jobs(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  entity_id INTEGER NOT NULL,
  entity_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  reason TEXT,
  candidate_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_art_fix_job_items_job ON art_fix_job_items(job_id);
CREATE INDEX IF NOT EXISTS idx_art_fix_job_items_status ON art_fix_job_items(job_id, status);
CREATE INDEX IF NOT EXISTS idx_artists_mbid ON artists(mbid);
)sql");
}

// Deletions cascade in a chain: a device takes its jobs with it, and each job its items. An item
// also goes when its track is deleted, so a job can lose items while it still exists.
Status step_5_transfer_jobs(Connection& c) {
  return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS transfer_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS transfer_job_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,
  src_path TEXT NOT NULL,
  dst_path TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  bytes_total INTEGER NOT NULL DEFAULT 0,
  bytes_done INTEGER NOT NULL DEFAULT 0,
  error TEXT
);
CREATE INDEX IF NOT EXISTS idx_transfer_jobs_device ON transfer_jobs(device_id);
CREATE INDEX IF NOT EXISTS idx_transfer_jobs_status ON transfer_jobs(status);
CREATE INDEX IF NOT EXISTS idx_transfer_job_items_job ON transfer_job_items(job_id);
CREATE INDEX IF NOT EXISTS idx_transfer_job_items_status ON transfer_job_items(job_id, status);
)sql");
}

// Files written before device presets existed lack the column.
Status step_6_device_presets(Connection& c) { return add_column(c, "devices", "preset_id", "TEXT"); }

// `version` is the number the file holds once `apply` has succeeded. `apply` runs inside
// run_step's transaction, so it must not begin or commit one itself.
struct MigrationStep {
  int version;
  Status (*apply)(Connection&);
};

// Keep the versions ascending. A file past a step's number never runs that step again, so a change
// to the schema belongs in a new step at the end, together with a higher kSchemaVersion.
constexpr MigrationStep kSteps[] = {
    {1, step_1_library_and_devices}, {2, step_2_unique_device_roots}, {3, step_3_album_art},
    {4, step_4_art_fix_jobs},        {5, step_5_transfer_jobs},       {6, step_6_device_presets},
};
// Checks the number of steps only, not their order or their version numbers.
static_assert(std::size(kSteps) == kSchemaVersion);

// One step and its version number commit together or not at all, so a step
// that fails leaves the file exactly at the previous version.
Status run_step(Connection& connection, const MigrationStep& step) {
  // SQLite's CREATE and ALTER statements take part in transactions like any other write, which is
  // what lets a half-finished step be undone.
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return Err(transaction.error());
  if (auto status = step.apply(connection); !status) return status;
  if (auto status = store_schema_version(connection, step.version); !status) return status;
  return transaction->commit();
}

// A file at version 3 skips steps 1 to 3 and runs 4, 5 and 6. If 5 fails, the file stays at 4 and
// the next opening resumes with 5. A stored version above the last step runs nothing and counts as
// success.
Status migrate(Connection& connection, int stored_version) {
  for (const auto& step : kSteps) {
    if (stored_version >= step.version) continue;
    if (auto status = run_step(connection, step); !status) return status;
  }
  return Ok();
}

Result<int> read_or_init_schema_version(Connection& connection) {
  if (auto status = connection.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !status) {
    return Err(status.error());
  }
  auto rows = sqlite::query_value<int32_t>(connection, "SELECT COUNT(*) FROM schema_version");
  if (!rows) return Err(rows.error());
  // The table and its row are created by separate statements, so the table can exist without a row
  // after an interrupted first opening. Both that file and a new one start at 0, below every step,
  // and so run them all.
  if (*rows == 0) {
    if (auto status = connection.exec("INSERT INTO schema_version (version) VALUES (0)"); !status) {
      return Err(status.error());
    }
    return 0;
  }
  return sqlite::query_value<int32_t>(connection, "SELECT version FROM schema_version");
}

// fold_case(text): the text lower-cased in every script, so LIKE, which
// folds ASCII letters only, matches "ÉLÉONORE" with "éléonore" when both
// sides are folded. ASCII text is handed back as it is: LIKE folds it
// already. Other values (NULL, numbers) pass unchanged.
void fold_case(sqlite3_context* context, int, sqlite3_value** values) {
  sqlite3_value* value = values[0];
  if (sqlite3_value_type(value) != SQLITE_TEXT) {
    sqlite3_result_value(context, value);
    return;
  }
  // The text must be fetched before its size: sqlite3_value_text may convert the value to UTF-8,
  // and sqlite3_value_bytes then gives the length of the converted text.
  const auto* bytes = sqlite3_value_text(value);
  const int size = sqlite3_value_bytes(value);
  const std::string_view text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  // Without the cast, a platform with signed char would see the bytes of "É" (C3 89) as negative,
  // and they would pass as ASCII.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    sqlite3_result_value(context, value);
    return;
  }
  const std::string folded = unicode::to_lower(text);
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns; `folded` is gone right
  // after.
  sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<Connection> open_connection(const std::filesystem::path& file) {
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads must not
  // use it at the same time. SQLITE_OPEN_URI makes a name that begins with "file:" be read as a
  // URI.
  auto connection = Connection::open(
      file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return connection;
  sqlite3* handle = connection->handle();
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  // Errors then carry the detailed code, such as SQLITE_CONSTRAINT_UNIQUE (2067) instead of
  // SQLITE_CONSTRAINT (19). A comparison with a primary code has to mask with 0xff first: 2067 &
  // 0xff is 19.
  sqlite3_extended_result_codes(handle, 1);
  // The queries are written for these limits; a build of SQLite with higher
  // maximums (Debian allows 250,000 parameters) is brought down to them.
  sqlite3_limit(handle, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxBoundParameters);
  // sqlite3_limit can only lower a limit: a value above the build's compiled maximum is silently
  // cut to that maximum.
  sqlite3_limit(handle, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePatternBytes);
  // SQLITE_DETERMINISTIC lets SQLite compute a call on constant arguments once per statement
  // instead of once per row. It holds only while the result depends on nothing but the argument.
  if (sqlite3_create_function_v2(handle, "fold_case", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 fold_case, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Err(std::string(sqlite3_errmsg(handle)));
  }
  // Foreign keys are off by default in SQLite and must be switched on for
  // every connection, or no cascade runs. synchronous=NORMAL is the usual
  // pairing with WAL: no corruption on power loss, far fewer fsyncs.
  if (auto status = connection->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;");
      !status) {
    return Err(status.error());
  }
  return connection;
}

}  // namespace

std::filesystem::path default_database_path() { return paths::app_data_dir() / "library.db"; }

Result<Database> Database::open() { return open_at(default_database_path()); }

Result<Database> Database::open_at(const std::filesystem::path& file) {
  // Best effort (permissions 0777 less the umask): a missing folder makes the
  // open below fail with SQLite's own text.
  if (file.has_parent_path()) {
    // The error_code overload reports a failure here instead of throwing. A bare file name has no
    // parent path and skips this.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
  }
  auto connection = open_connection(file);
  if (!connection) return Err(connection.error());
  auto version = read_or_init_schema_version(*connection);
  if (!version) return Err(version.error());
  if (auto status = migrate(*connection, *version); !status) return Err(status.error());
  // Reached only after every pending step has committed, so whoever holds a Database can count on
  // the tables and columns of kSchemaVersion.
  return Database(std::move(*connection), file);
}

// Changes the number only and runs no step. Setting a file from 6 back to 3 makes the next opening
// run steps 4 to 6 again.
Status Database::set_schema_version(int version) { return store_schema_version(connection_, version); }

}  // namespace velquin::db
