// Album art and artist image commands through the harness protocol, on real
// folders, MP3s tagged with TagLib, images encoded by the tests and a real
// library.db.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/command_harness.h"
#include "artwork/online_lookup.h"
#include "artwork/service_settings.h"
#include "common/hash.h"
#include "common/json_fields.h"
#include "common/sqlite.h"
#include "common/worker.h"
#include "library/image_fixtures.h"
#include "library/library_fixtures.h"
#include "support/fake_services.h"
#include "support/recording_sink.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::make_mp3;
using testing::write_file;

// Fixture for commands that touch images. A test lays out album folders under the harness's root,
// sends command lines, and then checks the answer together with the traces left behind: the row in
// the database and the files in the art cache. The SQL helpers go straight to the database of
// state_, past the commands, both to prepare rows and to read results.
class ArtCommands : public testing::CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    // canonical fails on a path that does not exist, so the root is resolved first and "music"
    // appended afterwards. Resolving it keeps a symlink in the temporary path from making these
    // paths differ from resolved ones.
    music_ = fs::canonical(root()) / "music";
    fs::create_directories(music_);
  }

  // Callers vary `red` to tell covers apart; green and blue stay at 40.
  static std::string jpeg(uint8_t red, int width = 16, int height = 16) {
    return as_text(testing::solid_rgb_jpeg(width, height, red, 40, 40));
  }

  // One album folder with one track; a cover file when `cover` is given.
  void make_album(const std::string& name, const std::string& cover = {}) {
    // The folder and the tags are given the same name, and album_id later finds the row by it.
    make_mp3(music_ / name / "01.mp3", testing::album_tags(name));
    if (!cover.empty()) write_file(music_ / name / "cover.jpg", cover);
  }

  // Adds the music folder and scans it (which runs the album-art pass).
  void add_and_scan() {
    // The folder must be known before the scan, so both commands go into one run in this order. A
    // failed ASSERT leaves just this helper; the calling test goes on.
    auto output = run({line("add_music_folder", "{\"path\":" + quoted(music_.string()) + "}"), line("scan_library")});
    ASSERT_EQ(output.size(), 2u);
    ASSERT_NE(output[1].find("\"ok\""), std::string::npos) << output[1];
  }

  // The name is pasted into the SQL as it is, so it must not contain a single quote.
  int64_t album_id(const std::string& name) { return query_int("SELECT id FROM albums WHERE name = '" + name + "'"); }

  // Takes the database lock for one query and gives it up on return, before the next command needs
  // it. A failed query marks the test as failed and yields -1, so the test can run on.
  int64_t query_int(const std::string& sql) {
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    auto value = sqlite::query_value<int64_t>((*guard)->connection(), sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
  }

  // Unlike query_int, a failed query is not reported here: the error text comes back in angle
  // brackets, and the caller's comparison then fails and shows it.
  std::string query_text(const std::string& sql) {
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    auto value = sqlite::query_value<std::string>((*guard)->connection(), sql);
    return value ? *value : "<" + value.error() + ">";
  }

  void exec(const std::string& sql) {
    auto guard = state_->database->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->connection().exec(sql)) << sql;
  }

  fs::path art_cache() const { return data_home() / "velquin" / "art_cache"; }
  // The id 5 gives 5.jpg, and with the suffix "_64" it gives 5_64.jpg.
  fs::path cached(int64_t id, const std::string& suffix = "") const {
    return art_cache() / (std::to_string(id) + suffix + ".jpg");
  }

  // Picks the name of the id argument from the command's name: "artist" in it means artistId,
  // anything else albumId. `extra` is raw JSON that has to begin with a comma: the id 3 with
  // ,"imagePath":"/x" becomes {"albumId":3,"imagePath":"/x"}.
  std::string art_call(const std::string& cmd, int64_t id, const std::string& extra = "") {
    const std::string key = cmd.find("artist") != std::string::npos ? "artistId" : "albumId";
    return call(line(cmd, "{\"" + key + "\":" + std::to_string(id) + extra + "}"));
  }

  fs::path music_;
};

TEST_F(ArtCommands, AnAlbumWithoutArtAnswersNoneAndTheArgumentIsReadStrictly) {
  make_album("Bare");
  add_and_scan();
  const int64_t id = album_id("Bare");
  EXPECT_EQ(art_call("get_album_art", id),
            ok("get_album_art",
               R"({"album_id":)" + std::to_string(id) + R"(,"art_source":"none","art_hash":null,"has_art":false})"));
  // The id is sent as a string, which must not be converted to a number. rfind with position 0 can
  // match only at the start, so the result 0 means "begins with"; the reader's own wording after
  // the prefix is left open.
  EXPECT_EQ(call(line("get_album_art", R"({"albumId":"3"})"))
                .rfind(R"({"cmd":"get_album_art","err":"invalid args `albumId` for command `get_album_art`: )", 0),
            0u);
  EXPECT_EQ(art_call("get_album_art", 99), err("get_album_art", "Album 99 not found"));
}

TEST_F(ArtCommands, ManualAlbumArtMustLieInsideAMusicFolderByWholeComponents) {
  make_album("Rock");
  add_and_scan();
  const int64_t id = album_id("Rock");
  const std::string cover = jpeg(200, 40, 20);
  // Written after the scan, so the album still has the source "none", the state that the refusals
  // below must leave in place.
  write_file(music_ / "Rock" / "picked.jpg", cover);
  // A neighbour whose name only starts like the folder's.
  const fs::path neighbour = fs::canonical(root()) / "musicabilly" / "x.jpg";
  // The text of the music folder's path is a prefix of this one, so a comparison by characters
  // would let the file in. By components, "musicabilly" and "music" are simply different names.
  write_file(neighbour, cover);
  const fs::path outside = fs::canonical(root()) / "elsewhere.jpg";
  write_file(outside, cover);
  fs::create_symlink(music_ / "Rock" / "picked.jpg", music_ / "Rock" / "link.jpg");
  // NOLINTNEXTLINE(bugprone-string-constructor): one byte over the 20 MiB cap, on purpose
  write_file(music_ / "Rock" / "huge.jpg", std::string(20'971'521, 'x'));
  // Opening a FIFO for reading blocks until a writer opens it, and here none ever does.
  ASSERT_EQ(::mkfifo((music_ / "Rock" / "pipe.jpg").c_str(), 0644), 0);  // must not hang the command

  struct Case {
    fs::path path;
    std::string answer;
  };
  // Each path breaks one rule. The link points to picked.jpg, which is accepted further down, so
  // it is refused for being a link and not for its target.
  const std::vector<Case> refused = {
      {outside, "Path is not within any allowed music folder"},
      {neighbour, "Path is not within any allowed music folder"},
      {music_ / "Rock" / "link.jpg", "Symlinks are not allowed"},
      {music_ / "Rock" / "huge.jpg", "Image file exceeds maximum size"},
      {music_ / "Rock" / "missing.jpg", "Invalid path: No such file or directory"},
      {music_ / "Rock" / "pipe.jpg", "Failed to read file: not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(art_call("set_album_art_manual", id, ",\"imagePath\":" + quoted(c.path.string())),
              err("set_album_art_manual", c.answer));
    // A refusal must come before any write: neither a cache file nor a changed row may remain.
    EXPECT_FALSE(fs::exists(cached(id)));
    EXPECT_EQ(query_text("SELECT art_source FROM albums WHERE id = " + std::to_string(id)), "none");
  }

  // The expected hash is that of the chosen file's own bytes, not of the images that the cache
  // makes from it.
  const std::string hash = hash::sha256_hex(testing::as_bytes(cover));
  EXPECT_EQ(art_call("set_album_art_manual", id, ",\"imagePath\":" + quoted((music_ / "Rock" / "picked.jpg").string())),
            ok("set_album_art_manual", R"({"album_id":)" + std::to_string(id) +
                                           R"(,"art_source":"manual","art_hash":")" + hash + R"(","has_art":true})"));
  for (const char* suffix : {"", "_64", "_300"}) EXPECT_TRUE(fs::exists(cached(id, suffix))) << suffix;
  // For albums this column holds the cache folder; for artists image_cache_path holds the file
  // itself.
  EXPECT_EQ(query_text("SELECT art_cache_path FROM albums WHERE id = " + std::to_string(id)), art_cache().string());

  // The row's word, not the files, says whether the album has art.
  for (const char* suffix : {"", "_64", "_300"}) fs::remove(cached(id, suffix));
  EXPECT_NE(art_call("get_album_art", id).find("\"has_art\":true"), std::string::npos);

  // An unknown album: the files are written first and stay.
  EXPECT_EQ(art_call("set_album_art_manual", 99, ",\"imagePath\":" + quoted((music_ / "Rock" / "picked.jpg").string())),
            err("set_album_art_manual", "Album 99 not found"));
  EXPECT_TRUE(fs::exists(cached(99, "_300")));
}

TEST_F(ArtCommands, RescanOfOneAlbumAndRemovalOfItsArt) {
  make_album("Covered", jpeg(10));
  add_and_scan();
  const int64_t id = album_id("Covered");
  EXPECT_TRUE(fs::exists(cached(id)));

  EXPECT_EQ(art_call("remove_album_art", id), ok("remove_album_art", "null"));
  for (const char* suffix : {"", "_64", "_300"}) EXPECT_FALSE(fs::exists(cached(id, suffix))) << suffix;
  EXPECT_EQ(art_call("get_album_art", id),
            ok("get_album_art",
               R"({"album_id":)" + std::to_string(id) + R"(,"art_source":"none","art_hash":null,"has_art":false})"));
  // Removing art from an unknown album succeeds, while get_album_art and rescan_album_art answer
  // "not found" for the same id.
  EXPECT_EQ(art_call("remove_album_art", 99), ok("remove_album_art", "null"));

  // Removal cleared the cache and the row but not cover.jpg in the music folder, so a rescan finds
  // the cover again and reports it as "folder".
  EXPECT_NE(art_call("rescan_album_art", id).find("\"art_source\":\"folder\""), std::string::npos);
  EXPECT_TRUE(fs::exists(cached(id, "_300")));

  // Tracks gone: the rescan finds nothing.
  exec("DELETE FROM tracks");
  // cover.jpg is still on disk and the album's row still exists, but no track is left to lead from
  // the album to its folder. That is an answer of "none", not an error.
  EXPECT_EQ(art_call("rescan_album_art", id),
            ok("rescan_album_art",
               R"({"album_id":)" + std::to_string(id) + R"(,"art_source":"none","art_hash":null,"has_art":false})"));
  EXPECT_EQ(art_call("rescan_album_art", 99), err("rescan_album_art", "Album 99 not found"));
}

TEST_F(ArtCommands, RescanAllCountsTheAlbumsWithArtAndKeepsChosenArt) {
  // Four albums end up with art: A1, A2 and A3 from their cover files and Chosen by hand. N1 and
  // N2 have no image.
  for (const char* name : {"A1", "A2", "A3"}) make_album(name, jpeg(30));
  for (const char* name : {"N1", "N2"}) make_album(name);
  make_album("Chosen", jpeg(90));
  add_and_scan();
  const int64_t chosen = album_id("Chosen");
  // Added after the scan, which has already given Chosen its folder cover. The manual choice
  // therefore replaces existing art, and cover.jpg remains beside it as a candidate that the
  // passes below must not take.
  write_file(music_ / "Chosen" / "mine.png", as_text(testing::solid_rgba_png(8, 8, 1, 2, 3, 255)));
  ASSERT_NE(
      art_call("set_album_art_manual", chosen, ",\"imagePath\":" + quoted((music_ / "Chosen" / "mine.png").string()))
          .find("\"manual\""),
      std::string::npos);
  const std::string hash = query_text("SELECT art_hash FROM albums WHERE id = " + std::to_string(chosen));
  // A file that is replaced by a new one gets another inode even if its bytes are the same, so
  // this shows a needless rewrite that the hash would hide.
  const auto inode = testing::inode_of(cached(chosen));

  // Every album with art counts, also those that had it before.
  EXPECT_EQ(call(line("rescan_all_missing_art")), ok("rescan_all_missing_art", "4"));
  // The second pass finds nothing new and still answers 4: the number is a total of albums with
  // art, not of changes.
  EXPECT_EQ(call(line("rescan_all_missing_art")), ok("rescan_all_missing_art", "4"));
  EXPECT_EQ(query_text("SELECT art_source FROM albums WHERE id = " + std::to_string(chosen)), "manual");
  EXPECT_EQ(query_text("SELECT art_hash FROM albums WHERE id = " + std::to_string(chosen)), hash);
  EXPECT_EQ(testing::inode_of(cached(chosen)), inode);

  const std::string missing = call(line("list_albums_missing_art"));
  EXPECT_NE(missing.find("\"name\":\"N1\""), std::string::npos);
  EXPECT_NE(missing.find("\"name\":\"N2\""), std::string::npos);
  EXPECT_EQ(missing.find("\"name\":\"A1\""), std::string::npos);

  // An album whose row cannot be written fails alone; the count leaves it out.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON albums WHEN NEW.name = 'A2' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // One missing size is enough to have A2 taken up again. With all three files in place its row
  // would not be updated, and the trigger would not fire.
  fs::remove(cached(album_id("A2"), "_300"));  // so that the pass has to write its row again
  ::testing::internal::CaptureStderr();
  // Of the four albums with art A2 now fails, which leaves A1, A3 and Chosen. The command itself
  // still answers ok; the failure shows on stderr alone.
  EXPECT_EQ(call(line("rescan_all_missing_art")), ok("rescan_all_missing_art", "3"));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stderr_text.find("[rescan_art] 1 art errors encountered\n"), std::string::npos) << stderr_text;
}

TEST_F(ArtCommands, ArtistImageRemoval) {
  // The stored paths point nowhere on purpose. Removal works on artist_<id>.jpg in the art cache,
  // as the cases below show, and not on the path in the row.
  exec("INSERT INTO artists (id, name, image_source, image_cache_path) VALUES (5, 'Five', 'manual', '/x/y.jpg')");
  exec("INSERT INTO artists (id, name, image_source, image_cache_path) VALUES (6, 'Six', 'online', '/x/z.jpg')");
  const fs::path five = art_cache() / "artist_5.jpg";
  fs::create_directories(five);  // a directory in the file's place
  // The file goes first and the row second: when the file cannot be removed, the row keeps
  // "manual" and still describes what is there.
  EXPECT_EQ(art_call("remove_artist_image", 5), err("remove_artist_image", "Failed to remove image: Is a directory"));
  EXPECT_EQ(query_text("SELECT image_source FROM artists WHERE id = 5"), "manual");

  // No file ever existed: success, and the row says so.
  EXPECT_EQ(art_call("remove_artist_image", 6), ok("remove_artist_image", "null"));
  // In SQL, joining text with NULL gives NULL, so IFNULL is needed to see the cleared path next to
  // the source.
  EXPECT_EQ(query_text("SELECT image_source || '|' || IFNULL(image_cache_path, 'null') FROM artists WHERE id = 6"),
            "none|null");

  // The row already says "none" at this point, yet a file under the artist's name is deleted all
  // the same.
  write_file(art_cache() / "artist_6.jpg", jpeg(1));
  EXPECT_EQ(art_call("remove_artist_image", 6), ok("remove_artist_image", "null"));
  EXPECT_FALSE(fs::exists(art_cache() / "artist_6.jpg"));
  // An unknown artist is no error, just as with remove_album_art.
  EXPECT_EQ(art_call("remove_artist_image", 77), ok("remove_artist_image", "null"));
  // Six counts as missing an image because the removal left its source at "none".
  EXPECT_NE(call(line("list_artists_missing_image")).find("\"name\":\"Six\""), std::string::npos);
}

TEST_F(ArtCommands, CacheDiagnostics) {
  make_album("D1", jpeg(1));
  make_album("D2", jpeg(2));
  add_and_scan();
  const std::string dir = art_cache().string();
  // Two albums with three files each, the plain one and the sizes _64 and _300, make 6.
  EXPECT_EQ(call(line("get_art_cache_diagnostics")),
            ok("get_art_cache_diagnostics",
               R"({"cache_dir":)" + quoted(dir) + R"(,"exists":true,"writable":true,"file_count":6,"error":null})"));
  // The check for writability creates this file and has to clear it away again, or the next count
  // would be one too high.
  EXPECT_FALSE(fs::exists(art_cache() / ".write_test"));

  // A directory where the probe goes: not writable (also for root, who may
  // write anywhere else).
  fs::create_directories(art_cache() / ".write_test");
  // The directory standing in the probe's place is counted like a file: 6 + 1 = 7. The cache still
  // exists, so just `writable` turns false, and the error names the folder.
  EXPECT_EQ(call(line("get_art_cache_diagnostics")),
            ok("get_art_cache_diagnostics",
               R"({"cache_dir":)" + quoted(dir) +
                   R"(,"exists":true,"writable":false,"file_count":7,"error":"Cache directory is not writable: )" +
                   dir + "\"}"));
}

TEST_F(ArtCommands, CacheDiagnosticsOfACacheThatIsAFile) {
  // The cache folder has to go before a plain file can take its name.
  fs::remove_all(art_cache());
  write_file(art_cache(), "not a folder");
  ::testing::internal::CaptureStderr();
  const std::string answer = call(line("get_art_cache_diagnostics"));
  ::testing::internal::GetCapturedStderr();
  const std::string dir = art_cache().string();
  // Something with that name is there, but `exists` asks for a directory. A cache that does not
  // exist is also neither writable nor counted.
  EXPECT_EQ(answer,
            ok("get_art_cache_diagnostics",
               R"({"cache_dir":)" + quoted(dir) +
                   R"(,"exists":false,"writable":false,"file_count":0,"error":"Cache directory does not exist: )" +
                   dir + "\"}"));
}

TEST_F(ArtCommands, APoisonedDatabaseAnswersItsTextAndDiagnosticsStillWork) {
  state_->database->mark_poisoned();
  // Album 1 was never created. The lock is taken before the album is looked up, so the answer is
  // the lock's text and not "Album 1 not found".
  for (const std::string cmd : {"get_album_art", "rescan_album_art", "remove_album_art"}) {
    EXPECT_EQ(art_call(cmd, 1), err(cmd, "poisoned lock: another task failed inside"));
  }
  EXPECT_EQ(call(line("rescan_all_missing_art")),
            err("rescan_all_missing_art", "poisoned lock: another task failed inside"));
  EXPECT_EQ(art_call("remove_artist_image", 1),
            err("remove_artist_image", "poisoned lock: another task failed inside"));
  // The diagnostics look at the folder alone and need no database, so they keep working when it is
  // unusable.
  EXPECT_NE(call(line("get_art_cache_diagnostics")).find("\"ok\""), std::string::npos);
}

// ---- the artist image chosen by hand ----

TEST_F(ArtCommands, ManualArtistImageFromAnywhereOnDisk) {
  exec("INSERT INTO artists (id, name) VALUES (5, 'Five')");
  // This folder lies outside music_, and the test registers no music folder at all. Album art from
  // such a place is refused; an artist's image is taken from anywhere.
  const fs::path elsewhere = fs::canonical(root()) / "pictures";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "small.png", as_text(testing::solid_rgba_png(100, 50, 200, 10, 10, 255)));
  const fs::path file = art_cache() / "artist_5.jpg";
  const std::string answer = call(line(
      "set_artist_image_manual", R"({"artistId":5,"imagePath":)" + quoted((elsewhere / "small.png").string()) + "}"));
  // The answer is the artist's whole record after the change, so the page needs no second request
  // to show it.
  EXPECT_EQ(answer,
            ok("set_artist_image_manual", R"({"id":5,"name":"Five","mbid":null,"image_source":"manual",)"
                                          R"("image_cache_path":)" +
                                              quoted(file.string()) + R"(,"image_cache_name":"artist_5.jpg"})"));
  const auto markers = testing::read_jpeg_markers(testing::read_file(file));
  EXPECT_TRUE(markers.baseline);
  // The picture is enlarged as well as reduced: 100 by 50 grows by a factor of 3 until its longer
  // side is 300, and the proportions stay.
  EXPECT_EQ(markers.width, 300);
  EXPECT_EQ(markers.height, 150);

  // Refusals leave the previous file byte for byte and the row as it was.
  const std::string before = testing::read_file(file);
  // Small as a file but 8000 pixels wide, so it passes the size limit and fails on its dimensions.
  write_file(elsewhere / "wide.png", as_text(testing::solid_rgba_png(8000, 10, 0, 0, 0, 255)));
  // NOLINTNEXTLINE(bugprone-string-constructor): one byte over the 20 MiB cap, on purpose
  write_file(elsewhere / "over.jpg", std::string(20'971'521, 'x'));
  write_file(elsewhere / "broken.jpg", "not an image");
  ASSERT_EQ(::mkfifo((elsewhere / "pipe.jpg").c_str(), 0644), 0);  // answered at once, never waited on
  struct Case {
    std::string file;
    std::string answer;
  };
  // over.jpg holds no image at all, yet the answer speaks of its size: the limit is applied before
  // anything is decoded.
  const std::vector<Case> refused = {
      {"wide.png", "Image dimensions too large"},
      {"over.jpg", "Image file exceeds 20MB limit"},
      {"pipe.jpg", "Failed to read file: not a regular file"},
      {"missing.jpg", "Invalid path: No such file or directory"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(call(line("set_artist_image_manual",
                        R"({"artistId":5,"imagePath":)" + quoted((elsewhere / c.file).string()) + "}")),
              err("set_artist_image_manual", c.answer));
    // Comparing the bytes proves that a refused image did not even begin to replace the good one.
    EXPECT_EQ(testing::read_file(file), before);
  }
  // Kept out of the table because the message ends in the decoder's own words; only its fixed
  // beginning is compared.
  const std::string broken = call(line(
      "set_artist_image_manual", R"({"artistId":5,"imagePath":)" + quoted((elsewhere / "broken.jpg").string()) + "}"));
  EXPECT_TRUE(broken.starts_with(R"({"cmd":"set_artist_image_manual","err":"Failed to load image: )")) << broken;
  EXPECT_EQ(testing::read_file(file), before);
  // After all refusals the row still describes the first image, the one whose bytes are still in
  // the file.
  EXPECT_EQ(query_text("SELECT image_source || '|' || image_cache_path FROM artists WHERE id = 5"),
            "manual|" + file.string());

  // Exactly the limit goes on to decoding.
  write_file(elsewhere / "limit.jpg", testing::padded_jpeg(20'971'520));
  // 20 * 1024 * 1024 = 20971520 bytes are accepted, while over.jpg with one byte more was refused,
  // so the limit itself is allowed.
  EXPECT_NE(call(line("set_artist_image_manual",
                      R"({"artistId":5,"imagePath":)" + quoted((elsewhere / "limit.jpg").string()) + "}"))
                .find("\"ok\""),
            std::string::npos);

  // An unknown artist keeps the file that was written before the row.
  EXPECT_EQ(call(line("set_artist_image_manual",
                      R"({"artistId":99,"imagePath":)" + quoted((elsewhere / "small.png").string()) + "}")),
            err("set_artist_image_manual", "Artist 99 not found"));
  EXPECT_TRUE(fs::exists(art_cache() / "artist_99.jpg"));
}

// ---- the art-fix job through its commands ----

constexpr const char* kAllOff =
    R"({"fix_albums":false,"fix_artists":false,"only_replace_missing":false,"ask_when_uncertain":false,"replace_low_res":false,"limit_network":false})";
// The options need all six keys, so the ones not wanted are written out as false; a shorter object
// is refused.
constexpr const char* kFixAll =
    R"({"fix_albums":true,"fix_artists":true,"only_replace_missing":true,"ask_when_uncertain":true,"replace_low_res":false,"limit_network":false})";

// Adds the art-fix job to the fixture. The online lookups take their hosts and timing from the
// current service settings, which SetUp points at the fake services. Those settings belong to the
// process and not to the fixture, so every test sets them anew and TearDown takes them back.
class ArtFixCommands : public ArtCommands {
 protected:
  void SetUp() override {
    ArtCommands::SetUp();
    auto settings = fake_.settings();
    // With 1 ms between requests, the waits that the tests below depend on come from the delays of
    // the fake routes and not from the spacing.
    settings.metadata_spacing = std::chrono::milliseconds(1);
    settings.media_spacing = std::chrono::milliseconds(1);
    service_settings::set_current(settings);
  }
  void TearDown() override {
    // Done before the base class tears down and before fake_ is destroyed, so a later lookup is
    // refused and does not go to a server that has gone.
    service_settings::set_current(service_settings::ServiceSettings::deny_all());
    ArtCommands::TearDown();
  }

  // The answer line of `cmd` among the lines (events included).
  static std::string answer_of(const std::vector<std::string>& lines, const std::string& cmd) {
    // A job's events are mixed in with the answers, so the answer is found by how it begins. The
    // closing quote belongs to the prefix, which keeps a command from matching a longer name that
    // starts the same. With no match the placeholder text makes the caller's comparison fail
    // visibly.
    for (const auto& text : lines) {
      if (text.starts_with("{\"cmd\":\"" + cmd + "\"")) return text;
    }
    return "<no answer of " + cmd + ">";
  }

  std::string start(const std::string& options) {
    // Callers read the job as "completed" right after this, so they depend on run returning only
    // when the job has ended.
    return answer_of(run({line("start_art_fix", "{\"options\":" + options + "}")}), "start_art_fix");
  }

  std::string review(int64_t job, int64_t item, const std::string& choice) {
    // `choice` is raw JSON, which lets a test send an incomplete record.
    return call(line("submit_art_fix_review", "{\"jobId\":" + std::to_string(job) + ",\"itemId\":" +
                                                  std::to_string(item) + ",\"choice\":" + choice + "}"));
  }

  std::string item_state(int64_t item) {
    // Gives for example "needs_review|null" or "skipped|User skipped"; IFNULL keeps an unset
    // reason from turning the whole text into NULL.
    return query_text("SELECT status || '|' || IFNULL(reason, 'null') FROM art_fix_job_items WHERE id = " +
                      std::to_string(item));
  }

  testing::FakeServices fake_;
};

TEST_F(ArtFixCommands, AJobWithNothingToDoCompletesAndEndedJobsStayAsTheyEnded) {
  const std::string started = mask_times(start(kAllOff));
  EXPECT_TRUE(started.starts_with(R"({"cmd":"start_art_fix","ok":{"id":1,)")) << started;
  const std::string status = call(line("get_art_fix_status", R"({"jobId":1})"));
  EXPECT_NE(status.find(R"("status":"completed")"), std::string::npos) << status;
  // The progress is stored as JSON text inside the answer's JSON, hence the escaped quotes. With
  // nothing to do the job never leaves the phase "starting", even though its status is
  // "completed".
  EXPECT_NE(status.find(R"(\"phase\":\"starting\")"), std::string::npos) << status;

  // Ended: pause and resume are refused and write nothing, cancel changes nothing.
  const std::string row = query_text("SELECT status || '|' || updated_at FROM art_fix_jobs WHERE id = 1");
  EXPECT_EQ(call(line("pause_art_fix", R"({"jobId":1})")), err("pause_art_fix", "Job not found or completed"));
  EXPECT_EQ(call(line("resume_art_fix", R"({"jobId":1})")), err("resume_art_fix", "Job not found or completed"));
  EXPECT_EQ(call(line("cancel_art_fix", R"({"jobId":1})")), ok("cancel_art_fix", "null"));
  // updated_at is part of the comparison, so a write that left the status alone would be noticed
  // too.
  EXPECT_EQ(query_text("SELECT status || '|' || updated_at FROM art_fix_jobs WHERE id = 1"), row);

  // A job of an earlier process has no handle, whatever its row says.
  exec("INSERT INTO art_fix_jobs (id, status, options_json, progress_json) VALUES (50, 'running', '{}', '{}')");
  // These commands go by the handle that this process keeps for a job, not by the row. Job 1 has
  // ended but still has its handle, so cancelling it succeeded; job 50 exists as a row only, so
  // even cancel is refused.
  for (const std::string cmd : {"pause_art_fix", "resume_art_fix", "cancel_art_fix"}) {
    EXPECT_EQ(call(line(cmd, R"({"jobId":50})")), err(cmd, "Job not found or completed"));
  }
  // The refusals must not correct the row either.
  EXPECT_EQ(query_text("SELECT status FROM art_fix_jobs WHERE id = 50"), "running");

  EXPECT_EQ(call(line("get_art_fix_status", R"({"jobId":99})")), err("get_art_fix_status", "Job not found"));
  // An unknown job has an empty queue, while asking for its status is an error.
  EXPECT_EQ(call(line("get_art_fix_review_queue", R"({"jobId":99})")), ok("get_art_fix_review_queue", "[]"));
  EXPECT_EQ(review(99, 1, R"({"accept":false,"remember":false})"),
            err("submit_art_fix_review", "Review item not found"));

  // Options are read as a record: six booleans in order pass, a partial object names the key.
  EXPECT_NE(start("[false,false,false,false,false,false]").find("\"ok\""), std::string::npos);
  // Missing options do not fall back to false: a guess here could start a job that the user did
  // not ask for.
  EXPECT_TRUE(start(R"({"fix_albums":true})")
                  .starts_with(R"({"cmd":"start_art_fix","err":"invalid args `options` for command `start_art_fix`)"));
  // `remember` is required. candidate_mbid is not, as the review of job 99 above got past the
  // arguments without it.
  EXPECT_TRUE(review(1, 1, R"({"accept":false})")
                  .starts_with(R"({"cmd":"submit_art_fix_review","err":"invalid args `choice`)"));
}

TEST_F(ArtFixCommands, PauseAndResumeOfARunningJob) {
  make_album("Slow");
  add_and_scan();
  // The delay of 1.5 s keeps the job inside its first search while the next three commands arrive.
  // Without it the job could end first, and pause would answer "Job not found or completed".
  fake_.add_route({.host = "musicbrainz.test",
                   .path_prefix = "/ws/2/release",
                   .body = R"({"releases":[]})",
                   .delay = std::chrono::milliseconds(1500)});
  // All four lines go into one run: a separate call to start would return only after the job's
  // end, with nothing left to pause.
  const auto output = run({line("start_art_fix", std::string("{\"options\":") + kFixAll + "}"),
                           line("pause_art_fix", R"({"jobId":1})"), line("get_art_fix_status", R"({"jobId":1})"),
                           line("resume_art_fix", R"({"jobId":1})")});
  EXPECT_EQ(answer_of(output, "pause_art_fix"), ok("pause_art_fix", "null"));
  // "paused" is visible at once, although the job is still waiting for its search.
  EXPECT_NE(answer_of(output, "get_art_fix_status").find(R"("status":"paused")"), std::string::npos);
  EXPECT_EQ(answer_of(output, "resume_art_fix"), ok("resume_art_fix", "null"));
  // The resumed job runs to its normal end, and the pause leaves no mark on the final status.
  EXPECT_EQ(query_text("SELECT status FROM art_fix_jobs WHERE id = 1"), "completed");
}

// One run against the fake services, then the review of what it left.
TEST_F(ArtFixCommands, ARunFindsArtOnlineAndTheReviewSettlesItsArtist) {
  make_album("Harbour");
  add_and_scan();
  exec("INSERT INTO artists (id, name) VALUES (7, 'The Lanterns')");
  const int64_t album = album_id("Harbour");
  // The release id links two routes: the search returns rel-1, and the cover is then fetched under
  // /release/rel-1/. The track count of 1 agrees with the single track on disk.
  fake_.add_route({.host = "musicbrainz.test",
                   .path_prefix = "/ws/2/release",
                   .body = R"({"releases":[{"id":"rel-1","score":100,"track-count":1}]})"});
  fake_.add_route({.host = "coverartarchive.test",
                   .path_prefix = "/release/rel-1/",
                   .content_type = "image/jpeg",
                   .body = jpeg(90, 40, 40)});
  // The name fits exactly but the score is 80, so the artist is left for review and not settled by
  // the job.
  fake_.add_route({.host = "musicbrainz.test",
                   .path_prefix = "/ws/2/artist",
                   .body = R"({"artists":[{"id":"M","score":80,"name":"The Lanterns"}]})"});

  const std::string started = start(kFixAll);
  EXPECT_NE(started.find(R"("ok":{"id":1,)"), std::string::npos) << started;
  EXPECT_NE(call(line("get_art_fix_status", R"({"jobId":1})")).find(R"("status":"completed")"), std::string::npos);
  EXPECT_EQ(query_text("SELECT art_source FROM albums WHERE id = " + std::to_string(album)), "online:musicbrainz");
  for (const char* suffix : {"", "_64", "_300"}) EXPECT_TRUE(fs::exists(cached(album, suffix))) << suffix;

  // The item's id is looked up because the scan created artists as well, and their items come
  // before this one.
  const int64_t artist_item = query_int(
      "SELECT id FROM art_fix_job_items WHERE job_id = 1 AND kind = 'artist' AND entity_id = 7");
  const int64_t album_item = query_int("SELECT id FROM art_fix_job_items WHERE job_id = 1 AND kind = 'album'");
  const std::string queue = call(line("get_art_fix_review_queue", R"({"jobId":1})"));
  // The scan's own artists are uncertain too; the queue is in id order.
  EXPECT_TRUE(queue.starts_with(R"({"cmd":"get_art_fix_review_queue","ok":[{"id":)")) << queue;
  // The expected text runs to the closing brackets of the answer, so this item must also be the
  // last of the queue. The candidates are stored as JSON text, hence the escaped quotes inside.
  EXPECT_NE(
      queue.find(R"({"id":)" + std::to_string(artist_item) +
                 R"(,"job_id":1,"kind":"artist","entity_id":7,"entity_name":"The Lanterns","status":"needs_review",)"
                 R"("reason":null,"candidate_json":"[{\"mbid\":\"M\",\"name\":\"The Lanterns\",)"
                 R"(\"disambiguation\":null,\"score\":80,\"image_url\":null}]"}]})"),
      std::string::npos)
      << queue;
  // Kept for the end of the test: reviews change items, but the job's own counters must stay as
  // the run left them.
  const std::string progress = query_text("SELECT progress_json FROM art_fix_jobs WHERE id = 1");

  // Accepting requires the identifier of a candidate; the refusal comes before any lookup and
  // leaves the item open.
  EXPECT_EQ(review(1, artist_item, R"({"accept":true,"candidate_mbid":null,"remember":false})"),
            err("submit_art_fix_review", "No candidate selected"));
  // The item exists, but in job 1. It is found by both ids together, so a wrong job id cannot
  // settle it.
  EXPECT_EQ(review(2, artist_item, R"({"accept":false,"remember":false})"),
            err("submit_art_fix_review", "Review item not found"));

  // The knowledge base fails: the identifier stays remembered, the item fails, the answer is null.
  fake_.add_route({.host = "query.wikidata.test", .path_prefix = "/sparql", .status = 500, .body = "{}"});
  EXPECT_EQ(review(1, artist_item, R"({"accept":true,"candidate_mbid":"M","remember":true})"),
            ok("submit_art_fix_review", "null"));
  // The identifier is written before the lookup, so it survives the failure that follows.
  EXPECT_EQ(query_text("SELECT mbid FROM artists WHERE id = 7"), "M");
  EXPECT_EQ(item_state(artist_item),
            "failed|Lookup failed: Image lookup failed for known MBID M: Wikidata SPARQL failed: HTTP request "
            "failed: HTTP status 500");
  bool asked_for_m = false;
  for (const auto& request : fake_.requests_to("query.wikidata.test")) {
    // The query travels percent-encoded in the request's target, so it has to be decoded before
    // the text can match. P434 is Wikidata's property for MusicBrainz artist ids: the portrait is
    // looked up by the accepted id, not by the name.
    asked_for_m |= online_lookup::percent_decode(request.target).find("wdt:P434 \"M\"") != std::string::npos;
  }
  EXPECT_TRUE(asked_for_m);

  // An image too wide: the writer's text, the item stays as it was.
  fake_.add_route({.host = "query.wikidata.test",
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json",
                   .body_file = fs::path(VELQUIN_SOURCE_DIR) / "tests/fixtures/online/sparql_binding.json"});
  // One pixel high but 6001 wide, so the width alone breaks the limit.
  fake_.add_route({.host = "upload.wikimedia.test",
                   .path_prefix = "/",
                   .content_type = "image/png",
                   .body = as_text(testing::solid_rgba_png(6001, 1, 0, 0, 0, 255))});
  EXPECT_EQ(review(1, artist_item, R"({"accept":true,"candidate_mbid":"M","remember":false})"),
            err("submit_art_fix_review", "Image dimensions too large"));
  // Still the state of the failed lookup before. That failure was recorded in the item and
  // answered with null; this one goes to the caller, and the item is not touched.
  EXPECT_TRUE(item_state(artist_item).starts_with("failed|"));

  // A portrait: the 300-pixel file, the artist "online", the item fixed.
  fake_.add_route({.host = "upload.wikimedia.test",
                   .path_prefix = "/",
                   .content_type = "image/png",
                   .body = as_text(testing::solid_rgba_png(100, 50, 1, 2, 3, 255))});
  // A failed item can be accepted again, and this attempt replaces its old reason.
  EXPECT_EQ(review(1, artist_item, R"({"accept":true,"candidate_mbid":"M","remember":false})"),
            ok("submit_art_fix_review", "null"));
  const fs::path portrait = art_cache() / "artist_7.jpg";
  const auto markers = testing::read_jpeg_markers(testing::read_file(portrait));
  // 100 by 50 enlarged to 300 by 150, the same scaling as for an image chosen by hand.
  EXPECT_EQ(markers.width, 300);
  EXPECT_EQ(markers.height, 150);
  EXPECT_EQ(query_text("SELECT image_source || '|' || image_cache_path FROM artists WHERE id = 7"),
            "online|" + portrait.string());
  EXPECT_EQ(item_state(artist_item), "fixed|User accepted");

  // Any item of the job is decided, whatever its status; an album item touches no album.
  EXPECT_EQ(review(1, artist_item, R"({"accept":false,"candidate_mbid":"M","remember":true})"),
            ok("submit_art_fix_review", "null"));
  // The later decision wins: an item already marked fixed becomes skipped.
  EXPECT_EQ(item_state(artist_item), "skipped|User skipped");
  const std::string album_row = query_text("SELECT art_source || '|' || art_hash FROM albums WHERE id = " +
                                           std::to_string(album));
  // X was never among any candidates. For an album item that does not matter, since accepting it
  // changes the item alone.
  EXPECT_EQ(review(1, album_item, R"({"accept":true,"candidate_mbid":"X","remember":true})"),
            ok("submit_art_fix_review", "null"));
  EXPECT_EQ(item_state(album_item), "fixed|User accepted");
  EXPECT_EQ(query_text("SELECT art_source || '|' || art_hash FROM albums WHERE id = " + std::to_string(album)),
            album_row);
  EXPECT_EQ(query_text("SELECT progress_json FROM art_fix_jobs WHERE id = 1"), progress);
}

// The page reads the review queue and settles items while the job still
// writes: the job's lookup waiting 2 s holds up no review, and a review
// waiting 2 s on its own lookup holds up no item of the job. Commands run
// in process with a recording sink, so the test acts at exact events.
TEST_F(ArtFixCommands, ReviewsAndTheJobWriteTheirOwnRowsWhileEitherWaitsOnALookup) {
  exec("INSERT INTO artists (id, name) VALUES (1, 'Alpha'), (2, 'Beta'), (3, 'Gamma')");
  // The name is part of each route's path, so every artist gets a candidate of its own: MAlpha,
  // MBeta and MGamma. Only Beta's search takes 2 s, which opens a window to act while the job
  // waits.
  for (const std::string name : {"Alpha", "Beta", "Gamma"}) {
    fake_.add_route({.host = "musicbrainz.test",
                     .path_prefix = "/ws/2/artist?query=artist:" + name,
                     .body = R"({"artists":[{"id":"M)" + name + R"(","score":80,"name":")" + name + R"("}]})",
                     .delay = std::chrono::milliseconds(name == "Beta" ? 2000 : 0)});
  }
  fake_.add_route({.host = "query.wikidata.test",
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json",
                   .body_file = fs::path(VELQUIN_SOURCE_DIR) / "tests/fixtures/online/sparql_binding.json",
                   .delay = std::chrono::milliseconds(2000)});
  fake_.add_route({.host = "upload.wikimedia.test",
                   .path_prefix = "/",
                   .content_type = "image/png",
                   .body = as_text(testing::solid_rgba_png(100, 50, 1, 2, 3, 255))});

  auto sink = std::make_shared<testing::RecordingSink>();
  // Calls a command directly, without the harness's run, and so returns while a started job is
  // still going. Success gives the value as JSON, failure the text after "err: ", which lets both
  // be compared as strings.
  auto invoke_now = [&](const std::string& cmd, const std::string& args) {
    auto payload = json_fields::parse(args);
    EXPECT_TRUE(payload);
    const auto outcome = commands::invoke(table_, {state_, sink}, cmd, payload.value_or(json_fields::Value{}));
    return outcome.kind == Outcome::Kind::Ok ? json::dump(outcome.value) : "err: " + outcome.error;
  };
  const std::string after_beta = "\"processed\":2";
  // Set before the job starts, or the event could pass before the hold is in place. The job then
  // stops at its second finished artist until release is called.
  sink->hold_at(after_beta);
  const std::string started = invoke_now(
      "start_art_fix",
      R"({"options":{"fix_albums":false,"fix_artists":true,"only_replace_missing":true,"ask_when_uncertain":true,)"
      R"("replace_low_res":false,"limit_network":false}})");
  ASSERT_TRUE(started.starts_with(R"({"id":1,)")) << started;

  // The job waits on Beta's search: the queue shows Alpha, a skip is written.
  ASSERT_TRUE(sink->wait_for("\"current_item\":\"Beta\""));
  // All three items already have rows, Gamma's too, although the job has not reached it yet.
  std::vector<int64_t> item_ids;  // Alpha's, Beta's, Gamma's
  for (int artist = 1; artist <= 3; ++artist) {
    item_ids.push_back(
        query_int("SELECT id FROM art_fix_job_items WHERE job_id = 1 AND entity_id = " + std::to_string(artist)));
  }
  // Artists are numbered from 1 and the list from 0, so Beta, artist 2, is entry 1.
  const auto item_of = [&](int artist) { return item_ids.at(artist - 1); };
  const std::string queue = invoke_now("get_art_fix_review_queue", R"({"jobId":1})");
  EXPECT_TRUE(queue.starts_with("[{\"id\":" + std::to_string(item_of(1)) + ",")) << queue;
  // Beta's item exists but has no result yet, so it is not offered for review.
  EXPECT_EQ(queue.find("Beta"), std::string::npos) << queue;
  EXPECT_EQ(invoke_now("submit_art_fix_review", "{\"jobId\":1,\"itemId\":" + std::to_string(item_of(1)) +
                                                    R"(,"choice":{"accept":false,"remember":false}})"),
            "null");
  // Both answered while the job's search still waited (the fake services
  // answer it 2 s after it arrived).
  const auto answered = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> beta_asked;
  // The event that names Beta may come before the request reaches the fake server, so the arrival
  // is polled for.
  while (!beta_asked) {
    for (const auto& request : fake_.requests_to("musicbrainz.test")) {
      if (request.target.find("artist:Beta") != std::string::npos) beta_asked = request.arrival;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // If the search arrived at 0.1 s, its answer leaves at 2.1 s. A skip answered before then cannot
  // have waited for it.
  EXPECT_LT(answered, *beta_asked + std::chrono::milliseconds(2000)) << "the review waited for the job's lookup";

  // Beta is written and the job held; a review of Beta waits 2 s on the
  // knowledge base while the job goes on with Gamma and ends: all of that
  // is broadcast before the review's lookup asks for the portrait.
  ASSERT_TRUE(sink->wait_for(after_beta));
  // The callback below runs while the fake services handle a request, outside this function's own
  // flow, so the list it fills is shared and needs the lock.
  std::mutex seen_mutex;
  std::optional<std::vector<std::string>> events_at_portrait;
  fake_.on_request([&](const testing::FakeRequest& request) {
    if (request.hosts.empty() || !request.hosts.front().starts_with("upload.wikimedia.test")) return;
    std::lock_guard<std::mutex> hold(seen_mutex);
    // Keeps the events as they stood at the first portrait request; a later one must not overwrite
    // them.
    if (!events_at_portrait) events_at_portrait = sink->lines();
  });
  // launch::async is essential: a deferred call would not begin until get(), and the loop below
  // would then wait forever for its request.
  auto review = std::async(std::launch::async, [&] {
    return invoke_now("submit_art_fix_review",
                      "{\"jobId\":1,\"itemId\":" + std::to_string(item_of(2)) +
                          R"(,"choice":{"accept":true,"candidate_mbid":"MBeta","remember":true}})");
  });
  while (fake_.requests_to("query.wikidata.test").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The job is let go only once the review's lookup has reached the server. From here it has the 2
  // s of that delay to finish Gamma and end.
  sink->release();
  EXPECT_EQ(review.get(), "null");
  // The callback refers to local variables of this test, so it is taken off before they go out of
  // scope.
  fake_.on_request({});
  {
    std::lock_guard<std::mutex> hold(seen_mutex);
    ASSERT_TRUE(events_at_portrait && !events_at_portrait->empty());
    // When the review asked for the portrait, the job's last event had already been sent, so the
    // job did not wait for the review.
    EXPECT_NE(events_at_portrait->back().find("\"phase\":\"completed\""), std::string::npos)
        << "the job waited for the review's lookup: " << events_at_portrait->back();
  }
  // The rows below are final only after the job's thread has finished its work.
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(60)));

  // Each side kept its own writes: nothing lost, nothing counted twice.
  EXPECT_EQ(item_state(item_of(1)), "skipped|User skipped");
  EXPECT_EQ(item_state(item_of(2)), "fixed|User accepted");
  EXPECT_EQ(item_state(item_of(3)), "needs_review|null");
  const auto events = sink->lines();
  // 3 + 2 * 3 + 1 = 10; the two reviews broadcast nothing of their own.
  EXPECT_EQ(events.size(), 10u);  // preparing, albums, artists, two per artist, completed
  for (const char* processed : {"\"processed\":1,", "\"processed\":2,", "\"processed\":3,"}) {
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const std::string& event) { return event.find(processed) != std::string::npos; }),
              2)
        << processed;  // the after-event, and the next item's before-event (or the last event)
  }
  // needs_review stays 3 although Alpha was skipped and Beta fixed meanwhile: the counters say
  // what the job found, and reviews do not subtract from them.
  EXPECT_EQ(query_text("SELECT status || '|' || progress_json FROM art_fix_jobs WHERE id = 1"),
            R"(completed|{"total_albums":0,"total_artists":3,"processed":3,"fixed":0,"skipped":0,"needs_review":3,)"
            R"("failed":0,"current_item":"Gamma","phase":"artists","error":null})");
  // Beta alone changed, with its remembered id and the source "online". The inner query sorts the
  // artists first, so the joined text has a fixed order.
  EXPECT_EQ(query_text("SELECT group_concat(IFNULL(mbid, 'null') || '|' || IFNULL(image_source, 'null'), ' ') "
                       "FROM (SELECT * FROM artists ORDER BY id)"),
            "null|null MBeta|online null|null");
  EXPECT_EQ(testing::read_jpeg_markers(testing::read_file(art_cache() / "artist_2.jpg")).width, 300);
  // Two of the three items are settled, which leaves Gamma at the head of the queue.
  const std::string left = invoke_now("get_art_fix_review_queue", R"({"jobId":1})");
  EXPECT_TRUE(left.starts_with("[{\"id\":" + std::to_string(item_of(3)) + ",")) << left;
  EXPECT_EQ(left.find("Beta"), std::string::npos) << left;
}

TEST_F(ArtFixCommands, APoisonedDatabaseAnswersItsTextAndCancelStillAnswers) {
  // The job has to run before the database is poisoned, since starting one needs the database as
  // well.
  start(kAllOff);
  state_->database->mark_poisoned();
  const std::string poisoned = "poisoned lock: another task failed inside";
  for (const std::string cmd : {"get_art_fix_status", "get_art_fix_review_queue", "pause_art_fix", "resume_art_fix"}) {
    // Pause and resume see from the handle that job 1 has ended and refuse before they need the
    // database. The two reading commands go to the database and answer with the lock's text.
    EXPECT_EQ(call(line(cmd, R"({"jobId":1})")),
              cmd.find("pause") != std::string::npos || cmd.find("resume") != std::string::npos
                  ? err(cmd, "Job not found or completed")
                  : err(cmd, poisoned));
  }
  EXPECT_EQ(review(1, 1, R"({"accept":false,"remember":false})"), err("submit_art_fix_review", poisoned));
  EXPECT_EQ(start(kAllOff), err("start_art_fix", poisoned));
  // Cancelling works on the handle alone, so it succeeds even when the database is unusable.
  EXPECT_EQ(call(line("cancel_art_fix", R"({"jobId":1})")), ok("cancel_art_fix", "null"));
}

}  // namespace
}  // namespace velquin::commands
