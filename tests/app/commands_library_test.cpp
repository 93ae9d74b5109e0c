// Library, folder and playlist commands through the harness protocol.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/audio_server.h"
#include "app/command_harness.h"
#include "common/file_system.h"
#include "common/json_fields.h"
#include "library/metadata.h"
#include "library/scanner.h"
#include "support/track_meta.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The answers are compared as whole strings, so this text has to match the database error word for
// word.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Tests here either insert track rows directly through add_track or go through the commands. Both
// reach the same database in state_, so rows added by hand show up in the answers that follow.
class LibraryCommands : public testing::CommandHarness {
 protected:
  // The commands answer canonical paths, so expected paths must start from the resolved root. If
  // the temporary directory were itself reached through a link, comparing with root() would fail.
  fs::path canonical_root() const { return fs::canonical(root()); }

  // A track row as a scan would store it (the scan itself is tested with
  // real files elsewhere); answers its id.
  int64_t add_track(const std::string& title, const std::string& artist = "Artist", const std::string& album = "Album",
                    std::optional<int32_t> track_no = std::nullopt, std::optional<int32_t> year = std::nullopt) {
    // The format is fixed to FLAC, and the file named below is never created. Only the row matters
    // here.
    metadata::AudioMeta meta = velquin::testing::track_meta(title, artist, album, "FLAC");
    meta.track_no = track_no;
    meta.year = year;
    // The path comes from the title alone, so titles must differ within a test: two calls with the
    // same title would address the same path, even with another artist or album.
    const std::string path = (canonical_root() / "music" / (title + ".flac")).string();
    // The guard lives until the function returns. The insert and the id lookup therefore happen
    // under one lock, and the lock is free again before the test sends its next command.
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    EXPECT_TRUE((*guard)->upsert_track(path, meta));
    // SQLite keeps this value per connection and changes it with the next insert, so it is read
    // before the guard is released.
    return (*guard)->connection().last_insert_rowid();
  }

  // Joins the titles in the order of the answer, so one comparison checks both content and order:
  // an answer with tracks A and C gives "A,C". It searches the raw text and does not decode JSON
  // escapes, so a title containing a quote would be cut short. An error answer or an empty list
  // gives an empty string.
  std::string titles_of(const std::string& answer) {
    std::string titles;
    // The opening quote is part of the key, so a field whose name merely ends in "title" does not
    // match.
    const std::string key = "\"title\":\"";
    for (size_t at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
      const size_t start = at + key.size();
      titles += (titles.empty() ? "" : ",") + answer.substr(start, answer.find('"', start) - start);
    }
    return titles;
  }
};

// Both lines go through one run, so the statistics are read after the playlist was stored.
TEST_F(LibraryCommands, APlaylistNameIsTrimmedAndCountsInTheStatistics) {
  auto output = run({line("create_playlist", R"({"name":"  Road Trip  "})"), line("get_library_stats")});
  ASSERT_EQ(output.size(), 2u);
  // Creation times vary from run to run; mask_times puts a fixed marker in their place so the rest
  // can be compared exactly.
  EXPECT_EQ(mask_times(output[0]), ok("create_playlist", R"({"id":1,"name":"Road Trip","created_at":"<time>"})"));
  EXPECT_EQ(output[1], ok("get_library_stats", R"({"total_tracks":0,"total_artists":0,"total_albums":0,)"
                                               R"("total_playlists":1,"total_folders":0})"));
}

// The name is trimmed of Unicode white space as well as ASCII, then limited to 200 characters,
// counted as characters and not as bytes. White space inside the name stays, as the tab in
// "Late\tNight" shows.
TEST_F(LibraryCommands, PlaylistNameRule) {
  // One character that takes two bytes in UTF-8, which lets the cases below tell a byte limit from
  // a character limit.
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string given;
    std::string stored;  // empty: refused
  };
  // In the mixed case the x takes byte 0 and each following character two bytes, so the hundredth
  // of them covers bytes 199 and 200. A cut after 200 bytes would split it and leave invalid
  // UTF-8. The expected result keeps 1 + 199 characters, which is 399 bytes.
  const std::vector<Case> cases = {
      {"\xE3\x80\x80Mix\xC2\xA0", "Mix"},                       // ideographic space, no-break space
      {"\xE2\x80\x83 Late\tNight \xE2\x80\xA9", "Late\tNight"},  // em space, paragraph separator
      {repeat("a", 250), repeat("a", 200)},
      {repeat(e_acute, 250), repeat(e_acute, 200)},  // 500 bytes: the first 200 characters
      {repeat(e_acute, 150), repeat(e_acute, 150)},  // 300 bytes but 150 characters: whole
      {"x" + repeat(e_acute, 250), "x" + repeat(e_acute, 199)},  // byte 200 lies inside a character
      {" \xE2\x80\x83\t\xE3\x80\x80", ""},
  };
  // Advances only when a name is expected to be stored, so the six accepted cases must receive ids
  // 1 to 6 in table order. A new case placed between them shifts the later ids.
  int next_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // The name goes through the JSON writer because some cases contain a tab, which must be
    // escaped inside a JSON string.
    const std::string answer = call(line("create_playlist", "{\"name\":" + json::dump(json::Json(c.given)) + "}"));
    if (c.stored.empty()) {
      EXPECT_EQ(answer, err("create_playlist", "Playlist name cannot be empty"));
    } else {
      EXPECT_EQ(mask_times(answer), ok("create_playlist", "{\"id\":" + std::to_string(next_id++) +
                                                              ",\"name\":" + json::dump(json::Json(c.stored)) +
                                                              ",\"created_at\":\"<time>\"}"));
    }
  }
  // Seven names were given and the last was refused, so six playlists remain. This shows that the
  // refusal stored nothing.
  EXPECT_EQ(call(line("get_library_stats")),
            ok("get_library_stats", R"({"total_tracks":0,"total_artists":0,"total_albums":0,)"
                                    R"("total_playlists":6,"total_folders":0})"));
}

// Covers the rename path: trimming, an id without a row, and the order of the name check and the
// database access.
TEST_F(LibraryCommands, RenameAppliesTheNameRuleBeforeTheDatabase) {
  call(line("create_playlist", R"({"name":"Old"})"));
  EXPECT_EQ(call(line("rename_playlist", R"({"id":1,"name":" New "})")), ok("rename_playlist", "null"));
  // Renaming an id that does not exist is answered like a success. The list read next shows that
  // it neither created a row nor touched playlist 1.
  EXPECT_EQ(call(line("rename_playlist", R"({"id":999,"name":"Other"})")), ok("rename_playlist", "null"));
  EXPECT_EQ(mask_times(call(line("get_playlists"))),
            ok("get_playlists", R"([{"id":1,"name":"New","created_at":"<time>"}])"));
  // With the database broken, an empty name still fails on its own text:
  // the rule runs before the lock is taken.
  state_->database->mark_poisoned();
  EXPECT_EQ(call(line("rename_playlist", R"({"id":1,"name":"  "})")),
            err("rename_playlist", "Playlist name cannot be empty"));
  // A valid name passes the rule and goes on to the lock, so here the database error appears.
  // Together with the case before it, this fixes the order of the two checks.
  EXPECT_EQ(call(line("rename_playlist", R"({"id":1,"name":"Fine"})")), err("rename_playlist", kPoisoned));
}

TEST_F(LibraryCommands, PlaylistItemsKeepTheirOrderAndDeletingKeepsTheTracks) {
  // The three rows share the default artist and album, which is why the statistics further down
  // count one artist and one album.
  const int64_t a = add_track("A"), b = add_track("B"), c = add_track("C");
  call(line("create_playlist", R"({"name":"P"})"));
  auto add = [&](int64_t track) {
    return line("add_track_to_playlist", R"({"playlistId":1,"trackId":)" + std::to_string(track) + "}");
  };
  // Track A is added a second time at the end, B is taken out, and then a track that was never in
  // the playlist is removed. Each step is answered with null, so only the final listing shows what
  // really changed.
  auto output = run({add(a), add(b), add(c), add(a),
                     line("remove_track_from_playlist", R"({"playlistId":1,"trackId":)" + std::to_string(b) + "}"),
                     line("remove_track_from_playlist", R"({"playlistId":1,"trackId":12345})"),
                     line("get_playlist_tracks", R"({"playlistId":1})")});
  ASSERT_EQ(output.size(), 7u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(output[i], ok("add_track_to_playlist", "null"));
  EXPECT_EQ(output[4], ok("remove_track_from_playlist", "null"));
  EXPECT_EQ(output[5], ok("remove_track_from_playlist", "null"));
  // The second add of A neither made a second entry nor moved the first one to the end: the
  // sequence A, B, C, A without B reads "A,C".
  EXPECT_EQ(titles_of(output[6]), "A,C");

  // Adding relies on the foreign keys of the database for its checks, so an unknown track and an
  // unknown playlist give the same text. SQLite enforces these keys only when they are switched on
  // for the connection.
  EXPECT_EQ(call(add(999999)), err("add_track_to_playlist", "FOREIGN KEY constraint failed"));
  EXPECT_EQ(call(line("add_track_to_playlist", R"({"playlistId":999,"trackId":1})")),
            err("add_track_to_playlist", "FOREIGN KEY constraint failed"));

  // The second delete finds no row and still answers null, and listing a deleted playlist gives an
  // empty list instead of an error.
  output = run({line("delete_playlist", R"({"id":1})"), line("delete_playlist", R"({"id":1})"),
                line("get_playlist_tracks", R"({"playlistId":1})"), line("get_library_stats")});
  EXPECT_EQ(output, (std::vector<std::string>{
                        ok("delete_playlist", "null"), ok("delete_playlist", "null"), ok("get_playlist_tracks", "[]"),
                        ok("get_library_stats", R"({"total_tracks":3,"total_artists":1,"total_albums":1,)"
                                                R"("total_playlists":0,"total_folders":0})")}));
  // The table is counted directly because an empty answer alone would not prove that the item rows
  // went away with their playlist.
  auto guard = state_->database->lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(sqlite::query_value<int64_t>((*guard)->connection(), "SELECT COUNT(*) FROM playlist_items"), 0);
}

// Walks the checks on a folder path and then follows the accepted folders into the list that the
// media server uses.
TEST_F(LibraryCommands, MusicFolderChecks) {
  const fs::path base = canonical_root();
  fs::create_directories(base / "Lib" / "sub");
  write_file(base / "Lib" / "song.flac", "x");
  fs::create_symlink(base / "Lib", base / "LibLink");
  // A folder whose canonical path is not UTF-8, reached through a link
  // among its parents (the argument itself is valid text).
  fs::create_directories(base / "bad\xFF" / "sub");
  // The link has a plain name, so the argument can be sent as valid JSON text. The invalid byte
  // 0xFF appears only once the path has been resolved.
  fs::create_symlink(base / "bad\xFF", base / "to-bad");

  const std::string lib = (base / "Lib").string();
  struct Case {
    std::string path;
    std::string answer;
  };
  // The order of the cases matters. The first two spell the same folder differently and must both
  // answer row 1, so adding twice is not an error. The last case expects id 3, not 2, although it
  // makes only the second row. A link is refused when it is the last part of the path, but
  // followed when it is a parent: LibLink/sub is stored as Lib/sub.
  const std::vector<Case> cases = {
      {lib + "/../Lib", ok("add_music_folder", "{\"id\":1,\"path\":" + quoted(lib) + ",\"created_at\":\"<time>\"}")},
      {lib + "/", ok("add_music_folder", "{\"id\":1,\"path\":" + quoted(lib) + ",\"created_at\":\"<time>\"}")},
      {(base / "LibLink").string(), err("add_music_folder", "Symlinks are not allowed")},
      {lib + "/song.flac", err("add_music_folder", "Path is not a directory")},
      {lib + "/missing", err("add_music_folder", "Invalid path: No such file or directory")},
      {(base / "to-bad" / "sub").string(), err("add_music_folder", "Path contains invalid characters")},
      {(base / "LibLink" / "sub").string(),
       ok("add_music_folder", "{\"id\":3,\"path\":" + quoted(lib + "/sub") + ",\"created_at\":\"<time>\"}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mask_times(call(line("add_music_folder", "{\"path\":" + quoted(c.path) + "}"))), c.answer);
  }
  // The doubled backslash leaves the escape for the JSON parser, so the null byte first exists in
  // the decoded argument. A raw null byte would not be valid JSON.
  EXPECT_EQ(call(line("add_music_folder", "{\"path\":\"a\\u0000b\"}")),
            err("add_music_folder", "Path contains null bytes"));

  // The media server serves from the stored folders, refreshed with each change.
  EXPECT_EQ(audio_server::allowed_folders(), (std::vector<std::string>{lib, lib + "/sub"}));

  // Id 77 has no row and is still answered with null. The listing comes last so that it shows the
  // state after both removals.
  auto output = run({line("remove_music_folder", R"({"id":1})"), line("remove_music_folder", R"({"id":77})"),
                     line("list_music_folders")});
  // The removal has to reach the media server's list as well as the table, or files in the removed
  // folder would still be served.
  EXPECT_EQ(audio_server::allowed_folders(), (std::vector<std::string>{lib + "/sub"}));
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0], ok("remove_music_folder", "null"));
  EXPECT_EQ(output[1], ok("remove_music_folder", "null"));
  EXPECT_EQ(mask_times(output[2]),
            ok("list_music_folders", "[{\"id\":3,\"path\":" + quoted(lib + "/sub") + ",\"created_at\":\"<time>\"}]"));
}

// The four rows are chosen so that letter case, a leading space, the artist and the year each
// select a different subset.
TEST_F(LibraryCommands, SearchTakesTheQueryAsGivenAndFiltersInEitherForm) {
  add_track("Rock Song", "Band", "First", 1, 1999);
  add_track("Other", "Band", "First", 2, 1999);
  add_track("Hard rock", "Band", "Second", 1, 2001);
  add_track("rocks", "Zed", "Third", 1, 1999);

  // The filters may be an object with named fields or an array read by position, where the year is
  // the fourth element. A null value counts as no filters at all.
  auto output = run(
      {line("search_tracks", R"({"query":""})"), line("search_tracks", R"({"query":"","filters":null})"),
       line("search_tracks", R"({"query":" rock"})"), line("search_tracks", R"({"query":"","filters":{"year":1999}})"),
       line("search_tracks", R"({"query":"","filters":[null,null,null,1999]})"),
       line("search_tracks", R"({"query":"rock","filters":{"artist":"Band","ignored":true}})"),
       line("search_tracks", R"({"filters":{}})"), line("search_tracks", R"({"query":"","filters":{"year":"1999"}})")});
  ASSERT_EQ(output.size(), 8u);
  // An empty query matches every track. The result is in library order, not insertion order by
  // rule, though the rows were added in that order here.
  EXPECT_EQ(titles_of(output[0]), "Rock Song,Other,Hard rock,rocks");
  EXPECT_EQ(output[1], output[0]);
  // The leading space is kept as part of the query. "Hard rock" has a space before the word, while
  // "Rock Song" and "rocks" begin with it and do not match.
  EXPECT_EQ(titles_of(output[2]), "Hard rock");
  EXPECT_EQ(titles_of(output[3]), "Rock Song,Other,rocks");
  EXPECT_EQ(output[4], output[3]);
  // Matching ignores case, so "rock" finds "Rock Song" too. The artist filter drops "rocks" by
  // Zed, and the unknown key "ignored" has no effect.
  EXPECT_EQ(titles_of(output[5]), "Rock Song,Hard rock");
  EXPECT_EQ(output[6],
            err("search_tracks", "invalid args `query` for command `search_tracks`: missing required key query"));
  // A year given as text is refused, not converted. Only the start of the message is compared, up
  // to where the parser's own wording begins.
  EXPECT_TRUE(
      output[7].starts_with(R"({"cmd":"search_tracks","err":"invalid args `filters` for command `search_tracks`: )"))
      << output[7];
}

TEST_F(LibraryCommands, RecentlyAddedDefaultsToTwentyAndTakesZero) {
  // Twenty-five rows are more than the default of twenty, so a missing limit can be told from no
  // limit.
  for (int i = 0; i < 25; ++i) add_track("T" + std::to_string(i));
  // Counts the id fields in the raw text. The key includes its opening quote, so names such as
  // "album_id" are not counted.
  auto count = [](const std::string& answer) {
    size_t n = 0;
    for (size_t at = answer.find("\"id\":"); at != std::string::npos; at = answer.find("\"id\":", at + 1)) ++n;
    return n;
  };
  auto output = run({line("get_recently_added"), line("get_recently_added", R"({"limit":null})"),
                     line("get_recently_added", R"({"limit":0})"), line("get_recently_added", R"({"limit":3})"),
                     line("get_recently_added", R"({"limit":-1})")});
  ASSERT_EQ(output.size(), 5u);
  EXPECT_EQ(count(output[0]), 20u);
  EXPECT_EQ(output[1], output[0]);
  // Zero is a real limit that gives an empty list. It must not be treated like a missing value,
  // which gives twenty.
  EXPECT_EQ(output[2], ok("get_recently_added", "[]"));
  // Newest first: T24 was inserted last. The rows are added in quick succession, so the order must
  // hold even for tracks added almost at the same moment.
  EXPECT_EQ(titles_of(output[3]), "T24,T23,T22");
  // A negative limit is turned down while the arguments are read, which the "invalid args" start
  // of the message shows.
  EXPECT_TRUE(output[4].starts_with(R"({"cmd":"get_recently_added","err":"invalid args `limit`)")) << output[4];
}

TEST_F(LibraryCommands, BrowsingAnswersTheLibraryOrder) {
  // Track 2 is inserted before track 1, so the expected "One,Two" can only come from sorting by
  // track number.
  add_track("Two", "Band", "First", 2);
  add_track("One", "Band", "First", 1);
  add_track("Solo", "Zed", "Other", 1);
  auto output = run({line("get_album_tracks", R"({"album":"First","albumArtist":"Band"})"),
                     line("get_album_tracks", R"({"album":"First","albumArtist":"band"})"),
                     line("get_artist_tracks", R"({"artist":"Zed"})"), line("get_album_list"),
                     line("get_artist_list")});
  ASSERT_EQ(output.size(), 5u);
  EXPECT_EQ(titles_of(output[0]), "One,Two");
  // Browsing compares names exactly, so "band" does not find "Band". The search commands ignore
  // case; these do not.
  EXPECT_EQ(output[1], ok("get_album_tracks", "[]"));
  EXPECT_EQ(titles_of(output[2]), "Solo");
  EXPECT_TRUE(output[3].starts_with(R"({"cmd":"get_album_list","ok":[{"id":1,"name":"First","album_artist":"Band",)"))
      << output[3];
  // Artist ids need not be consecutive: Zed is the second artist but has id 5. The image name is
  // derived from the id, so it becomes artist_5.jpg.
  EXPECT_EQ(output[4], ok("get_artist_list", R"([{"id":1,"name":"Band","mbid":null,"image_source":null,)"
                                             R"("image_cache_path":null,"image_cache_name":"artist_1.jpg"},)"
                                             R"({"id":5,"name":"Zed","mbid":null,"image_source":null,)"
                                             R"("image_cache_path":null,"image_cache_name":"artist_5.jpg"}])"));
}

// ---- scanning real files ----

// Six tagged files in two albums: "Blue" by Ann (FLAC, MP3, WAV; 1999) and
// "Red" by Bob (FLAC, MP3, and an MP3 by Ann on Bob's album; 2001).
class ScannedLibrary : public LibraryCommands {
 protected:
  // Only writes the files. Adding the folder and scanning are left to each test, because some of
  // them check what happens before or during these steps.
  void SetUp() override {
    LibraryCommands::SetUp();
    music_ = canonical_root() / "Music";
    using Tags = std::vector<std::pair<std::string, std::string>>;
    auto tags = [](std::string title, std::string artist, std::string album, std::string album_artist, int track,
                   int year) {
      return Tags{{"title", title},
                  {"artist", artist},
                  {"album", album},
                  {"album_artist", album_artist},
                  {"track", std::to_string(track)},
                  {"date", std::to_string(year)}};
    };
    make_audio(music_ / "Blue" / "1.flac", tags("Rocket", "Ann", "Blue", "Ann", 1, 1999));
    make_audio(music_ / "Blue" / "2.mp3", tags("Breeze", "Ann", "Blue", "Ann", 2, 1999));
    make_audio(music_ / "Blue" / "3.wav", tags("Calm", "Ann", "Blue", "Ann", 3, 1999));
    make_audio(music_ / "Red" / "1.flac", tags("Dawn", "Bob", "Red", "Bob", 1, 2001));
    make_audio(music_ / "Red" / "2.mp3", tags("Hard Rock", "Bob", "Red", "Bob", 2, 2001));
    // The one track whose artist and album artist differ. It separates the queries that look at
    // the artist from those that also look at the album artist.
    make_audio(music_ / "Red" / "3.mp3", tags("Guest", "Ann", "Red", "Bob", 3, 2001));
  }
  fs::path music_;
};

TEST_F(ScannedLibrary, ScanThenBrowseAndSearch) {
  EXPECT_EQ(call(line("scan_library")), err("scan_library", "No music folders configured. Add a folder first."));
  call(line("add_music_folder", "{\"path\":" + quoted(music_.string()) + "}"));
  // The two scans run back to back on unchanged files. The first indexes all six, the second finds
  // the same six and skips them, so files are recognised as already known.
  auto output = run(
      {line("scan_library"), line("scan_library"), line("get_album_tracks", R"({"album":"Blue","albumArtist":"Ann"})"),
       line("get_artist_tracks", R"({"artist":"Ann"})"), line("get_artist_tracks", R"({"artist":"Bob"})"),
       line("search_tracks", R"({"query":""})"), line("search_tracks", R"({"query":" rock"})"),
       line("search_tracks", R"({"query":"rock"})"), line("search_tracks", R"({"query":"","filters":{"year":1999}})"),
       line("search_tracks", R"({"query":"","filters":[null,null,null,1999]})"), line("get_library_stats")});
  ASSERT_EQ(output.size(), 11u);
  EXPECT_EQ(output[0], ok("scan_library", R"({"files_found":6,"files_indexed":6,"files_skipped":0,)"
                                          R"("files_removed":0,"art_found":0,"errors":[]})"));
  EXPECT_EQ(output[1], ok("scan_library", R"({"files_found":6,"files_indexed":0,"files_skipped":6,)"
                                          R"("files_removed":0,"art_found":0,"errors":[]})"));
  EXPECT_EQ(titles_of(output[2]), "Rocket,Breeze,Calm");
  EXPECT_EQ(titles_of(output[3]), "Rocket,Breeze,Calm,Guest");  // by album, then track
  EXPECT_EQ(titles_of(output[4]), "Dawn,Hard Rock,Guest");      // artist or album artist
  // Sorted by track artist, then album, then track number: Guest is by Ann and stands before Bob's
  // tracks, although it belongs to Bob's album. In the listing for Bob above it comes last, as
  // track 3 of that album.
  EXPECT_EQ(titles_of(output[5]), "Rocket,Breeze,Calm,Guest,Dawn,Hard Rock");
  // "Rocket" begins with the word, so the query with a leading space leaves only "Hard Rock".
  EXPECT_EQ(titles_of(output[6]), "Hard Rock");
  EXPECT_EQ(titles_of(output[7]), "Rocket,Hard Rock");
  EXPECT_EQ(titles_of(output[8]), "Rocket,Breeze,Calm");
  EXPECT_EQ(output[9], output[8]);
  EXPECT_EQ(output[10], ok("get_library_stats", R"({"total_tracks":6,"total_artists":2,"total_albums":2,)"
                                                R"("total_playlists":0,"total_folders":1})"));

  // Removing the folder keeps the tracks until the next scan, which then
  // has no folder to walk and removes nothing.
  output = run({line("remove_music_folder", R"({"id":1})"), line("scan_library"), line("get_library_stats")});
  // The refused scan must leave the six tracks in place; only the folder count drops to 0.
  EXPECT_EQ(output,
            (std::vector<std::string>{ok("remove_music_folder", "null"),
                                      err("scan_library", "No music folders configured. Add a folder first."),
                                      ok("get_library_stats", R"({"total_tracks":6,"total_artists":2,"total_albums":2,)"
                                                              R"("total_playlists":0,"total_folders":0})")}));
}

TEST_F(ScannedLibrary, AFolderThatCannotBeReadIsAnErrorLineNotAFailure) {
  const fs::path red = music_ / "Red";
  // The state carries the function that lists directories, so a test can make one folder fail
  // without changing permissions. The path is captured by value because the function is kept in
  // the state, and other folders go through the real reader.
  state_->list_directory = [red](const fs::path& directory) {
    if (directory == red) return Result<std::vector<file_system::ListedEntry>>(Err("Input/output error"));
    return file_system::read_directory(directory);
  };
  call(line("add_music_folder", "{\"path\":" + quoted(music_.string()) + "}"));
  // The three files of Blue are indexed and the scan still answers ok. The failed folder adds one
  // entry to the error list, and nothing is removed on its account.
  EXPECT_EQ(call(line("scan_library")),
            ok("scan_library", R"({"files_found":3,"files_indexed":3,"files_skipped":0,"files_removed":0,)"
                               R"("art_found":0,"errors":["Cannot read )" +
                                   red.string() + R"(: Input/output error"]})"));
}

// ---- showing a folder in the file manager ----

class RevealCommand : public LibraryCommands {
 protected:
  // Puts a shell script in place of the desktop opener, so the tests can see exactly what would
  // have been opened. The script names its file after its process id ($$), which keeps parallel
  // openers from overwriting one another.
  void SetUp() override {
    LibraryCommands::SetUp();
    bin_ = canonical_root() / "bin";
    records_ = canonical_root() / "records";
    fs::create_directories(bin_);
    fs::create_directories(records_);
    // The fake opener writes its argument count and arguments to a file of
    // its own (atomically, through a rename), then exits.
    write_file(bin_ / "xdg-open",
               "#!/bin/sh\n"
               "out=\"" +
                   records_.string() +
                   "/$$\"\n"
                   "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$out.tmp\"\n"
                   "mv \"$out.tmp\" \"$out.txt\"\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // The fake directory comes first, so it is found before an installed opener. The system
    // directories stay because the script needs mv.
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }

  // Waits (bounded) until `count` openers have recorded their arguments.
  std::vector<std::string> wait_for_records(size_t count) {
    // The steady clock is not affected by changes to the system time, so the limit stays thirty
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> records;
    while (std::chrono::steady_clock::now() < deadline) {
      // The directory is listed afresh in each round, so earlier finds must be dropped or they
      // would be counted twice.
      records.clear();
      for (const auto& entry : fs::directory_iterator(records_)) {
        // A .tmp file may still be half written. The rename to .txt comes after the writing, so a
        // file with that ending is complete.
        if (entry.path().extension() == ".txt") records.push_back(testing::read_file(entry.path()));
      }
      if (records.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // After a timeout this returns what was found so far, and the size check in the test reports
    // the shortage.
    return records;
  }

  // Child processes of this process in any state: a child that ended but
  // was not reaped stays listed as a zombie for ever.
  static int child_processes() {
    int children = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
      // Entries of /proc that are not processes have no such file, and a process may end in the
      // meantime. The stream then fails to open and the loop below does not run.
      std::ifstream status(entry.path() / "status");
      for (std::string text; std::getline(status, text);) {
        if (text.starts_with("PPid:")) {
          // The search starts at position 5, just past "PPid:", and skips the white space:
          // "PPid:\t1234" gives "1234".
          if (text.substr(text.find_first_not_of(" \t", 5)) == me) ++children;
          break;
        }
      }
    }
    return children;
  }

  fs::path bin_;
  fs::path records_;
};

TEST_F(RevealCommand, OpensTheFolderOfAFileAsTheOnlyArgument) {
  const fs::path album = canonical_root() / "music" / "Album";
  write_file(album / "01 - Song.flac", "x");
  EXPECT_EQ(call(line("reveal_in_file_manager", "{\"path\":" + quoted((album / "01 - Song.flac").string()) + "}")),
            ok("reveal_in_file_manager", "null"));
  auto records = wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  // The first line is the argument count and the second the folder. The count of 1 shows that
  // neither the file name nor an option was passed along.
  EXPECT_EQ(records[0], "1\n" + album.string() + "\n");
}

TEST_F(RevealCommand, OpensAFolderItselfAndRefusesWhatValidationRefuses) {
  const fs::path album = canonical_root() / "music" / "Album";
  fs::create_directories(album);
  fs::create_symlink(album, canonical_root() / "link");
  auto output = run(
      {line("reveal_in_file_manager", "{\"path\":" + quoted(album.string() + "/../Album") + "}"),
       line("reveal_in_file_manager", "{\"path\":" + quoted((album / "gone").string()) + "}"),
       line("reveal_in_file_manager", "{\"path\":" + quoted((canonical_root() / "link").string()) + "}")});
  EXPECT_EQ(output, (std::vector<std::string>{ok("reveal_in_file_manager", "null"),
                                              err("reveal_in_file_manager", "Invalid path: No such file or directory"),
                                              err("reveal_in_file_manager", "Symlinks are not allowed")}));
  // Only the first of the three requests may start an opener. The path it records is the resolved
  // one, without the "/../Album" detour.
  auto records = wait_for_records(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "1\n" + album.string() + "\n");
}

TEST_F(RevealCommand, WithoutAnOpenerTheSystemTextIsAnswered) {
  // This directory does not exist, so no opener can be found. The answer then carries the system's
  // text, which means that a failed start must be known before the command answers.
  setenv("PATH", (canonical_root() / "empty").c_str(), 1);
  EXPECT_EQ(call(line("reveal_in_file_manager", "{\"path\":" + quoted(canonical_root().string()) + "}")),
            err("reveal_in_file_manager", "Failed to open Finder: No such file or directory"));
}

TEST_F(RevealCommand, TenRevealsLeaveNoZombie) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back(line("reveal_in_file_manager", "{\"path\":" + quoted(canonical_root().string()) + "}"));
  }
  auto output = run(lines);
  ASSERT_EQ(output.size(), 10u);
  for (const auto& answer : output) EXPECT_EQ(answer, ok("reveal_in_file_manager", "null"));
  // Waiting for ten records first makes sure that the openers really ran; counting children too
  // early would prove little.
  ASSERT_EQ(wait_for_records(10).size(), 10u);
  // The openers exit right after writing; each must then be reaped, or it
  // would stay a zombie child of this process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reaping happens apart from the answers and may lag a little behind the records, so the count
  // is polled with a limit instead of being checked once.
  while (child_processes() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(child_processes(), 0);
}

}  // namespace
}  // namespace velquin::commands
