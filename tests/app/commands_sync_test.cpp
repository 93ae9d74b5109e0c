// Sync commands through the harness protocol: a scanned library of real
// files, a temporary folder as the player, real runs on worker threads.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/command_harness.h"
#include "app/lib.h"
#include "common/json_fields.h"
#include "common/sqlite.h"
#include "common/staged_write.h"
#include "common/worker.h"
#include "device/manifest.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using json_fields::Value;

// Expected as the complete error of each command that needs the database once it is marked as
// poisoned.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
// Answered when no live handle exists for the job id, whether the run has ended, could not start
// or was never known.
constexpr const char* kNotRunning = "Job not found or already completed";

// The helpers build on each other: files are made first, then add_library_and_player stores the
// folder, the tracks and the device, then build_plan asks for a plan, and run_line sends that plan
// back. The tests check the result in the output lines, in the database and on the player folder.
class SyncCommands : public testing::CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    // The paths are resolved once here because plans and answers are compared with them as text.
    base_ = fs::canonical(root());
    music_ = base_ / "Music";
    // The player lies beside the music folder and not inside it, since a device root that overlaps
    // a music folder is refused. Music itself is not created here, so a test without an album has
    // to make it before adding the folder.
    player_ = base_ / "players" / "P";
    fs::create_directories(player_);
  }

  // Three tagged files of one album.
  void make_album() {
    using Tags = std::vector<std::pair<std::string, std::string>>;
    auto tags = [](std::string title, int track) {
      return Tags{{"title", title},
                  {"artist", "Ann"},
                  {"album", "Blue"},
                  {"album_artist", "Ann"},
                  {"track", std::to_string(track)}};
    };
    make_audio(music_ / "Blue" / "1.flac", tags("One", 1));
    make_audio(music_ / "Blue" / "2.mp3", tags("Two", 2));
    make_audio(music_ / "Blue" / "3.wav", tags("Three", 3));
  }

  // Adds the music folder, scans it and saves the player as device 1.
  void add_library_and_player() {
    // The order matters: the scan needs a stored folder, and plans select tracks by the ids that
    // the scan gives out. The folder must already exist on disk.
    ASSERT_NE(call(line("add_music_folder", "{\"path\":" + quoted(music_.string()) + "}")).find("\"ok\""),
              std::string::npos);
    ASSERT_NE(call(line("scan_library")).find("\"ok\""), std::string::npos);
    // The first profile in a fresh database gets id 1, which build_plan relies on.
    ASSERT_NE(
        call(line("save_device_profile", "{\"input\":{\"name\":\"P\",\"root_path\":" + quoted(player_.string()) + "}}"))
            .find("\"ok\""),
        std::string::npos);
  }

  // Text that does not parse is reported as a test failure, and an empty value is returned so that
  // the caller can go on.
  static Value parse(const std::string& text) {
    auto value = json_fields::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
  }

  // The plan for the given selection, as the page receives it.
  std::string build_plan(const std::string& selection) {
    // The selection is raw JSON placed directly before "options", so it must be empty or end with
    // a comma, as in "album_ids":[1], with its comma. An empty selection leads to a plan without
    // actions.
    const std::string answer = call(
        line("build_sync_plan", R"({"input":{"device_id":1,)" + selection +
                                    R"("options":{"delete_extras":false,"transcode_if_needed":true}}})"));
    auto value = parse(answer);
    EXPECT_TRUE(value.contains("ok")) << answer;
    // An error answer has already been reported above; the text "null" keeps the result valid JSON
    // for the caller.
    return value.contains("ok") ? value["ok"].dump() : std::string("null");
  }

  // The plan is inserted as JSON, not as a quoted string, just as build_plan returned it.
  static std::string run_line(const std::string& plan) { return line("run_sync_plan", "{\"plan\":" + plan + "}"); }

  // The payloads of the sync-progress lines of an output.
  static std::vector<Value> events_of(const std::vector<std::string>& output) {
    // Progress lines and answers share one output and may be mixed. The order of the events is
    // kept, because the tests match them to the actions by position.
    std::vector<Value> events;
    for (const auto& text : output) {
      auto value = parse(text);
      if (value.contains("event") && value["event"] == "sync-progress") events.push_back(value["payload"]);
    }
    return events;
  }

  // The answer line of the command `cmd` in an output.
  static std::string answer_of(const std::vector<std::string>& output, const std::string& cmd) {
    // Finds the answer by its start and not by its position, since progress lines may come before
    // it. The closing quote after the name keeps a longer command name from matching. The result
    // is empty if there is no such line.
    for (const auto& text : output) {
      if (text.starts_with("{\"cmd\":\"" + cmd + "\"")) return text;
    }
    return {};
  }

  // Looks at the tables directly, past the commands, so that a test can prove that a refused run
  // stored nothing.
  int64_t count_rows(const std::string& table) {
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    return *sqlite::query_value<int64_t>((*guard)->connection(), "SELECT COUNT(*) FROM " + table);
  }

  fs::path base_;
  fs::path music_;
  fs::path player_;
};

TEST_F(SyncCommands, ARunCopiesEveryTrackAndReportsEachAction) {
  make_album();
  add_library_and_player();
  const std::string plan = build_plan(R"("album_ids":[1],)");
  const Value plan_value = parse(plan);
  // Checks that the scan found the files before anything is run; otherwise an empty plan would let
  // the loops below pass without testing anything.
  ASSERT_EQ(plan_value["total_copy"], 3) << plan;
  const size_t actions = plan_value["actions"].size();

  auto output = run({run_line(plan)});
  // The worker may report before the answer is written; both are there.
  EXPECT_EQ(mask_times(answer_of(output, "run_sync_plan")),
            ok("run_sync_plan", R"({"id":1,"device_id":1,"status":"pending",)"
                                R"("created_at":"<time>","updated_at":"<time>"})"));
  auto events = events_of(output);
  // Each action reports twice, once at its start and once at its end, and one final event closes
  // the run. Three actions therefore give 7 events.
  ASSERT_EQ(events.size(), 2 * actions + 1) << ::testing::PrintToString(output);
  for (size_t i = 0; i < actions; ++i) {
    SCOPED_TRACE(i);
    const Value& action = plan_value["actions"][i];
    // Action i owns events 2i and 2i + 1: action 1 has events 2 and 3. This works only because the
    // actions run one after the other.
    EXPECT_EQ(events[2 * i]["status"], "in_progress");
    EXPECT_EQ(events[2 * i + 1]["status"], "completed");
    for (size_t j : {2 * i, 2 * i + 1}) {
      const Value& event = events[j];
      EXPECT_EQ(event["action_index"], i);
      EXPECT_EQ(event["total_actions"], actions);
      EXPECT_EQ(event["current_action"], action["action"]);
      EXPECT_EQ(event["current_file"], action["dst"]);
    }
    EXPECT_TRUE(fs::is_regular_file(action["dst"].get<std::string>()));
  }
  EXPECT_EQ(events.back()["current_action"], "DONE");
  EXPECT_EQ(events.back()["status"], "completed");
  // The closing event carries the number of actions as its index, one past the last real action.
  EXPECT_EQ(events.back()["action_index"], actions);
  EXPECT_TRUE(fs::is_regular_file(player_ / ".velquin" / "manifest.json"));

  auto detail = parse(call(line("get_sync_job", R"({"jobId":1})")))["ok"];
  EXPECT_EQ(detail["job"]["status"], "completed");
  ASSERT_EQ(detail["items"].size(), actions);
  for (const auto& item : detail["items"]) EXPECT_EQ(item["status"], "completed");
  // An unknown job is answered with null and is not an error, unlike cancelling it.
  EXPECT_EQ(call(line("get_sync_job", R"({"jobId":99})")), ok("get_sync_job", "null"));
  // A finished run no longer has a live handle, so there is nothing left to cancel even though the
  // job row is still stored.
  EXPECT_EQ(call(line("cancel_sync_job", R"({"jobId":1})")), err("cancel_sync_job", kNotRunning));
}

TEST_F(SyncCommands, AnEmptyPlanCompletesAtOnce) {
  // The folder has to exist before it can be added, even when it holds no files.
  fs::create_directories(music_);
  add_library_and_player();
  const std::string plan = build_plan("");
  EXPECT_EQ(parse(plan)["actions"].size(), 0u);
  // The job is asked for in the same run as the start, so the answer may fall before or after the
  // end of the worker.
  auto output = run({run_line(plan), line("get_sync_job", R"({"jobId":1})")});
  auto events = events_of(output);
  // Without actions only the closing event is left, and its index 0 again equals the number of
  // actions.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["current_action"], "DONE");
  EXPECT_EQ(events[0]["action_index"], 0);
  // Read while the run starts or after it: never "pending" any more.
  const std::string status = parse(answer_of(output, "get_sync_job"))["ok"]["job"]["status"];
  EXPECT_TRUE(status == "running" || status == "completed") << status;
  EXPECT_EQ(parse(call(line("get_sync_job", R"({"jobId":1})")))["ok"]["job"]["status"], "completed");
  EXPECT_EQ(count_rows("sync_job_items"), 0);
}

// Takes one valid plan and changes a single field at a time, so each refusal has exactly one
// cause.
TEST_F(SyncCommands, APlanIsBoundToItsStoredDevice) {
  make_album();
  add_library_and_player();
  const std::string plan = build_plan(R"("track_ids":[1],)");
  fs::create_directories(base_ / "elsewhere");
  auto forged = parse(plan);
  forged["device_root"] = (base_ / "elsewhere").string();
  auto trailing = parse(plan);
  // With the added slash the path still leads to the same folder, but it is refused: the root must
  // equal the stored one as text.
  trailing["device_root"] = player_.string() + "/";
  auto unknown = parse(plan);
  // No stored device has this id. The error comes from the foreign key of the database and not
  // from the comparison of the roots.
  unknown["device_id"] = 42;
  auto output = run({run_line(forged.dump()), run_line(trailing.dump()), run_line(unknown.dump())});
  EXPECT_EQ(output, (std::vector<std::string>{err("run_sync_plan", "Plan does not match the device"),
                                              err("run_sync_plan", "Plan does not match the device"),
                                              err("run_sync_plan", "FOREIGN KEY constraint failed")}));
  // No refusal may leave a job, an item or a file behind, including the one that fails in the
  // database.
  EXPECT_EQ(count_rows("sync_jobs"), 0);
  EXPECT_EQ(count_rows("sync_job_items"), 0);
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(SyncCommands, AMusicFolderAddedInsideASavedPlayerStopsPlanAndRun) {
  make_album();
  add_library_and_player();
  // The plan is made while the folders are still apart. It is valid at this point, so the later
  // refusal shows that the run checks the folders again and does not rely on the plan.
  const std::string plan = build_plan(R"("track_ids":[1],)");
  fs::create_directories(player_ / "Inbox");
  ASSERT_NE(call(line("add_music_folder", "{\"path\":" + quoted((player_ / "Inbox").string()) + "}")).find("\"ok\""),
            std::string::npos);
  const std::string overlap = "Device root must not overlap a music folder";
  // Both ways in are tried: making a new plan, here with deletion of extras switched on, and
  // running the older plan.
  auto output = run({line("build_sync_plan",
                          R"({"input":{"device_id":1,"options":{"delete_extras":true,"transcode_if_needed":false}}})"),
                     run_line(plan)});
  EXPECT_EQ(output, (std::vector<std::string>{err("build_sync_plan", overlap), err("run_sync_plan", overlap)}));
  EXPECT_EQ(count_rows("sync_jobs"), 0);
}

TEST_F(SyncCommands, PlannerErrorsPassThrough) {
  fs::create_directories(music_);
  add_library_and_player();
  auto output = run({line("build_sync_plan", R"({"input":{"device_id":9,"options":{"delete_extras":false,)"
                                             R"("transcode_if_needed":false}}})"),
                     line("build_sync_plan", R"({"input":{"device_id":1}})")});
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0], err("build_sync_plan", "Device not found"));
  // The options are a required part of the input, so this fails while the arguments are read and
  // does not reach the planner.
  EXPECT_TRUE(output[1].starts_with(R"({"cmd":"build_sync_plan","err":"invalid args `input`)")) << output[1];
}

TEST_F(SyncCommands, CancellingARunStopsItBeforeTheNextAction) {
  // Twenty tracks of about 10 MB each: far more than the cancel needs.
  fs::create_directories(music_);
  // Only one file is generated; the others are copies of it, which is quicker and gives them all
  // the same size.
  make_audio(music_ / "t01.wav", {}, 115, 440);
  for (int i = 2; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%02d.wav", i);
    fs::copy_file(music_ / "t01.wav", music_ / name);
  }
  add_library_and_player();
  std::string ids;
  // Builds "1,2,...,20". It counts on a fresh database numbering the scanned tracks from 1, which
  // the check of total_copy below confirms.
  for (int i = 1; i <= 20; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(i);
  const std::string plan = build_plan("\"track_ids\":[" + ids + "],");
  ASSERT_EQ(parse(plan)["total_copy"], 20) << plan;

  // The cancel follows the start directly, while most of the twenty files should still be waiting.
  auto output = run(
      {run_line(plan), line("get_sync_job", R"({"jobId":1})"), line("cancel_sync_job", R"({"jobId":1})")});
  EXPECT_EQ(answer_of(output, "cancel_sync_job"), ok("cancel_sync_job", "null"));
  auto events = events_of(output);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "cancelled");
  // The last event names the action at which the run stopped. It has to be below 20, or the cancel
  // came too late to show anything.
  const size_t stopped_at = events.back()["action_index"];
  EXPECT_LT(stopped_at, 20u);

  auto detail = parse(call(line("get_sync_job", R"({"jobId":1})")))["ok"];
  EXPECT_EQ(detail["job"]["status"], "cancelled");
  ASSERT_EQ(detail["items"].size(), 20u);
  // The flag is looked at between actions, so the action at stopped_at was never begun. It and the
  // items after it keep the status they were stored with. If the run stops at 3, items 3 to 19 are
  // still pending.
  for (size_t i = stopped_at; i < 20; ++i) EXPECT_EQ(detail["items"][i]["status"], "pending") << i;
  // The run has ended and dropped its flag.
  EXPECT_EQ(call(line("cancel_sync_job", R"({"jobId":1})")), err("cancel_sync_job", kNotRunning));
}

// What the window does at its end: every live run is cancelled through its
// own path and waited for, so nothing is left half done.
TEST_F(SyncCommands, StoppingRunningJobsEndsARunCancelledWithAPlayerThatMatchesItsManifest) {
  fs::create_directories(music_);
  make_audio(music_ / "t01.wav", {}, 115, 440);
  for (int i = 2; i <= 20; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%02d.wav", i);
    fs::copy_file(music_ / "t01.wav", music_ / name);
  }
  add_library_and_player();
  std::string ids;
  for (int i = 1; i <= 20; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(i);
  const std::string plan = build_plan("\"track_ids\":[" + ids + "],");
  // Answered without waiting for the run, which goes on.
  const auto started = run({run_line(plan)}, std::chrono::milliseconds(0));
  ASSERT_NE(answer_of(started, "run_sync_plan").find("\"ok\""), std::string::npos);
  // The job has to be live at this point; otherwise stopping would have nothing to do and the test
  // would prove nothing.
  EXPECT_EQ(lib::live_jobs().sync, std::vector<int64_t>{1});

  // True means that the runs ended within the limit. After that no worker writes to the player, so
  // its files can be compared without a race.
  ASSERT_TRUE(lib::stop_running_jobs(*state_, std::chrono::seconds(60)));
  EXPECT_TRUE(lib::live_jobs().empty());
  auto detail = parse(call(line("get_sync_job", R"({"jobId":1})")))["ok"];
  EXPECT_EQ(detail["job"]["status"], "cancelled");

  // Every file on the player is whole and recorded, and nothing else is.
  // (A cancel that comes before the first action leaves no Music folder.)
  std::set<std::string> on_player;
  // With an error code, a missing Music folder gives an empty walk instead of an exception.
  std::error_code none;
  for (const auto& entry : fs::recursive_directory_iterator(player_ / "Music", none)) {
    if (!entry.is_regular_file()) continue;
    // Files are written under a temporary name first, so such a name left on the player would be
    // an unfinished copy.
    EXPECT_FALSE(is_staged_temp_name(entry.path().filename().string())) << entry.path();
    EXPECT_EQ(entry.file_size(), fs::file_size(music_ / "t01.wav")) << entry.path();
    on_player.insert(entry.path().string());
  }
  std::set<std::string> recorded;
  // If the run stopped before its first action there may be no manifest. The set then stays empty
  // and equals the empty set of files.
  if (auto manifest = sync::manifest::SyncManifest::load(player_); manifest) {
    for (const auto& [dst, entry] : manifest->tracks) recorded.insert(dst);
  }
  // Equality works in both directions: no file without an entry, and no entry without a file. The
  // manifest keys are full destination paths, so they compare directly with the paths found on
  // disk.
  EXPECT_EQ(on_player, recorded);
}

TEST_F(SyncCommands, CancellingTwiceAnswersNullBothTimes) {
  // The handle is registered by hand with no worker behind it. Nothing removes it between the two
  // cancels, so the second one meets a job that is already marked as cancelled.
  auto handle = std::make_shared<job_control::JobHandle>(job_control::JobKind::Sync, 5, player_.string());
  ASSERT_TRUE(job_control::add(*state_->jobs, handle));
  auto output = run({line("cancel_sync_job", R"({"jobId":5})"), line("cancel_sync_job", R"({"jobId":5})"),
                     line("cancel_sync_job", R"({"jobId":6})")});
  EXPECT_EQ(output, (std::vector<std::string>{ok("cancel_sync_job", "null"), ok("cancel_sync_job", "null"),
                                              err("cancel_sync_job", kNotRunning)}));
  EXPECT_TRUE(handle->cancel_asked());
}

TEST_F(SyncCommands, CancelIsAnsweredWhileAnotherCommandWaitsForTheDatabase) {
  auto handle = std::make_shared<job_control::JobHandle>(job_control::JobKind::Sync, 5, player_.string());
  ASSERT_TRUE(job_control::add(*state_->jobs, handle));
  // The test holds the database as a run would; get_sync_job waits for it.
  auto database = state_->database->lock();
  ASSERT_TRUE(database);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  // The protocol needs a thread of its own, because this one holds the database and must stay free
  // to release it later.
  std::thread harness([&] {
    std::istringstream input(line("get_sync_job", R"({"jobId":5})") + "\n" + line("cancel_sync_job", R"({"jobId":5})") +
                             "\n");
    std::ostringstream diagnostics;
    invoke::run_protocol(
        input,
        [&](std::string_view bytes) {
          // The test thread reads the lines while the protocol is still writing them, so both
          // sides take the same mutex.
          std::lock_guard<std::mutex> hold(mutex);
          lines.emplace_back(bytes);
          changed.notify_all();
          return true;
        },
        table_, state_, invoke::ProtocolOptions{std::chrono::seconds(60), &diagnostics});
  });
  bool cancel_answered = false;
  {
    std::unique_lock<std::mutex> hold(mutex);
    // The condition is checked again after each new line. The time limit turns a blocked cancel
    // into a failed check instead of a test that hangs.
    cancel_answered = changed.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const auto& text : lines) {
        if (text.find("cancel_sync_job") != std::string::npos) return true;
      }
      return false;
    });
  }
  EXPECT_TRUE(cancel_answered);
  EXPECT_TRUE(handle->cancel_asked());
  // The lock must be released before the join. Otherwise get_sync_job would go on waiting for this
  // thread while this thread waits for the protocol to end.
  database->unlock();
  harness.join();
  ASSERT_EQ(lines.size(), 3u);
  // The cancel was sent second but is answered first, so a command that waits for the database
  // does not hold up the others. The compared text includes the line end, as the callback receives
  // whole lines.
  EXPECT_EQ(lines[1], ok("cancel_sync_job", "null") + "\n");
  EXPECT_EQ(lines[2], ok("get_sync_job", "null") + "\n");
}

TEST_F(SyncCommands, AThreadThatCannotStartLeavesTheJobFailed) {
  make_album();
  add_library_and_player();
  const std::string plan = build_plan(R"("track_ids":[1],)");
  // Makes the start of the next worker fail with this text. The setting is shared by the whole
  // process, so it is put back right after the run, before any check can end the test.
  worker::set_spawn_failure_for_testing("Resource temporarily unavailable");
  auto output = run({run_line(plan), line("cancel_sync_job", R"({"jobId":1})")});
  worker::set_spawn_failure_for_testing("");
  EXPECT_EQ(output,
            (std::vector<std::string>{err("run_sync_plan", "failed to spawn thread: Resource temporarily unavailable"),
                                      err("cancel_sync_job", kNotRunning)}));
  // The job and its single item are stored before the thread is started, so they remain as a
  // record. The status must be failed, as a pending job without a worker would never end.
  auto detail = parse(call(line("get_sync_job", R"({"jobId":1})")))["ok"];
  EXPECT_EQ(detail["job"]["status"], "failed");
  EXPECT_EQ(detail["items"].size(), 1u);
}

TEST_F(SyncCommands, APoisonedDatabaseFailsEveryDatabaseCommandButNotCancel) {
  auto handle = std::make_shared<job_control::JobHandle>(job_control::JobKind::Sync, 5, player_.string());
  ASSERT_TRUE(job_control::add(*state_->jobs, handle));
  // The mark is set before the first command, so each line below meets a database that is already
  // unusable.
  state_->database->mark_poisoned();
  // An existing folder, so that add_music_folder passes its path checks and gets as far as the
  // lock. With a bad path it would answer with a different error.
  const std::string path = quoted(base_.string());
  // The plan is written by hand because build_sync_plan fails here too. It has to be complete, or
  // run_sync_plan would refuse its arguments before it reached the database.
  const std::string plan = R"({"device_id":1,"device_name":"P","device_root":)" + quoted(player_.string()) +
                           R"(,"actions":[],"total_bytes":0,"total_copy":0,"total_skip":0,"total_delete":0,)"
                           R"("total_transcode":0,"total_playlist":0,"total_art":0})";
  // The arguments are valid for each command, which leaves the poisoned lock as the expected
  // reason for the error. A new command that uses the database belongs in this table.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"scan_library", "{}"},
      {"search_tracks", R"({"query":""})"},
      {"get_album_list", "{}"},
      {"get_artist_list", "{}"},
      {"get_library_stats", "{}"},
      {"list_music_folders", "{}"},
      {"add_music_folder", "{\"path\":" + path + "}"},
      {"remove_music_folder", R"({"id":1})"},
      {"get_playlists", "{}"},
      {"create_playlist", R"({"name":"P"})"},
      {"delete_playlist", R"({"id":1})"},
      {"rename_playlist", R"({"id":1,"name":"P"})"},
      {"get_playlist_tracks", R"({"playlistId":1})"},
      {"add_track_to_playlist", R"({"playlistId":1,"trackId":1})"},
      {"remove_track_from_playlist", R"({"playlistId":1,"trackId":1})"},
      {"get_album_tracks", R"({"album":"a","albumArtist":"b"})"},
      {"get_artist_tracks", R"({"artist":"a"})"},
      {"get_recently_added", "{}"},
      {"list_device_profiles", "{}"},
      {"save_device_profile", "{\"input\":{\"name\":\"P\",\"root_path\":" + quoted(player_.string()) + "}}"},
      {"delete_device_profile", R"({"id":1})"},
      {"apply_dap_preset_to_device", R"({"deviceId":1,"presetId":"fiio_m11_plus"})"},
      {"build_sync_plan", R"({"input":{"device_id":1,"options":{"delete_extras":false,"transcode_if_needed":false}}})"},
      {"run_sync_plan", "{\"plan\":" + plan + "}"},
      {"get_sync_job", R"({"jobId":1})"},
  };
  std::vector<std::string> lines, expected;
  for (const auto& [cmd, args] : calls) {
    lines.push_back(line(cmd, args));
    expected.push_back(err(cmd, kPoisoned));
  }
  // Cancelling looks up the live handle in the job registry and not in the database, so it still
  // works and a running job can be stopped.
  lines.push_back(line("cancel_sync_job", R"({"jobId":5})"));
  expected.push_back(ok("cancel_sync_job", "null"));
  // Sent last so that its answer is the last one and can be taken off before the rest is compared.
  lines.push_back(line("list_dap_presets"));
  auto output = run(lines);
  ASSERT_EQ(output.size(), expected.size() + 1);
  output.pop_back();  // the presets answer, which needs no database
  EXPECT_EQ(output, expected);
  EXPECT_TRUE(handle->cancel_asked());
}

}  // namespace
}  // namespace velquin::commands
