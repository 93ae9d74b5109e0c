// Sync planning against a real library database in a temp folder (filled
// through the library queries) and a temp folder as the player, with files of
// exact sizes, manifests saved by the manifest module, and real symbolic and
// hard links.
#include "device/sync_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "device/manifest.h"
#include "device/sanitize.h"
#include "device/volumes.h"
#include "support/database_test.h"
#include "support/temp_env.h"
#include "support/track_meta.h"

namespace velquin::sync {
namespace {

namespace fs = std::filesystem;
using models::SyncPlan;
using models::SyncPlanAction;
using models::SyncPlanInput;
using velquin::testing::write_file;

// Library rows and manifest entries both default to this text, so a track and its manifest entry
// agree on file time unless a test passes another value.
constexpr const char* kMtime = "2024-01-01T00:00:00Z";

// Values for one library row. The setters return the object itself so they can be chained on the
// temporary that track() gives back. With the defaults an mp3 maps to Music/Artist/Album/01 -
// Song.mp3, so two specs that differ in path alone land on the same destination.
struct TrackSpec {
  std::string path;
  std::string artist_ = "Artist";
  std::string album_ = "Album";
  // The setter takes a plain number, so a test that needs a track without one assigns this field
  // directly.
  std::optional<int32_t> track_no_ = 1;
  std::string title_ = "Song";
  // The size the library reports, which is what planned bytes are counted from. No file is created
  // at the track's path.
  int64_t size_ = 1000;
  std::string mtime_ = kMtime;
  std::optional<std::string> album_artist_;  // the artist when absent
  std::optional<int32_t> disc_no_;

  TrackSpec& artist(std::string v) {
    artist_ = std::move(v);
    return *this;
  }
  TrackSpec& album(std::string v) {
    album_ = std::move(v);
    return *this;
  }
  TrackSpec& track_no(int32_t v) {
    track_no_ = v;
    return *this;
  }
  TrackSpec& title(std::string v) {
    title_ = std::move(v);
    return *this;
  }
  TrackSpec& size(int64_t v) {
    size_ = v;
    return *this;
  }
  TrackSpec& mtime(std::string v) {
    mtime_ = std::move(v);
    return *this;
  }
  TrackSpec& album_artist(std::string v) {
    album_artist_ = std::move(v);
    return *this;
  }
  TrackSpec& disc_no(int32_t v) {
    disc_no_ = v;
    return *this;
  }
};

// Returns by value, while the chained setters return a reference to that temporary. Use the chain
// within one expression or store it in a plain value, which copies it; a stored reference would
// dangle.
TrackSpec track(std::string path) {
  TrackSpec spec;
  spec.path = std::move(path);
  return spec;
}

class SyncPlannerTest : public testing::DatabaseTest {
 protected:
  // The folder has to exist before fs::canonical can resolve it. The resolved form matters because
  // the tests compare destinations as text, and a temp root reached through a link would otherwise
  // be spelled in two ways.
  void SetUp() override {
    DatabaseTest::SetUp();
    fs::create_directories(root() / "player");
    player_ = fs::canonical(root() / "player");
    set_formats(R"(["mp3","flac"])");
  }

  const fs::path& player() const { return player_; }

  // Tests call this again to change the formats under the same name and root. It refreshes
  // device_id_ from the saved row, so call it before input(), which copies that id. The assertion
  // leaves this helper, not the calling test.
  void set_formats(const std::string& formats_json) {
    auto saved = db().save_device_profile("Player", player_.string(), formats_json, "{artist}/{album}", std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    device_id_ = saved->id;
  }

  // The upsert goes by path, so a second call with the same path changes the existing row instead
  // of adding one. The id is then read back by path. A failure is recorded without stopping the
  // test, and -1 is returned if no id was found.
  int64_t add_track(const TrackSpec& spec) {
    metadata::AudioMeta meta = velquin::testing::track_meta(spec.title_, spec.artist_, spec.album_, "MP3");
    // Albums are looked up by name and album artist, so the fallback to the track artist is what
    // lets most tests ask album_id() for "Artist".
    meta.album_artist = spec.album_artist_.value_or(spec.artist_);
    meta.track_no = spec.track_no_;
    meta.disc_no = spec.disc_no_;
    meta.duration_ms = 1000;
    meta.file_size = spec.size_;
    meta.mtime = spec.mtime_;
    auto stored = db().upsert_track(spec.path, meta);
    EXPECT_TRUE(stored) << stored.error();
    auto id = sqlite::query_value<int64_t>(db().connection(), "SELECT id FROM tracks WHERE path = ?1", spec.path);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }

  // Works once a track of that album has been added, as that is what puts the album in the table.
  // Both texts must match exactly; a miss records a failure and gives -1.
  int64_t album_id(const std::string& name, const std::string& album_artist) {
    auto id = sqlite::query_value<int64_t>(
        db().connection(), "SELECT id FROM albums WHERE name = ?1 AND album_artist = ?2", name, album_artist);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }

  // Items are added in the order of track_ids, which the gathering test relies on when it expects
  // playlist tracks in playlist order.
  int64_t add_playlist(const std::string& name, const std::vector<int64_t>& track_ids) {
    auto playlist = db().create_playlist(name);
    EXPECT_TRUE(playlist) << playlist.error();
    for (int64_t id : track_ids) EXPECT_TRUE(db().add_track_to_playlist(playlist->id, id));
    return playlist->id;
  }

  // Leaves the track, album and playlist selections unset for the test to fill in. The options are
  // given by position: delete extras, transcode, album art. By default deletions and covers are
  // off, so a plan holds track and playlist actions alone.
  SyncPlanInput input(bool delete_extras = false, bool transcode = true, bool art = false) const {
    SyncPlanInput in;
    in.device_id = device_id_;
    in.options = {delete_extras, transcode, art};
    return in;
  }

  // On failure this records the error and hands back an empty plan, so check the number of actions
  // before indexing into them. Tests that expect an error call build_sync_plan directly to read
  // its text.
  SyncPlan plan(const SyncPlanInput& in) {
    auto planned = build_sync_plan(db(), in);
    EXPECT_TRUE(planned) << planned.error();
    return planned.value_or(SyncPlan{});
  }

  fs::path music(const std::string& relative) const { return player_ / "Music" / relative; }

  // A player file of exactly `size` bytes.
  static void place(const fs::path& path, int64_t size) {
    // resize_file needs an existing file, so the folder comes first, then an empty file, then the
    // size. The bytes gained by growing read as zeros.
    fs::create_directories(path.parent_path());
    write_file(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
  }

  // Starts from a fresh manifest, so entries of an earlier call are not carried over. The device
  // id is a parameter, not device_id_, so that a test can leave another device's manifest on the
  // player.
  void save_manifest(int64_t manifest_device_id, const std::vector<std::pair<std::string, int64_t>>& entries,
                     const std::string& mtime = kMtime) {
    auto manifest = manifest::SyncManifest::create(manifest_device_id);
    for (const auto& [dst, size] : entries) {
      // The source is "/src" whatever the track's real path is, so an "Already up to date" verdict
      // in these tests cannot rest on the source path. Destination, size and time are the values
      // that vary.
      manifest.set_entry(dst, manifest::ManifestEntry{1, "/src", dst, size, mtime, std::nullopt});
    }
    auto saved = manifest.save(player_);
    ASSERT_TRUE(saved) << saved.error();
  }

  fs::path player_;
  int64_t device_id_ = 0;
};

// The action words in plan order, for tests that check how the kinds of action follow one another.
std::vector<std::string> words(const SyncPlan& plan) {
  std::vector<std::string> out;
  for (const auto& action : plan.actions) out.push_back(action.action);
  return out;
}

// Destinations of one kind of action, in plan order. Several deletions come in the order the
// folders were walked, so tests expecting more than one sort the result first.
std::vector<std::string> dsts_of(const SyncPlan& plan, std::string_view word) {
  std::vector<std::string> out;
  for (const auto& action : plan.actions) {
    if (action.action == word) out.push_back(action.dst);
  }
  return out;
}

// ---- track decisions ----

TEST_F(SyncPlannerTest, DecisionTable) {
  // One row is one track planned alone under one format list. An empty dst_suffix means the end of
  // the destination is not checked, and bytes_are_size false means the action must count 0 bytes.
  struct Case {
    const char* formats;
    bool transcode;
    const char* file;
    const char* action;
    std::string reason;
    std::string dst_suffix;
    bool bytes_are_size;
  };
  // A plain copy takes the source's lower-cased extension, while a conversion takes the first
  // listed format as it is spelled: with ["MP3"], a.mp3 becomes Song.mp3 but a.flac becomes
  // Song.MP3. The first format decides alone, so ["wav","flac"] refuses an mp3 although flac is
  // listed too. An empty list, broken JSON or JSON that is not an array accepts any extension.
  const std::vector<Case> cases = {
      {R"(["MP3"])", true, "a.flac", "TRANSCODE_COPY", ".flac not supported, will transcode to .MP3", "Song.MP3", true},
      {R"(["MP3"])", true, "a.mp3", "COPY", "New file", "Song.mp3", true},
      {R"(["MP3"])", true, "a.dsf", "SKIP", ".dsf cannot be transcoded (format not supported as transcode input)",
       "Song.MP3", false},
      {R"(["wav","flac"])", true, "a.mp3", "SKIP",
       ".mp3 not supported and cannot transcode to .wav (unsupported output format)", "Song.wav", false},
      {R"(["mp3"])", false, "a.flac", "SKIP", ".flac not supported by device", "Song.flac", false},
      {"[]", true, "a.flac", "COPY", "New file", "Song.flac", true},
      {"not json", true, "a.flac", "COPY", "New file", "Song.flac", true},
      {R"({"formats":["mp3"]})", true, "a.dsf", "COPY", "New file", "Song.dsf", true},
      // Upper-case extensions compare and travel lower-cased.
      {R"(["flac"])", true, "a.FLAC", "COPY", "New file", "Song.flac", true},
      {R"(["mp3"])", true, "a.FLAC", "TRANSCODE_COPY", ".flac not supported, will transcode to .mp3", "Song.mp3", true},
      {R"(["ogg"])", true, "a.\xC3\x89OGG", "SKIP",
       ".\xC3\xA9ogg cannot be transcoded (format not supported as transcode input)", "Song.ogg", false},
      // No extension, a leading dot only, or bytes that are not UTF-8: "mp3".
      {R"(["mp3"])", true, "noext", "COPY", "New file", "Song.mp3", true},
      {R"(["mp3"])", true, ".hidden", "COPY", "New file", "Song.mp3", true},
      // "foo." has the empty extension, which no format names.
      {R"(["mp3"])", false, "foo.", "SKIP", ". not supported by device", "", false},
      {R"(["mp3"])", true, "foo.", "SKIP", ". cannot be transcoded (format not supported as transcode input)",
       "Song.mp3", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.formats) + " " + c.file + (c.transcode ? " transcode" : ""));
    set_formats(c.formats);
    // A different size per row, so a byte count taken from another row's track would show. The
    // first row gets 1000 and the next 1001.
    const int64_t size = 1000 + n;
    // The numbered folder keeps paths unique; otherwise rows sharing a file name would update one
    // another's track. n is raised here, after the size has been taken from it, so the first row
    // is /lib/0/ with 1000 bytes.
    const TrackSpec spec = track("/lib/" + std::to_string(n++) + "/" + c.file).size(size);
    const int64_t id = add_track(spec);
    auto in = input(false, c.transcode);
    in.track_ids = {id};
    const SyncPlan p = plan(in);
    ASSERT_EQ(p.actions.size(), 1u);
    const SyncPlanAction& a = p.actions[0];
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.src, spec.path);
    EXPECT_EQ(a.track_id, id);
    EXPECT_EQ(a.playlist_id, std::nullopt);
    EXPECT_EQ(a.bytes, c.bytes_are_size ? size : 0);
    // Checks the folder and the padded track number for skipped tracks too, since a SKIP action
    // also carries the destination it would have had.
    EXPECT_TRUE(a.dst.starts_with((player() / "Music" / "Artist" / "Album" / "01 - ").string())) << a.dst;
    if (!c.dst_suffix.empty()) {
      EXPECT_TRUE(a.dst.ends_with(c.dst_suffix)) << a.dst;
    }
  }
}

TEST_F(SyncPlannerTest, DestinationsAreTheDeviceTrackPaths) {
  set_formats(R"(["mp3"])");
  // Names that strain path building: slashes, colons and question marks, a title with ".mp3"
  // inside it that replacing an extension by text search would damage, a three-digit, a missing
  // and a negative track number, an empty artist, names of dots and spaces, and a 300-character
  // title.
  struct Names {
    std::string artist, album, title;
    std::optional<int32_t> track_no;
  };
  const std::vector<Names> names = {
      {"AC/DC", "Back: In Black?", "Hells Bells", 1},
      {"AC/DC", "Back: In Black?", "Shoot.mp3 to .mp3 Thrill", 123},
      {"AC/DC", "Powerage", "Rock 'n' Roll Damnation", std::nullopt},
      {"", " . ", "...", 7},
      {"Sigur R\xC3\xB3s", "( )", std::string(300, 'x'), -4},
  };
  auto in = input();
  // The selection is an optional list, so it has to be given an empty vector before anything can
  // be pushed onto it.
  in.track_ids.emplace();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto spec = track("/lib/" + std::to_string(i) + ".flac")
                    .artist(names[i].artist)
                    .album(names[i].album)
                    .title(names[i].title);
    spec.track_no_ = names[i].track_no;
    in.track_ids->push_back(add_track(spec));
  }
  const SyncPlan p = plan(in);
  ASSERT_EQ(p.actions.size(), names.size());
  // Multisets leave the order aside but still count repeats, so two tracks wrongly sharing one
  // path would not pass unnoticed.
  std::multiset<std::string> planned, expected;
  for (const auto& action : p.actions) planned.insert(action.dst);
  for (const Names& n : names) {
    // The sources are .flac and the device takes mp3 alone, so the expected paths are built with
    // the converted extension, not the source's.
    expected.insert(
        sanitize::build_device_track_path(player(), n.artist, n.album, n.track_no, n.title, "mp3").string());
  }
  EXPECT_EQ(planned, expected);
}

TEST_F(SyncPlannerTest, UpToDateFollowsTheManifestTheDatabaseAndTheDeviceFile) {
  const int64_t id = add_track(track("/lib/a.mp3").size(4000));
  const fs::path dst = music("Artist/Album/01 - Song.mp3");
  place(dst, 4000);
  auto in = input();
  in.track_ids = {id};
  // Plans afresh on each call, so it sees whatever the test has just changed in the manifest, the
  // database or on the player. If there is no action it returns an empty one, and the comparison
  // fails instead of reading past the end.
  auto only = [&] {
    const SyncPlan p = plan(in);
    EXPECT_EQ(p.actions.size(), 1u);
    return p.actions.empty() ? SyncPlanAction{} : p.actions[0];
  };

  // No manifest: the file is there, but nothing says it is this track.
  EXPECT_EQ(only().reason, "File changed, will overwrite");

  // Now the library row, the manifest entry and the device file agree on 4000 bytes, and row and
  // entry agree on the time. The steps below upset one of these at a time.
  save_manifest(device_id_, {{dst.string(), 4000}});
  SyncPlanAction a = only();
  EXPECT_EQ(a.action, "SKIP");
  EXPECT_EQ(a.reason, "Already up to date");
  EXPECT_EQ(a.bytes, 0);

  // Device id 0 (what a player without a manifest file reads as) is this device's.
  save_manifest(0, {{dst.string(), 4000}});
  EXPECT_EQ(only().reason, "Already up to date");

  // Another device's manifest counts for nothing.
  save_manifest(device_id_ + 1, {{dst.string(), 4000}});
  a = only();
  EXPECT_EQ(a.action, "COPY");
  EXPECT_EQ(a.reason, "File changed, will overwrite");
  EXPECT_EQ(a.bytes, 4000);

  // The device file cut short.
  save_manifest(device_id_, {{dst.string(), 4000}});
  // The manifest still says 4000, so this shows that the entry alone is not enough: the real file
  // is measured as well. Restoring the length brings the skip back even though resizing changed
  // the file's own time on the player, so that time plays no part.
  fs::resize_file(dst, 10);
  EXPECT_EQ(only().reason, "File changed, will overwrite");
  fs::resize_file(dst, 4000);
  EXPECT_EQ(only().reason, "Already up to date");

  // The library's file time text changed (the source file is never read).
  add_track(track("/lib/a.mp3").size(4000).mtime("2024-01-01T00:00:01Z"));
  EXPECT_EQ(only().reason, "File changed, will overwrite");

  // Gone from the player.
  fs::remove(dst);
  EXPECT_EQ(only().reason, "New file");
}

TEST_F(SyncPlannerTest, ConvertedTracksArePlannedOnEveryRun) {
  set_formats(R"(["mp3"])");
  const int64_t id = add_track(track("/lib/a.flac").size(7000));
  const fs::path dst = music("Artist/Album/01 - Song.mp3");
  place(dst, 7000);
  // For a plain copy this setup would be a skip, as file, manifest entry and library row agree on
  // 7000 bytes. A converted track is planned regardless, and its bytes are counted from the source
  // size.
  save_manifest(device_id_, {{dst.string(), 7000}});
  auto in = input();
  in.track_ids = {id};
  const SyncPlan p = plan(in);
  EXPECT_EQ(words(p), std::vector<std::string>{"TRANSCODE_COPY"});
  EXPECT_EQ(p.total_bytes, 7000);
}

// The tracks differ in source folder alone, so artist, album, number and title give one path. The
// planner neither merges them nor renames one.
TEST_F(SyncPlannerTest, TracksMappingToOneDestinationEachGetAnAction) {
  const int64_t a = add_track(track("/lib/x/a.mp3"));
  const int64_t b = add_track(track("/lib/y/a.mp3"));
  auto in = input();
  in.track_ids = {a, b};
  const SyncPlan p = plan(in);
  ASSERT_EQ(p.actions.size(), 2u);
  EXPECT_EQ(p.actions[0].dst, p.actions[1].dst);
}

TEST_F(SyncPlannerTest, UnsafeDestinationsGetNoAction) {
  // The album folder is a link off the player.
  fs::create_directories(root() / "elsewhere");
  // The artist folder is a real one, so the link sits in the middle of the destination path.
  // Checking just the last part of the path would miss it.
  fs::create_directories(music("Artist"));
  fs::create_directory_symlink(root() / "elsewhere", music("Artist/Album"));
  const int64_t linked = add_track(track("/lib/a.mp3"));
  const int64_t fine = add_track(track("/lib/b.mp3").album("Other"));
  // The destination file itself is a link.
  const int64_t leaf = add_track(track("/lib/c.mp3").album("Leaf"));
  // Gives the link below an existing target, so it is refused for being a link and not for leading
  // nowhere.
  place(root() / "elsewhere" / "x.mp3", 1);
  fs::create_directories(music("Artist/Leaf"));
  fs::create_symlink(root() / "elsewhere" / "x.mp3", music("Artist/Leaf/01 - Song.mp3"));
  auto in = input();
  in.track_ids = {linked, fine, leaf};
  const SyncPlan p = plan(in);
  // The refused tracks leave no SKIP either, and they do not make the whole plan fail: the one
  // remaining action belongs to the ordinary track.
  ASSERT_EQ(p.actions.size(), 1u);
  EXPECT_EQ(p.actions[0].track_id, fine);
}

// ---- gathering ----

TEST_F(SyncPlannerTest, GatheringOrderAndDuplicates) {
  const int64_t single = add_track(track("/lib/s.mp3").artist("Solo").album("One"));
  const int64_t a1 = add_track(track("/lib/a1.mp3").album("A").track_no(1).title("A1"));
  const int64_t a2 = add_track(track("/lib/a2.mp3").album("A").track_no(2).title("A2"));
  // Disc order comes before track order.
  const int64_t b_disc2 = add_track(track("/lib/b21.mp3").album("B").track_no(1).title("B21").disc_no(2));
  const int64_t b_disc1 = add_track(track("/lib/b12.mp3").album("B").track_no(2).title("B12").disc_no(1));
  const int64_t extra = add_track(track("/lib/e.mp3").artist("Extra").album("E"));
  // The last two are also reached through the album and track selections, so just the first item
  // should add a new track here.
  const int64_t playlist = add_playlist("Mix", {extra, a1, single});

  auto in = input();
  in.track_ids = {single};
  // B is picked before A to show that albums follow the selection, not their ids or names. The
  // repeated B and the unknown id must add nothing.
  in.album_ids = {album_id("B", "Artist"), 999999, album_id("A", "Artist"), album_id("B", "Artist")};
  in.playlist_ids = {playlist};
  const SyncPlan p = plan(in);
  std::vector<std::optional<int64_t>> ids;
  for (const auto& action : p.actions) ids.push_back(action.track_id);
  // Directly picked tracks come first, then albums, then playlists, and a track keeps the place
  // where it was first met. So the playlist adds extra alone, and its own action closes the list
  // without a track id.
  const std::vector<std::optional<int64_t>> expected = {single, b_disc1, b_disc2, a1, a2, extra, std::nullopt};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(p.actions.back().action, "CREATE_PLAYLIST_M3U");
}

TEST_F(SyncPlannerTest, NothingGatheredGivesAPlanWithoutActionsWhateverTheOptions) {
  add_track(track("/lib/a.mp3"));
  place(music("Old/Album/01 - x.mp3"), 10);
  const int64_t empty_playlist = add_playlist("Empty", {});
  // The four share the widest options and differ in selection: nothing set, an empty list, unknown
  // ids, and an empty playlist named twice.
  std::vector<SyncPlanInput> inputs(4, input(true, true, true));
  inputs[1].track_ids = std::vector<int64_t>{};
  inputs[2].track_ids = {424242};
  inputs[2].album_ids = {424242};
  inputs[2].playlist_ids = {424242};
  inputs[3].playlist_ids = {empty_playlist, empty_playlist};
  for (const SyncPlanInput& in : inputs) {
    const SyncPlan p = plan(in);
    // With delete extras on, an empty selection must not turn into a plan that clears the player.
    // The device fields are still filled in. The empty playlist gets no action here, though it
    // does when other tracks are gathered.
    EXPECT_EQ(p, (SyncPlan{device_id_, "Player", player().string(), {}, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(fs::exists(music("Old/Album/01 - x.mp3")));
}

TEST_F(SyncPlannerTest, PlaylistActions) {
  const int64_t a = add_track(track("/lib/a.mp3").title("A"));
  const int64_t b = add_track(track("/lib/b.mp3").title("B"));
  const int64_t c = add_track(track("/lib/c.mp3").title("C"));
  const int64_t trip = add_playlist("Road: Trip", {a, b, c});
  const int64_t empty = add_playlist("Empty", {});
  auto in = input();
  in.track_ids = {a};
  // The unknown id drops out, but a playlist named twice gets two actions, unlike tracks and
  // albums, whose repeats are dropped.
  in.playlist_ids = {trip, 31337, empty, trip};
  const SyncPlan p = plan(in);
  // Skips the track actions. Track a is picked directly and through the playlist but gathered
  // once, so a, b and c fill the first three places.
  const std::vector<SyncPlanAction> playlists(p.actions.begin() + 3, p.actions.end());
  ASSERT_EQ(playlists.size(), 3u);
  // The colon is replaced in the file name, while the reason quotes the playlist's name unchanged.
  EXPECT_EQ(playlists[0], (SyncPlanAction{"CREATE_PLAYLIST_M3U", "playlist:" + std::to_string(trip),
                                          (player() / "Playlists" / "Road_ Trip.m3u").string(), std::nullopt, trip, 0,
                                          "3 tracks in \"Road: Trip\""}));
  EXPECT_EQ(playlists[1].reason, "0 tracks in \"Empty\"");
  EXPECT_EQ(playlists[2], playlists[0]);
  EXPECT_EQ(p.total_playlist, 3u);
}

// ---- deletions ----

TEST_F(SyncPlannerTest, DeleteScope) {
  const int64_t kept = add_track(track("/lib/a.mp3").artist("Abba").album("A").title("x"));
  const fs::path planned = music("Abba/A/01 - x.mp3");
  // Smaller than the 1000 bytes in the library, so the total checked below can tell whether the
  // library size or the device file's size was counted.
  place(planned, 100);
  place(music("Gone/Album/02 - y.mp3"), 321);
  // This and the next two files lie outside Music, so they must not be listed although nothing in
  // the selection accounts for them.
  place(player() / "Playlists" / "old.m3u", 5);
  place(player() / "notes.txt", 5);
  place(player() / ".velquin" / "other.json", 5);
  // Links are never listed nor followed.
  place(root() / "outside" / "z.mp3", 9);
  fs::create_directory_symlink(root() / "outside", music("Linked"));
  fs::create_symlink(root() / "outside" / "z.mp3", music("Gone/Album/link.mp3"));
  // The same file under another name: on case-insensitive players this is
  // the planned file itself, so it must never be deleted.
  fs::create_directories(music("ABBA/A"));
  // A hard link gives one file two names on a case-sensitive disk too. Comparing paths as text
  // would list this one as an extra; the planner has to recognise that both names lead to the same
  // file.
  fs::create_hard_link(planned, music("ABBA/A/01 - x.mp3"));

  auto in = input(true);
  in.track_ids = {kept};
  const SyncPlan p = plan(in);
  ASSERT_EQ(dsts_of(p, "DELETE"), std::vector<std::string>{music("Gone/Album/02 - y.mp3").string()});
  // Deletions come after track actions, and nothing here adds a playlist action, so the deletion
  // is last.
  const SyncPlanAction& del = p.actions.back();
  EXPECT_EQ(del, (SyncPlanAction{"DELETE", "", music("Gone/Album/02 - y.mp3").string(), std::nullopt, std::nullopt, 321,
                                 "Not in sync selection"}));
  EXPECT_EQ(p.total_delete, 1u);
  EXPECT_EQ(p.total_bytes, 1000);  // the track's library size; deletions add nothing

  // Without delete-extras, nothing is listed.
  in.options.delete_extras = false;
  EXPECT_EQ(dsts_of(plan(in), "DELETE").size(), 0u);
}

// Enough tracks that placing is shared out in several batches.
TEST_F(SyncPlannerTest, LargeSelectionKeepsGatheringOrderAndEveryPlannedFile) {
  std::vector<int64_t> album_ids;
  std::vector<std::optional<int64_t>> expected;
  for (int a = 0; a < 70; ++a) {
    const std::string album = "Album " + std::to_string(a);
    std::vector<int64_t> ids;
    for (int t = 1; t <= 10; ++t) {
      ids.push_back(add_track(track("/lib/" + std::to_string(a) + "/" + std::to_string(t) + ".mp3")
                                  .album(album)
                                  .track_no(t)
                                  .title("T" + std::to_string(t))));
      // The names must match the planned ones, with the number padded to two digits: 3 gives "03 -
      // T3.mp3" and 10 gives "10 - T10.mp3". There is no manifest, so the tracks still count as
      // copies, but their files must not be taken for extras.
      place(music("Artist/" + album + "/" + (t < 10 ? "0" : "") + std::to_string(t) + " - T" + std::to_string(t) +
                  ".mp3"),
            1000);
    }
    album_ids.push_back(album_id(album, "Artist"));
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  // Selected in reverse: the plan follows the selection, not the ids.
  std::reverse(album_ids.begin(), album_ids.end());
  std::vector<std::optional<int64_t>> reversed;
  // Ten ids per album were stored in a row, so album 69 takes positions 690 to 699, album 68 takes
  // 680 to 689, and so on down to 0 to 9.
  for (int a = 69; a >= 0; --a)
    reversed.insert(reversed.end(), expected.begin() + a * 10, expected.begin() + a * 10 + 10);
  // A late track's file under a second name, and one file nobody selected.
  fs::create_directories(music("ARTIST/Album 30"));
  // The second name must be matched to a planned file among all 700, whichever batch placed that
  // track.
  fs::create_hard_link(music("Artist/Album 30/01 - T1.mp3"), music("ARTIST/Album 30/01 - T1.mp3"));
  place(music("Artist/Gone/01 - x.mp3"), 5);

  auto in = input(true);
  in.album_ids = album_ids;
  const SyncPlan p = plan(in);
  std::vector<std::optional<int64_t>> ids;
  for (const auto& action : p.actions) {
    // Deletions carry no track id and would add empty entries to the list being compared.
    if (action.action != "DELETE") ids.push_back(action.track_id);
  }
  EXPECT_EQ(ids, reversed);
  EXPECT_EQ(dsts_of(p, "DELETE"), std::vector<std::string>{music("Artist/Gone/01 - x.mp3").string()});
  EXPECT_EQ(p.total_copy, 700u);
}

TEST_F(SyncPlannerTest, CoversAndDeletion) {
  const int64_t kept = add_track(track("/lib/a.mp3").album("Kept"));
  // The album has no cached art, so no cover action is planned for it. With covers on, its cover
  // is still spared because it stands in the folder of a planned track.
  place(music("Artist/Kept/cover.jpg"), 50);
  place(music("Artist/Dropped/cover.jpg"), 50);
  place(music("Artist/Dropped/01 - Song.mp3"), 50);
  auto in = input(true, true, true);
  in.track_ids = {kept};
  std::vector<std::string> deleted = dsts_of(plan(in), "DELETE");
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{music("Artist/Dropped/01 - Song.mp3").string(),
                                               music("Artist/Dropped/cover.jpg").string()}));

  // With covers off the same file counts as an extra, so the list gains the kept album's cover.
  in.options.include_album_art = false;
  deleted = dsts_of(plan(in), "DELETE");
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{music("Artist/Dropped/01 - Song.mp3").string(),
                                               music("Artist/Dropped/cover.jpg").string(),
                                               music("Artist/Kept/cover.jpg").string()}));
}

TEST_F(SyncPlannerTest, CollectFilesRecursiveListsRegularFilesDepthFirst) {
  const fs::path top = root() / "tree";
  place(top / "a" / "1", 1);
  place(top / "a" / "deep" / "2", 1);
  place(top / "b" / "3", 1);
  place(top / "4", 1);
  fs::create_symlink(top / "4", top / "link");
  fs::create_directory_symlink(top / "a", top / "dirlink");
  const std::vector<fs::path> files = file_system::collect_files_recursive(top);
  // Folder listing order is not specified, so the files are compared as a set. The size check that
  // follows catches a file listed twice, which a set would hide.
  const std::set<fs::path> listed(files.begin(), files.end());
  EXPECT_EQ(listed, (std::set<fs::path>{top / "a" / "1", top / "a" / "deep" / "2", top / "b" / "3", top / "4"}));
  EXPECT_EQ(files.size(), listed.size());
  // A folder's files stand together where the folder stands.
  auto at = [&](const fs::path& p) { return std::find(files.begin(), files.end(), p) - files.begin(); };
  // These are the two files under "a", so they must be neighbours whichever comes first. A walk
  // that finished one level before going deeper could put "4" or b's file between them.
  EXPECT_EQ(std::abs(at(top / "a" / "1") - at(top / "a" / "deep" / "2")), 1);
  EXPECT_TRUE(file_system::collect_files_recursive(root() / "missing").empty());
  EXPECT_TRUE(file_system::collect_files_recursive(top / "4").empty());
}

// ---- covers ----

class SyncPlannerCovers : public SyncPlannerTest {
 protected:
  // Cached art for an album: the named files with exact sizes.
  void cache_art(int64_t album, const std::vector<std::pair<std::string, int64_t>>& files) {
    // Albums can share this folder because the cached files are named after the album id.
    const fs::path cache = root() / "art_cache";
    for (const auto& [name, size] : files) place(cache / name, size);
    // Records the cache folder for the album; the planner then has to find the files in it by
    // name.
    auto set = db().update_album_art(album, "folder", cache.string(), std::nullopt);
    ASSERT_TRUE(set) << set.error();
  }
  fs::path cache(const std::string& name) const { return root() / "art_cache" / name; }
};

TEST_F(SyncPlannerCovers, SourcesSizesAndFolders) {
  const int64_t big = add_track(track("/lib/1.mp3").artist("B").album("Big"));
  const int64_t small = add_track(track("/lib/2.mp3").artist("A").album("Small"));
  const int64_t bare = add_track(track("/lib/3.mp3").artist("C").album("Bare"));
  const int64_t big_id = album_id("Big", "B");
  const int64_t small_id = album_id("Small", "A");
  // Both files exist, so the plan has to choose: the "_300" one wins, which shows as 300 bytes
  // instead of 900. The other album has just the plain file and falls back to it.
  cache_art(big_id, {{std::to_string(big_id) + "_300.jpg", 300}, {std::to_string(big_id) + ".jpg", 900}});
  cache_art(small_id, {{std::to_string(small_id) + ".jpg", 200}});

  auto in = input(false, true, true);
  in.track_ids = {big, small, bare};
  SyncPlan p = plan(in);
  // Three track copies come first. After them the covers are ordered by folder, so A/Small
  // precedes B/Big although B was selected first.
  const std::vector<SyncPlanAction> covers(p.actions.begin() + 3, p.actions.end());
  // Sorted by folder; "Bare" has no cached art and gets nothing.
  ASSERT_EQ(covers.size(), 2u);
  EXPECT_EQ(covers[0], (SyncPlanAction{"COPY_ART", cache(std::to_string(small_id) + ".jpg").string(),
                                       music("A/Small/cover.jpg").string(), std::nullopt, std::nullopt, 200,
                                       "Album art for \"Small\""}));
  EXPECT_EQ(covers[1].src, cache(std::to_string(big_id) + "_300.jpg").string());
  EXPECT_EQ(covers[1].bytes, 300);
  EXPECT_EQ(p.total_art, 2u);
  // Three tracks of 1000 bytes plus covers of 200 and 300 make 3500.
  EXPECT_EQ(p.total_bytes, 3 * 1000 + 500);

  // A cover of the source's size is current without a manifest entry; with
  // an entry, the entry's size decides (the cover must still exist).
  place(music("A/Small/cover.jpg"), 200);
  place(music("B/Big/cover.jpg"), 300);
  // The cover on the player matches the 300-byte source, but the entry says 999 and outranks it,
  // so the cover is copied again.
  save_manifest(device_id_, {{music("B/Big/cover.jpg").string(), 999}});
  p = plan(in);
  EXPECT_EQ(p.actions[3].action, "SKIP");
  EXPECT_EQ(p.actions[3].reason, "Album art already up to date");
  EXPECT_EQ(p.actions[3].bytes, 0);
  EXPECT_EQ(p.actions[4].action, "COPY_ART");
  // The skipped cover is counted together with skipped tracks.
  EXPECT_EQ(p.total_skip, 1u);

  // Another device's manifest is set aside: the cover file's own size decides.
  save_manifest(device_id_ + 1, {{music("B/Big/cover.jpg").string(), 999}});
  EXPECT_EQ(plan(in).actions[4].action, "SKIP");
}

TEST_F(SyncPlannerCovers, CompilationOverTwoArtistsGetsACoverPerFolder) {
  // Folders are named after the track artist, while the album row belongs to "Various". One album
  // id therefore spreads over two folders, and both need the cover.
  const int64_t x = add_track(track("/lib/x.mp3").artist("X").album("Hits").title("X").album_artist("Various"));
  const int64_t y = add_track(track("/lib/y.mp3").artist("Y").album("Hits").title("Y").album_artist("Various"));
  const int64_t hits = album_id("Hits", "Various");
  cache_art(hits, {{std::to_string(hits) + "_300.jpg", 30}});
  auto in = input(false, true, true);
  in.album_ids = {hits};
  const SyncPlan p = plan(in);
  EXPECT_EQ(dsts_of(p, "COPY_ART"),
            (std::vector<std::string>{music("X/Hits/cover.jpg").string(), music("Y/Hits/cover.jpg").string()}));
  EXPECT_EQ(p.actions[0].track_id, x);
  EXPECT_EQ(p.actions[1].track_id, y);
}

// ---- plan shape and failures ----

TEST_F(SyncPlannerTest, ActionOrderTotalsAndJson) {
  set_formats(R"(["mp3"])");
  const int64_t copy = add_track(track("/lib/a.mp3").track_no(1).title("A"));
  const int64_t convert = add_track(track("/lib/b.flac").track_no(2).title("B").size(5000));
  const int64_t skip = add_track(track("/lib/c.dsf").track_no(3).title("C"));
  const int64_t playlist = add_playlist("P", {copy});
  place(music("Old/x.mp3"), 77);
  auto in = input(true, true, true);
  in.track_ids = {copy, convert, skip};
  in.playlist_ids = {playlist};
  const SyncPlan p = plan(in);
  // Track actions keep the selection order, whatever their kind; deletions follow, and playlists
  // come last. Covers are switched on but no art is cached, so no cover action appears.
  EXPECT_EQ(words(p), (std::vector<std::string>{"COPY", "TRANSCODE_COPY", "SKIP", "DELETE", "CREATE_PLAYLIST_M3U"}));
  EXPECT_EQ(p.total_copy, 1u);
  EXPECT_EQ(p.total_transcode, 1u);
  EXPECT_EQ(p.total_skip, 1u);
  EXPECT_EQ(p.total_delete, 1u);
  EXPECT_EQ(p.total_playlist, 1u);
  EXPECT_EQ(p.total_art, 0u);
  // 1000 for the copy and 5000 for the conversion. The skipped track, the 77-byte deletion and the
  // playlist add nothing.
  EXPECT_EQ(p.total_bytes, 6000);
  EXPECT_EQ(p.device_root, player().string());

  const json::Json written = models::to_json(p);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  // The keys are compared as an ordered list, so moving a field in the written JSON fails this
  // test even if its content is unchanged.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"device_id", "device_name", "device_root", "actions", "total_bytes", "total_copy",
                                      "total_skip", "total_delete", "total_transcode", "total_playlist", "total_art"}));
  // Absent ids are written as null, not left out. The path is pasted in unescaped, which holds as
  // long as it has no quotes, backslashes or control characters.
  EXPECT_EQ(written["actions"][3].dump(),
            R"({"action":"DELETE","src":"","dst":")" + music("Old/x.mp3").string() +
                R"(","track_id":null,"playlist_id":null,"bytes":77,"reason":"Not in sync selection"})");
}

TEST_F(SyncPlannerTest, InvalidUtf8InPlayerPathsBecomesReplacementCharacters) {
  place(music("Old/bad\xFFname.mp3"), 3);
  const int64_t id = add_track(track("/lib/a.mp3"));
  auto in = input(true);
  in.track_ids = {id};
  // The byte FF cannot occur in UTF-8. It becomes one U+FFFD, which is EF BF BD, and the valid
  // text around it is kept.
  EXPECT_EQ(dsts_of(plan(in), "DELETE"), std::vector<std::string>{music("Old/bad\xEF\xBF\xBDname.mp3").string()});
}

TEST_F(SyncPlannerTest, FailingStepsAndTheirTexts) {
  const int64_t track_id = add_track(track("/lib/a.mp3"));
  const int64_t album = album_id("Album", "Artist");
  const int64_t playlist = add_playlist("P", {track_id});
  // break_sql removes or renames the table that one step reads, and select picks just enough to
  // reach that step. The first and last rows select nothing, so the device and the music folders
  // are read even for an empty selection.
  struct Case {
    const char* name;
    const char* break_sql;
    std::function<void(SyncPlanInput&)> select;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"device table", "DROP TABLE devices", [](auto&) {}, "Failed to load device: no such table: devices"},
      {"tracks", "ALTER TABLE tracks RENAME TO t2", [&](auto& in) { in.track_ids = {track_id}; },
       "Failed to fetch tracks: no such table: tracks"},
      {"albums", "ALTER TABLE albums RENAME TO a2", [&](auto& in) { in.album_ids = {album}; },
       "Failed to fetch album: no such table: albums"},
      {"album tracks", "ALTER TABLE tracks RENAME TO t2", [&](auto& in) { in.album_ids = {album}; },
       "Failed to fetch album tracks: no such table: tracks"},
      {"playlist tracks", "ALTER TABLE playlist_items RENAME TO p2", [&](auto& in) { in.playlist_ids = {playlist}; },
       "Failed to fetch playlist tracks: no such table: playlist_items"},
      {"playlist", "ALTER TABLE playlists RENAME TO p2", [&](auto& in) { in.playlist_ids = {playlist}; },
       "Failed to fetch playlist: no such table: playlists"},
      {"music folders", "DROP TABLE music_folders", [](auto&) {},
       "Failed to load music folders: no such table: music_folders"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SQLite undoes table changes along with a savepoint, so one database serves all the rows.
    // ROLLBACK TO restores the tables but leaves the savepoint open, which is why RELEASE has to
    // follow.
    exec("SAVEPOINT broken");
    exec(c.break_sql);
    auto in = input();
    c.select(in);
    auto planned = build_sync_plan(db(), in);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), c.expected_prefix);
    exec("ROLLBACK TO broken");
    exec("RELEASE broken");
  }
}

TEST_F(SyncPlannerTest, DeviceAndRootRefusals) {
  auto in = input();
  // An id no profile has. The selection stays empty throughout this test, so these refusals come
  // before the question of whether there is anything to sync.
  in.device_id = device_id_ + 100;
  auto planned = build_sync_plan(db(), in);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), "Device not found");

  // The root check's own text, unchanged.
  auto gone = db().save_device_profile("Gone", (root() / "unplugged").string(), "[]", "", std::nullopt);
  ASSERT_TRUE(gone);
  in.device_id = gone->id;
  planned = build_sync_plan(db(), in);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), volumes::validate_device_root((root() / "unplugged").string()).error());

  // A player root inside a music folder: deleting extras would list library files.
  fs::create_directories(root() / "music" / "player");
  ASSERT_TRUE(db().add_music_folder((root() / "music").string()));
  auto inside = db().save_device_profile("Inside", (root() / "music" / "player").string(), "[]", "", std::nullopt);
  ASSERT_TRUE(inside);
  in.device_id = inside->id;
  planned = build_sync_plan(db(), in);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error(), "Device root must not overlap a music folder");
}

}  // namespace
}  // namespace velquin::sync
