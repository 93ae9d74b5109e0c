/*
 * Runs sync plans against a real library database and a player folder, then compares the progress
 * events, job and item rows, manifest and files left behind. Plans are written by hand or come
 * from build_sync_plan. They run through start_sync_run on the calling thread, through
 * sync_job_thread, or straight through SyncEngine::execute when a test sets up its own engine.
 * Trouble is caused at an exact step from the sink's on_event hook, or by fake FFmpeg scripts,
 * failing file operations and mounts. The database is used without its lock, so a test that starts
 * a worker has to wait for it before reading rows.
 */
#include "device/sync_engine.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/file_time.h"
#include "common/staged_write.h"
#include "common/worker.h"
#include "device/manifest.h"
#include "device/player_fixture.h"
#include "device/player_io.h"
#include "device/sync_planner.h"
#include "library/scanner.h"

namespace velquin::sync {
namespace {

namespace fs = std::filesystem;
using manifest::ManifestEntry;
using manifest::SyncManifest;
using testing::read_file;
using testing::run_inline;
using testing::write_file;
using namespace std::chrono_literals;

// The byte count is the planned size, which events and rows repeat without measuring the file.
// Conversions can therefore use a round number such as 100.
models::SyncPlanAction act(std::string word, std::string src, std::string dst, std::optional<int64_t> track_id,
                           int64_t bytes, std::optional<int64_t> playlist_id = std::nullopt) {
  models::SyncPlanAction action;
  action.action = std::move(word);
  action.src = std::move(src);
  action.dst = std::move(dst);
  action.track_id = track_id;
  action.playlist_id = playlist_id;
  action.bytes = bytes;
  return action;
}

// The expected payload text, written out key by key.
std::string event_text(int64_t job, uint32_t index, uint32_t total, const std::string& word, const std::string& file,
                       int64_t done, int64_t bytes, const std::string& status,
                       const std::optional<std::string>& error = std::nullopt) {
  // The text is compared and not parsed, so the order of the keys is part of what is tested. File
  // and error go through json::dump because paths and messages may hold characters that need
  // escaping; the other strings are plain words. A missing error is written as null, not left out.
  return "{\"job_id\":" + std::to_string(job) + ",\"action_index\":" + std::to_string(index) +
         ",\"total_actions\":" + std::to_string(total) + ",\"current_action\":\"" + word +
         "\",\"current_file\":" + json::dump(json::Json(file)) + ",\"bytes_done\":" + std::to_string(done) +
         ",\"bytes_total\":" + std::to_string(bytes) + ",\"status\":\"" + status +
         "\",\"error\":" + (error ? json::dump(json::Json(*error)) : "null") + "}";
}

// Finds temporary files that a staged write left behind, by the writer's own name test.
std::vector<std::string> part_files_under(const fs::path& folder) {
  std::vector<std::string> found;
  // With an error code a missing folder gives an empty list instead of an exception, so an empty
  // result also covers a player folder that isn't there.
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (is_staged_temp_name(it->path().filename().string())) found.push_back(it->path().string());
  }
  return found;
}

class SyncEngineTest : public testing::PlayerTest {
 protected:
  // Device id and root have to match the profile saved in SetUp: a plan with another root is
  // refused before its first action.
  models::SyncPlan plan_of(std::vector<models::SyncPlanAction> actions) {
    models::SyncPlan plan;
    plan.device_id = device_id_;
    plan.device_name = "Player";
    plan.device_root = player_.string();
    plan.actions = std::move(actions);
    return plan;
  }

  // Runs the plan on this thread through the command's entry point, its
  // writes through `ops` when given.
  models::SyncJob run(const models::SyncPlan& plan, StagedFileOps* ops = nullptr) {
    // run_inline executes the whole job before start_sync_run returns, so the callers of run() can
    // read rows and files at once. They take the status from the database and not from the
    // returned job.
    auto job = start_sync_run(state_->database, state_->jobs, sink_, plan, run_inline, ops);
    EXPECT_TRUE(job) << job.error();
    return job ? *job : models::SyncJob{};
  }

  std::vector<models::SyncJobItem> items(int64_t job_id) {
    // The outer result says whether the query worked, the inner one whether the job exists. On
    // failure an empty list comes back, so the caller's comparison fails instead of reading
    // through nothing.
    auto detail = db().get_sync_job(job_id);
    EXPECT_TRUE(detail && *detail);
    return (detail && *detail) ? (*detail)->items : std::vector<models::SyncJobItem>{};
  }

  std::vector<std::string> item_statuses(int64_t job_id) {
    std::vector<std::string> statuses;
    for (const auto& item : items(job_id)) statuses.push_back(item.status);
    return statuses;
  }

  // The last event's error text (or "" when it has none).
  std::vector<std::string> errors() {
    // Gathers a text for each event with status "failed", in the order they were sent. An ERROR
    // event that ends the job counts as well.
    std::vector<std::string> texts;
    for (const auto& event : sink_->events()) {
      if (event.payload["status"] == "failed") texts.push_back(event.payload["error"].get<std::string>());
    }
    return texts;
  }

  // Cancels the running jobs the way cancel_sync_job does: from a thread
  // that holds no lock, as the events of a run on this thread come while it
  // holds the database.
  void request_cancel() {
    // The join makes sure the cancel is set before the hook returns, so the engine finds it at its
    // next check and the outcome doesn't depend on timing. The ASSERT leaves just the lambda, not
    // the test.
    std::thread([&] {
      auto live = job_control::live(*state_->jobs);
      ASSERT_TRUE(live);
      for (const auto& handle : *live) handle->cancel();
    }).join();
  }

  // Whether a job started here still counts as running.
  bool any_job_live() {
    auto live = job_control::live(*state_->jobs);
    EXPECT_TRUE(live);
    // A failed lookup counts as a live job, so that an expectation of "none live" can't pass
    // because of an error.
    return !live || !live->empty();
  }

  // Artist and Album are the defaults of add_track. The paths that playlists work out for such
  // tracks therefore fall into this same folder.
  std::string track_dst(const std::string& name) { return (player_ / "Music" / "Artist" / "Album" / name).string(); }
};

// One action of each kind except a conversion, with one source that disappears, checked down to
// the exact text of the events.
TEST_F(SyncEngineTest, GoldenRunWritesExactEventsRowsAndManifest) {
  const int64_t one = add_track("A/01 One.mp3", "one-bytes", "One");
  const int64_t two = add_track("A/02 Two.mp3", "two", "Two", 2);
  const int64_t three = add_track("A/03 Three.mp3", "three", "Three", 3);
  const fs::path art = data_home() / "velquin" / "art_cache" / "7.jpg";
  write_file(art, "jpeg-bytes");
  // "Gone" will be empty after the DELETE, while "Old" still holds keep.txt. That shows the
  // clean-up of folders stopping at the first one that isn't empty.
  const fs::path old_file = player_ / "Music" / "Old" / "Gone" / "x.mp3";
  write_file(old_file, "old");
  write_file(player_ / "Music" / "Old" / "keep.txt", "keep");
  auto playlist = db().create_playlist("Mix");
  ASSERT_TRUE(playlist);
  ASSERT_TRUE(db().add_track_to_playlist(playlist->id, one));

  // The sizes are the lengths of the texts written above: "one-bytes" has 9 bytes, "two" and "old"
  // have 3 and "jpeg-bytes" has 10. The skipped track counts as 0.
  auto plan = plan_of({
      act("COPY", (music_ / "A/01 One.mp3").string(), track_dst("01 - One.mp3"), one, 9),
      act("COPY", (music_ / "A/02 Two.mp3").string(), track_dst("02 - Two.mp3"), two, 3),
      act("SKIP", (music_ / "A/03 Three.mp3").string(), track_dst("03 - Three.mp3"), three, 0),
      act("DELETE", "", old_file.string(), std::nullopt, 3),
      act("CREATE_PLAYLIST_M3U", "playlist:1", (player_ / "Playlists" / "Mix.m3u").string(), std::nullopt, 0,
          playlist->id),
      act("COPY_ART", art.string(), track_dst("cover.jpg"), std::nullopt, 10),
  });
  fs::remove(music_ / "A/02 Two.mp3");  // gone after planning
  const auto job = run(plan);

  const uint32_t n = 6;
  const std::string missing = "Source file not found: " + (music_ / "A/02 Two.mp3").string();
  std::vector<std::string> expected;
  const int64_t bytes[] = {9, 3, 0, 3, 0, 10};
  for (uint32_t i = 0; i < n; ++i) {
    const auto& a = plan.actions[i];
    // An action sends one event at its start with nothing done and one at its end with its full
    // size, even when it failed. Progress thus adds up to the planned total. Six actions and DONE
    // give 13 events.
    expected.push_back(event_text(job.id, i, n, a.action, a.dst, 0, bytes[i], "in_progress"));
    expected.push_back(i == 1 ? event_text(job.id, i, n, a.action, a.dst, bytes[i], bytes[i], "failed", missing)
                              : event_text(job.id, i, n, a.action, a.dst, bytes[i], bytes[i], "completed"));
  }
  // The closing event has an index equal to the number of actions, one past the last action, and
  // no file or bytes.
  expected.push_back(event_text(job.id, n, n, "DONE", "", 0, 0, "completed"));
  EXPECT_EQ(sink_->payload_texts(), expected);
  for (const auto& event : sink_->events()) EXPECT_EQ(event.name, "sync-progress");

  EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
  const auto rows = items(job.id);
  ASSERT_EQ(rows.size(), n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(rows[i].status, i == 1 ? "failed" : "completed") << i;
    // Rows follow the events: the failed copy also carries its planned 3 bytes, so bytes_done
    // alone doesn't tell success from failure.
    EXPECT_EQ(rows[i].bytes_done, bytes[i]) << i;
  }

  EXPECT_EQ(read_file(track_dst("01 - One.mp3")), "one-bytes");
  EXPECT_FALSE(fs::exists(track_dst("02 - Two.mp3")));
  EXPECT_FALSE(fs::exists(player_ / "Music" / "Old" / "Gone"));
  EXPECT_TRUE(fs::exists(player_ / "Music" / "Old" / "keep.txt"));
  EXPECT_EQ(read_file(track_dst("cover.jpg")), "jpeg-bytes");
  EXPECT_EQ(read_file(player_ / "Playlists" / "Mix.m3u"),
            "#EXTM3U\n#EXTINF:-1,One\n../Music/Artist/Album/01 - One.mp3\n");

  auto saved = SyncManifest::load(player_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->version, 0u);  // the made-up manifest of a first run
  EXPECT_EQ(saved->device_id, 0);
  EXPECT_TRUE(saved->last_sync.has_value());
  // The copied track and the cover. The failed copy and the skipped track get no entry from this
  // run.
  EXPECT_EQ(saved->tracks.size(), 2u);
  const auto* copied = saved->get_entry(track_dst("01 - One.mp3"));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->track_id, one);
  EXPECT_EQ(copied->src_path, plan.actions[0].src);
  EXPECT_EQ(copied->file_size, 9);
  // The time stored is that of the source in the library, not of the copy on the player. The next
  // plan compares it with the source to decide whether to copy again, as the following check does.
  EXPECT_EQ(copied->mtime, file_time::text_for_path(plan.actions[0].src));
  EXPECT_EQ(manifest::is_file_up_to_date(9, copied->mtime, *copied, track_dst("01 - One.mp3")), manifest::kUpToDate);
  const auto* cover = saved->get_entry(track_dst("cover.jpg"));
  ASSERT_NE(cover, nullptr);
  // A cover belongs to no track, so its entry carries -1 in place of an id.
  EXPECT_EQ(cover->track_id, -1);
  EXPECT_EQ(cover->file_size, 10);
  EXPECT_FALSE(cover->mtime.empty());

  // No temporary file may remain next to the finished ones, and the job must have left the set of
  // running jobs.
  EXPECT_TRUE(part_files_under(player_).empty());
  EXPECT_FALSE(any_job_live());
}

// A library scanned from ffmpeg-made files, planned by the application's
// planner and run onto the player: a copy, a conversion, a cover, a playlist
// and a source that vanishes after planning. The engine's events, rows and
// manifest follow the plan, and planning again finds the run's work done.
TEST_F(SyncEngineTest, ScannedLibraryPlannedAndRunEndToEnd) {
  // The tags supply the artist, album and title from which the planner later builds folder and
  // file names. The low sample rate and half a second of sound keep the files small.
  auto tone = [&](const std::string& name, const std::string& title, int track) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5 "
        "-metadata artist=Band -metadata album=Record -metadata title=" +
        title + " -metadata track=" + std::to_string(track) + " '" + (music_ / "Record" / name).string() + "'";
    ASSERT_EQ(testing::run_shell(command), 0) << command;
  };
  // ffmpeg doesn't create folders, so this has to come before the first tone.
  fs::create_directories(music_ / "Record");
  tone("01.mp3", "Kept", 1);
  tone("02.flac", "Converted", 2);
  tone("03.mp3", "Vanishing", 3);
  ASSERT_EQ(testing::run_shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=32x32 -frames:v 1 '" +
                               (music_ / "Record" / "cover.jpg").string() + "'"),
            0);
  auto scanned = scanner::scan_allowed_folders(db());
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->indexed, 3u) << ::testing::PrintToString(scanned->error_lines);
  // Saves the profile again with mp3 as its one format. The FLAC now needs converting, while the
  // two MP3 files can be copied as they are.
  ASSERT_TRUE(db().save_device_profile("Player", player_.string(), "[\"mp3\"]", "{artist}/{album}", std::nullopt));
  auto playlist = db().create_playlist("Mix");
  ASSERT_TRUE(playlist);
  // Sorted by track number, so the order in the playlist, and with it the order of the planned
  // actions, is known in advance.
  auto ids = sqlite::query_all<int64_t>(db().connection(), "SELECT id FROM tracks ORDER BY track_no",
                                        [](const sqlite::Statement& row) { return row.read_int64(0); });
  ASSERT_TRUE(ids && ids->size() == 3u);
  for (int64_t id : *ids) ASSERT_TRUE(db().add_track_to_playlist(playlist->id, id));

  models::SyncPlanInput input;
  input.device_id = device_id_;
  input.playlist_ids = std::vector<int64_t>{playlist->id};
  input.options.transcode_if_needed = true;
  auto plan = build_sync_plan(db(), input);
  ASSERT_TRUE(plan) << plan.error();
  const fs::path album = player_ / "Music" / "Band" / "Record";
  // Words and destinations are compared with ASSERT because the checks below index into the
  // actions, up to number 4.
  std::vector<std::pair<std::string, std::string>> planned;
  for (const auto& action : plan->actions) planned.emplace_back(action.action, action.dst);
  ASSERT_EQ(planned, (std::vector<std::pair<std::string, std::string>>{
                         {"COPY", (album / "01 - Kept.mp3").string()},
                         {"TRANSCODE_COPY", (album / "02 - Converted.mp3").string()},
                         {"COPY", (album / "03 - Vanishing.mp3").string()},
                         {"CREATE_PLAYLIST_M3U", (player_ / "Playlists" / "Mix.m3u").string()},
                         {"COPY_ART", (album / "cover.jpg").string()},
                     }));

  // Removed between planning and running, so the plan still has a COPY for it and the run has to
  // cope at index 2.
  fs::remove(music_ / "Record" / "03.mp3");
  const auto job = run(*plan);

  const uint32_t n = 5;
  const std::string missing = "Source file not found: " + (music_ / "Record" / "03.mp3").string();
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < n; ++i) {
    const auto& a = plan->actions[i];
    // Sizes are taken from the plan, since ffmpeg's output can differ in length between
    // installations.
    expected.push_back(event_text(job.id, i, n, a.action, a.dst, 0, a.bytes, "in_progress"));
    expected.push_back(event_text(job.id, i, n, a.action, a.dst, a.bytes, a.bytes, i == 2 ? "failed" : "completed",
                                  i == 2 ? std::optional(missing) : std::nullopt));
  }
  expected.push_back(event_text(job.id, n, n, "DONE", "", 0, 0, "completed"));
  EXPECT_EQ(sink_->payload_texts(), expected);
  EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
  EXPECT_EQ(item_statuses(job.id),
            (std::vector<std::string>{"completed", "completed", "failed", "completed", "completed"}));

  EXPECT_EQ(read_file(album / "01 - Kept.mp3"), read_file(music_ / "Record" / "01.mp3"));
  // The bytes of a converted file depend on the encoder, so the codec is asked for instead. grep
  // -qx turns the answer into an exit status: 0 if a line is exactly "mp3".
  EXPECT_EQ(testing::run_shell("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 '" +
                               (album / "02 - Converted.mp3").string() + "' | grep -qx mp3"),
            0);
  EXPECT_FALSE(fs::exists(album / "03 - Vanishing.mp3"));
  EXPECT_EQ(read_file(album / "cover.jpg"), read_file(plan->actions[4].src));
  // The list names the track whose copy failed too, at the path planned for it. A failed item
  // doesn't shorten the playlist.
  EXPECT_EQ(read_file(player_ / "Playlists" / "Mix.m3u"),
            "#EXTM3U\n"
            "#EXTINF:-1,Kept\n../Music/Band/Record/01 - Kept.mp3\n"
            "#EXTINF:-1,Converted\n../Music/Band/Record/02 - Converted.mp3\n"
            "#EXTINF:-1,Vanishing\n../Music/Band/Record/03 - Vanishing.mp3\n");

  auto saved = SyncManifest::load(player_);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->version, 0u);
  EXPECT_EQ(saved->device_id, 0);
  std::vector<std::string> entries;
  for (const auto& [dst, entry] : saved->tracks) entries.push_back(dst);
  // Sorted here so that the check doesn't lean on the iteration order of the manifest.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{(album / "01 - Kept.mp3").string(), (album / "02 - Converted.mp3").string(),
                                      (album / "cover.jpg").string()}));
  const auto* converted = saved->get_entry((album / "02 - Converted.mp3").string());
  ASSERT_NE(converted, nullptr);
  EXPECT_EQ(converted->src_path, plan->actions[1].src);
  // For a conversion the size recorded is that of the output on the player, not of the FLAC it was
  // made from.
  EXPECT_EQ(converted->file_size, static_cast<int64_t>(fs::file_size(album / "02 - Converted.mp3")));

  // Planning again: the copy and the cover are up to date; a converted
  // track has no up-to-date test and is planned on every run.
  auto again = build_sync_plan(db(), input);
  ASSERT_TRUE(again) << again.error();
  // The number of actions is the same as before: files that are up to date stay in the plan as
  // actions with a reason, rather than being left out.
  ASSERT_EQ(again->actions.size(), n);
  EXPECT_EQ(again->actions[0].reason, "Already up to date");
  EXPECT_EQ(again->actions[1].action, "TRANSCODE_COPY");
  EXPECT_EQ(again->actions[4].reason, "Album art already up to date");
}

TEST_F(SyncEngineTest, EmptyPlanSendsOnlyDoneAndSavesTheManifest) {
  const auto job = run(plan_of({}));
  // Index and total are both 0 here, which makes DONE the first event as well as the last.
  EXPECT_EQ(sink_->payload_texts(), std::vector<std::string>{event_text(job.id, 0, 0, "DONE", "", 0, 0, "completed")});
  EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
  auto saved = SyncManifest::load(player_);
  ASSERT_TRUE(saved);
  // A run without work still counts as a sync, so its time is saved.
  EXPECT_TRUE(saved->last_sync.has_value());
}

TEST_F(SyncEngineTest, DeleteDropsEntriesOfPresentAndMissingFilesAndPrunesUpToTheRoot) {
  const fs::path present = player_ / "Music" / "A" / "B" / "x.mp3";
  const fs::path missing = player_ / "Music" / "C" / "D" / "y.mp3";
  write_file(present, "x");
  // The folder exists but the file does not. Deleting a file that is already gone has to succeed,
  // and still has to clear its entry and the empty folders above it.
  fs::create_directories(missing.parent_path());
  SyncManifest before = SyncManifest::create(device_id_);
  // Both files are recorded in advance, so the empty track list at the end proves that two entries
  // were removed and not that there were none.
  before.set_entry(present.string(), {1, "/m/x", present.string(), 1, "t", std::nullopt});
  before.set_entry(missing.string(), {2, "/m/y", missing.string(), 1, "t", std::nullopt});
  ASSERT_TRUE(before.save(player_));

  const auto job = run(plan_of(
      {act("DELETE", "", present.string(), std::nullopt, 1), act("DELETE", "", missing.string(), std::nullopt, 1)}));
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"completed", "completed"}));
  EXPECT_FALSE(fs::exists(player_ / "Music"));  // emptied folders go, Music included
  EXPECT_TRUE(fs::is_directory(player_));       // the root never
  auto saved = SyncManifest::load(player_);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->tracks.empty());
  // The id from the loaded manifest is kept, unlike on a first run, where the manifest is made up
  // and has device id 0.
  EXPECT_EQ(saved->device_id, device_id_);
}

TEST_F(SyncEngineTest, PlaylistListsPlacedConvertedAndSkippedTracks) {
  const int64_t placed = add_track("P/01 Placed.MP3", "p", "Placed");
  const fs::path flac = make_flac("P/02 Converted.flac");
  const int64_t converted = add_track_row(flac, "Converted", 2);
  // This track has no action in the plan, no track number and no extension. Its line in the list
  // has to be worked out from the library row alone, and comes out as "Skipped.mp3" without a
  // number.
  const int64_t skipped = add_track("P/Skipped", "s", "Skipped", std::nullopt, "Other", "Else");
  auto playlist = db().create_playlist("Road");
  ASSERT_TRUE(playlist);
  for (int64_t id : {placed, converted, skipped}) ASSERT_TRUE(db().add_track_to_playlist(playlist->id, id));

  const std::string ogg = track_dst("02 - Converted.ogg");
  // For tracks this run placed, the list takes the destination of their action: the converted
  // track appears as .ogg although its source is a FLAC, and the upper-case .MP3 of the first
  // source doesn't show.
  const auto job = run(plan_of({
      act("COPY", (music_ / "P/01 Placed.MP3").string(), track_dst("01 - Placed.mp3"), placed, 1),
      act("TRANSCODE_COPY", flac.string(), ogg, converted, 100),
      act("CREATE_PLAYLIST_M3U", "playlist:1", (player_ / "Playlists" / "Road.m3u").string(), std::nullopt, 0,
          playlist->id),
  }));
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"completed", "completed", "completed"}))
      << ::testing::PrintToString(errors());
  EXPECT_EQ(read_file(player_ / "Playlists" / "Road.m3u"),
            "#EXTM3U\n"
            "#EXTINF:-1,Placed\n../Music/Artist/Album/01 - Placed.mp3\n"
            "#EXTINF:-1,Converted\n../Music/Artist/Album/02 - Converted.ogg\n"
            "#EXTINF:-1,Skipped\n../Music/Other/Else/Skipped.mp3\n");
  auto saved = SyncManifest::load(player_);
  ASSERT_TRUE(saved);
  const auto* entry = saved->get_entry(ogg);
  ASSERT_NE(entry, nullptr);
  // The real size of the file, not the planned 100.
  EXPECT_EQ(entry->file_size, static_cast<int64_t>(fs::file_size(ogg)));
  EXPECT_GT(entry->file_size, 0);
}

TEST_F(SyncEngineTest, ForgedActionsFailWithoutTouchingAnythingOutsideThePlayer) {
  const fs::path fifo = music_ / "pipe.mp3";
  // Opening a FIFO for reading blocks until somebody writes to it. An engine that opened the
  // source before checking its type would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  add_track_row(fifo, "Pipe", 1);
  const int64_t real = add_track("R/real.mp3", "real", "Real");
  // A file in the player's .velquin folder and a folder inside Music serve as targets for the
  // DELETE actions that have to be refused.
  write_file(player_ / ".velquin" / "keep.json", "{}");
  fs::create_directories(player_ / "Music" / "Dir");
  const std::string outside = (root() / "outside.mp3").string();

  struct Case {
    models::SyncPlanAction action;
    std::string error;
  };
  // The exact message shows which check stopped an action. A valid track id doesn't help when the
  // source path isn't a library track. "Music/../../outside.mp3" climbs from Music to the player
  // and on to the folder above, so it names the same file as the plain outside path in the next
  // row.
  const Case cases[] = {
      {act("COPY", "/etc/hostname", track_dst("h.mp3"), real, 1), "Source is not a library track: /etc/hostname"},
      {act("COPY", fifo.string(), track_dst("p.mp3"), real, 1),
       "Source refused: " + fifo.string() + " is a FIFO (named pipe), not a regular file"},
      {act("COPY", (music_ / "R/real.mp3").string(), (player_ / "Music/../../outside.mp3").string(), real, 1),
       "Destination path escapes device root"},
      {act("COPY", (music_ / "R/real.mp3").string(), outside, real, 1), "Destination path escapes device root"},
      {act("COPY", (music_ / "R/real.mp3").string(), (player_ / "root.mp3").string(), real, 1),
       "Destination is outside the device's Music folder"},
      {act("TRANSCODE_COPY", "/etc/hostname", track_dst("h.ogg"), real, 1),
       "Source is not a library track: /etc/hostname"},
      {act("COPY_ART", "/etc/hostname", track_dst("cover.jpg"), std::nullopt, 1),
       "Art source is outside the art cache: /etc/hostname"},
      {act("DELETE", "", (player_ / ".velquin" / "keep.json").string(), std::nullopt, 1),
       "Delete path is outside the device's Music folder"},
      {act("DELETE", "", (player_ / "Music" / "Dir").string(), std::nullopt, 1),
       "Delete path is outside the device's Music folder"},
      {act("DELETE", "", (player_ / "Music" / ".." / ".velquin" / "keep.json").string(), std::nullopt, 1),
       "Delete path escapes device root"},
      {act("CREATE_PLAYLIST_M3U", "", (player_ / "Music" / "x.m3u").string(), std::nullopt, 0, 1),
       "Playlist path is outside the device's Playlists folder"},
      {act("RENAME", "", track_dst("x"), std::nullopt, 0), "Unknown action: RENAME"},
  };
  std::vector<models::SyncPlanAction> actions;
  for (const auto& c : cases) actions.push_back(c.action);
  // The forged actions go into a single run: a refusal fails its own item and the job still ends
  // as completed.
  const auto job = run(plan_of(actions));

  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.error);
  EXPECT_EQ(errors(), expected);
  EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
  EXPECT_FALSE(fs::exists(outside));
  // A refused copy mustn't create the folders for its destination either, so the whole Artist tree
  // has to be absent.
  EXPECT_FALSE(fs::exists(player_ / "Music" / "Artist"));
  EXPECT_FALSE(fs::exists(player_ / "root.mp3"));
  EXPECT_TRUE(fs::exists(player_ / ".velquin" / "keep.json"));
  EXPECT_TRUE(fs::is_directory(player_ / "Music" / "Dir"));
}

// A scanned track replaced by a link to a private file, or its folder
// replaced by a link to a private folder: the copy is refused and nothing
// private reaches the player.
TEST_F(SyncEngineTest, TracksReplacedByLinksAreRefusedAndNothingPrivateIsCopied) {
  // The rows are added while the files are still ordinary, so both paths count as library tracks.
  // The swap for links comes afterwards, as if it happened between scan and sync.
  const int64_t linked_file = add_track("A/one.mp3", "one", "One");
  const int64_t linked_folder = add_track("B/two.mp3", "two", "Two", 2);
  replace_with_links_to_private_files();

  const auto job = run(
      plan_of({act("COPY", (music_ / "A/one.mp3").string(), track_dst("01 - One.mp3"), linked_file, 4),
               act("COPY", (music_ / "B/two.mp3").string(), track_dst("02 - Two.mp3"), linked_folder, 3),
               act("COPY_ART", (music_ / "B/two.mp3").string(), track_dst("cover.jpg"), std::nullopt, 1)}));
  const auto texts = errors();
  ASSERT_EQ(texts.size(), 3u);
  // The two copies fail for different reasons. In the first the file itself is a link. In the
  // second it is a regular file, and the link is the folder above it, which shows up only once the
  // path is resolved.
  EXPECT_EQ(texts[0], "Source refused: " + (music_ / "A/one.mp3").string() + " is a symbolic link, not a regular file");
  EXPECT_TRUE(texts[1].starts_with("Source refused: " + (music_ / "B/two.mp3").string() + " lies outside")) << texts[1];
  EXPECT_EQ(texts[2], "Art source is outside the art cache: " + (music_ / "B/two.mp3").string());
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"failed", "failed", "failed"}));
  // Searches the contents of the player's files, so a copy under an unexpected name would be found
  // as well.
  EXPECT_FALSE(testing::any_file_holds(player_, "SECRET"));
}

TEST_F(SyncEngineTest, StartChecksFailTheJobWithOneErrorEvent) {
  const fs::path other = root() / "other-player";
  fs::create_directories(other);
  const fs::path inside_music = music_ / "card";
  fs::create_directories(inside_music);
  // Saving such a profile succeeds, so the overlap has to be caught at the start of a run.
  auto overlapping = db().save_device_profile("Overlap", inside_music.string(), "[]", "", std::nullopt);
  ASSERT_TRUE(overlapping);

  struct Case {
    std::string name;
    std::function<void(models::SyncPlan&)> forge;
    std::string error;
  };
  // Each case bends one valid plan. The last one names a folder that doesn't exist, which also
  // differs from the saved profile. It is nevertheless reported as an unplugged device, so
  // presence is checked before the comparison with the profile.
  const Case cases[] = {
      {"another folder as root", [&](models::SyncPlan& p) { p.device_root = other.string(); },
       std::string(kPlanMismatchText)},
      {"root inside the library",
       [&](models::SyncPlan& p) {
         p.device_id = overlapping->id;
         p.device_root = inside_music.string();
       },
       "Device root must not overlap a music folder"},
      {"unplugged", [&](models::SyncPlan& p) { p.device_root = (root() / "gone").string(); },
       std::string(player_io::kDeviceGoneText)},
  };
  const int64_t track = add_track("S/s.mp3", "s", "S");
  for (const auto& c : cases) {
    auto plan = plan_of({act("COPY", (music_ / "S/s.mp3").string(), track_dst("s.mp3"), track, 1)});
    c.forge(plan);
    // The sink goes on collecting across the cases, so the count from before the run marks where
    // this case's events begin.
    auto before = sink_->events().size();
    const auto job = run(plan);
    auto events = sink_->events();
    ASSERT_EQ(events.size(), before + 1) << c.name;
    // The error belongs to the job and not to an action, hence index and total are 0 and no file
    // is named, although the plan holds one action.
    EXPECT_EQ(events.back().payload_text, event_text(job.id, 0, 0, "ERROR", "", 0, 0, "failed", c.error)) << c.name;
    EXPECT_EQ(job_status("sync_jobs", job.id), "failed") << c.name;
    // No action was tried, so the item stays pending instead of failed.
    EXPECT_EQ(item_statuses(job.id), std::vector<std::string>{"pending"}) << c.name;
  }
  // A refused start leaves the player as it was: no Music folder and no manifest.
  EXPECT_FALSE(fs::exists(player_ / "Music"));
  EXPECT_FALSE(fs::exists(manifest::manifest_path(player_)));
}

// Fails the staged writer's file operations the way a full card, a bad
// sector or a refused rename does.
class FaultyOps : public StagedFileOps {
 public:
  enum Fault { NoSpaceAtByte, ReadError, RenameFails };
  // The byte position matters for NoSpaceAtByte alone; the other two faults ignore it.
  FaultyOps(Fault fault, std::size_t at_byte = 0) : fault_(fault), at_byte_(at_byte) {}

  ssize_t copy_file_range(int, int, std::size_t) override {
    errno = ENOSYS;  // through read and write, where the faults are
    return -1;
  }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    // The first read fails already, so no byte of the source reaches the player.
    if (fault_ == ReadError) {
      errno = EIO;
      return -1;
    }
    return StagedFileOps::read(fd, buffer, count);
  }
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    if (fault_ == NoSpaceAtByte) {
      // Lets through exactly at_byte_ bytes, as a card does when it fills up. With a limit of
      // 100000 and writes of 65536, the first passes, the second is cut to 34464 and the third
      // fails. The test comes before the subtraction so that a full card gives ENOSPC and not a
      // write of 0 bytes.
      if (written_ >= at_byte_) {
        errno = ENOSPC;
        return -1;
      }
      count = std::min(count, at_byte_ - written_);
    }
    const ssize_t done = StagedFileOps::write(fd, buffer, count);
    // A failed write returns -1, which as an unsigned number would wreck the count. The count
    // isn't reset, so one object serves one run.
    if (done > 0) written_ += static_cast<std::size_t>(done);
    return done;
  }
  int rename(int dir_fd, const char* from, const char* to) override {
    // By the time of the rename the new content has been written in full to the temporary file.
    // This fault shows that the old file survives up to the last step.
    if (fault_ == RenameFails) {
      errno = EIO;
      return -1;
    }
    return StagedFileOps::rename(dir_fd, from, to);
  }

 private:
  Fault fault_;
  std::size_t at_byte_;
  std::size_t written_ = 0;
};

TEST_F(SyncEngineTest, WriteFaultsFailTheItemAndKeepThePreviousFile) {
  // Three times the limit of 100000 bytes used below, so the card fills in the middle of the file.
  const std::string content(300000, 'n');
  const int64_t track = add_track("F/f.mp3", content, "F");
  const std::string dst = track_dst("01 - F.mp3");
  struct Case {
    FaultyOps::Fault fault;
    std::string error_part;
  };
  const Case cases[] = {{FaultyOps::NoSpaceAtByte, "No space left on device"},
                        {FaultyOps::ReadError, "Input/output error"},
                        {FaultyOps::RenameFails, "Failed to replace"}};
  for (const auto& c : cases) {
    // Written anew for each case, so that the check at the end can tell whether this run touched
    // it.
    write_file(dst, "previous version");
    FaultyOps ops(c.fault, 100000);
    auto before = sink_->events().size();
    // The SKIP behind the copy shows that the run goes on after a failed write: two events for
    // each action and DONE make five, and the failure is the second.
    const auto job = run(plan_of({act("COPY", (music_ / "F/f.mp3").string(), dst, track, 300000),
                                  act("SKIP", "", track_dst("x.mp3"), std::nullopt, 0)}),
                         &ops);
    auto events = sink_->events();
    ASSERT_EQ(events.size(), before + 5);
    EXPECT_EQ(events[before + 1].payload["status"], "failed");
    const std::string error = events[before + 1].payload["error"];
    EXPECT_TRUE(error.starts_with("Failed to copy file: ")) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"failed", "completed"}));
    EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
    // The destination still has its old content, neither missing nor half overwritten, and the
    // temporary file is gone.
    EXPECT_EQ(read_file(dst), "previous version");
    EXPECT_TRUE(part_files_under(player_).empty());
  }
}

TEST_F(SyncEngineTest, RunsSweepStalePartFilesWhereTheyWrite) {
  const int64_t track = add_track("W/w.mp3", "w", "W");
  const fs::path folder = player_ / "Music" / "Artist" / "Album";
  // Three files that must be told apart: one with the writer's name pattern made old below, one
  // with that pattern just written, and one that merely shares the extension.
  write_file(folder / ".vqstage-00000001.part", "crashed");
  write_file(folder / ".vqstage-00000002.part", "being written");
  write_file(folder / "notes.part", "not ours");
  const fs::path old = folder / ".vqstage-00000001.part";
  // Sets access and modification time 11 minutes back. Age is what separates a leftover of a crash
  // from a file another writer may still be filling.
  struct timespec times[2] = {{::time(nullptr) - 11 * 60, 0}, {::time(nullptr) - 11 * 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);

  // The copy goes into the folder with the leftovers, because a run sweeps the folders it writes
  // to.
  run(plan_of({act("COPY", (music_ / "W/w.mp3").string(), (folder / "w.mp3").string(), track, 1)}));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(folder / ".vqstage-00000002.part"));
  EXPECT_TRUE(fs::exists(folder / "notes.part"));
}

TEST_F(SyncEngineTest, CancelDuringACopyLetsItFinishAndLeavesTheRestPending) {
  std::vector<models::SyncPlanAction> actions;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "C/" + std::to_string(i) + ".mp3";
    const int64_t id = add_track(name, "data" + std::to_string(i), "T" + std::to_string(i), i + 1);
    actions.push_back(act("COPY", (music_ / name).string(), track_dst(std::to_string(i) + ".mp3"), id, 5));
  }
  sink_->on_event = [&](const json::Json& payload) {
    // The cancel arrives after action 2 was announced but before its copy is done, which is the
    // moment the test is about.
    if (payload["action_index"] == 2 && payload["status"] == "in_progress") request_cancel();
  };
  const auto job = run(plan_of(actions));

  auto events = sink_->events();
  // Two events for each of the actions 0, 1 and 2, then one for the cancel. There is no DONE.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[5].payload["status"], "completed");  // action 2 ran to its end
  // The cancel is reported on the action that would have come next, number 3, with 0 bytes done.
  // That action gets no "in_progress" event.
  EXPECT_EQ(events.back().payload_text, event_text(job.id, 3, 5, "COPY", actions[3].dst, 0, 5, "cancelled"));
  EXPECT_EQ(item_statuses(job.id),
            (std::vector<std::string>{"completed", "completed", "completed", "pending", "pending"}));
  EXPECT_EQ(job_status("sync_jobs", job.id), "cancelled");
  EXPECT_EQ(read_file(actions[2].dst), "data2");
  EXPECT_FALSE(fs::exists(actions[3].dst));
  // The manifest records what is on the player now: the three placed files,
  // and no last sync, as the run did not reach its end.
  auto manifest = SyncManifest::load(player_);
  ASSERT_TRUE(manifest) << manifest.error();
  std::vector<std::string> recorded;
  for (const auto& [dst, entry] : manifest->tracks) recorded.push_back(dst);
  std::ranges::sort(recorded);
  EXPECT_EQ(recorded, (std::vector<std::string>{actions[0].dst, actions[1].dst, actions[2].dst}));
  EXPECT_FALSE(manifest->last_sync);
}

TEST_F(SyncEngineTest, ACancelledRunForgetsTheFilesItDeleted) {
  const int64_t kept = add_track("D/kept.mp3", "kept", "Kept", 1);
  // A complete first run puts kept.mp3 into the manifest. The hook is installed later, so this run
  // isn't cancelled.
  run(plan_of({act("COPY", (music_ / "D/kept.mp3").string(), track_dst("kept.mp3"), kept, 4)}));
  const fs::path stray = player_ / "Music" / "Old" / "stray.mp3";
  write_file(stray, "stray");
  {
    // Adds the stray file to the saved manifest as though an earlier sync had placed it. Without
    // the entry, its absence at the end would prove nothing.
    auto recorded = SyncManifest::load(player_);
    ASSERT_TRUE(recorded);
    ManifestEntry entry;
    entry.track_id = 99;
    entry.dest_path = stray.string();
    recorded->set_entry(stray.string(), entry);
    ASSERT_TRUE(recorded->save(player_));
  }
  const int64_t next = add_track("D/next.mp3", "next", "Next", 2);
  sink_->on_event = [&](const json::Json& payload) {
    // The cancel comes once the DELETE is finished, so the file is gone while the copy after it
    // hasn't started.
    if (payload["action_index"] == 0 && payload["status"] == "completed") request_cancel();
  };
  run(plan_of({act("DELETE", "", stray.string(), std::nullopt, 0),
               act("COPY", (music_ / "D/next.mp3").string(), track_dst("next.mp3"), next, 4)}));

  EXPECT_FALSE(fs::exists(stray));
  auto manifest = SyncManifest::load(player_);
  ASSERT_TRUE(manifest);
  // The three entries show that a cancelled run saves what it did and no more: the deleted file is
  // dropped, the one from the earlier run stays, and the copy that wasn't reached isn't recorded.
  EXPECT_FALSE(manifest->tracks.contains(stray.string()));
  EXPECT_TRUE(manifest->tracks.contains(track_dst("kept.mp3")));
  EXPECT_FALSE(manifest->tracks.contains(track_dst("next.mp3")));
}

// A fake FFmpeg that says it started through a FIFO, then hangs.
fs::path hanging_ffmpeg(const fs::path& folder, const fs::path& fifo) {
  // The echo blocks until the test opens the FIFO, so both sides meet there. With exec, sleep
  // takes over the shell's process; otherwise a kill could hit the shell and leave the sleep
  // running.
  const fs::path script = folder / "ffmpeg-hangs";
  write_file(script, "#!/bin/sh\necho started > '" + fifo.string() + "'\nexec sleep 60\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST_F(SyncEngineTest, CancelKillsARunningConversionAndLeavesItPending) {
  const fs::path flac = music_ / "K" / "k.flac";
  fs::create_directories(flac.parent_path());
  // The fake FFmpeg doesn't read its input, but the source has to be a real file to get past the
  // checks made before a conversion.
  fs::copy_file(testing::corpus_file("tagged.flac"), flac);
  const int64_t track = add_track_row(flac, "K", 1);
  const fs::path fifo = root() / "started.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // The engine is built here so that the test can choose the FFmpeg program and keep the handle
  // with which it cancels.
  auto engine = std::make_shared<SyncEngine>(nullptr);
  engine->set_ffmpeg_program(hanging_ffmpeg(root(), fifo).string());
  auto plan = plan_of({act("TRANSCODE_COPY", flac.string(), track_dst("k.mp3"), track, 10)});
  auto job = db().create_sync_job_with_items(device_id_, plan.actions);
  ASSERT_TRUE(job);
  SyncRunContext context{state_->database, engine, plan, job->id, sink_};
  // A real worker is needed because this thread has to wait at the FIFO. The lambda holds its own
  // copy of the context. From here until wait_idle returns the database belongs to the worker.
  ASSERT_TRUE(worker::spawn("sync-test", [context] { sync_job_thread(context); }));

  std::ifstream started(fifo);  // opens once the fake FFmpeg runs
  std::string line;
  std::getline(started, line);
  EXPECT_EQ(line, "started");
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The conversion is known to be running by now, so the cancel has to end a live process and not
  // just stop the next action.
  engine->handle()->cancel();
  ASSERT_TRUE(worker::wait_idle(30s));
  // The script would sleep for 60 seconds, so an end within 3 can only come from a kill.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);

  auto events = sink_->events();
  // The start and the cancel, both for action 0. An interrupted conversion reports 0 bytes done
  // and isn't counted as failed, so its item goes back to pending.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload_text,
            event_text(job->id, 0, 1, "TRANSCODE_COPY", plan.actions[0].dst, 0, 10, "cancelled"));
  EXPECT_EQ(item_statuses(job->id), std::vector<std::string>{"pending"});
  EXPECT_EQ(job_status("sync_jobs", job->id), "cancelled");
  EXPECT_FALSE(fs::exists(plan.actions[0].dst));
}

TEST_F(SyncEngineTest, MissingOrFailingFfmpegFailsItsItemAndTheRunGoesOn) {
  const fs::path flac = music_ / "X" / "x.flac";
  fs::create_directories(flac.parent_path());
  fs::copy_file(testing::corpus_file("tagged.flac"), flac);
  const int64_t converted = add_track_row(flac, "X", 1);
  const int64_t copied = add_track("X/y.mp3", "y", "Y", 2);
  const fs::path failing = root() / "ffmpeg-fails";
  // The text on stderr has to appear in the item's error next to the exit status; an exit status
  // of 1 alone would say little.
  write_file(failing, "#!/bin/sh\necho 'Unknown encoder' >&2\nexit 1\n");
  fs::permissions(failing, fs::perms::owner_all);

  struct Case {
    std::string program;
    std::string error_start;
  };
  // A program that can't be started and one that starts and fails give different messages, but
  // both cost only their own item.
  const Case cases[] = {{(root() / "no-such-ffmpeg").string(), "ffmpeg not found. It should be bundled"},
                        {failing.string(), "ffmpeg exited with exit status: 1: Unknown encoder"}};
  for (const auto& c : cases) {
    auto plan = plan_of({act("TRANSCODE_COPY", flac.string(), track_dst("x.mp3"), converted, 10),
                         act("COPY", (music_ / "X/y.mp3").string(), track_dst("y.mp3"), copied, 1)});
    auto job = db().create_sync_job_with_items(device_id_, plan.actions);
    ASSERT_TRUE(job);
    // execute is called directly here, so the test itself puts the job into the running state.
    ASSERT_TRUE(sqlite::execute(db().connection(), "UPDATE sync_jobs SET status = 'running' WHERE id = ?1", job->id));
    SyncEngine engine(nullptr);
    engine.set_ffmpeg_program(c.program);
    std::vector<models::SyncProgressEvent> seen;
    ASSERT_TRUE(engine.execute(db(), plan, job->id, [&](models::SyncProgressEvent e) { seen.push_back(e); }));
    // Two events for the conversion, two for the copy and DONE. The second one carries the
    // conversion's error.
    ASSERT_EQ(seen.size(), 5u);
    ASSERT_TRUE(seen[1].error);
    EXPECT_TRUE(seen[1].error->starts_with(c.error_start)) << *seen[1].error;
    EXPECT_EQ(item_statuses(job->id), (std::vector<std::string>{"failed", "completed"}));
    EXPECT_EQ(job_status("sync_jobs", job->id), "completed");
    EXPECT_FALSE(fs::exists(track_dst("x.mp3")));
  }
}

TEST_F(SyncEngineTest, PlayerGoneMidRunFailsTheJobAndLeavesTheRestPending) {
  std::vector<models::SyncPlanAction> actions;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "G/" + std::to_string(i) + ".mp3";
    const int64_t id = add_track(name, "g", "G" + std::to_string(i), i + 1);
    actions.push_back(act("COPY", (music_ / name).string(), track_dst(std::to_string(i) + ".mp3"), id, 1));
  }
  const fs::path away = root() / "player-away";
  sink_->on_event = [&](const json::Json& payload) {
    // Moving the folder away makes its path vanish as an unplugged player's would, between the
    // first and the second copy.
    if (payload["action_index"] == 0 && payload["status"] == "completed") fs::rename(player_, away);
  };
  const auto job = run(plan_of(actions));
  auto events = sink_->events();
  // Start and end of action 0, then the error that ends the job. The loss is noticed before action
  // 1 is announced, so it gets no event at all.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().payload_text,
            event_text(job.id, 0, 0, "ERROR", "", 0, 0, "failed", std::string(player_io::kDeviceGoneText)));
  // A lost player fails the job and not the items: those not reached stay pending, unlike after a
  // failed copy, where the run goes on.
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"completed", "pending", "pending"}));
  EXPECT_EQ(job_status("sync_jobs", job.id), "failed");
  // No manifest was saved on the moved player, although one file had already been copied.
  EXPECT_FALSE(fs::exists(manifest::manifest_path(away)));
}

TEST_F(SyncEngineTest, ThreadThatCannotStartFailsTheJob) {
  // Returns an error without calling the body, which is what a system out of threads does.
  auto refuse = [](std::string, std::function<void()>) -> Status { return Err("failed to spawn thread: again"); };
  auto job = start_sync_run(state_->database, state_->jobs, sink_, plan_of({}), refuse);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "failed to spawn thread: again");
  // start_sync_run returned no job to read an id from. The database is fresh, so the row it
  // created has id 1.
  EXPECT_EQ(job_status("sync_jobs", 1), "failed");
  EXPECT_FALSE(any_job_live());
  // The error goes to the caller directly, so no event repeats it.
  EXPECT_TRUE(sink_->events().empty());
}

TEST_F(SyncEngineTest, BrokenDatabaseLockAtStartSendsAnErrorEvent) {
  std::function<void()> body;
  // Keeps the body instead of running it. The lock can then be broken after the job was created
  // but before its worker begins.
  auto keep = [&](std::string, std::function<void()> b) -> Status {
    body = std::move(b);
    return Ok();
  };
  auto job = start_sync_run(state_->database, state_->jobs, sink_, plan_of({}), keep);
  ASSERT_TRUE(job);
  state_->database->mark_poisoned();
  body();
  // The worker can't reach the database, so an event is its one way to report. The job's row isn't
  // checked, because db() would need the same broken lock.
  EXPECT_EQ(sink_->payload_texts(),
            std::vector<std::string>{event_text(job->id, 0, 0, "ERROR", "", 0, 0, "failed", kPoisonedLockText)});
  // Even then the job has to leave the set of running jobs, or it would count as running from now
  // on.
  EXPECT_FALSE(any_job_live());
}

// "." and ".." sanitize to one file name: the later playlist by id gets
// " (2)", both reach the player, and the manifest says whose file is whose.
// Renamed, the first moves out of the clash; a later sync rewrites each
// playlist's own file and removes the one no playlist owns any more.
TEST_F(SyncEngineTest, ClashingPlaylistNamesBothReachThePlayerAndFollowARename) {
  const int64_t one = add_track("C/01 One.mp3", "one", "One");
  const int64_t two = add_track("C/02 Two.mp3", "two", "Two", 2);
  auto first = db().create_playlist(".");
  auto second = db().create_playlist("..");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(db().add_track_to_playlist(first->id, one));
  ASSERT_TRUE(db().add_track_to_playlist(second->id, two));
  const fs::path lists = player_ / "Playlists";
  // Each list holds a different track, so the content of a file tells which playlist wrote it.
  const std::string one_m3u = "#EXTM3U\n#EXTINF:-1,One\n../Music/Artist/Album/01 - One.mp3\n";
  const std::string two_m3u = "#EXTM3U\n#EXTINF:-1,Two\n../Music/Artist/Album/02 - Two.mp3\n";
  models::SyncPlanInput input;
  input.device_id = device_id_;
  input.playlist_ids = std::vector<int64_t>{second->id, first->id};  // selection order does not decide
  // Plans and runs a sync, then checks each playlist file's text and that
  // the manifest names its playlist as the owner of exactly these files.
  using Owner = std::pair<int64_t, std::string>;
  // Maps each file name to its owner and text. An ASSERT in here ends the lambda but not the test.
  auto sync_and_check = [&](const std::map<std::string, Owner>& expected) {
    auto plan = build_sync_plan(db(), input);
    ASSERT_TRUE(plan) << plan.error();
    const auto job = run(*plan);
    EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
    std::map<std::string, int64_t> expected_owners;
    for (const auto& [name, owner] : expected) {
      EXPECT_EQ(read_file(lists / name), owner.second) << name;
      expected_owners[(lists / name).string()] = owner.first;
    }
    auto saved = SyncManifest::load(player_);
    ASSERT_TRUE(saved) << saved.error();
    std::map<std::string, int64_t> owners;
    for (const auto& playlist : saved->playlists) owners[playlist.dest_path] = playlist.playlist_id;
    // Whole maps are compared, so an owner left over from an earlier run fails the check just as a
    // missing one does.
    EXPECT_EQ(owners, expected_owners);
  };

  // The playlist created first has the lower id and keeps the plain "_.m3u".
  sync_and_check({{"_.m3u", {first->id, one_m3u}}, {"_ (2).m3u", {second->id, two_m3u}}});
  ASSERT_TRUE(sqlite::execute(db().connection(), "UPDATE playlists SET name = 'Rock' WHERE id = ?1", first->id));
  // With the first playlist now called Rock, ".." has no rival and gets "_.m3u", the file the
  // first one owned until now. The text shows that it was rewritten and not just handed over.
  sync_and_check({{"Rock.m3u", {first->id, one_m3u}}, {"_.m3u", {second->id, two_m3u}}});
  // The numbered file has no owner any more and must be removed, or the player would show the
  // second playlist twice.
  EXPECT_FALSE(fs::exists(lists / "_ (2).m3u"));
}

// A DELETE in the Playlists folder is carried out only for a file the
// manifest records as a playlist's.
TEST_F(SyncEngineTest, DeleteInPlaylistsNeedsAManifestRecord) {
  const fs::path mine = player_ / "Playlists" / "Mine.m3u";
  const fs::path foreign = player_ / "Playlists" / "Foreign.m3u";
  // Both files lie in the right folder and have the right extension. The manifest record made
  // below is their one difference.
  write_file(mine, "m");
  write_file(foreign, "f");
  SyncManifest before = SyncManifest::create(device_id_);
  // The library has no playlist 7. What counts for the DELETE is the record on the player.
  before.set_playlist({7, "Mine", mine.string(), 0});
  ASSERT_TRUE(before.save(player_));

  const auto job = run(plan_of(
      {act("DELETE", "", mine.string(), std::nullopt, 1), act("DELETE", "", foreign.string(), std::nullopt, 1)}));
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"completed", "failed"}));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_EQ(read_file(foreign), "f");
  auto saved = SyncManifest::load(player_);
  ASSERT_TRUE(saved);
  // The record goes together with its file.
  EXPECT_TRUE(saved->playlists.empty());
}

// ---- conversions started ahead of their turn ----

// What anyone can observe of a run: its events (without the job id), its
// rows, the manifest (times of writing masked) and the files on the player.
struct Observed {
  // Two runs are equal when these five members are, so whatever differs by nature between runs has
  // to be removed or masked before it is stored here.
  std::vector<std::string> events;
  std::vector<std::pair<std::string, int64_t>> rows;
  std::map<std::string, manifest::ManifestEntry> entries;
  std::vector<manifest::PlaylistManifestEntry> playlists;
  std::map<std::string, std::string> files;  // path below the player: bytes, or the size of an Ogg file

  bool operator==(const Observed&) const = default;
};

// GoogleTest finds this function through the argument's namespace and uses it in failure messages.
// File contents are shown as sizes, since audio bytes would make the message unreadable.
void PrintTo(const Observed& observed, std::ostream* out) {
  for (const auto& event : observed.events) *out << event << "\n";
  for (const auto& [status, bytes] : observed.rows) *out << status << " " << bytes << "\n";
  for (const auto& [key, entry] : observed.entries) *out << key << " " << entry.file_size << " " << entry.mtime << "\n";
  for (const auto& [path, bytes] : observed.files) *out << path << " (" << bytes.size() << " bytes)\n";
}

fs::path transcode_temp_folder(const fs::path& cache_home) { return cache_home / "velquin" / "transcode-tmp"; }

std::vector<std::string> temp_conversions(const fs::path& cache_home) {
  std::vector<std::string> left;
  // The folder may not exist yet when a test asks. The error code turns that into an empty list.
  std::error_code error;
  for (fs::directory_iterator it(transcode_temp_folder(cache_home), error), end; !error && it != end;
       it.increment(error)) {
    left.push_back(it->path().filename().string());
  }
  return left;
}

class ConversionsAheadTest : public SyncEngineTest {
 protected:
  // Runs the plan with `threads` conversions at once on a player that holds
  // only `old_file`, through the sync thread's body on this thread.
  Observed run_with(unsigned threads, const models::SyncPlan& plan, const fs::path& old_file) {
    // The second run has to start from the same player as the first, without files or a manifest
    // left by it.
    fs::remove_all(player_);
    fs::create_directories(player_);
    write_file(old_file, "old");
    // A new sink for each run keeps their events apart. After two runs sink_ holds those of the
    // second.
    sink_ = std::make_shared<testing::RecordingSink>();
    auto engine = std::make_shared<SyncEngine>(nullptr);
    // The one setting that differs between the runs compared.
    engine->set_conversion_threads(threads);
    auto job = db().create_sync_job_with_items(device_id_, plan.actions);
    EXPECT_TRUE(job);
    if (!job) return {};
    EXPECT_TRUE(sqlite::execute(db().connection(), "UPDATE sync_jobs SET status = 'running' WHERE id = ?1", job->id));
    sync_job_thread(SyncRunContext{state_->database, engine, plan, job->id, sink_});
    EXPECT_EQ(job_status("sync_jobs", job->id), "completed");

    Observed observed;
    // The job id is the first key and differs between the runs. Cutting at the first comma turns
    // {"job_id":2,"action_index":0 and so on into ,"action_index":0 and what follows.
    for (const auto& text : sink_->payload_texts()) observed.events.push_back(text.substr(text.find(',')));
    for (const auto& item : items(job->id)) observed.rows.emplace_back(item.status, item.bytes_done);
    auto saved = SyncManifest::load(player_);
    EXPECT_TRUE(saved) << saved.error();
    if (saved) {
      for (const auto& [key, entry] : saved->tracks) {
        auto masked = entry;
        // A time with a fraction is treated as a time of writing, which can't be equal in two
        // runs. Times without one are compared as they stand.
        if (masked.mtime.find('.') != std::string::npos) masked.mtime = "<time of writing>";
        observed.entries.emplace(std::string(key), masked);
      }
      observed.playlists = saved->playlists;
    }
    for (const auto& entry : fs::recursive_directory_iterator(player_)) {
      // The manifest file holds times as well, so it is compared through the entries gathered
      // above and not byte by byte.
      if (!entry.is_regular_file() || entry.path().filename() == "manifest.json") continue;
      const std::string name = fs::relative(entry.path(), player_).string();
      // An Ogg stream carries a random serial number: only its size is fixed.
      observed.files[name] = entry.path().extension() == ".ogg" ? std::to_string(entry.file_size())
                                                                : read_file(entry.path());
    }
    // Converted files wait in the temporary folder until their turn. By the end of a run none may
    // be left there, including those of failed conversions.
    EXPECT_EQ(temp_conversions(cache_home()), std::vector<std::string>{});
    return observed;
  }
};

// A mixed plan (copies, conversions into four formats with the slowest
// first, failing conversions, a skip, a delete, a playlist and a cover) gives
// the same events, rows, manifest and files whether its conversions run one
// at a time at their turn or eight at once ahead of it.
TEST_F(ConversionsAheadTest, EightAtOnceGiveTheRunOfOneAtATime) {
  const int64_t copied = add_track("G/00 Copy.mp3", "copy-bytes", "Copy", 0);
  // The longest conversion comes first. With eight at once the later ones are finished before it,
  // and their events still have to wait.
  const fs::path long_flac = make_flac("G/01 Long.flac", 6);
  const fs::path short_flac = make_flac("G/02 Short.flac");
  const fs::path third = make_flac("G/03 Third.flac");
  // ffmpeg picks the format by the extension, so this one is a WAV file in spite of the helper's
  // name.
  const fs::path wav = make_flac("G/04 Four.wav");
  const fs::path broken = music_ / "G" / "05 Broken.flac";
  write_file(broken, "not audio at all");
  // This file is not created. Its row exists all the same, which makes it a conversion whose
  // source is missing from the start.
  const fs::path missing = music_ / "G" / "06 Missing.flac";
  const int64_t long_id = add_track_row(long_flac, "Long", 1);
  const int64_t short_id = add_track_row(short_flac, "Short", 2);
  const int64_t third_id = add_track_row(third, "Third", 3);
  const int64_t wav_id = add_track_row(wav, "Four", 4);
  const int64_t broken_id = add_track_row(broken, "Broken", 5);
  const int64_t missing_id = add_track_row(missing, "Missing", 6);
  const int64_t vanished = add_track("G/07 Vanished.mp3", "v", "Vanished", 7);
  // The source of a plain copy also vanishes, so the two messages for a missing source can be
  // compared below.
  fs::remove(music_ / "G" / "07 Vanished.mp3");
  const fs::path art = data_home() / "velquin" / "art_cache" / "3.jpg";
  write_file(art, "jpeg-bytes");
  auto playlist = db().create_playlist("Mix");
  ASSERT_TRUE(playlist);
  for (int64_t id : {long_id, copied, short_id}) ASSERT_TRUE(db().add_track_to_playlist(playlist->id, id));
  const fs::path old_file = player_ / "Music" / "Old" / "x.mp3";

  // One FLAC is the source of three conversions with different outputs, one of them in a format
  // that is refused. The last conversion stands behind the playlist and the cover, so work started
  // early must not overtake those either.
  auto plan = plan_of({
      act("COPY", (music_ / "G/00 Copy.mp3").string(), track_dst("00 - Copy.mp3"), copied, 10),
      act("TRANSCODE_COPY", long_flac.string(), track_dst("01 - Long.mp3"), long_id, 100),
      act("TRANSCODE_COPY", short_flac.string(), track_dst("02 - Short.m4a"), short_id, 100),
      act("TRANSCODE_COPY", third.string(), track_dst("03 - Third.ogg"), third_id, 100),
      act("TRANSCODE_COPY", wav.string(), track_dst("04 - Four.flac"), wav_id, 100),
      act("TRANSCODE_COPY", broken.string(), track_dst("05 - Broken.mp3"), broken_id, 16),
      act("TRANSCODE_COPY", missing.string(), track_dst("06 - Missing.mp3"), missing_id, 1),
      act("TRANSCODE_COPY", short_flac.string(), track_dst("02 - Short.wav"), short_id, 100),
      act("SKIP", third.string(), track_dst("03 - Third.ogg"), third_id, 0),
      act("DELETE", "", old_file.string(), std::nullopt, 3),
      act("COPY", (music_ / "G/07 Vanished.mp3").string(), track_dst("07 - Vanished.mp3"), vanished, 1),
      act("CREATE_PLAYLIST_M3U", "playlist:1", (player_ / "Playlists" / "Mix.m3u").string(), std::nullopt, 0,
          playlist->id),
      act("COPY_ART", art.string(), track_dst("cover.jpg"), std::nullopt, 10),
      act("TRANSCODE_COPY", short_flac.string(), track_dst("08 - Short again.mp3"), std::nullopt, 100),
  });

  // The run with one thread is the reference. Both use the same plan and file names, so paths in
  // events and manifest can be compared as they are.
  const Observed one = run_with(1, plan, old_file);
  const Observed eight = run_with(8, plan, old_file);
  EXPECT_EQ(eight, one);

  // And the run is the one the actions ask for.
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"completed", 10}, {"completed", 100}, {"completed", 100}, {"completed", 100}, {"completed", 100},
      {"failed", 16},    {"failed", 1},      {"failed", 100},    {"completed", 0},   {"completed", 3},
      {"failed", 1},     {"completed", 0},   {"completed", 10},  {"completed", 100}};
  // The numbers are the planned sizes, for failed actions too. Comparing the two runs alone would
  // miss a mistake they share, hence this list written by hand.
  EXPECT_EQ(one.rows, rows);
  std::vector<std::string> failures;
  // These are the events of the second run, with eight conversions at once. They equal those of
  // the first by the comparison above.
  for (const auto& event : sink_->events()) {
    if (event.payload["status"] == "failed") failures.push_back(event.payload["error"].get<std::string>());
  }
  ASSERT_EQ(failures.size(), 4u);
  // The number behind the text is left open because it depends on the ffmpeg installed.
  EXPECT_TRUE(failures[0].starts_with("ffmpeg exited with exit status: ")) << failures[0];
  // A conversion and a copy word a missing source differently, as the last of these four texts
  // shows.
  EXPECT_EQ(failures[1], "Source file does not exist: " + missing.string());
  EXPECT_EQ(failures[2], "Unsupported transcode output format: .wav");
  EXPECT_EQ(failures[3], "Source file not found: " + (music_ / "G/07 Vanished.mp3").string());
  // The conversion at the end of the plan completes as well, but it has no track id, and the count
  // leaves no room for an entry for it.
  EXPECT_EQ(one.entries.size(), 6u);  // the copy, four conversions and the cover
  const std::string& m3u = one.files.at("Playlists/Mix.m3u");
  EXPECT_NE(m3u.find("\n../Music/Artist/Album/01 - Long.mp3\n"), std::string::npos) << m3u;
  // The track was also sent to a .wav that failed and to an .mp3 planned without its id. The list
  // keeps the .m4a, the one file placed under this track's id.
  EXPECT_NE(m3u.find("\n../Music/Artist/Album/02 - Short.m4a\n"), std::string::npos) << m3u;
}

// Three conversions on three threads run at the same time: the fake FFmpeg
// converts only then. One at a time, each would give up alone.
TEST_F(ConversionsAheadTest, ConversionsRunTogetherWhileActionsStayInOrder) {
  std::vector<models::SyncPlanAction> actions;
  for (int i = 0; i < 3; ++i) {
    const fs::path flac = music_ / "T" / (std::to_string(i) + ".flac");
    // The contents aren't FLAC, which is fine because the fake FFmpeg looks only at its last
    // argument, the output path.
    write_file(flac, "flac " + std::to_string(i));
    const int64_t id = add_track_row(flac, "T" + std::to_string(i), i + 1);
    actions.push_back(act("TRANSCODE_COPY", flac.string(), track_dst(std::to_string(i) + ".mp3"), id, 9));
  }
  SyncEngine engine(nullptr);
  engine.set_ffmpeg_program(testing::ffmpeg_needing_company(root(), 3).string());
  // Has to be at least the number of conversions the script waits for. With two threads the third
  // would not start while the others wait for it.
  engine.set_conversion_threads(3);
  auto plan = plan_of(actions);
  auto job = db().create_sync_job_with_items(device_id_, plan.actions);
  ASSERT_TRUE(job);
  std::vector<std::string> seen;
  ASSERT_TRUE(engine.execute(db(), plan, job->id, [&](models::SyncProgressEvent event) {
    seen.push_back(std::to_string(event.action_index) + " " + event.status + (event.error ? " " + *event.error : ""));
  }));
  // Although the three conversions end together, each action is still announced and finished
  // before the next. "3 completed" is the closing event, whose index equals the number of actions.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 in_progress", "0 completed", "1 in_progress", "1 completed",
                                            "2 in_progress", "2 completed", "3 completed"}));
  for (const auto& action : actions) EXPECT_EQ(read_file(action.dst), "converted");
  EXPECT_EQ(temp_conversions(cache_home()), std::vector<std::string>{});
}

// A fake FFmpeg by output format: an MP3 is started and never finishes
// (until it is ended), an M4A is written at once.
fs::path ffmpeg_mp3_hangs(const fs::path& folder) {
  // The empty loop leaves the last argument, the output path, in $last. "part" is written for both
  // formats, so a temporary file appears even for a conversion that hangs. exec makes sleep the
  // process that a kill hits.
  const fs::path script = folder / "ffmpeg-by-format";
  write_file(script,
             "#!/bin/sh\nfor last; do :; done\nprintf 'part' > \"$last\"\n"
             "case \"$last\" in *.mp3) exec sleep 600 ;; esac\nprintf 'converted' > \"$last\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A cancel while the first conversion runs, two later ones have finished and
// another runs too: every FFmpeg ends at once, every temporary file goes, and
// the job ends as a cancel at the first action always did.
TEST_F(ConversionsAheadTest, CancelEndsEveryConversionAndRemovesEveryFile) {
  std::vector<models::SyncPlanAction> actions;
  // The first and the last hang, the two between them finish. The cancel thus meets conversions
  // that are running as well as results that wait for their turn.
  const char* outputs[] = {"0.mp3", "1.m4a", "2.m4a", "3.mp3"};
  for (int i = 0; i < 4; ++i) {
    const fs::path flac = music_ / "C" / (std::to_string(i) + ".flac");
    write_file(flac, "flac");
    const int64_t id = add_track_row(flac, "C" + std::to_string(i), i + 1);
    actions.push_back(act("TRANSCODE_COPY", flac.string(), track_dst(outputs[i]), id, 4));
  }
  auto engine = std::make_shared<SyncEngine>(nullptr);
  engine->set_ffmpeg_program(ffmpeg_mp3_hangs(root()).string());
  // One thread for each conversion: with fewer, the last might not start while the first one
  // hangs.
  engine->set_conversion_threads(4);
  auto plan = plan_of(actions);
  auto job = db().create_sync_job_with_items(device_id_, plan.actions);
  ASSERT_TRUE(job);
  ASSERT_TRUE(sqlite::execute(db().connection(), "UPDATE sync_jobs SET status = 'running' WHERE id = ?1", job->id));
  SyncRunContext context{state_->database, engine, plan, job->id, sink_};
  ASSERT_TRUE(worker::spawn("sync-test", [context] { sync_job_thread(context); }));

  // Four temporary files: two finished, two being written.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The folder is watched instead of the database, which the worker is using. The deadline turns a
  // conversion that doesn't start into a failed check and not an endless loop.
  while (temp_conversions(cache_home()).size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(temp_conversions(cache_home()).size(), 4u);
  engine->handle()->cancel();
  ASSERT_TRUE(worker::wait_idle(120s));

  // Just the first action was announced, so just it is reported as cancelled. The finished
  // conversions behind it leave no trace in the events, and their items stay pending.
  EXPECT_EQ(sink_->payload_texts(),
            (std::vector<std::string>{event_text(job->id, 0, 4, "TRANSCODE_COPY", actions[0].dst, 0, 4, "in_progress"),
                                      event_text(job->id, 0, 4, "TRANSCODE_COPY", actions[0].dst, 0, 4, "cancelled")}));
  EXPECT_EQ(item_statuses(job->id), (std::vector<std::string>(4, "pending")));
  EXPECT_EQ(job_status("sync_jobs", job->id), "cancelled");
  EXPECT_EQ(temp_conversions(cache_home()), std::vector<std::string>{});
  // Neither a finished nor a half-written conversion may have reached the player: the script
  // writes "converted" in the first case and "part" in the second.
  EXPECT_FALSE(testing::any_file_holds(player_, "converted"));
  EXPECT_FALSE(testing::any_file_holds(player_, "part"));
}

// ---- real file-system faults (need root for mount) ----

class MountedPlayerTest : public testing::Mounted<SyncEngineTest> {
 protected:
  // COPY actions of `count` files of `size` bytes, each with distinct bytes.
  std::vector<models::SyncPlanAction> copies(int count, std::size_t size) {
    // The sources lie in the music folder and not on the small tmpfs, so their size doesn't use up
    // the player's space. Contents are runs of a, b, c and so on, so a file that got another one's
    // bytes would be noticed.
    std::vector<models::SyncPlanAction> actions;
    for (int i = 0; i < count; ++i) {
      const std::string name = "M/" + std::to_string(i) + ".mp3";
      const int64_t id = add_track(name, std::string(size, static_cast<char>('a' + i)), "M" + std::to_string(i), i + 1);
      actions.push_back(
          act("COPY", (music_ / name).string(), track_dst(std::to_string(i) + ".mp3"), id, static_cast<int64_t>(size)));
    }
    return actions;
  }
};

TEST_F(MountedPlayerTest, FullCardLeavesNoFinalFileThatDiffersFromItsSource) {
  // Four files of 3 MiB need 12 MiB and the player has 8. Two fit, and the third runs out of space
  // partway.
  auto actions = copies(4, 3 << 20);
  const auto job = run(plan_of(actions));
  const auto statuses = item_statuses(job.id);
  EXPECT_EQ(statuses[0], "completed");
  // How many fail isn't fixed: the file system needs some room for itself, so the test asks for at
  // least one.
  EXPECT_NE(std::count(statuses.begin(), statuses.end(), "failed"), 0);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // A file under its final name has to be complete, whatever its item says. The check after it
    // adds that a failed item leaves no such file.
    if (fs::exists(actions[i].dst)) {
      EXPECT_EQ(read_file(actions[i].dst), read_file(actions[i].src)) << i;
    }
    if (statuses[i] == "failed") {
      EXPECT_FALSE(fs::exists(actions[i].dst)) << i;
    }
  }
  EXPECT_TRUE(part_files_under(player_).empty());
  EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
}

TEST_F(MountedPlayerTest, ReadOnlyRemountMidRunFailsTheLaterWrites) {
  auto actions = copies(3, 1000);
  sink_->on_event = [&](const json::Json& payload) {
    // The remount happens after action 1 was announced and before it writes, so that this very
    // action meets the read-only player.
    if (payload["action_index"] == 1 && payload["status"] == "in_progress") {
      ASSERT_EQ(::mount(nullptr, player_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
  };
  const auto job = run(plan_of(actions));
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"completed", "failed", "failed"}));
  auto all = errors();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("Read-only file system"), std::string::npos) << all[0];
  // A player that is there but can't be written fails items one by one. The job still reaches its
  // end, unlike when the player is gone.
  EXPECT_EQ(job_status("sync_jobs", job.id), "completed");
  EXPECT_EQ(read_file(actions[0].dst), read_file(actions[0].src));
  EXPECT_FALSE(fs::exists(manifest::manifest_path(player_)));  // its save failed
}

TEST_F(MountedPlayerTest, UnmountMidRunIsTheDeviceGone) {
  auto actions = copies(3, 1000);
  sink_->on_event = [&](const json::Json& payload) {
    if (payload["action_index"] == 0 && payload["status"] == "completed") {
      // A lazy unmount works even while files on the player are open. The folder below still
      // exists and is writable, so a check for the path alone wouldn't notice the loss.
      ASSERT_EQ(::umount2(player_.c_str(), MNT_DETACH), 0);
      // Tells TearDown that there is nothing left to unmount.
      mounted_ = false;
    }
  };
  const auto job = run(plan_of(actions));
  // The last event has to name the lost device and not a failed copy, because the remaining items
  // are to stay pending.
  EXPECT_EQ(sink_->events().back().payload["error"], std::string(player_io::kDeviceGoneText));
  EXPECT_EQ(item_statuses(job.id), (std::vector<std::string>{"completed", "pending", "pending"}));
  EXPECT_EQ(job_status("sync_jobs", job.id), "failed");
  EXPECT_TRUE(fs::is_empty(player_));  // nothing written into the bare mount point
}

// The player is detached (umount -l) while a real FFmpeg converts a track:
// the converted file and the later copy must not land in the bare
// mount-point folder, which is the computer's own disk.
TEST_F(MountedPlayerTest, UnmountDuringAConversionWritesNothingOnTheComputer) {
  // The source is a real FLAC, since the wrapper calls the real FFmpeg and unmounts the player
  // after it has ended.
  const fs::path flac = make_flac("U/01 Pulled.flac");
  const int64_t converted = add_track_row(flac, "Pulled", 1);
  const int64_t copied = add_track("U/02 Next.mp3", "next", "Next", 2);
  SyncEngine engine(nullptr);
  engine.set_ffmpeg_program(ffmpeg_then_unplug());
  auto plan = plan_of({act("TRANSCODE_COPY", flac.string(), track_dst("01 - Pulled.mp3"), converted, 10),
                       act("COPY", (music_ / "U/02 Next.mp3").string(), track_dst("02 - Next.mp3"), copied, 4)});
  auto job = db().create_sync_job_with_items(device_id_, plan.actions);
  ASSERT_TRUE(job);
  std::vector<models::SyncProgressEvent> events;
  auto result = engine.execute(db(), plan, job->id, [&](models::SyncProgressEvent event) { events.push_back(event); });
  // The wrapper did the unmount, so the flag is cleared by hand, before the first ASSERT can leave
  // the test.
  mounted_ = false;

  // Losing the player ends execute with an error, whereas a failed item lets it return normally.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), player_io::kDeviceGoneText);
  // Folders count too, so not even an empty Music folder may have been created on the bare mount
  // point.
  EXPECT_EQ(left_on_player(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velquin::sync
