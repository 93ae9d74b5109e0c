// The player commands through the real harness binary, as a user would drive
// it: a library made beforehand, tracks sent to a temporary player, events
// printed up to "all_done", then what the player holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/json.h"
#include "common/sqlite.h"
#include "device/manifest.h"
#include "library/db.h"
#include "support/temp_env.h"

namespace velquin::invoke {
namespace {
namespace fs = std::filesystem;

// Feeds request lines to the harness through a shell and compares what it prints with JSON text
// built here, mostly byte for byte. The fixture gives a test its library and player folders under
// a temporary root. Each harness run is a process of its own, so whatever one run leaves for the
// next has to be on disk: the database, the player's files, the manifest. The first test fills the
// database itself, the second goes through commands alone. Sizes come from stat, with -1 for a
// file that isn't there, so a missing copy shows up as a size mismatch.
int64_t size_on_disk(const fs::path& file) {
  struct stat info{};
  return ::stat(file.c_str(), &info) == 0 ? info.st_size : -1;
}

// The result carries its own surrounding quotes and escapes, so callers splice it straight after a
// colon, in requests and expected answers alike.
std::string quoted(const std::string& text) { return json::dump(json::Json(text)); }

class PlayerInvoke : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    library_ = root() / "lib";
    player_ = root() / "player";
    fs::create_directories(library_);
    fs::create_directories(player_);
  }

  // FFmpeg picks the encoder from the extension, so the name alone decides between FLAC, MP3 and
  // WAV. The path sits in single quotes in the shell command and must not contain one itself.
  fs::path make_tone(const std::string& name) {
    const fs::path path = library_ / name;
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=1' -ac 2 '" +
        path.string() + "'";
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failure the path is still returned and its size may read as -1.
    EXPECT_EQ(testing::run_shell(command), 0) << command;
    return path;
  }

  // All lines go to one harness process. Event lines are kept among the answers, so the result has
  // one entry per request only if no events were printed; callers check the size before indexing.
  std::vector<std::string> run_lines(const std::vector<std::string>& lines) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    std::istringstream out(run(input));
    std::vector<std::string> output;
    std::string line;
    std::getline(out, line);  // the ready line
    while (std::getline(out, line)) output.push_back(line);
    return output;
  }

  // Input from a file means the harness meets end of input after the last request. out.txt and
  // err.txt are overwritten by the next call, so earlier output survives only in the returned
  // string.
  std::string run(const std::string& input) {
    testing::write_file(root() / "in.txt", input);
    const std::string command = std::string(VELQUIN_BINARY_DIR) + "/solvaret-invoke < '" +
                                (root() / "in.txt").string() + "' > '" + (root() / "out.txt").string() + "' 2> '" +
                                (root() / "err.txt").string() + "'";
    EXPECT_EQ(testing::run_shell(command), 0) << testing::read_file(root() / "err.txt");
    return testing::read_file(root() / "out.txt");
  }

  fs::path library_;
  fs::path player_;
};

TEST_F(PlayerInvoke, SendsThreeTracksAndListsWhatTheManifestHolds) {
  const std::vector<std::string> names = {"a.flac", "b.mp3", "c.wav"};
  std::vector<int64_t> sizes;
  int64_t device_id = 0;
  {
    // The block closes this connection before the harness opens the library. Both must resolve to
    // the same database, or the ids below would mean nothing to the child process.
    auto database = db::Database::open();
    ASSERT_TRUE(database) << database.error();
    ASSERT_TRUE(database->add_music_folder(fs::canonical(library_).string()));
    for (size_t i = 0; i < names.size(); ++i) {
      const fs::path file = make_tone(names[i]);
      sizes.push_back(size_on_disk(file));
      // Inserted without a scan, since the tones carry no tags to read. In insertion order the
      // rows take ids 1, 2 and 3, which the request below names.
      ASSERT_TRUE(sqlite::execute(database->connection(),
                                  "INSERT INTO tracks (path, title, artist, album, album_artist, track_no, file_size) "
                                  "VALUES (?1, ?2, 'Band', 'Record', 'Band', ?3, ?4)",
                                  file.string(), "Song " + std::to_string(i + 1), static_cast<int>(i + 1),
                                  sizes.back()));
    }
    auto device = database->save_device_profile("Player", player_.string(), "[]", "", std::nullopt);
    ASSERT_TRUE(device) << device.error();
    device_id = device->id;
  }

  const std::string out = run("{\"cmd\":\"create_transfer_job\",\"args\":{\"deviceId\":" + std::to_string(device_id) +
                              ",\"trackIds\":[1,2,3]}}\n");
  // Splitting by prefix keeps the order among events but drops their order relative to the answer,
  // so the test doesn't depend on which is printed first.
  std::vector<std::string> answers, events;
  {
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    // Only the prefix is compared, as the port number isn't known beforehand.
    EXPECT_TRUE(line.starts_with(R"({"ready":{"media_port":)")) << line;
    while (std::getline(in, line)) (line.rfind("{\"cmd\"", 0) == 0 ? answers : events).push_back(line);
  }
  ASSERT_EQ(answers.size(), 1u) << out;
  // The match stops before the status value, so the state the job has reached when the answer is
  // written doesn't matter.
  EXPECT_TRUE(answers[0].starts_with(
      "{\"cmd\":\"create_transfer_job\",\"ok\":{\"id\":1,\"device_id\":" + std::to_string(device_id) + ",\"status\":"))
      << answers[0];

  // Two events per track and one for the whole job, seven in all. For k = 1 the "copying" event
  // has items_done 1 and bytes_done 0, and the "done" event has items_done 2 and the full size.
  std::vector<std::string> expected;
  for (int k = 0; k < 3; ++k) {
    const std::string head = "{\"event\":\"transfer-progress\",\"payload\":{\"job_id\":1,\"item_id\":" +
                             std::to_string(k + 1) + ",\"track_id\":" + std::to_string(k + 1) +
                             ",\"track_title\":\"Song " + std::to_string(k + 1) + "\",";
    const std::string size = std::to_string(sizes[k]);
    expected.push_back(head + "\"phase\":\"copying\",\"bytes_done\":0,\"bytes_total\":" + size +
                       ",\"status\":\"in_progress\",\"error\":null,\"items_done\":" + std::to_string(k) +
                       ",\"items_total\":3}}");
    expected.push_back(head + "\"phase\":\"done\",\"bytes_done\":" + size + ",\"bytes_total\":" + size +
                       ",\"status\":\"completed\",\"error\":null,\"items_done\":" + std::to_string(k + 1) +
                       ",\"items_total\":3}}");
  }
  // The closing event belongs to no track: item and track ids are 0 and the title is empty, while
  // the item counts cover the whole job.
  expected.emplace_back(
      "{\"event\":\"transfer-progress\",\"payload\":{\"job_id\":1,\"item_id\":0,\"track_id\":0,\"track_title\":\"\","
      "\"phase\":\"all_done\",\"bytes_done\":0,\"bytes_total\":0,\"status\":\"completed\",\"error\":null,"
      "\"items_done\":3,\"items_total\":3}}");
  // Compares count and order too, so an extra progress event in the middle of a copy would fail
  // here.
  EXPECT_EQ(events, expected);

  const fs::path album = fs::canonical(player_) / "Music/Band/Record";
  EXPECT_EQ(size_on_disk(album / "01 - Song 1.flac"), sizes[0]);
  EXPECT_EQ(size_on_disk(album / "02 - Song 2.mp3"), sizes[1]);
  EXPECT_EQ(size_on_disk(album / "03 - Song 3.wav"), sizes[2]);

  // A transfer leaves the manifest alone; the content view lists what a
  // manifest records, here one written for the first file.
  auto manifest = sync::manifest::SyncManifest::create(device_id);
  const std::string dest = (album / "01 - Song 1.flac").string();
  // The key and the entry's own destination are the same string. Title, artist and album aren't
  // part of the entry, so the listing has to find them elsewhere.
  manifest.set_entry(dest, {1, (library_ / "a.flac").string(), dest, sizes[0], "2024-01-01T00:00:00Z", std::nullopt});
  ASSERT_TRUE(manifest.save(player_));
  const std::string listed = run(
      "{\"cmd\":\"get_device_content\",\"args\":{\"deviceRoot\":" + quoted(player_.string()) + "}}\n");
  // Skips the ready line; without any newline, npos + 1 wraps to 0 and the whole text is compared.
  // One track is expected although three files are on the player.
  EXPECT_EQ(listed.substr(listed.find('\n') + 1),
            "{\"cmd\":\"get_device_content\",\"ok\":{\"tracks\":[{"
            "\"dest_path\":" +
                quoted(dest) + ",\"track_id\":1,\"src_path\":" + quoted((library_ / "a.flac").string()) +
                ",\"file_size\":" + std::to_string(sizes[0]) +
                ",\"title\":\"Song 1\",\"artist\":\"Band\",\"album\":\"Record\"}],\"playlists\":[],"
                "\"last_sync\":null}}\n");
}

// A whole session of a user: library, player, sync, then what the player
// holds, a delete, and what is left.
TEST_F(PlayerInvoke, AfterASyncTheContentViewListsTheSyncedTracks) {
  // Canonical paths, so that the strings built here equal the ones the harness prints even if the
  // temporary root contains a symlink.
  const fs::path music = fs::canonical(library_);
  const fs::path player = fs::canonical(player_);
  fs::create_directories(music / "Blue");
  // Title, artist and album are unquoted in the shell command, so they must stay single words.
  for (const auto& [file, title, track] : {std::tuple{"1.flac", "One", 1}, std::tuple{"2.mp3", "Two", 2}}) {
    ASSERT_EQ(testing::run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=0.3' "
                                 "-metadata title=" +
                                 std::string(title) +
                                 " -metadata artist=Ann -metadata album=Blue "
                                 "-metadata track=" +
                                 std::to_string(track) + " '" + (music / "Blue" / file).string() + "'"),
              0);
  }
  // Order matters: the scan needs the folder, and the plan needs the device and the scanned album,
  // both expected to have id 1 in a fresh library.
  auto output = run_lines({
      "{\"cmd\":\"add_music_folder\",\"args\":{\"path\":" + quoted(music.string()) + "}}",
      R"({"cmd":"scan_library"})",
      "{\"cmd\":\"save_device_profile\",\"args\":{\"input\":{\"name\":\"P\",\"root_path\":" + quoted(player.string()) +
          "}}}",
      R"({"cmd":"build_sync_plan","args":{"input":{"device_id":1,"album_ids":[1],)"
      R"("options":{"delete_extras":false,"transcode_if_needed":true}}}})",
  });
  ASSERT_EQ(output.size(), 4u);
  auto plan = json::Json::parse(output[3]);
  ASSERT_TRUE(plan.contains("ok")) << output[3];
  // The plan reaches this second process only as JSON text, passed back exactly as the planner's
  // answer held it.
  output = run_lines({"{\"cmd\":\"run_sync_plan\",\"args\":{\"plan\":" + plan["ok"].dump() + "}}"});
  ASSERT_FALSE(output.empty());
  ASSERT_NE(output.back().find(R"("status":"completed")"), std::string::npos) << output.back();

  const fs::path album = player / "Music/Ann/Blue";
  const std::string one = (album / "01 - One.flac").string();
  const std::string two = (album / "02 - Two.mp3").string();
  // Reads the size from the player's copy when called, so the expected text must be built before
  // the delete below; afterwards the size would be -1.
  auto entry = [&](const std::string& dest, int id, const std::string& src, const char* title) {
    return "{\"dest_path\":" + quoted(dest) + ",\"track_id\":" + std::to_string(id) +
           ",\"src_path\":" + quoted((music / "Blue" / src).string()) +
           ",\"file_size\":" + std::to_string(size_on_disk(dest)) + ",\"title\":\"" + title +
           "\",\"artist\":\"Ann\",\"album\":\"Blue\"}";
  };
  const std::string root_args = "{\"deviceRoot\":" + quoted(player.string()) + "}";
  // Replaces only a quoted, non-empty time. A null last_sync is left as it is and fails the
  // comparison, so the sync must have recorded one.
  auto mask = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"("last_sync":"[^"]+")"), R"("last_sync":"<time>")");
  };
  const int64_t id_one = 1, id_two = 2;  // scanned in file name order
  const std::string expected_content = "{\"cmd\":\"get_device_content\",\"ok\":{\"tracks\":[" +
                                       entry(one, id_one, "1.flac", "One") + "," + entry(two, id_two, "2.mp3", "Two") +
                                       "],\"playlists\":[],\"last_sync\":\"<time>\"}}";
  // One process runs these in order, so the two id queries show the state before and after the
  // delete.
  output = run_lines({"{\"cmd\":\"get_device_content\",\"args\":" + root_args + "}",
                      "{\"cmd\":\"get_synced_content_ids\",\"args\":" + root_args + "}",
                      "{\"cmd\":\"delete_device_track\",\"args\":{\"deviceRoot\":" + quoted(player.string()) +
                          ",\"destPath\":" + quoted(one) + "}}",
                      "{\"cmd\":\"get_synced_content_ids\",\"args\":" + root_args + "}"});
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(mask(output[0]), expected_content);
  EXPECT_EQ(output[1], R"({"cmd":"get_synced_content_ids","ok":{"album_ids":[1],"playlist_ids":[],"track_count":2}})");
  EXPECT_EQ(output[2], R"({"cmd":"delete_device_track","ok":null})");
  // The album stays listed while one of its tracks remains; only the count drops from 2 to 1.
  EXPECT_EQ(output[3], R"({"cmd":"get_synced_content_ids","ok":{"album_ids":[1],"playlist_ids":[],"track_count":1}})");
  EXPECT_FALSE(fs::exists(one));
  EXPECT_TRUE(fs::exists(two));
  // The delete must remove the player's copy alone, never the library's source file.
  EXPECT_TRUE(fs::exists(music / "Blue" / "1.flac"));
}

}  // namespace
}  // namespace velquin::invoke
