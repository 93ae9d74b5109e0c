// What a player holds according to its manifest, and deleting a track from
// it, through the command table over a real library and a temporary player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <tuple>

#include "app/commands_content.h"
#include "device/manifest.h"
#include "device/volumes.h"
#include "player_harness.h"

namespace velquin::commands {
namespace {
namespace fs = std::filesystem;
using sync::manifest::ManifestEntry;
using sync::manifest::PlaylistManifestEntry;
using sync::manifest::SyncManifest;
using testing::write_file;
using testing::player::quoted;

// Fixture for the command tests: each one gets a new harness and an empty player folder under the
// temporary root. Tests fill the library through the harness, save a manifest onto the player, and
// then send requests as JSON text, so paths go through quoted before they are joined in. Manifest
// paths are absolute ones made by on_player, and expected answers must be built with it too.
class ContentCommands : public testing::TempEnvTest {
 protected:
  // The base class goes first because player_ is placed under root(). The folder starts without
  // .velquin, so a test that saves nothing has a player without a manifest.
  void SetUp() override {
    TempEnvTest::SetUp();
    harness_ = std::make_unique<testing::player::PlayerHarness>();
    player_ = root() / "player";
    fs::create_directories(player_);
  }

  std::string player() const { return player_.string(); }
  std::string on_player(const std::string& relative) const { return (player_ / relative).string(); }
  std::string root_args() const { return "{\"deviceRoot\":" + quoted(player()) + "}"; }
  std::string delete_args(const std::string& dest) const {
    return "{\"deviceRoot\":" + quoted(player()) + ",\"destPath\":" + quoted(dest) + "}";
  }

  // The source path is made from the id alone: id 7 gives /library/src-7.flac. It differs on
  // purpose from the /lib/ paths of the library rows, so an answer showing it must have taken it
  // from the manifest. track_json builds the same text and has to change together with this.
  static ManifestEntry entry(int64_t track_id, const std::string& dest, int64_t size = 100) {
    return ManifestEntry{
        track_id,    "/library/src-" + std::to_string(track_id) + ".flac", dest, size, "2024-01-01T00:00:00Z",
        std::nullopt};
  }
  // Key and dest_path are the same absolute path here, so one track id can be added under several
  // destinations. A test that needs keys unlike their destinations calls set_entry itself.
  void add_entry(SyncManifest& manifest, int64_t track_id, const std::string& relative, int64_t size = 100) {
    manifest.set_entry(on_player(relative), entry(track_id, on_player(relative), size));
  }
  // The assertion only leaves this helper: a failed save marks the test as failed, but the calling
  // test runs on.
  void save(const SyncManifest& manifest) { ASSERT_TRUE(manifest.save(player_)); }

  std::unique_ptr<testing::player::PlayerHarness> harness_;
  fs::path player_;
};

// Builds one expected track as text. Answers are compared as strings, so the field order and the
// absence of spaces matter here.
std::string track_json(const std::string& dest, int64_t id, int64_t size, const char* title, const char* artist,
                       const char* album) {
  // A null pointer becomes the bare word null, while an empty string would become a pair of
  // quotes, which keeps a missing tag apart from an empty one.
  auto text = [](const char* value) { return value ? quoted(value) : std::string("null"); };
  return "{\"dest_path\":" + quoted(dest) + ",\"track_id\":" + std::to_string(id) +
         ",\"src_path\":" + quoted("/library/src-" + std::to_string(id) + ".flac") +
         ",\"file_size\":" + std::to_string(size) + ",\"title\":" + text(title) + ",\"artist\":" + text(artist) +
         ",\"album\":" + text(album) + "}";
}

// The order is artist, album, destination, compared by bytes. The gone track has no tags and
// counts as empty text, so it leads; "Alpha" precedes "alpha" because capitals have smaller byte
// values. Of the two copies of one track, "Bee (copy)" comes before "Bee.flac", since a space is
// smaller than a point.
TEST_F(ContentCommands, ListsTracksInByteOrderWithNullTagsForGoneTracksAndNoCovers) {
  auto& h = *harness_;
  const int64_t beta = h.add_track("/lib/beta.flac", "Bee", "beta", "B");
  const int64_t alpha_upper_2 = h.add_track("/lib/A2.flac", "Second", "Alpha", "A", 2);
  const int64_t alpha_upper_1 = h.add_track("/lib/A1.flac", "First", "Alpha", "A", 1);
  const int64_t alpha_lower = h.add_track("/lib/a.flac", "Lower", "alpha", "A");
  const int64_t gone = 99999;

  SyncManifest manifest = SyncManifest::create(1);
  add_entry(manifest, beta, "Music/beta/B/01 - Bee.flac");
  add_entry(manifest, beta, "Music/beta/B/01 - Bee (copy).flac");  // one track, two destinations
  add_entry(manifest, alpha_upper_2, "Music/Alpha/A/02 - Second.flac");
  add_entry(manifest, alpha_upper_1, "Music/Alpha/A/01 - First.flac");
  add_entry(manifest, alpha_lower, "Music/alpha/A/01 - Lower.flac");
  add_entry(manifest, gone, "Music/zzz/Z/01 - Gone.flac");
  // A negative track id marks a cover. It must appear neither in the listing nor in the count.
  add_entry(manifest, -1, "Music/Alpha/A/cover.jpg");
  // Id 7 stands before id 3, and both answers are expected to keep that order: playlists are not
  // sorted.
  manifest.playlists = {PlaylistManifestEntry{7, "Road", on_player("Playlists/Road.m3u"), 2},
                        PlaylistManifestEntry{3, "Home", on_player("Playlists/Home.m3u"), 1}};
  manifest.last_sync = "2024-05-01T10:00:00Z";
  save(manifest);

  const std::string expected_tracks =
      "[" + track_json(on_player("Music/zzz/Z/01 - Gone.flac"), gone, 100, nullptr, nullptr, nullptr) + "," +
      track_json(on_player("Music/Alpha/A/01 - First.flac"), alpha_upper_1, 100, "First", "Alpha", "A") + "," +
      track_json(on_player("Music/Alpha/A/02 - Second.flac"), alpha_upper_2, 100, "Second", "Alpha", "A") + "," +
      track_json(on_player("Music/alpha/A/01 - Lower.flac"), alpha_lower, 100, "Lower", "alpha", "A") + "," +
      track_json(on_player("Music/beta/B/01 - Bee (copy).flac"), beta, 100, "Bee", "beta", "B") + "," +
      track_json(on_player("Music/beta/B/01 - Bee.flac"), beta, 100, "Bee", "beta", "B") + "]";
  const std::string expected_playlists = "[{\"playlist_id\":7,\"name\":\"Road\",\"dest_path\":" +
                                         quoted(on_player("Playlists/Road.m3u")) +
                                         ",\"track_count\":2},{\"playlist_id\":3,\"name\":\"Home\",\"dest_path\":" +
                                         quoted(on_player("Playlists/Home.m3u")) + ",\"track_count\":1}]";

  // Artists that differ only in case own separate albums, so three ids are expected. They are
  // sorted here because the answer lists album ids ascending, whatever order the library gave them
  // out in.
  std::vector<int64_t> albums = {h.album_id("A", "Alpha"), h.album_id("A", "alpha"), h.album_id("B", "beta")};
  std::sort(albums.begin(), albums.end());
  // The count is of distinct track ids, not of entries: six entries that are not covers, with beta
  // recorded twice, make 5. The gone track is counted although it adds no album.
  const std::string expected_ids = "{\"album_ids\":[" + std::to_string(albums[0]) + "," + std::to_string(albums[1]) +
                                   "," + std::to_string(albums[2]) + "],\"playlist_ids\":[7,3],\"track_count\":5}";

  // Both requests go through one protocol run, so the order of the answer lines is checked along
  // with their text.
  auto lines = h.run_protocol({"{\"cmd\":\"get_device_content\",\"args\":" + root_args() + "}",
                               "{\"cmd\":\"get_synced_content_ids\",\"args\":" + root_args() + "}"});
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"cmd\":\"get_device_content\",\"ok\":{\"tracks\":" + expected_tracks +
                                                 ",\"playlists\":" + expected_playlists +
                                                 ",\"last_sync\":\"2024-05-01T10:00:00Z\"}}",
                                             "{\"cmd\":\"get_synced_content_ids\",\"ok\":" + expected_ids + "}"}));
}

TEST_F(ContentCommands, EmptyCoverOnlyBrokenAndMissingPlayers) {
  auto& h = *harness_;
  // No manifest at all.
  EXPECT_EQ(h.call("get_device_content", root_args()),
            R"({"cmd":"get_device_content","ok":{"tracks":[],"playlists":[],"last_sync":null}})");
  // A player without a manifest is an empty player, not an error.
  EXPECT_EQ(h.call("get_synced_content_ids", root_args()),
            R"({"cmd":"get_synced_content_ids","ok":{"album_ids":[],"playlist_ids":[],"track_count":0}})");

  // Covers only.
  SyncManifest covers = SyncManifest::create(1);
  add_entry(covers, -1, "Music/A/B/cover.jpg");
  save(covers);
  // A manifest that was never given a sync time answers null for last_sync, the same as no
  // manifest.
  EXPECT_EQ(h.call("get_device_content", root_args()),
            R"({"cmd":"get_device_content","ok":{"tracks":[],"playlists":[],"last_sync":null}})");
  EXPECT_EQ(h.call("get_synced_content_ids", root_args()),
            R"({"cmd":"get_synced_content_ids","ok":{"album_ids":[],"playlist_ids":[],"track_count":0}})");

  // A manifest that does not parse: its text is the answer, from all three commands.
  write_file(player_ / ".velquin/manifest.json", "{\"version\": 1, \"tracks\": [");
  // Only the start of the message is fixed here; what follows it is the parser's own wording.
  const std::string prefix = "Failed to parse manifest: ";
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_device_content", root_args()},
           {"get_synced_content_ids", root_args()},
           {"delete_device_track", delete_args(on_player("Music/A/B/x.flac"))}}) {
    SCOPED_TRACE(name);
    auto answer = json::Json::parse(h.call(name, args));
    ASSERT_TRUE(answer.contains("err"));
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with the prefix.
    EXPECT_EQ(answer["err"].get<std::string>().rfind(prefix, 0), 0u) << answer.dump();
  }

  // A root that is not there: the root check's text, unchanged.
  const std::string missing = on_player("not-mounted");
  // The expected text is asked from the check itself, so this test holds the commands to passing
  // it on unchanged and does not fix its wording.
  const std::string check_text = volumes::validate_device_root(missing).error();
  // One argument object serves all three commands; the two listing commands receive a destPath
  // they have no use for and must still answer with the root's error.
  const std::string args = "{\"deviceRoot\":" + quoted(missing) + ",\"destPath\":\"x\"}";
  EXPECT_EQ(h.call("get_device_content", args), "{\"cmd\":\"get_device_content\",\"err\":" + quoted(check_text) + "}");
  EXPECT_EQ(h.call("get_synced_content_ids", args),
            "{\"cmd\":\"get_synced_content_ids\",\"err\":" + quoted(check_text) + "}");
  EXPECT_EQ(h.call("delete_device_track", args),
            "{\"cmd\":\"delete_device_track\",\"err\":" + quoted(check_text) + "}");
}

// A FIFO or a link to /dev/zero where the manifest belongs: a clear error at
// once (never a wait for a writer, never a read without end), and the next
// command is answered.
TEST_F(ContentCommands, SpecialFilesAsTheManifestAreRefusedAtOnce) {
  auto& h = *harness_;
  const fs::path manifest = player_ / ".velquin" / "manifest.json";
  // Neither mkfifo nor a symbolic link creates missing parent folders.
  fs::create_directories(manifest.parent_path());
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;
  };
  // Each case puts a different special file at the same path and names the error expected for it.
  // The link is refused for being a link, whatever it points to.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0); },
       "Failed to read manifest: " + manifest.string() + " is a FIFO (named pipe), not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", manifest); },
       "Failed to read manifest: " + manifest.string() + " is a symbolic link, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the FIFO or the link itself, never the link's target. In the first round there is
    // nothing to remove, which is no error.
    fs::remove(manifest);
    c.make();
    // The call runs on its own thread so that a command that blocks shows up as a timeout and does
    // not hang the whole test.
    auto answer = std::async(std::launch::async, [&] { return h.call("get_device_content", root_args()); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO so the test can end.
      const int writer = ::open(manifest.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // A non-blocking open for writing fails at once when nobody reads the FIFO, hence the check.
      // When it succeeds, closing it gives the waiting reader an end of file.
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "get_device_content did not answer";
      // The task borrows the harness and this player, so it has to finish before the next round
      // replaces the manifest.
      answer.wait();
      continue;
    }
    EXPECT_EQ(answer.get(), "{\"cmd\":\"get_device_content\",\"err\":" + quoted(c.error) + "}");
    EXPECT_EQ(h.call("get_synced_content_ids", root_args()),
              "{\"cmd\":\"get_synced_content_ids\",\"err\":" + quoted(c.error) + "}");
    // A command that has nothing to do with the player must still work after the refusals.
    EXPECT_EQ(h.call("get_library_stats").rfind("{\"cmd\":\"get_library_stats\",\"ok\":", 0), 0u);
  }
}

// The same broken table has two outcomes. The listing treats tags as optional and still shows the
// entry, just like a gone track, while the id command cannot name albums without the query and
// answers its error.
TEST_F(ContentCommands, FailingTrackQueryGivesNullTagsWhileTheAlbumQueryErrorIsAnswered) {
  auto& h = *harness_;
  const int64_t id = h.add_track("/lib/x.flac", "X", "Artist", "Album");
  SyncManifest manifest = SyncManifest::create(1);
  add_entry(manifest, id, "Music/Artist/Album/01 - X.flac");
  save(manifest);
  {
    // The inner block gives the lock back before the commands run, since they need the same
    // database.
    auto database = h.state().database->lock();
    ASSERT_TRUE(sqlite::execute((*database)->connection(), "ALTER TABLE tracks RENAME TO tracks_elsewhere"));
  }
  EXPECT_EQ(h.call("get_device_content", root_args()),
            "{\"cmd\":\"get_device_content\",\"ok\":{\"tracks\":[" +
                track_json(on_player("Music/Artist/Album/01 - X.flac"), id, 100, nullptr, nullptr, nullptr) +
                "],\"playlists\":[],\"last_sync\":null}}");
  auto answer = json::Json::parse(h.call("get_synced_content_ids", root_args()));
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  // The message comes from the database, so only the name of the missing table is looked for.
  EXPECT_NE(answer["err"].get<std::string>().find("tracks"), std::string::npos);
}

// This player has no manifest, which otherwise gives empty lists, so the poisoned lock must win
// over the empty answer.
TEST_F(ContentCommands, PoisonedDatabaseAnswersThePoisonedText) {
  auto& h = *harness_;
  h.state().database->mark_poisoned();
  EXPECT_EQ(h.call("get_device_content", root_args()),
            R"({"cmd":"get_device_content","err":"poisoned lock: another task failed inside"})");
  EXPECT_EQ(h.call("get_synced_content_ids", root_args()),
            R"({"cmd":"get_synced_content_ids","err":"poisoned lock: another task failed inside"})");
}

// More ids than one statement may bind: every entry still finds its track.
// The functions are called directly: the answer's bytes are checked above,
// here only the lookup across several queries matters.
TEST_F(ContentCommands, LargeManifestFindsEveryTrack) {
  auto& h = *harness_;
  // Taking 100 more than the limit forces at least two queries, the last of them only partly
  // filled.
  constexpr int kTracks = db::kMaxBoundParameters + 100;
  {
    // A single statement creates all rows and binds only their number. No id is given, so the
    // empty table numbers the rows from 1 in insertion order and row i gets the title T followed
    // by i. The manifest below relies on that by using i as the track id.
    auto database = h.state().database->lock();
    ASSERT_TRUE(sqlite::execute((*database)->connection(),
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                                "INSERT INTO tracks (path, title, artist, album, album_artist, track_no) "
                                "SELECT '/lib/' || i || '.flac', 'T' || i, 'Artist', 'Album', 'Artist', i FROM n",
                                kTracks));
    // The rows above go straight into the tracks table, so the album they share is added by its
    // own call.
    ASSERT_TRUE((*database)->upsert_album("Album", "Artist", std::nullopt));
  }
  SyncManifest manifest = SyncManifest::create(1);
  for (int i = 1; i <= kTracks; ++i) add_entry(manifest, i, "Music/Artist/Album/" + std::to_string(i) + ".flac");
  save(manifest);

  auto content = get_device_content(h.state(), player());
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->tracks.size(), static_cast<size_t>(kTracks));
  // Title and id carry the same number, so tags attached to the wrong entry are noticed. ASSERT
  // stops at the first mismatch instead of reporting thousands.
  for (const auto& track : content->tracks) {
    ASSERT_EQ(track.title, "T" + std::to_string(track.track_id));
  }
  auto ids = get_synced_content_ids(h.state(), player());
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(ids->track_count, static_cast<uint64_t>(kTracks));
  // Every query finds the same album, so the results must be merged without repeating its id.
  EXPECT_EQ(ids->album_ids.size(), 1u);
}

// The listing is ordered in one sort; it must give the order of the plain
// reference: entries in key order, then a stable sort by artist, album and
// destination (a missing tag as empty text). Keys that differ only where
// their destinations tie, tags in case and byte variants, gone tracks and
// covers, in a player of a few hundred entries.
TEST_F(ContentCommands, ListingOrderIsTheKeyOrderThenTheTagOrder) {
  auto& h = *harness_;
  // By bytes these sort as Alph, Alpha, Beta, alpha, and last the name with the umlaut, whose
  // first byte 0xC3 lies above all ASCII letters. An order that ignores case or follows a locale
  // would differ.
  const std::vector<std::string> artists = {"Alpha", "alpha", "Alph", "\xC3\x84lpha", "Beta"};
  // The empty album is a real, present tag that sorts like a missing one, and "A " differs from
  // "A" only by its trailing space.
  const std::vector<std::string> albums = {"A", "a", "", "A "};
  std::vector<int64_t> ids;
  // Artist and album step at different speeds: i = 7 gives artists[2], "Alph", and albums[1], "a".
  // The 20 combinations are each used twice in 40 tracks, so different tracks share both tags and
  // the destination has to decide.
  for (std::size_t i = 0; i < 40; ++i) {
    ids.push_back(h.add_track("/lib/" + std::to_string(i) + ".flac", "T" + std::to_string(i),
                              artists[i % artists.size()], albums[i / artists.size() % albums.size()]));
  }
  ids.push_back(777777);  // not in the library

  SyncManifest manifest = SyncManifest::create(1);
  // A fixed seed makes the same manifest on every run, so a failure can be repeated.
  uint32_t seed = 11;
  auto pick = [&seed](std::size_t count) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so they are shifted away before
    // the remainder is taken.
    return (seed >> 8) % count;
  };
  const std::vector<std::string> names = {"01 - x.flac", "01 - X.flac", "01 - x.flac ", "02.flac"};
  // The loop index is stored as the file size. Entries with equal track and destination therefore
  // still differ, and a wrong order among ties is seen.
  for (int i = 0; i < 300; ++i) {
    // About one entry in eight is a cover. The others draw from all ids, including the one the
    // library does not know.
    const int64_t id = pick(8) == 0 ? -1 : ids[pick(ids.size())];
    // Three folders and four names allow only 12 destinations, so many entries meet on the same
    // one.
    const std::string dest = on_player("Music/" + std::to_string(pick(3)) + "/" + names[pick(names.size())]);
    // Several keys may record one destination.
    manifest.set_entry(dest + "#" + std::to_string(pick(5)), entry(id, dest, i));
  }
  save(manifest);

  // The reference holds pointers into manifest.tracks, so the manifest must not be changed from
  // here on.
  std::vector<const std::pair<const std::string, ManifestEntry>*> reference;
  for (const auto& item : manifest.tracks) {
    if (item.second.track_id >= 0) reference.push_back(&item);
  }
  // Keys are unique, so a plain sort is enough here. The stable sort below then leaves entries
  // that tie on artist, album and destination in key order.
  std::sort(reference.begin(), reference.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::map<int64_t, std::pair<std::string, std::string>> tags;
  for (std::size_t i = 0; i < 40; ++i) {
    // This must use the same index arithmetic as the loop that filled the library.
    tags[ids[i]] = {artists[i % artists.size()], albums[i / artists.size() % albums.size()]};
  }
  auto tags_of = [&](const ManifestEntry& e) {
    auto found = tags.find(e.track_id);
    return found == tags.end() ? std::pair<std::string, std::string>() : found->second;
  };
  std::stable_sort(reference.begin(), reference.end(), [&](auto* a, auto* b) {
    // The tags are copied into locals because std::tie takes references and cannot bind to the
    // temporaries that tags_of returns.
    const auto tags_a = tags_of(a->second);
    const auto tags_b = tags_of(b->second);
    return std::tie(tags_a.first, tags_a.second, a->second.dest_path) <
           std::tie(tags_b.first, tags_b.second, b->second.dest_path);
  });

  auto content = get_device_content(h.state(), player());
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->tracks.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const ManifestEntry& expected = reference[i]->second;
    const DeviceTrackEntry& listed = content->tracks[i];
    EXPECT_EQ(std::tie(listed.dest_path, listed.track_id, listed.src_path, listed.file_size),
              std::tie(expected.dest_path, expected.track_id, expected.src_path, expected.file_size))
        << "entry " << i;
    EXPECT_EQ(listed.artist.value_or(""), tags_of(expected).first);
    // The line above cannot tell a missing tag from an empty one. Here a track with an empty album
    // must still have a value, and only one unknown to the library may have none.
    EXPECT_EQ(listed.album.has_value(), tags.contains(expected.track_id));
  }
}

// The command writes its answer as text; over small players of every kind
// its line is the one the content's value gives.
TEST_F(ContentCommands, AnswerTextMatchesTheContentValue) {
  auto& h = *harness_;
  const int64_t plain = h.add_track("/lib/p.flac", "Plain", "Band", "Record", 2);
  // Quotes, a backslash, a tab, and characters of two and four bytes: text where a writer's
  // escaping can go wrong.
  const int64_t marked = h.add_track("/lib/m.flac", "Say \"hi\"\\now", "B\xC3\xA9la \xF0\x9F\x8E\xB5", "Tab\there");
  const int64_t gone = 424242;
  const fs::path manifest_file = player_ / ".velquin" / "manifest.json";

  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // The cases reach both kinds of answer: the damaged manifest gives an error, the others a
  // listing. In the last one the sizes 7, 100 and 0 come from the manifest, whether or not the
  // file exists.
  const Case cases[] = {
      {"no manifest", [] {}},
      {"damaged manifest", [&] { write_file(manifest_file, "{\"version\": 1, \"tracks\": {\"x\": ["); }},
      {"files missing, unknown files, a gone track, covers and playlists",
       [&] {
         SyncManifest manifest = SyncManifest::create(1);
         add_entry(manifest, plain, "Music/Band/Record/02 - Plain.flac", 7);
         add_entry(manifest, marked, "Music/B\xC3\xA9la/Tab/01 - \"hi\".flac");
         add_entry(manifest, marked, "Music/Copies/01 - hi.flac", 0);
         add_entry(manifest, gone, "Music/zz/gone.flac");
         add_entry(manifest, -1, "Music/Band/Record/cover.jpg");
         manifest.playlists = {PlaylistManifestEntry{5, "Mix \"1\"", on_player("Playlists/Mix.m3u"), 3}};
         manifest.last_sync = "2024-05-01T10:00:00Z";
         save(manifest);
         // Only one of the listed files is there, next to one no manifest names.
         write_file(player_ / "Music/Band/Record/02 - Plain.flac", "1234567");
         write_file(player_ / "Music/Band/Record/stray.mp3", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the files and the manifest of the case before, so that no case depends on the order
    // of the table.
    fs::remove_all(player_);
    fs::create_directories(player_);
    c.make();
    auto content = get_device_content(h.state(), player());
    // The expected line is built from the function's own result, so this checks only that the
    // command's text agrees with to_json. Whether the content is right is left to the tests above.
    const std::string expected = content
                                     ? "{\"cmd\":\"get_device_content\",\"ok\":" + json::dump(to_json(*content)) + "}"
                                     : "{\"cmd\":\"get_device_content\",\"err\":" +
                                           testing::player::quoted(content.error()) + "}";
    EXPECT_EQ(h.call("get_device_content", root_args()), expected);
  }
}

// A segment is what stands between separators, and both slash and backslash separate. It counts
// only when it is exactly two points: "x.../y" merely ends in points, and empty text has no such
// segment.
TEST(ParentSegment, OnlyWholeSegmentsCount) {
  for (const char* yes : {"..", "a/../b", "a\\..\\b", "/x/..", "../x"}) EXPECT_TRUE(has_parent_segment(yes)) << yes;
  for (const char* no : {"_..And Justice for All/01 - x.flac", "a..b", "x.../y", ".../z", "...", ""}) {
    EXPECT_FALSE(has_parent_segment(no)) << no;
  }
}

// ---- delete_device_track ----

// The player of every delete case: Music/A/B/01 - t.flac alone in its album,
// Music/C/E/{01 - u.flac, cover.jpg}, a file under "_..And Justice for All",
// and a manifest recording all of them.
class DeleteDeviceTrack : public ContentCommands {
 protected:
  // The base SetUp must run first, as it creates player_. outside_ lies next to the player, not in
  // it, so a link to it leads out of the player.
  void SetUp() override {
    ContentCommands::SetUp();
    outside_ = root() / "outside.txt";
    write_file(outside_, "keep me");
    write_file(player_ / "Music/A/B/01 - t.flac", "t");
    write_file(player_ / "Music/C/E/01 - u.flac", "u");
    write_file(player_ / "Music/C/E/cover.jpg", "cover");
    write_file(player_ / "Music/M/_..And Justice for All/01 - Blackened.flac", "j");
    // None of these ids is added to the library: deletion works from the path and the manifest.
    SyncManifest manifest = SyncManifest::create(1);
    add_entry(manifest, 1, "Music/A/B/01 - t.flac");
    add_entry(manifest, 2, "Music/C/E/01 - u.flac");
    add_entry(manifest, -1, "Music/C/E/cover.jpg");
    add_entry(manifest, 3, "Music/M/_..And Justice for All/01 - Blackened.flac");
    save(manifest);
  }

  std::string del(const std::string& dest) { return harness_->call("delete_device_track", delete_args(dest)); }
  static std::string ok() { return R"({"cmd":"delete_device_track","ok":null})"; }
  static std::string err(std::string_view text) {
    return "{\"cmd\":\"delete_device_track\",\"err\":" + quoted(std::string(text)) + "}";
  }
  // Looks at the entry itself without following links, so a link counts as present even if its
  // target is gone.
  bool exists(const std::string& relative) const { return fs::exists(fs::symlink_status(player_ / relative)); }
  // Loads the manifest from disk on every call, so it sees what the command really wrote. False
  // means that the entry is missing or that the manifest could not be loaded.
  bool in_manifest(const std::string& relative) const {
    auto manifest = SyncManifest::load(player_);
    return manifest && manifest->get_entry(on_player(relative)) != nullptr;
  }

  fs::path outside_;
};

TEST_F(DeleteDeviceTrack, DeletesTheFilePrunesEmptyFoldersAndDropsTheEntry) {
  EXPECT_EQ(del(on_player("Music/A/B/01 - t.flac")), ok());
  EXPECT_FALSE(exists("Music/A/B/01 - t.flac"));
  EXPECT_FALSE(exists("Music/A/B"));
  EXPECT_FALSE(exists("Music/A"));
  // Pruning climbs from B to A and stops at Music, which still holds C and M.
  EXPECT_TRUE(exists("Music"));
  EXPECT_FALSE(in_manifest("Music/A/B/01 - t.flac"));
  EXPECT_TRUE(in_manifest("Music/C/E/01 - u.flac"));

  // The album folder keeps its cover, so it stays.
  EXPECT_EQ(del(on_player("Music/C/E/01 - u.flac")), ok());
  EXPECT_FALSE(exists("Music/C/E/01 - u.flac"));
  EXPECT_TRUE(exists("Music/C/E/cover.jpg"));
  EXPECT_FALSE(in_manifest("Music/C/E/01 - u.flac"));
  EXPECT_TRUE(in_manifest("Music/C/E/cover.jpg"));

  // Two points in a row inside a name are no traversal.
  EXPECT_EQ(del(on_player("Music/M/_..And Justice for All/01 - Blackened.flac")), ok());
  // The album folder and M above it both became empty, so both are removed.
  EXPECT_FALSE(exists("Music/M"));
}

TEST_F(DeleteDeviceTrack, RefusalsLeaveFilesAndManifestAlone) {
  // Keeps the whole text, so that even a rewrite with the same entries but other bytes would be
  // noticed.
  const std::string manifest_before = testing::read_file(sync::manifest::manifest_path(player_));
  fs::create_symlink(outside_, player_ / "Music/C/E/escape.flac");
  // This link stays inside the player, unlike the one before it. It passes the location check and
  // is refused for not being a regular file.
  fs::create_symlink(player_ / "Music/C/E/01 - u.flac", player_ / "Music/C/E/inside-link.flac");
  struct Case {
    std::string dest;
    std::string_view text;
  };
  // Each path fails for a reason of its own. The link to outside_ and /etc/hostname both lead out
  // of the player; the folder Music/C/E is in the right place but is no file; Music itself and the
  // manifest are not below Music. Parent segments are refused in relative paths and when written
  // with backslashes.
  const std::vector<Case> cases = {
      {"/etc/hostname", kPathTraversalDetected},
      {on_player("Music/C/E/escape.flac"), kPathTraversalDetected},
      {on_player("Music/C/E/inside-link.flac"), kNotRegularFile},
      {on_player("Music/C/E"), kNotRegularFile},
      {on_player("Music"), kOnlyMusicFiles},
      {on_player(".velquin/manifest.json"), kOnlyMusicFiles},
      {"a/../b", kTraversalNotAllowed},
      {on_player("Music/C/E/..\\..\\..\\x"), kTraversalNotAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(del(c.dest), err(c.text));
  }
  EXPECT_EQ(testing::read_file(outside_), "keep me");
  for (const char* kept : {"Music/C/E/01 - u.flac", "Music/C/E/escape.flac", "Music/C/E/inside-link.flac", "Music",
                           ".velquin/manifest.json"}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
  EXPECT_EQ(testing::read_file(sync::manifest::manifest_path(player_)), manifest_before);
}

// A missing file is no failure: the answer is ok and the stale entry goes, which brings the
// manifest back in line with the player.
TEST_F(DeleteDeviceTrack, FileAlreadyGoneOnlyChangesTheManifest) {
  fs::remove(player_ / "Music/A/B/01 - t.flac");
  EXPECT_EQ(del(on_player("Music/A/B/01 - t.flac")), ok());
  EXPECT_FALSE(in_manifest("Music/A/B/01 - t.flac"));
  EXPECT_TRUE(exists("Music/A/B"));  // nothing was removed, so nothing is pruned
}

TEST_F(DeleteDeviceTrack, NoManifestDeletesTheFileAndWritesAnEmptyOne) {
  fs::remove_all(player_ / ".velquin");
  EXPECT_EQ(del(on_player("Music/A/B/01 - t.flac")), ok());
  EXPECT_FALSE(exists("Music/A/B/01 - t.flac"));
  auto manifest = SyncManifest::load(player_);
  ASSERT_TRUE(manifest);
  // The file is looked for on disk as well, so the test does not rest on the load alone to show
  // that a manifest was written.
  EXPECT_TRUE(fs::exists(sync::manifest::manifest_path(player_)));
  EXPECT_TRUE(manifest->tracks.empty());
}

// The deleted file is not in the manifest, and that does not prevent its deletion. Pruning takes
// Album, Solo and Music in turn and ends at the player's root.
TEST_F(DeleteDeviceTrack, LastTrackOfTheOnlyAlbumTakesMusicButNotTheRoot) {
  fs::remove_all(player_ / "Music");
  write_file(player_ / "Music/Solo/Album/01 - only.flac", "o");
  EXPECT_EQ(del(on_player("Music/Solo/Album/01 - only.flac")), ok());
  EXPECT_FALSE(exists("Music"));
  EXPECT_TRUE(fs::is_directory(player_));
}

TEST_F(DeleteDeviceTrack, RefusedWhileASyncRunsOnThatPlayer) {
  using job_control::JobHandle;
  using job_control::JobKind;
  // The job is registered under the canonical path, while the request carries the path as the
  // fixture spells it.
  auto running = std::make_shared<JobHandle>(JobKind::Sync, 41, fs::canonical(player_).string());
  ASSERT_TRUE(job_control::add(*harness_->state().jobs, running));
  EXPECT_EQ(del(on_player("Music/A/B/01 - t.flac")), err(kSyncRunningOnDevice));
  EXPECT_TRUE(exists("Music/A/B/01 - t.flac"));
  EXPECT_TRUE(in_manifest("Music/A/B/01 - t.flac"));

  // A sync of another player, or one that has ended, does not stand in the way.
  running->end();
  // The other player's folder is never created; only its path is compared.
  ASSERT_TRUE(job_control::add(*harness_->state().jobs,
                               std::make_shared<JobHandle>(JobKind::Sync, 42, (root() / "other-player").string())));
  EXPECT_EQ(del(on_player("Music/A/B/01 - t.flac")), ok());
}

TEST_F(DeleteDeviceTrack, RefusedWhenTheRootOverlapsAMusicFolder) {
  // The music folder lies inside the device root, not the other way round, and this already counts
  // as an overlap. The file to delete is in that folder.
  harness_->add_music_folder(fs::canonical(player_ / "Music/C").string());
  EXPECT_EQ(del(on_player("Music/C/E/01 - u.flac")), err("Device root must not overlap a music folder"));
  EXPECT_TRUE(exists("Music/C/E/01 - u.flac"));
  EXPECT_TRUE(in_manifest("Music/C/E/01 - u.flac"));
}

TEST_F(DeleteDeviceTrack, UnreadableFolderAnswersTheSystemTextAndKeepsTheManifest) {
  // The case depends on a refused permission, which the superuser would not meet.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const std::string manifest_before = testing::read_file(sync::manifest::manifest_path(player_));
  // Removing a file needs write permission on its folder, not on the file, so taking that away
  // makes the deletion fail.
  fs::permissions(player_ / "Music/C/E", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(del(on_player("Music/C/E/01 - u.flac")), err("Failed to delete file: Permission denied"));
  // Write permission is given back so the temporary folder can be cleaned up. The check above is
  // an EXPECT, not an ASSERT, so this line is reached even when it fails.
  fs::permissions(player_ / "Music/C/E", fs::perms::owner_all);
  EXPECT_TRUE(exists("Music/C/E/01 - u.flac"));
  EXPECT_EQ(testing::read_file(sync::manifest::manifest_path(player_)), manifest_before);
}

TEST(RemoveEmptyParents, StopsAtTheRootAndAtAnyEntry) {
  testing::TempDir temp;
  const fs::path root = temp.path() / "dev";
  fs::create_directories(root / "Music/A/B");
  fs::create_directories(root / "Music/H/I");
  write_file(root / "Music/H/.hidden", "");
  // The folder passed in is itself the first candidate: B goes, then A, and the climb ends at
  // Music.
  remove_empty_parents(root / "Music/A/B", root);
  EXPECT_FALSE(fs::exists(root / "Music/A"));
  EXPECT_TRUE(fs::exists(root / "Music"));  // still holds H
  remove_empty_parents(root / "Music/H/I", root);
  EXPECT_FALSE(fs::exists(root / "Music/H/I"));
  EXPECT_TRUE(fs::exists(root / "Music/H"));  // a hidden file counts

  // A folder outside the root, and a root that is a prefix of a name only.
  fs::create_directories(temp.path() / "dev2/x");
  // The path of dev2 begins with the text of dev, so a plain string comparison would take x for a
  // folder inside the root and remove it, as it is empty.
  remove_empty_parents(temp.path() / "dev2/x", root);
  EXPECT_TRUE(fs::exists(temp.path() / "dev2/x"));
  fs::create_directories(root / "empty");
  remove_empty_parents(root, root);
  EXPECT_TRUE(fs::exists(root));
}

}  // namespace
}  // namespace velquin::commands
