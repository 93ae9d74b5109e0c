// The product commands through the real build/solvaret-invoke: what a user
// does from a shell, answer lines compared byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_fields.h"
#include "support/temp_env.h"

namespace velquin::invoke {
namespace {

namespace fs = std::filesystem;

// Each invoke is a new process on the same data folder: ids and jobs carry over from one call to
// the next within a test, while anything held in memory does not.
class InvokeCommands : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    base_ = fs::canonical(root());
  }

  // Runs the binary on `lines` with the test's data folder; answers stdout's
  // lines after the ready line.
  std::vector<std::string> invoke(const std::vector<std::string>& lines, const std::string& env = "") {
    // The text in env lands between the data folder setting and the program, so it has to be shell
    // assignments such as PATH='...'.
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    testing::write_file(base_ / "in.txt", input);
    const std::string command = "XDG_DATA_HOME='" + data_home().string() + "' " + env + " " +
                                std::string(VELQUIN_BINARY_DIR) + "/solvaret-invoke < '" + (base_ / "in.txt").string() +
                                "' > '" + (base_ / "out.txt").string() + "' 2> '" + (base_ / "err.txt").string() + "'";
    EXPECT_EQ(testing::run_shell(command), 0) << testing::read_file(base_ / "err.txt");
    std::istringstream out(testing::read_file(base_ / "out.txt"));
    std::vector<std::string> output;
    std::string line;
    std::getline(out, line);
    // The port differs from run to run, so this line is matched by pattern. It is taken off here
    // so that index 0 of the result is the answer to the first command, provided no event comes
    // before it.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{"ready":\{"media_port":[0-9]+\}\})"))) << line;
    while (std::getline(out, line)) output.push_back(line);
    return output;
  }

  // Adds quotes but escapes nothing, so it yields valid JSON only for paths without quotes,
  // backslashes or control characters.
  static std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }
  // Turns times such as 2024-01-01 12:00:00 into <time>, so that answers can be compared whole. A
  // time with a T between date and hour is left as it is.
  static std::string mask_times(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"), "<time>");
  }

  fs::path base_;
};

TEST_F(InvokeCommands, AddScanSaveAPlayerPlanAndSync) {
  const fs::path music = base_ / "Music";
  const fs::path player = base_ / "Player";
  fs::create_directories(music / "Blue");
  fs::create_directories(player);
  // ffmpeg picks the format from the file extension, so the loop makes one FLAC and one MP3 of the
  // same album.
  for (const auto& [file, title, track] : {std::tuple{"1.flac", "One", 1}, std::tuple{"2.mp3", "Two", 2}}) {
    ASSERT_EQ(testing::run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=0.3' "
                                 "-metadata title=" +
                                 std::string(title) +
                                 " -metadata artist=Ann -metadata album=Blue "
                                 "-metadata track=" +
                                 std::to_string(track) + " '" + (music / "Blue" / file).string() + "'"),
              0);
  }

  // The lines build on each other: the scan needs the folder, and the plan names device 1 and
  // album 1, which exist only once the profile is saved and the scan is done. Lines are answered
  // in order, so one session is enough.
  auto output = invoke({
      R"({"cmd":"add_music_folder","args":{"path":)" + quoted(music) + "}}",
      R"({"cmd":"scan_library"})",
      R"({"cmd":"save_device_profile","args":{"input":{"name":"My Player","root_path":)" + quoted(player) + "}}}",
      R"({"cmd":"build_sync_plan","args":{"input":{"device_id":1,"album_ids":[1],)"
      R"("options":{"delete_extras":false,"transcode_if_needed":true}}}})",
  });
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(mask_times(output[0]),
            R"({"cmd":"add_music_folder","ok":{"id":1,"path":)" + quoted(music) + R"(,"created_at":"<time>"}})");
  EXPECT_EQ(output[1], R"({"cmd":"scan_library","ok":{"files_found":2,"files_indexed":2,"files_skipped":0,)"
                       R"("files_removed":0,"art_found":0,"errors":[]}})");
  // The request gave only a name and a root path; the formats, the folder template and the null
  // preset are the defaults filled in for it.
  EXPECT_EQ(mask_times(output[2]),
            R"({"cmd":"save_device_profile","ok":{"id":1,"name":"My Player","root_path":)" + quoted(player) +
                R"(,"supported_formats":["mp3","flac","m4a","ogg","wav"],"folder_template":"{artist}/{album}",)"
                R"("preset_id":null,"created_at":"<time>"}})");
  auto plan = json_fields::parse(output[3]);
  // Checked before indexing, because an answer with "err" has no "ok" to read the actions from.
  ASSERT_TRUE(plan && plan->contains("ok")) << output[3];
  // Refers into plan, not into output, so it stays valid when output is assigned again below.
  const auto& actions = (*plan)["ok"]["actions"];
  ASSERT_EQ(actions.size(), 2u) << output[3];
  // The template {artist}/{album} gives Ann/Blue below Music, and the file name is the track
  // number in two digits, then the title: track 1, One, becomes "01 - One.flac". FLAC is among the
  // player's formats, so it keeps its extension although transcoding is allowed.
  EXPECT_EQ(actions[0]["dst"], (player / "Music" / "Ann" / "Blue" / "01 - One.flac").string());
  EXPECT_EQ(actions[1]["dst"], (player / "Music" / "Ann" / "Blue" / "02 - Two.mp3").string());

  // A second session runs the plan the first one answered.
  output = invoke({R"({"cmd":"run_sync_plan","args":{"plan":)" + (*plan)["ok"].dump() + "}}"});
  ASSERT_FALSE(output.empty());
  // Progress events follow the answer in this output, so the last line is the event that closes
  // the job. Its presence depends on the program waiting for the sync worker before it exits.
  const std::string done = output.back();
  EXPECT_NE(done.find(R"("action_index":2,"total_actions":2,"current_action":"DONE","current_file":"")"),
            std::string::npos)
      << done;
  EXPECT_NE(done.find(R"("status":"completed","error":null}})"), std::string::npos) << done;
  // A status of completed is only a claim; the files at the planned paths are the proof.
  for (const auto& action : actions) EXPECT_TRUE(fs::is_regular_file(action["dst"].get<std::string>()));

  // A third process still finds job 1, so the job's state is stored and not just held in memory.
  // The refused cancel is an ordinary answer: invoke still expects exit code 0.
  output = invoke({R"({"cmd":"get_sync_job","args":{"jobId":1}})", R"({"cmd":"cancel_sync_job","args":{"jobId":1}})"});
  ASSERT_EQ(output.size(), 2u);
  EXPECT_NE(output[0].find(R"("status":"completed")"), std::string::npos) << output[0];
  EXPECT_EQ(output[1], R"({"cmd":"cancel_sync_job","err":"Job not found or already completed"})");
}

TEST_F(InvokeCommands, RevealHandsTheFolderToTheOpener) {
  const fs::path bin = base_ / "bin";
  // Stands in for the desktop's opener and records how it was called: printf repeats its format
  // for each argument, so a call with /x/Album writes 1|/x/Album|. The PATH given below puts this
  // folder first, ahead of an installed xdg-open.
  testing::write_file(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + (base_ / "opened").string() + "'\n");
  // Without the execute bit the script could not be started as a program.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  testing::write_file(base_ / "Album" / "song.flac", "x");
  // The harness waits for its workers, not for the opener: the opener's
  // record is awaited here.
  auto output = invoke(
      {R"({"cmd":"reveal_in_file_manager","args":{"path":)" + quoted(base_ / "Album" / "song.flac") + "}}",
       R"({"cmd":"create_playlist","args":{"name":"  Road Trip  "}})", R"({"cmd":"get_library_stats"})"},
      "PATH='" + bin.string() + ":/usr/bin:/bin'");
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0], R"({"cmd":"reveal_in_file_manager","ok":null})");
  // The blanks around the name are gone, while the one inside it stays.
  EXPECT_EQ(mask_times(output[1]),
            R"({"cmd":"create_playlist","ok":{"id":1,"name":"Road Trip","created_at":"<time>"}})");
  EXPECT_EQ(output[2], R"({"cmd":"get_library_stats","ok":{"total_tracks":0,"total_artists":0,"total_albums":0,)"
                       R"("total_playlists":1,"total_folders":0}})");
  // Polls every 5 ms for at most 30 s. If the record never comes, the loop simply ends and the
  // comparison below reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testing::read_file(base_ / "opened").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One argument, and it is the folder that holds the song, not the song itself.
  EXPECT_EQ(testing::read_file(base_ / "opened"), "1|" + (base_ / "Album").string() + "|");
}

}  // namespace
}  // namespace velquin::invoke
