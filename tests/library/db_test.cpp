/*
 * Checks how a database file is created, upgraded and configured when it is opened. Old files are
 * planted through a plain connection, then opened through Database, which runs the missing upgrade
 * steps, and their schema and rows are inspected afterwards. A textual snapshot of the schema lets
 * an upgraded file be compared with a fresh one. Connections are closed before the next one looks
 * at the same file, so each check sees what was really stored. Further tests cover cascading
 * deletes, SQLite's limits on parameters and patterns, and the choice of the data folder.
 */
#include "library/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_env.h"

namespace velquin::db {
namespace {

using sqlite::Connection;
using testing::TempDir;
using testing::TempEnvTest;

// Old files are written here with plain SQL, as earlier releases left them,
// never through the migration code under test.
constexpr const char* kVersion1Tables = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE music_folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE artists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE);
CREATE TABLE albums (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  album_artist TEXT NOT NULL DEFAULT 'Unknown', year INTEGER, art_path TEXT, UNIQUE(name, album_artist));
CREATE TABLE tracks (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL,
  artist TEXT NOT NULL DEFAULT 'Unknown', album TEXT NOT NULL DEFAULT 'Unknown',
  album_artist TEXT NOT NULL DEFAULT 'Unknown', track_no INTEGER, disc_no INTEGER, year INTEGER, genre TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0, codec TEXT NOT NULL DEFAULT 'Unknown', bitrate INTEGER,
  sample_rate INTEGER, file_size INTEGER NOT NULL DEFAULT 0, mtime TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE playlist_items (playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE, position INTEGER NOT NULL,
  PRIMARY KEY (playlist_id, track_id));
CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, root_path TEXT NOT NULL,
  supported_formats_json TEXT NOT NULL DEFAULT '[]', folder_template TEXT NOT NULL DEFAULT '{artist}/{album}',
  PRESET_COLUMN created_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE sync_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE sync_job_items (id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES sync_jobs(id) ON DELETE CASCADE, action TEXT NOT NULL, src TEXT NOT NULL,
  dst TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', bytes_total INTEGER NOT NULL DEFAULT 0,
  bytes_done INTEGER NOT NULL DEFAULT 0);
CREATE INDEX idx_tracks_artist ON tracks(artist);
CREATE INDEX idx_tracks_album ON tracks(album);
CREATE INDEX idx_tracks_title ON tracks(title);
CREATE INDEX idx_tracks_genre ON tracks(genre);
CREATE INDEX idx_tracks_path ON tracks(path);
CREATE INDEX idx_tracks_album_artist ON tracks(album_artist);
CREATE INDEX idx_playlist_items_playlist ON playlist_items(playlist_id);
CREATE INDEX idx_sync_job_items_job ON sync_job_items(job_id);
)sql";

// The unique index is all that version 2 adds. It cannot be built while two devices share a root
// path, which the failing upgrade cases use.
constexpr const char* kVersion2Additions = R"sql(
CREATE UNIQUE INDEX idx_devices_root_path ON devices(root_path);
)sql";

// Takes a file from version 2 to version 5. It alters tables that must already exist, so it has to
// follow the version 1 tables and the version 2 index. No statement here adds preset_id, so a
// version 5 file has that column only if its version 1 tables did.
constexpr const char* kVersion3To5Additions = R"sql(
ALTER TABLE albums ADD COLUMN art_source TEXT NOT NULL DEFAULT 'none';
ALTER TABLE albums ADD COLUMN art_cache_path TEXT;
ALTER TABLE albums ADD COLUMN art_hash TEXT;
ALTER TABLE tracks ADD COLUMN embedded_art_present INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_albums_art_source ON albums(art_source);
ALTER TABLE artists ADD COLUMN mbid TEXT;
ALTER TABLE artists ADD COLUMN image_source TEXT;
ALTER TABLE artists ADD COLUMN image_cache_path TEXT;
CREATE TABLE art_fix_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, status TEXT NOT NULL DEFAULT 'pending',
  options_json TEXT NOT NULL DEFAULT '{}', created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')), progress_json TEXT NOT NULL DEFAULT '{}');
CREATE TABLE art_fix_job_items (id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES art_fix_jobs(id) ON DELETE CASCADE, kind TEXT NOT NULL,
  entity_id INTEGER NOT NULL, entity_name TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending',
  reason TEXT, candidate_json TEXT);
CREATE INDEX idx_art_fix_job_items_job ON art_fix_job_items(job_id);
CREATE INDEX idx_art_fix_job_items_status ON art_fix_job_items(job_id, status);
CREATE INDEX idx_artists_mbid ON artists(mbid);
CREATE TABLE transfer_jobs (id INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id INTEGER NOT NULL REFERENCES devices(id) ON DELETE CASCADE, status TEXT NOT NULL DEFAULT 'pending',
  created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE transfer_job_items (id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES transfer_jobs(id) ON DELETE CASCADE,
  track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE, src_path TEXT NOT NULL,
  dst_path TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending',
  bytes_total INTEGER NOT NULL DEFAULT 0, bytes_done INTEGER NOT NULL DEFAULT 0, error TEXT);
CREATE INDEX idx_transfer_jobs_device ON transfer_jobs(device_id);
CREATE INDEX idx_transfer_jobs_status ON transfer_jobs(status);
CREATE INDEX idx_transfer_job_items_job ON transfer_job_items(job_id);
CREATE INDEX idx_transfer_job_items_status ON transfer_job_items(job_id, status);
)sql";

// Builds the version 1 tables with or without the preset_id column, because old files exist in
// both forms. The raw text must not be run directly: it holds a marker in place of the column.
std::string version1_tables(bool with_preset_column) {
  std::string sql = kVersion1Tables;
  // The 14 characters replaced are the marker and the blank after it. The column lands before
  // created_at, in sixth place, which the upgrade checks rely on.
  sql.replace(sql.find("PRESET_COLUMN "), 14, with_preset_column ? "preset_id TEXT, " : "");
  return sql;
}

// Opens the file without going through Database, so no upgrade step runs and the file is seen as
// it stands. A file that does not exist yet is created.
Connection open_plain(const std::filesystem::path& file) {
  auto connection = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// The connection closes when the function returns, so the file is complete and released before
// Database opens it.
void write_old_file(const std::filesystem::path& file, const std::string& sql) {
  Connection connection = open_plain(file);
  auto status = connection.exec(sql);
  ASSERT_TRUE(status) << status.error();
}

// A failed query is reported here and gives a zero or empty value. The report matters: without it,
// a check that expects 0 would pass on a query that never ran.
template <class T>
T value_of(Connection& connection, const std::string& sql) {
  auto value = sqlite::query_value<T>(connection, sql);
  EXPECT_TRUE(value) << sql << ": " << value.error();
  return value ? *value : T{};
}

int64_t count_of(Connection& connection, const std::string& sql) { return value_of<int64_t>(connection, sql); }

// Reads the first row only. The cases with no version row or with two of them count the rows
// separately.
int32_t stored_version(Connection& connection) {
  return value_of<int32_t>(connection, "SELECT version FROM schema_version");
}

// Every table with its columns (pragma table_info), foreign keys and indexes
// with their columns, one line each, in a stable order.
std::string schema_snapshot(Connection& connection) {
  // Builds the text from SQLite's own description of the schema, not from the stored CREATE
  // statements. A table extended by ALTER TABLE therefore gives the same lines as one created
  // whole, as long as columns, keys and indexes agree.
  std::string out;
  // An SQL error becomes a line of the snapshot instead of ending it, so it shows up in the
  // comparison.
  auto dump_rows = [&](const std::string& sql) {
    auto statement = connection.prepare(sql);
    if (!statement) {
      out += "error: " + statement.error() + "\n";
      return;
    }
    while (statement->step().value_or(false)) {
      for (int c = 0; c < statement->column_count(); ++c) {
        // SQLite returns a null pointer for a NULL value. Writing it as NULL keeps a column
        // without a default apart from one whose default is empty.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->handle(), c));
        out += text != nullptr ? text : "NULL";
        out += '|';
      }
      out += '\n';
    }
  };
  auto tables = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (tables && tables->step().value_or(false)) names.push_back(*tables->read_text(0));
  // The names are collected before any table is described, and sorted, so the order of creation
  // has no influence on the text.
  for (const auto& table : names) {
    out += "table " + table + "\n";
    // The column number is part of each line, so two tables with the same columns in a different
    // order count as different.
    dump_rows("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
    dump_rows("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" + table +
              "') ORDER BY \"from\"");
    // Only indexes named idx_ are listed; the ones SQLite makes itself for UNIQUE and PRIMARY KEY
    // are left out. The join gives one line for each indexed column, in index order.
    dump_rows("SELECT l.name, l.\"unique\", l.origin, i.seqno, i.name FROM pragma_index_list('" + table +
              "') AS l, pragma_index_info(l.name) AS i WHERE l.name LIKE 'idx_%' ORDER BY l.name, i.seqno");
  }
  return out;
}

// Supplies a path inside the temporary folder. Nothing exists there until a test writes or opens
// it.
class DatabaseOpen : public TempEnvTest {
 protected:
  std::filesystem::path file() const { return root() / "library.db"; }
};

TEST_F(DatabaseOpen, FirstStartCreatesFolderAndCurrentSchema) {
  auto database = Database::open();
  ASSERT_TRUE(database) << database.error();
  // Without a given path, the file goes into a velquin folder below the data folder, and that
  // folder is created when needed.
  EXPECT_EQ(database->file_path(), data_home() / "velquin" / "library.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(data_home() / "velquin" / "library.db"));

  Connection& c = database->connection();
  EXPECT_EQ(stored_version(c), kSchemaVersion);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM schema_version"), 1);
  // Version 1 brings ten tables, and the later steps add two for art fixing and two for transfers.
  // SQLite's own sqlite_sequence, which comes with AUTOINCREMENT, is not counted.
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'"), 14);
  // The backslash makes the underscore literal, as LIKE would otherwise take it for any character.
  // The total of 17 is 8 indexes from version 1, one from version 2 and 8 from the later steps.
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx\\_%' ESCAPE '\\'"),
            17);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'preset_id'"), 1);
  // The journal mode is stored in the file, but foreign keys and the busy timeout belong to a
  // connection. They must therefore be read through the connection of the opened database.
  EXPECT_EQ(value_of<std::string>(c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(value_of<int64_t>(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(value_of<int64_t>(c, "PRAGMA busy_timeout"), 5000);
}

TEST_F(DatabaseOpen, ReopeningCurrentFileChangesNothing) {
  // The temporary Database is destroyed at the end of this statement, which closes the file before
  // the plain connection reads it.
  ASSERT_TRUE(Database::open_at(file()));
  std::string before;
  {
    // The inner block closes this connection before the file is opened again.
    Connection c = open_plain(file());
    before = schema_snapshot(c);
  }
  auto again = Database::open_at(file());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(schema_snapshot(again->connection()), before);
  EXPECT_EQ(stored_version(again->connection()), kSchemaVersion);
}

TEST_F(DatabaseOpen, FileUpgradedFromVersion1HasTheFreshSchema) {
  auto fresh = Database::open_at(root() / "fresh.db");
  ASSERT_TRUE(fresh) << fresh.error();
  // The variant with preset_id is needed for an exact match. ALTER TABLE appends columns at the
  // end, so a column added later would stand behind created_at and have another number than in a
  // fresh file.
  write_old_file(file(), version1_tables(true) + "INSERT INTO schema_version VALUES (1);");
  auto upgraded = Database::open_at(file());
  ASSERT_TRUE(upgraded) << upgraded.error();
  const std::string fresh_schema = schema_snapshot(fresh->connection());
  // Guards the comparison below: two snapshots that were both empty would also be equal.
  EXPECT_NE(fresh_schema.find("table transfer_job_items"), std::string::npos);
  EXPECT_EQ(schema_snapshot(upgraded->connection()), fresh_schema);
}

// One old file and what opening it must lead to. The expected error is a part of the message, not
// all of it. A negative version means the stored one cannot be read as a number, and an empty
// check is skipped. The checks also run after a failed open, since what remains in the file
// matters then.
struct UpgradeCase {
  const char* name;
  std::string old_file_sql;
  const char* expected_error;  // nullptr: the open succeeds
  int32_t expected_version;
  std::function<void(Connection&)> check;
};

TEST_F(DatabaseOpen, UpgradesOldFiles) {
  const std::string v1 = version1_tables(true);
  const std::string v1_no_preset = version1_tables(false);
  // The cases cover complete upgrades, half-finished ones, a newer file and steps that must fail.
  // A failing step must leave the version at the last completed one. Where the version table holds
  // two rows, both must be raised to 6, because reading the version could meet either of them.
  const UpgradeCase cases[] = {
      {"version 1 with rows keeps ids and fills new columns", v1 + R"sql(INSERT INTO schema_version VALUES (1);
         INSERT INTO albums (id, name, album_artist, year) VALUES (7, 'Blue', 'Ann', 1999);
         INSERT INTO tracks (id, path, title) VALUES (9, '/m/a.flac', 'A');
         INSERT INTO artists (id, name) VALUES (4, 'Ann');)sql",
       nullptr, 6,
       [](Connection& c) {
         // Ids 7, 9 and 4 were chosen by the old file and must survive, as other rows refer to
         // them. The new columns take their defaults: none for the source, 0 for the art mark and
         // NULL for the rest.
         EXPECT_EQ(value_of<std::string>(c, "SELECT art_source FROM albums WHERE id = 7"), "none");
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM albums WHERE art_cache_path IS NULL AND art_hash IS NULL"), 1);
         EXPECT_EQ(value_of<int64_t>(c, "SELECT embedded_art_present FROM tracks WHERE id = 9"), 0);
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM artists WHERE id = 4 AND mbid IS NULL"), 1);
       }},
      {"version 5 without preset_id gains the column",
       v1_no_preset + kVersion2Additions + kVersion3To5Additions +
           "INSERT INTO schema_version VALUES (5); INSERT INTO devices (name, root_path) VALUES ('P', '/media/p');",
       nullptr, 6,
       [](Connection& c) {
         // The step to version 6 adds the column, and the device stored before it has NULL there.
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'preset_id'"), 1);
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM devices WHERE preset_id IS NULL"), 1);
       }},
      {"version 5 with preset_id keeps its table",
       v1 + kVersion2Additions + kVersion3To5Additions + "INSERT INTO schema_version VALUES (5);", nullptr, 6,
       [](Connection& c) {
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'preset_id'"), 1);
         // Columns count from 0, so 5 is the place behind id, name, root path, formats and folder
         // template. The column is still where the old file had it and was not added a second
         // time.
         EXPECT_EQ(value_of<int64_t>(c, "SELECT cid FROM pragma_table_info('devices') WHERE name = 'preset_id'"), 5);
       }},
      {"a later version is left alone",
       "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (7);"
       "CREATE TABLE future (x);",
       nullptr, 7,
       [](Connection& c) {
         // Version 7 is newer than the code knows. No table is created and the number is not
         // lowered, so the newer program can still use its file.
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tracks'"), 0);
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'future'"), 1);
       }},
      {"empty schema_version runs every step", "CREATE TABLE schema_version (version INTEGER NOT NULL);", nullptr, 6,
       [](Connection& c) {
         // Without a version row the upgrade starts from nothing. It ends with exactly one row and
         // the full set of 14 tables.
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM schema_version"), 1);
         EXPECT_EQ(count_of(c,
                            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"
                            " AND name <> 'sqlite_sequence'"),
                   14);
       }},
      {"every version row is updated",
       v1 + "INSERT INTO schema_version VALUES (1); INSERT INTO schema_version VALUES (1);", nullptr, 6,
       [](Connection& c) { EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM schema_version WHERE version = 6"), 2); }},
      {"version 2 whose step 3 stopped half-way opens",
       v1 + kVersion2Additions +
           "ALTER TABLE albums ADD COLUMN art_source TEXT NOT NULL DEFAULT 'none';"
           "INSERT INTO schema_version VALUES (2);",
       nullptr, 6,
       [](Connection& c) {
         // The step must accept the column that is already there and add the missing ones. The
         // four matches are art_path from version 1 plus art_source, art_cache_path and art_hash.
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('albums') WHERE name LIKE 'art_%'"), 4);
       }},
      {"duplicate device roots fail step 2 and stay at version 1", v1 + R"sql(INSERT INTO schema_version VALUES (1);
         INSERT INTO devices (name, root_path) VALUES ('A', '/media/x'), ('B', '/media/x');)sql",
       "UNIQUE constraint failed: devices.root_path", 1,
       [](Connection& c) {
         // The failed step leaves no index, and the missing art_source column shows that the steps
         // after it were not tried.
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_devices_root_path'"), 0);
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('albums') WHERE name = 'art_source'"), 0);
       }},
      {"a step that fails part-way leaves nothing of itself",
       v1 + kVersion2Additions +
           "ALTER TABLE albums ADD COLUMN art_source TEXT NOT NULL DEFAULT 'none';"
           "ALTER TABLE albums ADD COLUMN art_cache_path TEXT; ALTER TABLE albums ADD COLUMN art_hash TEXT;"
           "ALTER TABLE tracks ADD COLUMN embedded_art_present INTEGER NOT NULL DEFAULT 0;"
           "CREATE TABLE art_fix_job_items (id INTEGER PRIMARY KEY, job_id INTEGER);"
           "INSERT INTO schema_version VALUES (3);",
       "no such column: status", 3,
       [](Connection& c) {
         // The planted art_fix_job_items table has no status column, so building the index on it
         // fails. The other changes of the step must be undone with it, or a retry would meet its
         // own leftovers.
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM pragma_table_info('artists') WHERE name = 'mbid'"), 0);
         EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'art_fix_jobs'"), 0);
       }},
      {"a stored version that is not an integer fails",
       "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES ('abc');", "column 0",
       -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder, so no file or journal is left over from the case before.
    TempDir dir;
    const auto path = dir.path() / "library.db";
    write_old_file(path, c.old_file_sql);
    auto database = Database::open_at(path);
    if (c.expected_error == nullptr) {
      EXPECT_TRUE(database) << database.error();
    } else {
      // When the open succeeds against expectation, the test ends here, as there is no error text
      // to compare.
      ASSERT_FALSE(database);
      // Looks for the expected words within the message, so a case can name just the telling part,
      // such as column 0.
      EXPECT_NE(database.error().find(c.expected_error), std::string::npos) << database.error();
    }
    if (database) database = Err("closed");  // release the file before checking it
    Connection check = open_plain(path);
    if (c.expected_version >= 0) {
      EXPECT_EQ(stored_version(check), c.expected_version);
    }
    // A case without a check holds an empty function, which tests as false and must not be called.
    if (c.check) c.check(check);
  }
}

TEST_F(DatabaseOpen, FailedStepRunsAgainOnceItsCauseIsGone) {
  write_old_file(file(), version1_tables(true) + R"sql(INSERT INTO schema_version VALUES (1);
      INSERT INTO devices (name, root_path) VALUES ('A', '/media/x'), ('B', '/media/x');)sql");
  // The open fails on the duplicate root path and leaves the file at version 1, from where a later
  // attempt can go on.
  ASSERT_FALSE(Database::open_at(file()));
  {
    // Deleting device B removes the cause. The block closes the connection before the next open.
    Connection c = open_plain(file());
    ASSERT_TRUE(c.exec("DELETE FROM devices WHERE name = 'B'"));
  }
  auto database = Database::open_at(file());
  ASSERT_TRUE(database) << database.error();
  EXPECT_EQ(stored_version(database->connection()), kSchemaVersion);
}

TEST_F(DatabaseOpen, DeletesCascadeAlongForeignKeys) {
  auto database = Database::open_at(file());
  ASSERT_TRUE(database) << database.error();
  Connection& c = database->connection();
  // There are two devices, tracks and playlists with rows attached to each, so a delete that
  // reached too far would show as clearly as one that did too little.
  ASSERT_TRUE(c.exec(R"sql(
    INSERT INTO devices (id, name, root_path) VALUES (1, 'P', '/media/p'), (2, 'Q', '/media/q');
    INSERT INTO tracks (id, path, title) VALUES (1, '/m/1.mp3', 'one'), (2, '/m/2.mp3', 'two');
    INSERT INTO playlists (id, name) VALUES (1, 'mix'), (2, 'other');
    INSERT INTO playlist_items VALUES (1, 1, 1), (1, 2, 2), (2, 1, 1), (2, 2, 2);
    INSERT INTO sync_jobs (id, device_id) VALUES (1, 1), (2, 2);
    INSERT INTO sync_job_items (job_id, action, src, dst) VALUES (1, 'COPY', 'a', 'b'), (2, 'COPY', 'a', 'b');
    INSERT INTO transfer_jobs (id, device_id) VALUES (1, 1), (2, 2);
    INSERT INTO transfer_job_items (job_id, track_id, src_path) VALUES (1, 1, 'a'), (2, 1, 'a'), (2, 2, 'b');
    INSERT INTO art_fix_jobs (id) VALUES (1);
    INSERT INTO art_fix_job_items (job_id, kind, entity_id) VALUES (1, 'album', 1);
  )sql"));

  // The first device takes its sync job, its transfer job and their items along. Tracks do not
  // belong to a device, so both remain.
  ASSERT_TRUE(sqlite::execute(c, "DELETE FROM devices WHERE id = ?1", int64_t{1}));
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sync_jobs"), 1);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM sync_job_items"), 1);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM transfer_jobs"), 1);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM transfer_job_items WHERE job_id = 1"), 0);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM tracks"), 2);

  // Track 1 leaves both playlists. Of the two transfer items that survived the first delete, both
  // in job 2, the one for track 1 goes and one remains.
  ASSERT_TRUE(sqlite::execute(c, "DELETE FROM tracks WHERE id = ?1", int64_t{1}));
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM playlist_items WHERE track_id = 1"), 0);
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM transfer_job_items"), 1);

  // The entry left belongs to track 2 in the second playlist.
  ASSERT_TRUE(sqlite::execute(c, "DELETE FROM playlists WHERE id = ?1", int64_t{1}));
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM playlist_items"), 1);

  ASSERT_TRUE(c.exec("DELETE FROM art_fix_jobs"));
  EXPECT_EQ(count_of(c, "SELECT COUNT(*) FROM art_fix_job_items"), 0);

  // Foreign keys also guard inserts: a job for a device that does not exist is refused.
  auto orphan = sqlite::execute(c, "INSERT INTO sync_jobs (device_id) VALUES (?1)", int64_t{999});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST_F(DatabaseOpen, StatementLimitsHoldOnEveryBuild) {
  auto database = Database::open_at(file());
  ASSERT_TRUE(database) << database.error();
  Connection& c = database->connection();
  ASSERT_TRUE(c.exec("INSERT INTO tracks (path, title) VALUES ('/m/a.mp3', 'a')"));
  // Binds the numbers 1 to n to the n parameters. The only track has id 1, so a successful query
  // must count 1. A list that is too long fails while the statement is prepared, and that error is
  // returned.
  auto count_in = [&](const std::string& list, int parameters) -> Result<int64_t> {
    auto statement = c.prepare("SELECT COUNT(*) FROM tracks WHERE id IN (" + list + ")");
    if (!statement) return Err(statement.error());
    for (int i = 1; i <= parameters; ++i) (void)statement->bind(i, int64_t{i});
    return sqlite::read_first<int64_t>(*statement, [](const sqlite::Statement& s) { return s.read_int64(0); });
  };
  // Builds the same list with plain question marks, because SQLite words the error differently for
  // numbered and for anonymous parameters.
  auto anonymous = [](int n) {
    std::string list = "?";
    for (int i = 1; i < n; ++i) list += ",?";
    return list;
  };
  // 32,766 is the highest parameter number SQLite accepts by default. Code that builds id lists
  // has to split longer ones or pass on the error.
  auto at_limit = count_in(sqlite::placeholders(32766), 32766);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(*at_limit, 1);
  auto numbered_over = count_in(sqlite::placeholders(32767), 32767);
  ASSERT_FALSE(numbered_over);
  EXPECT_EQ(numbered_over.error(), "variable number must be between ?1 and ?32766");
  auto anonymous_over = count_in(anonymous(32767), 32767);
  ASSERT_FALSE(anonymous_over);
  EXPECT_EQ(anonymous_over.error(), "too many SQL variables");

  // A pattern made of percent signs alone matches any title, so the length is the only thing that
  // can make the query fail.
  auto like = [&](std::size_t bytes) {
    return sqlite::query_value<int64_t>(c, "SELECT COUNT(*) FROM tracks WHERE title LIKE ?1", std::string(bytes, '%'));
  };
  // 50,000 bytes is the longest pattern allowed. A search that puts a percent sign at each end has
  // two bytes less for its text.
  auto at_pattern_limit = like(50000);
  ASSERT_TRUE(at_pattern_limit) << at_pattern_limit.error();
  EXPECT_EQ(*at_pattern_limit, 1);
  auto too_long = like(50001);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "LIKE or GLOB pattern too complex");
}

TEST_F(DatabaseOpen, WithoutDataFolderUsesWorkingDirectory) {
  // With both variables gone there is no data folder to derive, and the path becomes relative to
  // the working directory.
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  // Moves into the temporary folder first, or the database would be created wherever the tests
  // were started.
  ASSERT_EQ(chdir(root().c_str()), 0);
  auto database = Database::open();
  ASSERT_TRUE(database) << database.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(root() / "velquin" / "library.db"));
  EXPECT_EQ(stored_version(database->connection()), kSchemaVersion);
}

TEST_F(DatabaseOpen, DataFolderThatIsAFileFailsWithSqliteText) {
  // A plain file takes the place of the folder, so the folder cannot be created. The caller still
  // gets SQLite's message about the database file, not one about the folder.
  testing::write_file(data_home() / "velquin", "not a folder");
  auto database = Database::open();
  ASSERT_FALSE(database);
  EXPECT_EQ(database.error(), "unable to open database file");
}

}  // namespace
}  // namespace velquin::db
