/*
 * Checks the library records at two edges: rows read from SQLite into structs, and structs written
 * as JSON text. The JSON tests fill records by position and compare complete strings, so key
 * order, null against empty text and escaping all count. The row tests each open their own
 * in-memory database, prepare SELECTs and pass each statement with a record's reader function to
 * read_first or read_all. A refused row comes back as an error text, in which several tests look
 * for the zero-based column number.
 */
#include "library/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquin::models {
namespace {

using sqlite::Connection;
using sqlite::Statement;

// Each call opens a separate, empty database that vanishes when its connection closes, so tests
// share no tables. The connection is moved out because it is part of a local result; returning
// *connection alone would ask for a copy.
Connection memory_db() {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// Track number, disc, year, genre, bit rate and sample rate are left unset and must still appear,
// as null. The empty mtime and the duration 0 are real values and must not turn into null.
TEST(RecordJson, TrackWithAbsentTagsWritesNullsAndKeepsEmptyText) {
  Track track;
  track.id = 3;
  track.path = "/music/a.mp3";
  track.title = "a";
  track.artist = "Unknown";
  track.album = "Unknown";
  track.album_artist = "Unknown";
  track.duration_ms = 0;
  track.codec = "MP3";
  track.file_size = 1234;
  track.mtime = "";
  track.added_at = "2024-05-01 13:45:09";
  EXPECT_EQ(json::dump(to_json(track)),
            R"({"id":3,"path":"/music/a.mp3","title":"a","artist":"Unknown","album":"Unknown",)"
            R"("album_artist":"Unknown","track_no":null,"disc_no":null,"year":null,"genre":null,)"
            R"("duration_ms":0,"codec":"MP3","bitrate":null,"sample_rate":null,"file_size":1234,)"
            R"("mtime":"","added_at":"2024-05-01 13:45:09"})");
}

// The track lists are written as text without the value tree; the bytes
// must be those of the value, whatever the fields hold.
TEST(RecordJson, TrackListTextIsTheDumpOfItsValue) {
  // The bare extreme: unset optionals, zero numbers and two empty texts. The values fill fields by
  // position, so a field added or moved in Track shifts what follows it here.
  Track plain{1,
              "/m/a.mp3",
              "a",
              "Unknown",
              "Unknown",
              "Unknown",
              std::nullopt,
              std::nullopt,
              std::nullopt,
              std::nullopt,
              0,
              "MP3",
              std::nullopt,
              std::nullopt,
              0,
              "",
              ""};
  // The other extreme: quotes, a backslash, control bytes, two- and four-byte UTF-8, a byte that
  // is not valid UTF-8, a negative id and numbers beyond 32 bits. The dot after \x01 ends that
  // escape; a hex digit there would become part of it.
  Track awkward{-1,
                "/m/\"q\"\\b\x01.flac",
                "T\xC3\xA9l\xC3\xA9 \xF0\x9F\x8E\xB5\n",
                "bad \xFF utf8",
                "<img src=x>",
                "Ann & Co",
                2,
                1,
                1999,
                "\t",
                INT64_MAX,
                "FLAC",
                900,
                44100,
                9876543210,
                "2024-01-02T03:04:05Z",
                "2024-01-02 03:04:06"};
  // Zero, one and three elements cover empty brackets, a record without a separator, and a record
  // with separators on both sides.
  const std::vector<std::vector<Track>> lists = {{}, {plain}, {plain, awkward, plain}};
  for (const auto& list : lists) EXPECT_EQ(to_json_text(list), json::dump(json::Json(list))) << list.size();
}

TEST(RecordJson, EveryRecordWritesAllKeysInFieldOrder) {
  // The genre is present but empty, so it is written as an empty text where an unset one gives
  // null. The file size 9876543210 does not fit in 32 bits and must be written in full.
  const Track full{-1,
                   "/m/b.flac",
                   "B",
                   "Ann",
                   "Blue",
                   "Ann & Co",
                   2,
                   1,
                   1999,
                   "",
                   183000,
                   "FLAC",
                   900,
                   44100,
                   9876543210,
                   "2024-01-02T03:04:05Z",
                   "2024-01-02 03:04:06"};
  // No initialiser here supplies art_cache_name: the writer derives it from the id, so 7 gives
  // 7_300.jpg even with no art cached. Likewise artist 4 gives artist_4.jpg.
  const Album no_art{7, "Blue", "Ann", std::nullopt, std::nullopt, "none", std::nullopt, std::nullopt};
  const Album cached{8, "Red", "Bo", 2001, std::nullopt, "online:musicbrainz", "/c/art_cache", std::string(64, 'a')};
  const Artist artist{4, "Ann", std::nullopt, "none", std::nullopt};
  const struct {
    const char* name;
    json::Json value;
    std::string expected;
  } cases[] = {
      {"full track", to_json(full),
       R"({"id":-1,"path":"/m/b.flac","title":"B","artist":"Ann","album":"Blue","album_artist":"Ann & Co",)"
       R"("track_no":2,"disc_no":1,"year":1999,"genre":"","duration_ms":183000,"codec":"FLAC","bitrate":900,)"
       R"("sample_rate":44100,"file_size":9876543210,"mtime":"2024-01-02T03:04:05Z","added_at":"2024-01-02 03:04:06"})"},
      {"album without art", to_json(no_art),
       R"({"id":7,"name":"Blue","album_artist":"Ann","year":null,"art_path":null,"art_source":"none",)"
       R"("art_cache_path":null,"art_hash":null,"art_cache_name":"7_300.jpg"})"},
      {"album with cached art", to_json(cached),
       R"({"id":8,"name":"Red","album_artist":"Bo","year":2001,"art_path":null,"art_source":"online:musicbrainz",)"
       R"("art_cache_path":"/c/art_cache","art_hash":")" +
           std::string(64, 'a') + R"(","art_cache_name":"8_300.jpg"})"},
      {"artist whose image was removed", to_json(artist),
       R"({"id":4,"name":"Ann","mbid":null,"image_source":"none","image_cache_path":null,)"
       R"("image_cache_name":"artist_4.jpg"})"},
      {"music folder", to_json(MusicFolder{1, "/music", "2024-01-01 00:00:00"}),
       R"({"id":1,"path":"/music","created_at":"2024-01-01 00:00:00"})"},
      {"playlist", to_json(Playlist{2, "", "2024-01-01 00:00:00"}),
       R"({"id":2,"name":"","created_at":"2024-01-01 00:00:00"})"},
      {"stats", to_json(LibraryStats{4294967295u, 0, 1, 2, 3}),
       R"({"total_tracks":4294967295,"total_artists":0,"total_albums":1,"total_playlists":2,"total_folders":3})"},
      {"list of records", json::Json(std::vector<Playlist>{{1, "a", "t"}, {2, "b", "t"}}),
       R"([{"id":1,"name":"a","created_at":"t"},{"id":2,"name":"b","created_at":"t"}])"},
      {"empty list", json::Json(std::vector<Track>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.expected) << c.name;
}

// One track row whose column `column` is replaced by the SQL expression `value`.
std::string track_row_sql(int column, const std::string& value) {
  // Valid SQL literals in the order read_track expects, counted from 0: column 8 is the year, 9
  // the genre. The inner quotes belong to the SQL, so a replacement for a text column must bring
  // its own.
  std::vector<std::string> columns = {"1",
                                      "'/m/a.mp3'",
                                      "'A'",
                                      "'Ann'",
                                      "'Blue'",
                                      "'Ann'",
                                      "3",
                                      "1",
                                      "2001",
                                      "'Pop'",
                                      "180000",
                                      "'MP3'",
                                      "320",
                                      "44100",
                                      "5000",
                                      "'2024-01-01T00:00:00Z'",
                                      "'2024-01-01 00:00:00'"};
  // A negative column leaves the row as it is; any other must be below 17, the number of columns.
  if (column >= 0) columns[static_cast<std::size_t>(column)] = value;
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
  return sql;
}

// A failed prepare and a refused row leave through the same Result, so the caller sees either one
// as the track's error text.
Result<Track> read_one_track(Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) return Err(statement.error());
  return sqlite::read_first<Track>(*statement, read_track);
}

// SQLite's own column calls convert on demand, reading the text 'abc' as the integer 0, so the
// reader has to check the stored type. Hence '5' is refused for an id although it looks like a
// number, and x'41' for a title although its byte is the letter A. For years, 3000000000 is above
// 2147483647, while -2147483648 just fits.
TEST(RecordRows, TrackColumnsAreReadStrictly) {
  Connection db = memory_db();
  const struct {
    const char* name;
    int column;
    std::string value;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"integer id from REAL", 0, "5.5", "column 0"},
      {"integer id from TEXT", 0, "'5'", "column 0"},
      {"year that is not a number", 8, "'abc'", "column 8"},
      {"year beyond 32 bits", 8, "3000000000", "column 8"},
      {"NULL in a text field", 1, "NULL", "column 1"},
      {"blob in a text field", 2, "x'41'", "column 2"},
      {"number in a text field", 3, "42", "column 3"},
      {"invalid UTF-8 in a text field", 15, "CAST(x'ff' AS TEXT)", "column 15"},
      {"NULL in an optional", 9, "NULL", nullptr},
      {"smallest 32-bit year", 8, "-2147483648", nullptr},
      {"NULL in an integer field", 10, "NULL", "column 10"},
  };
  for (const auto& c : cases) {
    auto track = read_one_track(db, track_row_sql(c.column, c.value));
    if (c.error == nullptr) {
      EXPECT_TRUE(track) << c.name << ": " << track.error();
    } else {
      // ASSERT ends the test on an unexpected success, because the next line needs a result that
      // holds an error.
      ASSERT_FALSE(track) << c.name;
      EXPECT_NE(track.error().find(c.error), std::string::npos) << c.name << ": " << track.error();
    }
  }
}

TEST(RecordRows, ColumnsFillFieldsOneToOne) {
  Connection db = memory_db();
  auto track = read_one_track(db, track_row_sql(9, "NULL"));
  ASSERT_TRUE(track) << track.error();
  const Track expected{1,
                       "/m/a.mp3",
                       "A",
                       "Ann",
                       "Blue",
                       "Ann",
                       3,
                       1,
                       2001,
                       std::nullopt,
                       180000,
                       "MP3",
                       320,
                       44100,
                       5000,
                       "2024-01-01T00:00:00Z",
                       "2024-01-01 00:00:00"};
  EXPECT_EQ(*track, expected);

  // Text is taken with its byte length: an embedded NUL and surrounding
  // spaces survive untouched.
  auto folder_statement = db.prepare("SELECT 2, CAST(x'20610062' AS TEXT), ''");
  ASSERT_TRUE(folder_statement);
  auto folder = sqlite::read_first<MusicFolder>(*folder_statement, read_music_folder);
  ASSERT_TRUE(folder) << folder.error();
  // The bytes 20 61 00 62 are a space, an a, a NUL and a b. The length 4 is needed because a
  // std::string built from the literal alone would stop at the NUL.
  EXPECT_EQ(folder->path, std::string(" a\0b", 4));
  EXPECT_EQ(folder->created_at, "");

  auto album_statement = db.prepare("SELECT 1, 'Blue', 'Ann', NULL, NULL, 'none', NULL, NULL");
  ASSERT_TRUE(album_statement);
  auto album = sqlite::read_first<Album>(*album_statement, read_album);
  ASSERT_TRUE(album) << album.error();
  EXPECT_EQ(*album, (Album{1, "Blue", "Ann", std::nullopt, std::nullopt, "none", std::nullopt, std::nullopt}));
}

TEST(RecordRows, ListReadFailsWholeAtFirstBadRowAndSingleReadTakesFirstRow) {
  Connection db = memory_db();
  ASSERT_TRUE(
      db.exec("CREATE TABLE artists (id INTEGER, name TEXT, mbid TEXT, image_source TEXT, image_cache_path TEXT);"
              "INSERT INTO artists VALUES (1, 'Ann', NULL, NULL, NULL), (2, 'Bo', NULL, NULL, NULL);"));
  // Taking the column list from kArtistColumns ties the SELECT to the order read_artist reads in,
  // whatever order the table has.
  auto all = db.prepare(std::string("SELECT ") + kArtistColumns + " FROM artists ORDER BY id");
  ASSERT_TRUE(all);
  auto artists = sqlite::read_all<Artist>(*all, read_artist);
  ASSERT_TRUE(artists) << artists.error();
  EXPECT_EQ(artists->size(), 2u);

  auto first = db.prepare(std::string("SELECT ") + kArtistColumns + " FROM artists ORDER BY id");
  ASSERT_TRUE(first);
  auto one = sqlite::read_first<Artist>(*first, read_artist);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->name, "Ann");

  // A TEXT column does not convert blobs, so the value stays one and the second row no longer
  // reads. The first row is still good, yet read_all returns the error and no partial list.
  ASSERT_TRUE(db.exec("UPDATE artists SET image_source = x'00' WHERE id = 2"));
  auto again = db.prepare(std::string("SELECT ") + kArtistColumns + " FROM artists ORDER BY id");
  ASSERT_TRUE(again);
  auto failed = sqlite::read_all<Artist>(*again, read_artist);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("column 3"), std::string::npos) << failed.error();

  auto none = db.prepare(std::string("SELECT ") + kArtistColumns + " FROM artists WHERE id = 99");
  ASSERT_TRUE(none);
  auto missing = sqlite::read_first<Artist>(*none, read_artist);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST(RecordRows, StatsAreUnsigned32BitCounts) {
  Connection db = memory_db();
  // 4294967295 is the largest 32-bit count and reads, 4294967296 is one too many, and -1 is
  // refused instead of wrapping round to 4294967295. The bad values sit in the second and third
  // columns, so a check of the first alone would not do.
  const struct {
    const char* sql;
    bool ok;
  } cases[] = {
      {"SELECT 0, 0, 0, 0, 0", true},   {"SELECT 4294967295, 1, 2, 3, 4", true},
      {"SELECT 1, -1, 2, 3, 4", false}, {"SELECT 1, 2, 4294967296, 3, 4", false},
      {"SELECT 1, 2, 3, 4", false},  // a missing column is an error, not a zero
  };
  for (const auto& c : cases) {
    auto statement = db.prepare(c.sql);
    ASSERT_TRUE(statement);
    auto stats = sqlite::read_first<LibraryStats>(*statement, read_library_stats);
    EXPECT_EQ(stats.has_value(), c.ok) << c.sql << (stats ? "" : ": " + stats.error());
  }
}

}  // namespace
}  // namespace velquin::models
