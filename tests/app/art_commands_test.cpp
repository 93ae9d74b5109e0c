// Album art and artist image commands through the harness protocol, on real
// folders, MP3s tagged with TagLib, images encoded by the tests and a real
// library.db.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/command_harness.h"
#include "common/hash.h"
#include "common/sqlite.h"
#include "library/image_fixtures.h"
#include "library/library_fixtures.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::make_mp3;
using testing::write_file;

class ArtCommands : public testing::CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    music_ = fs::canonical(root()) / "music";
    fs::create_directories(music_);
  }

  static std::string jpeg(uint8_t red, int width = 16, int height = 16) {
    return as_text(testing::solid_rgb_jpeg(width, height, red, 40, 40));
  }

  // One album folder with one track; a cover file when `cover` is given.
  void make_album(const std::string& name, const std::string& cover = {}) {
    make_mp3(music_ / name / "01.mp3", testing::album_tags(name));
    if (!cover.empty()) write_file(music_ / name / "cover.jpg", cover);
  }

  // Adds the music folder and scans it (which runs the album-art pass).
  void add_and_scan() {
    auto output = run({line("add_music_folder", "{\"path\":" + quoted(music_.string()) + "}"), line("scan_library")});
    ASSERT_EQ(output.size(), 2u);
    ASSERT_NE(output[1].find("\"ok\""), std::string::npos) << output[1];
  }

  int64_t album_id(const std::string& name) {
    return query_int("SELECT id FROM albums WHERE name = '" + name + "'");
  }

  int64_t query_int(const std::string& sql) {
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    auto value = sqlite::query_value<int64_t>((*guard)->connection(), sql);
    EXPECT_TRUE(value) << sql;
    return value.value_or(-1);
  }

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
  fs::path cached(int64_t id, const std::string& suffix = "") const {
    return art_cache() / (std::to_string(id) + suffix + ".jpg");
  }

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
            ok("get_album_art", R"({"album_id":)" + std::to_string(id) +
                                    R"(,"art_source":"none","art_hash":null,"has_art":false})"));
  EXPECT_EQ(call(line("get_album_art", R"({"albumId":"3"})")).rfind(
                R"({"cmd":"get_album_art","err":"invalid args `albumId` for command `get_album_art`: )", 0),
            0u);
  EXPECT_EQ(art_call("get_album_art", 99), err("get_album_art", "Album 99 not found"));
}

TEST_F(ArtCommands, ManualAlbumArtMustLieInsideAMusicFolderByWholeComponents) {
  make_album("Rock");
  add_and_scan();
  const int64_t id = album_id("Rock");
  const std::string cover = jpeg(200, 40, 20);
  write_file(music_ / "Rock" / "picked.jpg", cover);
  // A neighbour whose name only starts like the folder's.
  const fs::path neighbour = fs::canonical(root()) / "musicabilly" / "x.jpg";
  write_file(neighbour, cover);
  const fs::path outside = fs::canonical(root()) / "elsewhere.jpg";
  write_file(outside, cover);
  fs::create_symlink(music_ / "Rock" / "picked.jpg", music_ / "Rock" / "link.jpg");
  write_file(music_ / "Rock" / "huge.jpg", std::string(20'971'521, 'x'));
  ASSERT_EQ(::mkfifo((music_ / "Rock" / "pipe.jpg").c_str(), 0644), 0);  // must not hang the command

  struct Case {
    fs::path path;
    std::string answer;
  };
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
    EXPECT_FALSE(fs::exists(cached(id)));
    EXPECT_EQ(query_text("SELECT art_source FROM albums WHERE id = " + std::to_string(id)), "none");
  }

  const std::string hash = hash::sha256_hex(testing::as_bytes(cover));
  EXPECT_EQ(art_call("set_album_art_manual", id, ",\"imagePath\":" + quoted((music_ / "Rock" / "picked.jpg").string())),
            ok("set_album_art_manual", R"({"album_id":)" + std::to_string(id) + R"(,"art_source":"manual","art_hash":")" +
                                           hash + R"(","has_art":true})"));
  for (const char* suffix : {"", "_64", "_300"}) EXPECT_TRUE(fs::exists(cached(id, suffix))) << suffix;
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
  EXPECT_EQ(art_call("get_album_art", id), ok("get_album_art", R"({"album_id":)" + std::to_string(id) +
                                                                   R"(,"art_source":"none","art_hash":null,"has_art":false})"));
  EXPECT_EQ(art_call("remove_album_art", 99), ok("remove_album_art", "null"));

  EXPECT_NE(art_call("rescan_album_art", id).find("\"art_source\":\"folder\""), std::string::npos);
  EXPECT_TRUE(fs::exists(cached(id, "_300")));

  // Tracks gone: the rescan finds nothing.
  exec("DELETE FROM tracks");
  EXPECT_EQ(art_call("rescan_album_art", id), ok("rescan_album_art", R"({"album_id":)" + std::to_string(id) +
                                                                         R"(,"art_source":"none","art_hash":null,"has_art":false})"));
  EXPECT_EQ(art_call("rescan_album_art", 99), err("rescan_album_art", "Album 99 not found"));
}

TEST_F(ArtCommands, RescanAllCountsTheAlbumsWithArtAndKeepsChosenArt) {
  for (const char* name : {"A1", "A2", "A3"}) make_album(name, jpeg(30));
  for (const char* name : {"N1", "N2"}) make_album(name);
  make_album("Chosen", jpeg(90));
  add_and_scan();
  const int64_t chosen = album_id("Chosen");
  write_file(music_ / "Chosen" / "mine.png", as_text(testing::solid_rgba_png(8, 8, 1, 2, 3, 255)));
  ASSERT_NE(art_call("set_album_art_manual", chosen, ",\"imagePath\":" + quoted((music_ / "Chosen" / "mine.png").string()))
                .find("\"manual\""),
            std::string::npos);
  const std::string hash = query_text("SELECT art_hash FROM albums WHERE id = " + std::to_string(chosen));
  const auto inode = testing::inode_of(cached(chosen));

  // Every album with art counts, also those that had it before.
  EXPECT_EQ(call(line("rescan_all_missing_art")), ok("rescan_all_missing_art", "4"));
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
  fs::remove(cached(album_id("A2"), "_300"));  // so that the pass has to write its row again
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(line("rescan_all_missing_art")), ok("rescan_all_missing_art", "3"));
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stderr_text.find("[rescan_art] 1 art errors encountered\n"), std::string::npos) << stderr_text;
}

TEST_F(ArtCommands, ArtistImageRemoval) {
  exec("INSERT INTO artists (id, name, image_source, image_cache_path) VALUES (5, 'Five', 'manual', '/x/y.jpg')");
  exec("INSERT INTO artists (id, name, image_source, image_cache_path) VALUES (6, 'Six', 'online', '/x/z.jpg')");
  const fs::path five = art_cache() / "artist_5.jpg";
  fs::create_directories(five);  // a directory in the file's place
  EXPECT_EQ(art_call("remove_artist_image", 5), err("remove_artist_image", "Failed to remove image: Is a directory"));
  EXPECT_EQ(query_text("SELECT image_source FROM artists WHERE id = 5"), "manual");

  // No file ever existed: success, and the row says so.
  EXPECT_EQ(art_call("remove_artist_image", 6), ok("remove_artist_image", "null"));
  EXPECT_EQ(query_text("SELECT image_source || '|' || IFNULL(image_cache_path, 'null') FROM artists WHERE id = 6"),
            "none|null");

  write_file(art_cache() / "artist_6.jpg", jpeg(1));
  EXPECT_EQ(art_call("remove_artist_image", 6), ok("remove_artist_image", "null"));
  EXPECT_FALSE(fs::exists(art_cache() / "artist_6.jpg"));
  EXPECT_EQ(art_call("remove_artist_image", 77), ok("remove_artist_image", "null"));
  EXPECT_NE(call(line("list_artists_missing_image")).find("\"name\":\"Six\""), std::string::npos);
}

TEST_F(ArtCommands, CacheDiagnostics) {
  make_album("D1", jpeg(1));
  make_album("D2", jpeg(2));
  add_and_scan();
  const std::string dir = art_cache().string();
  EXPECT_EQ(call(line("get_art_cache_diagnostics")),
            ok("get_art_cache_diagnostics",
               R"({"cache_dir":)" + quoted(dir) + R"(,"exists":true,"writable":true,"file_count":6,"error":null})"));
  EXPECT_FALSE(fs::exists(art_cache() / ".write_test"));

  // A directory where the probe goes: not writable (also for root, who may
  // write anywhere else).
  fs::create_directories(art_cache() / ".write_test");
  EXPECT_EQ(call(line("get_art_cache_diagnostics")),
            ok("get_art_cache_diagnostics", R"({"cache_dir":)" + quoted(dir) +
                                                R"(,"exists":true,"writable":false,"file_count":7,"error":"Cache directory is not writable: )" +
                                                dir + "\"}"));
}

TEST_F(ArtCommands, CacheDiagnosticsOfACacheThatIsAFile) {
  fs::remove_all(art_cache());
  write_file(art_cache(), "not a folder");
  ::testing::internal::CaptureStderr();
  const std::string answer = call(line("get_art_cache_diagnostics"));
  ::testing::internal::GetCapturedStderr();
  const std::string dir = art_cache().string();
  EXPECT_EQ(answer, ok("get_art_cache_diagnostics",
                       R"({"cache_dir":)" + quoted(dir) +
                           R"(,"exists":false,"writable":false,"file_count":0,"error":"Cache directory does not exist: )" +
                           dir + "\"}"));
}

TEST_F(ArtCommands, APoisonedDatabaseAnswersItsTextAndDiagnosticsStillWork) {
  state_->database->mark_poisoned();
  for (const std::string cmd : {"get_album_art", "rescan_album_art", "remove_album_art"}) {
    EXPECT_EQ(art_call(cmd, 1), err(cmd, "poisoned lock: another task failed inside"));
  }
  EXPECT_EQ(call(line("rescan_all_missing_art")),
            err("rescan_all_missing_art", "poisoned lock: another task failed inside"));
  EXPECT_EQ(art_call("remove_artist_image", 1), err("remove_artist_image", "poisoned lock: another task failed inside"));
  EXPECT_NE(call(line("get_art_cache_diagnostics")).find("\"ok\""), std::string::npos);
}

}  // namespace
}  // namespace velquin::commands
