// Library queries on a real database file in a temp folder: tracks written
// through upsert_track, odd stored values planted with plain SQL, real
// folders, files and links for the missing-art filters.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "common/unicode_case.h"
#include "support/database_test.h"
#include "support/track_meta.h"

namespace velquin::db {
namespace {

namespace fs = std::filesystem;
using metadata::AudioMeta;
using models::SearchFilters;
using velquin::testing::write_file;

// Builds the tags of one track from the few values a test cares about, on top of the defaults of
// track_meta. Later checks lean on those defaults: the modification time reads back as
// 2024-01-01T00:00:00Z, and the album artist equals the artist unless a test sets it. An omitted
// track number stays empty.
AudioMeta meta(const std::string& title, const std::string& artist, const std::string& album,
               std::optional<int32_t> track_no = {}) {
  AudioMeta m = velquin::testing::track_meta(title, artist, album, "MP3");
  m.track_no = track_no;
  m.duration_ms = 1000;
  m.file_size = 100;
  return m;
}

// Keeps the order of the records, so comparing the result with a literal list checks both which
// rows came back and how the query sorted them. It is a template because tracks and music folders
// both carry a path.
template <class Record>
std::vector<std::string> paths_of(const std::vector<Record>& tracks) {
  std::vector<std::string> paths;
  for (const auto& track : tracks) paths.push_back(track.path);
  return paths;
}

// Does the same for records known by name, such as albums, artists and playlists. The order is
// kept here too, which the sorting and missing-art checks depend on.
template <class Record>
std::vector<std::string> names_of(const std::vector<Record>& records) {
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name);
  return names;
}

// The helpers here return values, so they report failures with EXPECT: ASSERT works only in
// functions returning void. A test therefore runs on after a failed helper and meets its fallback
// value of -1.
class LibraryQueries : public testing::DatabaseTest {
 protected:
  // Runs SQL that answers one integer. A failed query is reported with its text and gives -1,
  // which no row count can equal, so the comparison at the call fails as well.
  int64_t count(const std::string& sql) {
    auto value = sqlite::query_value<int64_t>(db().connection(), sql);
    EXPECT_TRUE(value) << sql << ": " << value.error();
    return value.value_or(-1);
  }

  // Stores the track through upsert_track, then reads its id back by path, which identifies one
  // row. The lookup prepares a statement of its own, so a test that measures prepares() must take
  // its first reading after its last add_track.
  int64_t add_track(const std::string& path, const AudioMeta& m) {
    auto stored = db().upsert_track(path, m);
    EXPECT_TRUE(stored) << stored.error();
    auto id = sqlite::query_value<int64_t>(db().connection(), "SELECT id FROM tracks WHERE path = ?1", path);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }

  // A running total for the connection; it has meaning only as the difference between two
  // readings.
  uint64_t prepares() { return db().connection().prepare_count(); }
};

// ---- Upserts ----

TEST_F(LibraryQueries, RescanOfStoredPathUpdatesTheRowInPlace) {
  // The first scan fills the optional fields as well. The second scan leaves them empty, which
  // shows that a rescan clears old values instead of keeping them.
  AudioMeta first = meta("Old", "Artist", "Album", 1);
  first.disc_no = 1;
  first.year = 1999;
  first.genre = "Rock";
  first.bitrate = 320;
  first.sample_rate = 44100;
  const int64_t id = add_track("/music/a.mp3", first);

  // The track sits in a playlist and a transfer job, and the art pass marked it.
  auto playlist = db().create_playlist("Mix");
  ASSERT_TRUE(playlist);
  // The playlist and transfer rows refer to the track by id with cascading deletes. They would
  // vanish if a rescan deleted the row and inserted a new one.
  ASSERT_TRUE(db().add_track_to_playlist(playlist->id, id));
  exec("INSERT INTO devices (name, root_path) VALUES ('dap', '/media/dap')");
  exec("INSERT INTO transfer_jobs (device_id) VALUES (1)");
  exec("INSERT INTO transfer_job_items (job_id, track_id, src_path) VALUES (1, " + std::to_string(id) +
       ", '/music/a.mp3')");
  // Both columns get values that differ from their defaults of 0 and the current time. A row
  // created anew would fall back to those defaults and be noticed.
  exec("UPDATE tracks SET embedded_art_present = 1, added_at = '2000-01-01 00:00:00'");

  // Same path, different tags. Disc, year, genre, bitrate and sample rate are not set here, so the
  // stored values 1, 1999, Rock, 320 and 44100 must all turn to NULL.
  AudioMeta changed = meta("New", "Other", "Second", std::nullopt);
  changed.album_artist = "Various";
  changed.duration_ms = 2500;
  changed.codec = "FLAC";
  changed.file_size = 999;
  changed.mtime = "2025-02-02T00:00:00Z";
  ASSERT_TRUE(db().upsert_track("/music/a.mp3", changed));

  // One row means the path was recognised. The art mark and both references surviving means the
  // row was updated where it stood.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 1);
  EXPECT_EQ(count("SELECT embedded_art_present FROM tracks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items WHERE track_id = " + std::to_string(id)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_job_items WHERE track_id = " + std::to_string(id)), 1);

  // Reading by the id from the first scan also proves that the id did not change.
  auto tracks = db().get_tracks_by_ids({id});
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ(tracks->size(), 1u);
  // The values are positional: after the album artist come track number, disc, year and genre, and
  // after the codec come bitrate and sample rate. The art mark has no place in this list, which is
  // why it is counted with SQL above.
  models::Track expected{id,
                         "/music/a.mp3",
                         "New",
                         "Other",
                         "Second",
                         "Various",
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         std::nullopt,
                         2500,
                         "FLAC",
                         std::nullopt,
                         std::nullopt,
                         999,
                         "2025-02-02T00:00:00Z",
                         "2000-01-01 00:00:00"};
  EXPECT_EQ(tracks->front(), expected);
}

TEST_F(LibraryQueries, FailingTrackWriteKeepsTheArtistAndAlbumRows) {
  // The trigger aborts just the insert into tracks. The artist and album rows are written by
  // earlier statements, so they show whether the upsert keeps what it had already stored.
  exec("CREATE TRIGGER no_tracks BEFORE INSERT ON tracks BEGIN SELECT RAISE(ABORT, 'tracks are closed'); END");
  AudioMeta m = meta("T", "Solo", "Record");
  m.album_artist = "Band";
  auto stored = db().upsert_track("/music/t.mp3", m);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "tracks are closed");
  // Both the track artist and the album artist get a row, and the album is filed under the album
  // artist Band, not under Solo. The caller receives the trigger's own message as the error.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artists WHERE name IN ('Solo', 'Band')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE name = 'Record' AND album_artist = 'Band'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 0);
}

TEST_F(LibraryQueries, UpsertsAnswerTheExistingRowAndAlbumKeepsItsFirstYear) {
  // A repeated name answers the id of the stored row and is not an error, so callers can upsert
  // without looking first.
  auto artist = db().upsert_artist("Nina");
  auto again = db().upsert_artist("Nina");
  ASSERT_TRUE(artist && again);
  EXPECT_EQ(*artist, *again);

  // An album is identified by its name and album artist together; the year is no part of it. Blue
  // by Nina with 2001 is therefore the 1970 album, while Blue by Joni is another one.
  auto album = db().upsert_album("Blue", "Nina", 1970);
  auto other_year = db().upsert_album("Blue", "Nina", 2001);
  auto other_artist = db().upsert_album("Blue", "Joni", std::nullopt);
  ASSERT_TRUE(album && other_year && other_artist);
  EXPECT_EQ(*album, *other_year);
  EXPECT_NE(*album, *other_artist);
  // The lookup answers in two layers: the outer one tells whether the query worked, the inner one
  // whether a row exists. Both must be tested before the album is read.
  auto stored = db().get_album_by_id(*album);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->year, 1970);
  EXPECT_EQ((*stored)->art_source, "none");
}

// ---- Track search ----

TEST_F(LibraryQueries, SearchBuilderSplicesOnlyParameterNumbers) {
  // The query LÖVE is lower-cased and wrapped in percent signs to give one value. It is bound once
  // as ?1 and used for three columns, so the genre filter gets ?2. The genre keeps its capital
  // because filters compare exactly.
  SearchFilters rock;
  rock.genre = "Rock";
  auto love = Database::build_track_search("L\xC3\x96VE", rock);
  const std::string like = "(fold_case(title) LIKE ?1 OR fold_case(artist) LIKE ?1 OR fold_case(album) LIKE ?1)";
  EXPECT_EQ(love.where, "WHERE " + like + " AND genre = ?2");
  EXPECT_EQ(love.sql, "SELECT " + std::string(models::kTrackColumns) + " FROM tracks WHERE " + like +
                          " AND genre = ?2 ORDER BY artist, album, track_no, title LIMIT 200");
  EXPECT_EQ(love.values, (std::vector<Database::TrackSearchSql::Value>{"%l\xC3\xB6ve%", "Rock"}));

  // Filter values never reach the text, whatever they hold; numbering follows
  // artist, album, genre, year.
  SearchFilters all{"x' OR 1=1 --", "?9", "", 1999};
  // The empty genre still adds a condition: a filter counts as soon as it is set, even to an empty
  // string. The year travels as an integer, the other three as text.
  auto filtered = Database::build_track_search("", all);
  EXPECT_EQ(filtered.where, "WHERE artist = ?1 AND album = ?2 AND genre = ?3 AND year = ?4");
  EXPECT_EQ(filtered.values, (std::vector<Database::TrackSearchSql::Value>{"x' OR 1=1 --", "?9", "", int32_t{1999}}));

  // With no query and no filter the WHERE clause is left out altogether, so the statement lists
  // the library up to its limit.
  auto everything = Database::build_track_search("", {});
  EXPECT_EQ(everything.where, "");
  EXPECT_TRUE(everything.values.empty());
  EXPECT_EQ(everything.sql.find("WHERE"), std::string::npos);
}

TEST_F(LibraryQueries, SearchMatchesLikeAndExactFilters) {
  // Takes the tags by value, so each call works on its own copy and a row can be written in one
  // expression.
  auto with = [](AudioMeta m, std::optional<std::string> genre, std::optional<int32_t> year) {
    m.genre = std::move(genre);
    m.year = year;
    return m;
  };
  // The rows are near misses of one another. Fifty and fifth share artist and album, and other
  // shares the artist, genre and year of fifty but not its album. The genre is empty in abc and
  // NULL in fifth.
  add_track("/m/fifty", with(meta("Over 50 Miles", "Ann", "Roads"), "Rock", 1990));
  add_track("/m/fifth", with(meta("Fifth", "Ann", "Roads"), std::nullopt, 1991));
  add_track("/m/abc", with(meta("abc", "Bo", "Letters"), "", 2000));
  add_track("/m/moss", with(meta("MOSS", "Cy", "Green"), "Folk", 2000));
  // Two blanks in a row occur in this title alone. The query of two blanks finds it only if the
  // search text is neither trimmed nor treated as empty.
  add_track("/m/spaces", with(meta("two  spaces", "Cy", "Green"), "Folk", 1990));
  add_track("/m/other", with(meta("Other", "Ann", "Later"), "Rock", 1990));
  // "Éléonore", an artist "ЗВЕЗДА" (capitals), an album "Ωκεανός".
  add_track("/m/eleonore", with(meta("\xC3\x89l\xC3\xA9onore", "Dee", "Names"), std::nullopt, std::nullopt));
  add_track("/m/zvezda",
            with(meta("Night", "\xD0\x97\xD0\x92\xD0\x95\xD0\x97\xD0\x94\xD0\x90", "Sky"), std::nullopt, std::nullopt));
  add_track("/m/okeanos", with(meta("Sea", "Eve", "\xCE\xA9\xCE\xBA\xCE\xB5\xCE\xB1\xCE\xBD\xCF\x8C\xCF\x82"),
                               std::nullopt, std::nullopt));

  // The expected paths stand in result order, so a case checks the sorting along with the
  // matching.
  struct Case {
    const char* name;
    std::string query;
    SearchFilters filters;
    std::vector<std::string> expected;
  };
  // An empty genre and an unset genre are different filters: the first asks for rows storing an
  // empty string, the second asks for nothing.
  SearchFilters empty_genre;
  empty_genre.genre = "";
  SearchFilters year_1990;
  year_1990.year = 1990;
  SearchFilters ann_roads;
  ann_roads.artist = "Ann";
  ann_roads.album = "Roads";
  SearchFilters artist_lower_cyrillic;
  artist_lower_cyrillic.artist = "\xD0\xB7\xD0\xB2\xD0\xB5\xD0\xB7\xD0\xB4\xD0\xB0";
  // Percent and underscore in a query act as LIKE wildcards. Typed as 50%, the pattern becomes
  // %50%% and finds Over 50 Miles, though no title holds a percent sign. An underscore stands for
  // one character, not one byte, as the Cyrillic pattern shows. For year 1990 the order is by
  // artist, then album: Ann with Later, Ann with Roads, Cy with Green.
  const Case cases[] = {
      {"percent keeps its meaning", "50%", {}, {"/m/fifty"}},
      {"underscore is any one character", "a_c", {}, {"/m/abc"}},
      {"ASCII case is folded", "moss", {}, {"/m/moss"}},
      {"accented capitals match small letters", "\xC3\xA9l\xC3\xA9onore", {}, {"/m/eleonore"}},
      {"small letters match accented capitals", "\xC3\x89L\xC3\x89ONORE", {}, {"/m/eleonore"}},
      {"Cyrillic in either case", "\xD0\xB7\xD0\xB2\xD0\xB5\xD0\xB7\xD0\xB4\xD0\xB0", {}, {"/m/zvezda"}},
      {"Greek capitals", "\xCE\xA9\xCE\x9A\xCE\x95\xCE\x91\xCE\x9D", {}, {"/m/okeanos"}},
      {"wildcards keep their meaning in other scripts", "\xD0\x97_\xD0\x95%\xD0\x90", {}, {"/m/zvezda"}},
      {"accents are not folded away", "eleonore", {}, {}},
      {"the filters still compare exactly", "\xC3\xA9", artist_lower_cyrillic, {}},
      {"spaces are a query", "  ", {}, {"/m/spaces"}},
      {"empty genre is not a missing genre", "", empty_genre, {"/m/abc"}},
      {"year", "", year_1990, {"/m/other", "/m/fifty", "/m/spaces"}},
      {"artist and album", "", ann_roads, {"/m/fifth", "/m/fifty"}},
      {"query and filter", "miles", ann_roads, {"/m/fifty"}},
  };
  // A search that fails ends the loop, while a wrong answer is reported under the case name and
  // the remaining cases still run.
  for (const auto& c : cases) {
    auto found = db().search_tracks(c.query, c.filters);
    ASSERT_TRUE(found) << c.name << ": " << found.error();
    EXPECT_EQ(paths_of(*found), c.expected) << c.name;
  }
}

// ASCII text skips the lower-casing (LIKE folds it itself): under LIKE it
// stands for the same text as the full fold does.
TEST_F(LibraryQueries, FoldCaseAgreesWithTheFullFoldUnderLike) {
  // The samples cover pure ASCII, accented and Cyrillic capitals, mixed text and the empty string.
  // None holds a percent sign or an underscore, so the lower-cased text can serve as a plain LIKE
  // pattern.
  const std::string texts[] = {"Harbor MOTHS", "\xC3\x89L\xC3\xA9onore",
                               "\xD0\x97\xD0\x92\xD0\x95\xD0\x97\xD0\x94\xD0\x90", "", "MiXeD \xC3\x84 Text"};
  for (const auto& text : texts) {
    auto same = sqlite::query_value<int64_t>(db().connection(), "SELECT fold_case(?1) LIKE ?2", text,
                                             unicode::to_lower(text));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, 1) << text;
  }
  // quote() shows the type of a value: the number 42 prints bare, the text 42 would print in
  // quotes. NULL42 therefore means that fold_case hands NULL and integers back unchanged.
  auto others = sqlite::query_value<std::string>(db().connection(),
                                                 "SELECT quote(fold_case(NULL)) || quote(fold_case(42))");
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, "NULL42");
}

TEST_F(LibraryQueries, EmptySearchAnswersTheFirst200InLibraryOrder) {
  // 250 tracks over 5 albums of one artist; each album has 49 numbered tracks
  // and one without a number, which sorts first within its album.
  exec("BEGIN");
  // Numbers fall as n rises: n = 1 gets track 49 and n = 49 gets track 1, while n = 0 gets none.
  // Insertion order and library order therefore differ. The surrounding transaction spares a
  // separate commit for every track.
  for (int album = 0; album < 5; ++album) {
    for (int n = 0; n < 50; ++n) {
      std::optional<int32_t> number;
      if (n > 0) number = 50 - n;  // inserted out of order on purpose
      add_track("/m/" + std::to_string(album) + "/" + std::to_string(n),
                meta("t" + std::to_string(n), "Artist", "Album " + std::to_string(album), number));
    }
  }
  exec("COMMIT");
  auto found = db().search_tracks("", {});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 200u);
  // With 50 tracks an album, i / 50 gives the album and i % 50 the place in it. Index 51 must be
  // track 1 of Album 1, since index 50 is that album's unnumbered track. The limit of 200 ends
  // exactly after Album 3, so Album 4 is cut off whole.
  for (std::size_t i = 0; i < found->size(); ++i) {
    const auto& track = (*found)[i];
    EXPECT_EQ(track.album, "Album " + std::to_string(i / 50)) << i;
    if (i % 50 == 0) {
      EXPECT_EQ(track.track_no, std::nullopt) << i;
    } else {
      EXPECT_EQ(track.track_no, static_cast<int32_t>(i % 50)) << i;
    }
  }
}

TEST_F(LibraryQueries, SearchPatternLengthLimit) {
  // SQLite checks the pattern only when it compares a row.
  add_track("/m/one", meta("One", "A", "B"));
  // SQLite accepts LIKE patterns of up to 50,000 bytes by default, and the search adds a percent
  // sign at each end. 49,998 bytes thus just fit, and one more byte makes 50,001.
  auto longest = db().search_tracks(std::string(49'998, 'x'), {});
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_TRUE(longest->empty());
  // The overlong query comes back as an error with SQLite's text, not as an empty result, so a
  // caller can tell it from a search without matches.
  auto too_long = db().search_tracks(std::string(49'999, 'x'), {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "LIKE or GLOB pattern too complex");
}

// ---- Big lists and statement counts ----

TEST_F(LibraryQueries, IdListsUpToTheParameterLimit) {
  const int64_t kept = add_track("/m/kept", meta("Kept", "A", "X"));
  const int64_t other = add_track("/m/other", meta("Other", "B", "Y"));

  // The list has as many entries as SQLite allows parameters in one statement by default. After
  // the three real entries, the filler ids start at 1,000,003 and match no track.
  std::vector<int64_t> ids(32'766, 0);
  ids[0] = other;
  ids[1] = kept;
  ids[2] = kept;  // listed twice, answered once
  for (std::size_t i = 3; i < ids.size(); ++i) ids[i] = 1'000'000 + static_cast<int64_t>(i);
  auto read = db().get_tracks_by_ids(ids);
  ASSERT_TRUE(read) << read.error();
  // The answer comes in library order, artist A before artist B, although the list names the other
  // track first. Callers that need the order of their list must restore it themselves.
  EXPECT_EQ(paths_of(*read), (std::vector<std::string>{"/m/kept", "/m/other"}));

  // One id more exceeds the parameter limit. The whole call fails, and the caller gets no partial
  // list.
  ids.push_back(kept);
  auto too_many = db().get_tracks_by_ids(ids);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "too many SQL variables");

  // The refusal must come before anything is deleted. A list cut to fit would make stored tracks
  // look absent and remove them, so both tracks are counted afterwards.
  std::vector<std::string> paths(32'767, "/m/nowhere");
  auto refused = db().remove_tracks_not_in(paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many SQL variables");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 2);

  // Back at 32,766 entries the call works. The repeated path does no harm, and the single entry
  // for the kept track is enough to save it.
  paths.pop_back();
  paths.back() = "/m/kept";
  auto removed = db().remove_tracks_not_in(paths);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE path = '/m/kept'"), 1);
}

TEST_F(LibraryQueries, AlbumIdsForTrackIdsGoInChunksOf500) {
  // 1,001 tracks over 3 albums: three statements of 500, 500 and 1 ids.
  std::vector<int64_t> track_ids;
  // A set, because the album ids may come back in any order.
  std::set<int64_t> albums;
  exec("BEGIN");
  // Tracks go round the three albums, so each block of 500 touches all of them. The last block
  // holds track 1000 alone, which belongs to Album 1.
  for (int i = 0; i < 1001; ++i) {
    const std::string album = "Album " + std::to_string(i % 3);
    track_ids.push_back(add_track("/m/" + std::to_string(i), meta("t", "A", album)));
  }
  exec("COMMIT");
  // These upserts only look up the ids of albums that adding the tracks has already created. They
  // run before the first reading of the statement counter, so they do not add to the measured
  // difference.
  for (int i = 0; i < 3; ++i) albums.insert(*db().upsert_album("Album " + std::to_string(i), "A", std::nullopt));

  const uint64_t before = prepares();
  auto found = db().get_album_ids_for_track_ids(track_ids);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(prepares() - before, 3u);
  // The size is compared separately because a set would hide repeats. The same album turns up in
  // several blocks, and it must still be answered once.
  EXPECT_EQ(found->size(), 3u);
  EXPECT_EQ(std::set<int64_t>(found->begin(), found->end()), albums);

  // Empty lists run no statement.
  const uint64_t idle = prepares();
  // An empty list is a valid question with an empty answer. The unchanged counter shows that the
  // answer is given without asking SQLite.
  auto no_albums = db().get_album_ids_for_track_ids({});
  auto no_tracks = db().get_tracks_by_ids({});
  ASSERT_TRUE(no_albums && no_tracks);
  EXPECT_TRUE(no_albums->empty());
  EXPECT_TRUE(no_tracks->empty());
  EXPECT_EQ(prepares(), idle);
}

TEST_F(LibraryQueries, RemoveTracksNotInComparesBytesAndEmptyListEmptiesTheLibrary) {
  add_track("/m/a.mp3", meta("a", "A", "X"));
  add_track("/m/B.mp3", meta("B", "A", "X"));
  add_track("/m/caf\xC3\xA9.mp3", meta("nfc", "A", "X"));  // precomposed é
  // The second path differs from the stored one in case, the third spells the é as e plus a
  // combining accent. Neither is byte for byte the stored path, so both tracks count as not listed
  // and are removed.
  auto removed = db().remove_tracks_not_in({"/m/a.mp3", "/m/b.mp3", "/m/cafe\xCC\x81.mp3"});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE path = '/m/a.mp3'"), 1);

  const int64_t id = add_track("/m/c.mp3", meta("c", "A", "X"));
  auto playlist = db().create_playlist("P");
  ASSERT_TRUE(playlist);
  ASSERT_TRUE(db().add_track_to_playlist(playlist->id, id));
  exec("INSERT INTO devices (name, root_path) VALUES ('dap', '/media/dap')");
  exec("INSERT INTO transfer_jobs (device_id) VALUES (1)");
  exec("INSERT INTO transfer_job_items (job_id, track_id, src_path) VALUES (1, " + std::to_string(id) + ", 'x')");

  // An empty list means that nothing is to be kept, not that there is nothing to do. The caller
  // must be sure that an empty scan is real before passing it on.
  auto all = db().remove_tracks_not_in({});
  ASSERT_TRUE(all) << all.error();
  // The tracks left at this point are a.mp3 and c.mp3. Their playlist and transfer entries go with
  // them through the foreign keys and are not part of the returned number.
  EXPECT_EQ(*all, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_job_items"), 0);
  // Artists and albums are never deleted with their tracks.
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 1);
}

// ---- None or error ----

TEST_F(LibraryQueries, MissingRowIsNoneButABadRowIsAnErrorExceptForMtime) {
  // SQLite keeps text that is no number as text even in an INTEGER column, and a blob as a blob in
  // a TEXT column. That makes these rows storable but unreadable as their record types. They go in
  // first, so each gets id 1 in its table.
  exec("INSERT INTO albums (name, album_artist, year) VALUES ('Bad', 'X', 'abc')");
  exec("INSERT INTO artists (name) VALUES (X'FF')");
  exec("INSERT INTO playlists (name) VALUES (X'FF')");
  exec("INSERT INTO tracks (path, title, mtime) VALUES ('/m/bad', 'Bad', X'FF')");
  add_track("/m/good", meta("Good", "A", "B"));

  // The three possible outcomes of a lookup. A caller has to treat a missing row differently from
  // a row that cannot be read.
  enum class Outcome { kValue, kNone, kError };
  struct Case {
    const char* name;
    std::function<Result<bool>()> lookup;  // true: a value, false: none
    Outcome expected;
  };
  // Reduces an answer of any record type to an error, true for a value or false for none, so that
  // lookups of different types fit in one table. The error text is passed on for the failure
  // message.
  auto has = [](auto result) -> Result<bool> {
    if (!result) return Err(result.error());
    return result->has_value();
  };
  // Albums, artists and playlists report an unreadable row as an error. The modification time is
  // the exception: a blob there answers none, just like a path that was never stored.
  const Case cases[] = {
      {"album missing", [&] { return has(db().get_album_by_id(999)); }, Outcome::kNone},
      {"album with year 'abc'", [&] { return has(db().get_album_by_id(1)); }, Outcome::kError},
      {"artist missing", [&] { return has(db().get_artist_by_id(999)); }, Outcome::kNone},
      {"artist named by a blob", [&] { return has(db().get_artist_by_id(1)); }, Outcome::kError},
      {"playlist missing", [&] { return has(db().get_playlist_by_id(999)); }, Outcome::kNone},
      {"playlist named by a blob", [&] { return has(db().get_playlist_by_id(1)); }, Outcome::kError},
      {"mtime missing", [&] { return has(db().get_track_mtime("/m/none")); }, Outcome::kNone},
      {"mtime stored as a blob", [&] { return has(db().get_track_mtime("/m/bad")); }, Outcome::kNone},
      {"mtime", [&] { return has(db().get_track_mtime("/m/good")); }, Outcome::kValue},
  };
  for (const auto& c : cases) {
    auto result = c.lookup();
    // The order of the tests matters: the value may be read only once the result is known not to
    // be an error.
    const Outcome got = !result ? Outcome::kError : (*result ? Outcome::kValue : Outcome::kNone);
    EXPECT_EQ(got, c.expected) << c.name << (result ? "" : ": " + result.error());
  }
  EXPECT_EQ(db().get_track_mtime("/m/good")->value_or(""), "2024-01-01T00:00:00Z");
  // A bad row fails the whole list, never a partial one.
  EXPECT_FALSE(db().get_album_list());
}

TEST_F(LibraryQueries, ReadBackFailuresOfCreateAreErrors) {
  // The insert itself succeeds and the trigger then deletes the new row, so reading the record
  // back finds nothing. Both calls must report that as an error instead of returning an empty
  // record.
  exec("CREATE TRIGGER drop_playlist AFTER INSERT ON playlists BEGIN DELETE FROM playlists WHERE id = NEW.id; END");
  exec(
      "CREATE TRIGGER drop_folder AFTER INSERT ON music_folders "
      "BEGIN DELETE FROM music_folders WHERE id = NEW.id; END");
  auto playlist = db().create_playlist("Gone");
  ASSERT_FALSE(playlist);
  EXPECT_EQ(playlist.error(), "Query returned no rows");
  auto folder = db().add_music_folder("/music");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Query returned no rows");
}

// ---- Orders ----

TEST_F(LibraryQueries, ListOrdersComeFromSqlite) {
  // Playlists sort by bytes, so capitals come before small letters: Zebra, apple, mango.
  for (const char* name : {"apple", "Zebra", "mango"}) ASSERT_TRUE(db().create_playlist(name));
  auto playlists = db().get_playlists();
  ASSERT_TRUE(playlists);
  EXPECT_EQ(names_of(*playlists), (std::vector<std::string>{"Zebra", "apple", "mango"}));

  add_track("/m/1", meta("t", "beta", "gamma"));
  add_track("/m/2", meta("t", "Alpha", "Delta"));
  add_track("/m/3", meta("t", "Charlie", "alpha"));
  // Albums and artists sort without regard to ASCII case: alpha stands before Delta, although by
  // bytes the capital D would come first.
  auto albums = db().get_album_list();
  auto artists = db().get_artist_list();
  ASSERT_TRUE(albums && artists);
  EXPECT_EQ(names_of(*albums), (std::vector<std::string>{"alpha", "Delta", "gamma"}));
  EXPECT_EQ(names_of(*artists), (std::vector<std::string>{"Alpha", "beta", "Charlie"}));

  // Folders sort by bytes like playlists. The paths /b and /B are two different folders and are
  // both stored.
  ASSERT_TRUE(db().add_music_folder("/b"));
  ASSERT_TRUE(db().add_music_folder("/B"));
  ASSERT_TRUE(db().add_music_folder("/a"));
  auto folders = db().list_music_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ(paths_of(*folders), (std::vector<std::string>{"/B", "/a", "/b"}));
}

TEST_F(LibraryQueries, RecentlyAddedNewestFirst) {
  // In a fresh table the path number i gets id i + 1. The UPDATE on the first five ids therefore
  // ages /m/0 to /m/4.
  for (int i = 0; i < 25; ++i) add_track("/m/" + std::to_string(i), meta("t", "A", "B"));
  // Five tracks from an older scan; the rest share one second.
  exec("UPDATE tracks SET added_at = '2000-01-01 00:00:00' WHERE id <= 5");
  auto none = db().get_recently_added(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto recent = db().get_recently_added(20);
  ASSERT_TRUE(recent) << recent.error();
  ASSERT_EQ(recent->size(), 20u);
  // Tracks added within the same second are ordered by falling id, so the list runs from /m/24
  // down to /m/5. Without that second key the order of equal times would be left to chance.
  for (int i = 0; i < 20; ++i) EXPECT_EQ((*recent)[i].path, "/m/" + std::to_string(24 - i));
}

TEST_F(LibraryQueries, AlbumAndArtistTrackLists) {
  auto on = [](AudioMeta m, std::optional<int32_t> disc, std::string album_artist) {
    m.disc_no = disc;
    m.album_artist = std::move(album_artist);
    return m;
  };
  // Rows go in out of order. The decoys are a track of the same album name by another album
  // artist, a track of another album by the band, and a guest whose track belongs to the band's
  // album.
  add_track("/m/d2t1", on(meta("a", "Guest", "Set", 1), 2, "Band"));
  add_track("/m/d1t2", on(meta("b", "Band", "Set", 2), 1, "Band"));
  add_track("/m/d1t1", on(meta("c", "Band", "Set", 1), 1, "Band"));
  add_track("/m/nod", on(meta("d", "Band", "Set", 9), std::nullopt, "Band"));
  add_track("/m/other", on(meta("e", "Band", "Set", 1), 1, "Someone"));
  add_track("/m/early", on(meta("f", "Band", "Early", 1), 1, "Band"));

  auto album = db().get_album_tracks("Set", "Band");
  ASSERT_TRUE(album);
  // The order is disc, then track number, with a missing disc first. That puts track 9 without a
  // disc ahead of disc 1.
  EXPECT_EQ(paths_of(*album), (std::vector<std::string>{"/m/nod", "/m/d1t1", "/m/d1t2", "/m/d2t1"}));

  // The upsert serves as a lookup here, since adding the tracks has already created the album.
  // Both ways of asking must give the same list in the same order.
  auto set_id = db().upsert_album("Set", "Band", std::nullopt);
  ASSERT_TRUE(set_id);
  auto by_id = db().get_tracks_for_album_id(*set_id);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(paths_of(*by_id), paths_of(*album));
  // An unknown album id gives an empty list and no error, unlike a failed query.
  auto unknown = db().get_tracks_for_album_id(9999);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());

  // The guest's track counts for the band through its album artist.
  auto band = db().get_artist_tracks("Band");
  ASSERT_TRUE(band);
  // The list sorts by album name, then disc and track number, without separating album artists.
  // That is why the track from Someone's album Set stands between two tracks of the band's own
  // Set. It counts because its track artist is Band.
  EXPECT_EQ(paths_of(*band),
            (std::vector<std::string>{"/m/early", "/m/nod", "/m/d1t1", "/m/other", "/m/d1t2", "/m/d2t1"}));
  // Appearing as track artist is enough to be listed, even though the album belongs to someone
  // else.
  auto guest = db().get_artist_tracks("Guest");
  ASSERT_TRUE(guest);
  EXPECT_EQ(paths_of(*guest), (std::vector<std::string>{"/m/d2t1"}));
}

// A plan reads an album through its own narrower query; it must give the
// album list's rows in the album list's order, ties included, on rows
// stored in no order: values that sort apart only by case, a proper prefix
// or a byte above 0x7F, NULL numbers, ids that run against the order.
TEST_F(LibraryQueries, AlbumSyncTracksAreTheAlbumListInItsOrder) {
  const std::vector<std::string> albums = {"Set", "set", "S\xC3\xA9t"};
  const std::vector<std::string> titles = {"x", "X", "x ", ""};
  const std::vector<std::string> numbers = {"NULL", "1", "2", "-1"};
  std::string sql;
  // A small generator with a fixed start, so repeated runs of one build plant the same rows.
  // Unsigned arithmetic wraps by definition, and the shift drops the lowest bits, whose pattern
  // repeats soonest.
  uint32_t seed = 7;
  auto pick = [&seed](std::size_t count) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % count;
  };
  // 601 is prime, so i * 7 % 601 differs for all 600 values of i and no id repeats. The ids jump
  // about: i = 0 gets 100000, i = 1 gets 99993 and i = 86 gets 99999.
  for (int i = 0; i < 600; ++i) {
    // The 600 rows fall into 6 pairs of album and album artist, each with at most 64 combinations
    // of title, disc and track number. Ties are therefore certain. Path, size and time are unique
    // per row, so two tied rows in the wrong order are noticed.
    sql +=
        "INSERT INTO tracks (id, path, title, artist, album, album_artist, disc_no, track_no, file_size, mtime) "
        "VALUES (" +
        std::to_string(100000 - i * 7 % 601) + ", '/m/" + std::to_string(i) + "', '" + titles[pick(titles.size())] +
        "', 'Band', '" + albums[pick(albums.size())] + "', '" + (pick(2) ? "Band" : "Other") + "', " +
        numbers[pick(numbers.size())] + ", " + numbers[pick(numbers.size())] + ", " + std::to_string(i) + ", 'm" +
        std::to_string(i) + "');";
  }
  exec(sql);
  for (const auto& album : albums) {
    // Nobody has no tracks, so for that name both queries must answer an empty list.
    for (const char* album_artist : {"Band", "Other", "Nobody"}) {
      SCOPED_TRACE(album + " / " + album_artist);
      auto reference = db().get_album_tracks(album, album_artist);
      auto read = db().get_album_sync_tracks(album, album_artist);
      ASSERT_TRUE(reference) << reference.error();
      ASSERT_TRUE(read) << read.error();
      std::vector<models::SyncTrack> expected;
      for (const models::Track& t : *reference) {
        // Copies the fields that the narrower record shares with the full one. The disc number is
        // not among them although the order depends on it, so a wrong order could not be repaired
        // from the records afterwards.
        expected.push_back(
            {t.id, t.path, t.title, t.artist, t.album, t.album_artist, t.track_no, t.file_size, t.mtime});
      }
      EXPECT_EQ(*read, expected);
    }
  }
}

// ---- Playlists ----

TEST_F(LibraryQueries, PlaylistPositionsAppendAndNeverRenumber) {
  auto playlist = db().create_playlist("Road trip");
  ASSERT_TRUE(playlist) << playlist.error();
  EXPECT_EQ(playlist->name, "Road trip");
  const int64_t pid = playlist->id;
  const int64_t a = add_track("/m/a", meta("A", "x", "y"));
  const int64_t b = add_track("/m/b", meta("B", "x", "y"));
  const int64_t c = add_track("/m/c", meta("C", "x", "y"));
  const int64_t d = add_track("/m/d", meta("D", "x", "y"));
  // Track b is added twice. The second call succeeds but neither moves the track nor adds an
  // entry, so the positions stay 1, 2 and 3.
  for (int64_t id : {a, b, c, b}) ASSERT_TRUE(db().add_track_to_playlist(pid, id));
  auto position = [&](int64_t track) {
    return count("SELECT position FROM playlist_items WHERE playlist_id = " + std::to_string(pid) +
                 " AND track_id = " + std::to_string(track));
  };
  EXPECT_EQ(position(a), 1);
  EXPECT_EQ(position(b), 2);
  EXPECT_EQ(position(c), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items"), 3);

  // Removing b leaves a gap at position 2. The next track gets the highest position plus one,
  // which is 4; counting the two remaining entries would give 3, which c already holds.
  exec("DELETE FROM playlist_items WHERE track_id = " + std::to_string(b));
  ASSERT_TRUE(db().add_track_to_playlist(pid, d));
  EXPECT_EQ(position(d), 4);
  auto tracks = db().get_playlist_tracks(pid);
  ASSERT_TRUE(tracks);
  EXPECT_EQ(paths_of(*tracks), (std::vector<std::string>{"/m/a", "/m/c", "/m/d"}));

  // A missing track and a missing playlist are both caught by the foreign keys, and SQLite's
  // message reaches the caller.
  auto no_track = db().add_track_to_playlist(pid, 9999);
  auto no_playlist = db().add_track_to_playlist(9999, a);
  ASSERT_FALSE(no_track);
  ASSERT_FALSE(no_playlist);
  EXPECT_EQ(no_track.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(no_playlist.error(), "FOREIGN KEY constraint failed");
}

TEST_F(LibraryQueries, PlaylistAtTheTopPositionRefusesAnotherTrack) {
  auto playlist = db().create_playlist("Full");
  ASSERT_TRUE(playlist);
  const int64_t a = add_track("/m/a", meta("A", "x", "y"));
  const int64_t b = add_track("/m/b", meta("B", "x", "y"));
  // Planted with SQL, because getting to 2,147,483,647 by appending is out of reach. The next
  // position would no longer fit an int, so the call must refuse and leave the playlist as it was.
  exec("INSERT INTO playlist_items (playlist_id, track_id, position) VALUES (" + std::to_string(playlist->id) + ", " +
       std::to_string(a) + ", " + std::to_string(INT_MAX) + ")");
  auto added = db().add_track_to_playlist(playlist->id, b);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), "Playlist position overflow");
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items"), 1);
}

// ---- Missing-art filters on real folders ----

TEST_F(LibraryQueries, AlbumsMissingArtFollowTheCacheOnDisk) {
  const fs::path cache = root() / "art_cache";
  fs::create_directories(cache);
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  // A link to another folder stands in for a cache that has been moved. Art found through it must
  // count like art in an ordinary folder.
  fs::create_directory_symlink(elsewhere, root() / "linked_cache");
  write_file(root() / "cover.jpg", "jpeg");

  // Bit flags, so a case can ask for the thumbnail, the full size image, both or neither.
  enum Files { kNoFiles = 0, kThumb = 1, kFull = 2 };
  struct Case {
    const char* name;  // also the album's name, so the list order is known
    std::string source;
    std::optional<std::string> cache_path;
    int files;
    bool listed;
  };
  const std::string linked = (root() / "linked_cache").string();
  // The leading letters make the name order equal to the table order. A source of none lists the
  // album even when image files exist, and a null or empty cache path lists it too. Otherwise one
  // of the two files is enough to keep an album off the list.
  const Case cases[] = {
      {"a none with files", "none", cache.string(), kThumb | kFull, true},
      {"b null path", "folder", std::nullopt, kNoFiles, true},
      {"c empty path", "folder", "", kNoFiles, true},
      {"d both files", "folder", cache.string(), kThumb | kFull, false},
      {"e full size only", "embedded", cache.string(), kFull, false},
      {"f thumbnail only", "manual", cache.string(), kThumb, false},
      {"g neither file", "folder", cache.string(), kNoFiles, true},
      {"h linked cache", "online:musicbrainz", linked, kThumb, false},
      {"i linked cache, empty", "folder", linked, kNoFiles, true},
      {"j path is a file", "folder", (root() / "cover.jpg").string(), kNoFiles, false},
      {"k path is missing", "folder", (root() / "gone").string(), kNoFiles, true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto id = db().upsert_album(c.name, "X", std::nullopt);
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(db().update_album_art(*id, c.source, c.cache_path, std::string(64, 'a')));
    // Files for the linked cases are written to the real folder behind the link, so the query can
    // find them only by following it. A null path compares unequal to the link and falls to the
    // ordinary cache.
    const fs::path folder = c.cache_path == linked ? elsewhere : cache;
    // Image files are named after the album id: album 4 has 4_300.jpg as its thumbnail and 4.jpg
    // in full size.
    if (c.files & kThumb) write_file(folder / (std::to_string(*id) + "_300.jpg"), "t");
    if (c.files & kFull) write_file(folder / (std::to_string(*id) + ".jpg"), "f");
    if (c.listed) expected.emplace_back(c.name);
  }
  auto missing = db().list_albums_missing_art();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(names_of(*missing), expected);
}

TEST_F(LibraryQueries, ArtistsMissingImageFollowTheFileOnDisk) {
  write_file(root() / "artist.jpg", "jpeg");
  fs::create_symlink(root() / "artist.jpg", root() / "link.jpg");
  // The target of this link does not exist. The check must look at what a link leads to, not at
  // the link itself.
  fs::create_symlink(root() / "nothing.jpg", root() / "dangling.jpg");
  struct Case {
    const char* name;
    std::optional<std::string> source;
    std::optional<std::string> path;
    bool listed;
  };
  // An artist is listed when the source is unset or none, when the path is null or empty, or when
  // the path leads to no file. The first two cases point at a real image, so the source alone
  // decides them.
  const Case cases[] = {
      {"a never set", std::nullopt, (root() / "artist.jpg").string(), true},
      {"b removed", "none", (root() / "artist.jpg").string(), true},
      {"c no path", "online", std::nullopt, true},
      {"d empty path", "manual", "", true},
      {"e present", "online", (root() / "artist.jpg").string(), false},
      {"f missing file", "online", (root() / "gone.jpg").string(), true},
      {"g link to a file", "manual", (root() / "link.jpg").string(), false},
      {"h dangling link", "manual", (root() / "dangling.jpg").string(), true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto id = db().upsert_artist(c.name);
    ASSERT_TRUE(id) << id.error();
    if (c.source) {
      ASSERT_TRUE(db().update_artist_image(*id, *c.source, c.path));
    }
    if (!c.source && c.path) {
      // An image path without a source: only possible when planted.
      ASSERT_TRUE(
          sqlite::execute(db().connection(), "UPDATE artists SET image_cache_path = ?1 WHERE id = ?2", *c.path, *id));
    }
    if (c.listed) expected.emplace_back(c.name);
  }
  // Id 1 is the first artist inserted, who also heads the expected list. That lets the last check
  // see that the stored identifier is carried in the record.
  ASSERT_TRUE(db().update_artist_mbid(1, "mbid-1"));
  auto missing = db().list_artists_missing_image();
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(names_of(*missing), expected);
  EXPECT_EQ(missing->front().mbid, "mbid-1");
}

// ---- Music folders and statistics ----

TEST_F(LibraryQueries, AddingAKnownFolderAnswersTheStoredRow) {
  auto first = db().add_music_folder("/music");
  ASSERT_TRUE(first) << first.error();
  // Moves the stored time into the past. Otherwise a row created again within the same second
  // could not be told from the first one.
  exec("UPDATE music_folders SET created_at = '2000-01-01 00:00:00'");
  auto again = db().add_music_folder("/music");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, "2000-01-01 00:00:00");
  EXPECT_EQ(count("SELECT COUNT(*) FROM music_folders"), 1);
}

TEST_F(LibraryQueries, StatisticsCountRowsIncludingAlbumsWithoutTracks) {
  // An empty library gives zero counts and not an error.
  auto empty = db().get_library_stats();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, models::LibraryStats{});

  // The first track brings two artists, Solo and Band, and the second brings Other, which makes
  // three. Removing the first track leaves its album and artists, so one track remains beside
  // three artists and two albums.
  AudioMeta m = meta("t", "Solo", "One");
  m.album_artist = "Band";
  add_track("/m/1", m);
  add_track("/m/2", meta("t", "Other", "Two"));
  ASSERT_TRUE(db().create_playlist("P"));
  ASSERT_TRUE(db().add_music_folder("/m"));
  ASSERT_TRUE(db().remove_tracks_not_in({"/m/2"}));
  auto stats = db().get_library_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, (models::LibraryStats{1, 3, 2, 1, 1}));
}

}  // namespace
}  // namespace velquin::db
