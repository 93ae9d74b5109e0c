// Transfer jobs through the command table: real tracks made with ffmpeg, a
// temporary folder as the player, real copies and conversions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "app/commands_transfer.h"
#include "common/worker.h"
#include "device/volumes.h"
#include "library/job_models.h"
#include "player_harness.h"
#include "support/gate.h"

namespace velquin::commands {
namespace {
namespace fs = std::filesystem;
using json::Json;
using testing::Gate;
using testing::player::quoted;

// Lets ffprobe print the bare codec name of the first audio stream and trims the line end, so the
// result compares equal to a word such as "flac". The answer is empty when the pipe cannot be
// opened or nothing is printed. The path goes to the shell between single quotes, so it must not
// contain one.
std::string probe_codec(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 '" + file.string() +
      "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Answers -1 for a file that cannot be read, a value no real size has, so a missing copy fails a
// comparison instead of passing as an empty file.
int64_t size_on_disk(const fs::path& file) {
  struct stat info{};
  return ::stat(file.c_str(), &info) == 0 ? info.st_size : -1;
}

// Gives each test a library folder and a player folder under its temporary root. Creating or
// retrying a job starts a worker thread that outlives the call, so a test must wait for idle
// workers before it reads final rows or events; run_protocol does that wait itself.
class TransferCommands : public testing::TempEnvTest {
 protected:
  // The base set-up comes first because the harness opens its database in the environment prepared
  // there, and root() is used right after.
  void SetUp() override {
    TempEnvTest::SetUp();
    harness_ = std::make_unique<testing::player::PlayerHarness>();
    library_ = root() / "lib";
    player_ = root() / "player";
    // fs::canonical throws for a path that does not exist, so the folders are made before the
    // library is registered.
    fs::create_directories(library_);
    fs::create_directories(player_);
    // Conversions read only from the library's music folders.
    harness_->add_music_folder(fs::canonical(library_).string());
  }
  // Workers get up to 120 seconds to finish before the fixture's state goes away. The spawn
  // failure is cleared here as well, since a test that stops at a failed assertion would otherwise
  // leave it set for the next one.
  void TearDown() override {
    worker::wait_idle(std::chrono::seconds(120));
    worker::set_spawn_failure_for_testing("");
  }

  // A real tone; the container follows the extension.
  fs::path make_tone(const std::string& name, int seconds = 1) {
    const fs::path path = library_ / name;
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=" +
        std::to_string(seconds) + "' -ac 2 '" + path.string() + "'";
    EXPECT_EQ(testing::run_shell(command), 0) << command;
    return path;
  }

  // Records the size the file has on disk, so the rows describe real files; the source must
  // already exist, or -1 is stored.
  int64_t add_track(const fs::path& file, const std::string& title, int32_t track_no,
                    const std::string& artist = "Artist", const std::string& album = "Album") {
    return harness_->add_track(file.string(), title, artist, album, track_no, size_on_disk(file));
  }

  // The format text is passed on as it is, so a test can also store text that is not a JSON list.
  // A failed save is reported as a test failure and answered with -1.
  int64_t save_device(const std::string& formats_json, const fs::path& root_path) {
    auto database = harness_->state().database->lock();
    auto device = (*database)->save_device_profile("Player", root_path.string(), formats_json, "", std::nullopt);
    EXPECT_TRUE(device) << (device ? "" : device.error());
    return device ? device->id : -1;
  }
  int64_t save_device(const std::string& formats_json) { return save_device(formats_json, player_); }

  // For device 1 and tracks 2 and 3 this gives {"deviceId":1,"trackIds":[2,3]}; an empty vector
  // gives an empty array, which the refusal test relies on.
  std::string create_args(int64_t device_id, const std::vector<int64_t>& ids) const {
    return "{\"deviceId\":" + std::to_string(device_id) + ",\"trackIds\":" + Json(ids).dump() + "}";
  }
  static std::string job_args(int64_t job_id) { return "{\"jobId\":" + std::to_string(job_id) + "}"; }

  Json detail(int64_t job_id) {
    Json answer = Json::parse(harness_->call("get_transfer_job_detail", job_args(job_id)));
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    return answer["ok"];
  }
  // Stored destination paths are in canonical form, so expected ones must be built from the same
  // form, or a link in the temporary root would make them differ.
  std::string canonical_player() const { return fs::canonical(player_).string(); }

  std::unique_ptr<testing::player::PlayerHarness> harness_;
  fs::path library_;
  fs::path player_;
};

// Builds an expected event from the stored item, which supplies the ids and the byte total, and
// from the program's own serializer, which supplies the field order. The error field is left at
// its default, so this fits only items that did not fail.
std::string progress_line(int64_t job_id, const Json& item, const std::string& title, const std::string& phase,
                          const std::string& status, int64_t bytes_done, uint32_t done, uint32_t total) {
  models::TransferProgress progress;
  progress.job_id = job_id;
  progress.item_id = item["id"].get<int64_t>();
  progress.track_id = item["track_id"].get<int64_t>();
  progress.track_title = title;
  progress.phase = phase;
  progress.bytes_done = bytes_done;
  progress.bytes_total = item["bytes_total"].get<int64_t>();
  progress.status = status;
  progress.items_done = done;
  progress.items_total = total;
  return "{\"event\":\"transfer-progress\",\"payload\":" + json::dump(models::to_json(progress)) + "}";
}

TEST_F(TransferCommands, SendsTracksByFormatInLibraryOrderThroughTheHarness) {
  // Added in another order than their track numbers, asked for in a third.
  const int64_t v = add_track(make_tone("v.flac"), "Vee", 3);
  const int64_t t = add_track(make_tone("t.wav"), "Tee", 1);
  const int64_t u = add_track(make_tone("u.mp3"), "You", 2);
  const int64_t device = save_device(R"(["FLAC","mp3"])");

  // The request holds an unknown id, 424242, and names v twice. Three items must come out of it:
  // the unknown id is dropped and the repeated one is sent once.
  auto lines = harness_->run_protocol(
      {"{\"cmd\":\"create_transfer_job\",\"args\":" + create_args(device, {u, 424242, v, t, v}) + "}"});
  std::vector<std::string> answers, events;
  // The worker sends events while the main thread writes answers, so the two kinds may interleave;
  // they are separated by how the line begins and checked apart.
  for (auto& line : lines) (line.rfind("{\"cmd\"", 0) == 0 ? answers : events).push_back(line);
  ASSERT_EQ(answers.size(), 1u);
  const Json created = Json::parse(answers[0])["ok"];
  const int64_t job = created["id"].get<int64_t>();
  EXPECT_EQ(created["device_id"], device);
  // The worker may finish before the job row is read for the answer, so both states are right
  // here.
  EXPECT_TRUE(created["status"] == "running" || created["status"] == "completed") << created.dump();

  const Json shown = detail(job);
  EXPECT_EQ(shown["job"]["status"], "completed");
  const Json& items = shown["items"];
  ASSERT_EQ(items.size(), 3u);
  const std::string music = canonical_player() + "/Music/Artist/Album/";
  // Items follow the track numbers 1, 2, 3, not the request. WAV is not in the device's list, so
  // Tee is converted to the first entry and takes its spelling, .FLAC. The other two match the
  // list without regard to case and keep their own extensions.
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {t, music + "01 - Tee.FLAC"}, {u, music + "02 - You.mp3"}, {v, music + "03 - Vee.flac"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i]["track_id"], expected[i].first);
    EXPECT_EQ(items[i]["dst_path"], expected[i].second);
    EXPECT_EQ(items[i]["status"], "completed");
    // The byte count is that of the file written, which for the converted track differs from the
    // size of its source.
    EXPECT_EQ(items[i]["bytes_done"], size_on_disk(expected[i].second));
    EXPECT_TRUE(items[i]["error"].is_null());
  }
  EXPECT_EQ(probe_codec(music + "01 - Tee.FLAC"), "flac");
  EXPECT_EQ(probe_codec(music + "02 - You.mp3"), "mp3");
  EXPECT_EQ(probe_codec(music + "03 - Vee.flac"), "flac");

  const std::vector<std::string> titles = {"Tee", "You", "Vee"};
  const std::vector<std::string> phases = {"transcoding", "copying", "copying"};
  std::vector<std::string> expected_events;
  // Each item gives two events: one at its start with 0 bytes and k items done, one at its end
  // with k + 1. For You, k is 1, so the pair reads 1 of 3 while copying and 2 of 3 when done.
  for (uint32_t k = 0; k < 3; ++k) {
    expected_events.push_back(progress_line(job, items[k], titles[k], phases[k], "in_progress", 0, k, 3));
    expected_events.push_back(
        progress_line(job, items[k], titles[k], "done", "completed", items[k]["bytes_done"].get<int64_t>(), k + 1, 3));
  }
  // The closing event belongs to no item, so its ids and byte counts are 0 and its title is empty.
  // Written out by hand, it also pins the exact field names and order.
  expected_events.push_back("{\"event\":\"transfer-progress\",\"payload\":{\"job_id\":" + std::to_string(job) +
                            ",\"item_id\":0,\"track_id\":0,\"track_title\":\"\",\"phase\":\"all_done\","
                            "\"bytes_done\":0,\"bytes_total\":0,\"status\":\"completed\",\"error\":null,"
                            "\"items_done\":3,\"items_total\":3}}");
  // Comparing whole lists checks the order too: an item must be finished before the next one
  // begins.
  EXPECT_EQ(events, expected_events);
}

TEST_F(TransferCommands, EmptyFormatListCopiesEveryTrackWithItsOwnExtension) {
  const int64_t t = add_track(make_tone("t.WAV"), "Tee", 1);
  // Text that cannot be read as a list counts as an empty one, which means no conversion. The copy
  // keeps its bytes and its codec, and only the extension changes, from .WAV to .wav.
  const int64_t device = save_device("not a list");
  Json created = Json::parse(harness_->call("create_transfer_job", create_args(device, {t})));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  worker::wait_idle(std::chrono::seconds(60));
  const Json shown = detail(created["ok"]["id"].get<int64_t>());
  EXPECT_EQ(shown["items"][0]["dst_path"], canonical_player() + "/Music/Artist/Album/01 - Tee.wav");
  EXPECT_EQ(shown["items"][0]["bytes_done"], size_on_disk(library_ / "t.WAV"));
  EXPECT_EQ(probe_codec(canonical_player() + "/Music/Artist/Album/01 - Tee.wav"), "pcm_s16le");
}

TEST_F(TransferCommands, RefusalsBeforeAnyRowIsWritten) {
  const int64_t t = add_track(make_tone("t.flac"), "Tee", 1);
  const int64_t device = save_device(R"(["flac"])");
  // A profile can be saved for a folder that does not exist; the root is checked when a job is
  // created.
  const int64_t unplugged = save_device(R"(["flac"])", root() / "unplugged");
  // The expected text is taken from the validator itself, so the test follows its wording and
  // checks only that the command passes it on unchanged.
  const std::string root_text = volumes::validate_device_root((root() / "unplugged").string()).error();
  struct Case {
    std::string args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {create_args(device, {}), R"({"cmd":"create_transfer_job","err":"No tracks found"})"},
      {create_args(device, {777, 778}), R"({"cmd":"create_transfer_job","err":"No tracks found"})"},
      {create_args(999, {t}), R"({"cmd":"create_transfer_job","err":"Device not found"})"},
      {create_args(unplugged, {t}), "{\"cmd\":\"create_transfer_job\",\"err\":" + quoted(root_text) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(harness_->call("create_transfer_job", c.args), c.answer);
  }
  // None of the four refusals may leave a job or an item behind; a null status lists jobs without
  // a filter.
  EXPECT_EQ(harness_->call("list_transfer_jobs", R"({"status":null})"), R"({"cmd":"list_transfer_jobs","ok":[]})");
  EXPECT_EQ(harness_->count_rows("transfer_job_items"), 0);
  EXPECT_EQ(harness_->call("get_transfer_job_detail", job_args(5)),
            R"({"cmd":"get_transfer_job_detail","err":"Job not found"})");
  EXPECT_EQ(harness_->call("retry_transfer_job", job_args(5)), R"({"cmd":"retry_transfer_job","err":"Job not found"})");
}

TEST_F(TransferCommands, SecondTrackOntoTheSameDestinationFailsInsteadOfOverwriting) {
  // The tones last one and two seconds, so their sizes differ and the size check at the end can
  // tell which file was written.
  const fs::path first = make_tone("first.flac", 1);
  const fs::path second = make_tone("second.flac", 2);
  const int64_t a = add_track(first, "Same", 1);
  const int64_t b = add_track(second, "Same", 1);
  const int64_t device = save_device(R"(["flac"])");
  Json created = Json::parse(harness_->call("create_transfer_job", create_args(device, {a, b})));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  worker::wait_idle(std::chrono::seconds(60));
  const Json items = detail(created["ok"]["id"].get<int64_t>())["items"];
  ASSERT_EQ(items.size(), 2u);
  // Both tracks share title, album and number, so the test does not assume which one comes first;
  // it finds the failed item by its status.
  const Json& failed = items[0]["status"] == "failed" ? items[0] : items[1];
  const Json& sent = items[0]["status"] == "failed" ? items[1] : items[0];
  EXPECT_EQ(sent["status"], "completed");
  EXPECT_EQ(failed["error"], "Duplicate destination path");
  // The item with the higher id must be the one refused, so the destination goes to the row
  // created first.
  EXPECT_EQ(failed["id"].get<int64_t>(), std::max(items[0]["id"].get<int64_t>(), items[1]["id"].get<int64_t>()));
  const fs::path written = canonical_player() + "/Music/Artist/Album/01 - Same.flac";
  EXPECT_EQ(size_on_disk(written), size_on_disk(library_ / (sent["track_id"] == a ? "first.flac" : "second.flac")));
}

TEST_F(TransferCommands, CancelStopsBetweenItemsAndRetrySendsWhatIsLeft) {
  // Twenty tracks, copied unchanged. The worker is held inside the event of
  // its first finished item, so the cancel lands between two items whatever
  // the speed of the machine; the files can stay small.
  const fs::path tone = make_tone("tone.wav");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 20; ++i) {
    const fs::path copy = library_ / ("t" + std::to_string(i) + ".wav");
    fs::copy_file(tone, copy);
    ids.push_back(add_track(copy, "T" + std::to_string(i), i));
  }
  const int64_t device = save_device("[]");

  auto gate = std::make_shared<Gate>();
  const worker::ThreadStarter original = transfer_thread_starter();
  // The replacement still starts a real worker, but its body waits at the gate. The job therefore
  // stays running, with nothing sent, until the test opens the gate.
  transfer_thread_starter() = [gate](std::string name, std::function<void()> body) {
    return worker::spawn(std::move(name), [gate, body = std::move(body)] {
      gate->wait();
      body();
    });
  };
  Json created = Json::parse(harness_->call("create_transfer_job", create_args(device, ids)));
  // Put back before the assertion, so that a failure cannot leave the gated starter in place for
  // later tests; the retry further down also needs the plain one.
  transfer_thread_starter() = original;
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const int64_t job = created["ok"]["id"].get<int64_t>();
  EXPECT_EQ(created["ok"]["status"], "running");

  // Its worker has not finished: a retry would send the same items twice.
  EXPECT_EQ(harness_->call("retry_transfer_job", job_args(job)),
            R"({"cmd":"retry_transfer_job","err":"Transfer job is still running"})");
  EXPECT_EQ(harness_->count_rows("transfer_jobs"), 1);

  // The hold must be set before the gate opens, or the first finished item could slip past it. The
  // worker then stays blocked inside the event sink while the cancel is made, and goes on only
  // after the release.
  harness_->events().hold_at("\"phase\":\"done\"");
  gate->open();
  ASSERT_TRUE(harness_->events().wait_for("\"phase\":\"done\""));
  EXPECT_EQ(harness_->call("cancel_transfer_job", job_args(job)), R"({"cmd":"cancel_transfer_job","ok":null})");
  harness_->events().release();
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(120)));

  const Json before = detail(job);
  EXPECT_EQ(before["job"]["status"], "cancelled");
  size_t completed = 0, pending = 0;
  for (const auto& item : before["items"]) {
    if (item["status"] == "completed") ++completed;
    if (item["status"] == "pending") ++pending;
  }
  // The cancel arrives with one item finished and is seen before the second starts, so of 20 items
  // 1 is completed and 19 are still pending.
  EXPECT_EQ(completed, 1u);
  EXPECT_EQ(pending, 19u);
  const auto events = harness_->events().lines();
  // A cancelled job ends with a single cancelled event in place of the closing all_done.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("\"phase\":\"cancelled\"") != std::string::npos; }),
            1);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("all_done") != std::string::npos; }),
            0);

  // The retry makes a new job of exactly the pending items; the old one stays.
  EXPECT_EQ(harness_->call("retry_transfer_job", job_args(job)), R"({"cmd":"retry_transfer_job","ok":null})");
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(120)));
  // The whole answer is compared, so the retry may change neither the old job's row nor its items.
  EXPECT_EQ(detail(job), before);
  Json jobs = Json::parse(harness_->call("list_transfer_jobs", "{}"))["ok"];
  ASSERT_EQ(jobs.size(), 2u);
  // The list is newest first, with the higher id ahead within the same second, so the retry's job
  // is at index 0 even when both were created at once.
  const int64_t retried = jobs[0]["id"].get<int64_t>();
  EXPECT_NE(retried, job);
  const Json again = detail(retried);
  EXPECT_EQ(again["job"]["status"], "completed");
  std::vector<int64_t> pending_tracks, sent_tracks;
  for (const auto& item : before["items"]) {
    if (item["status"] == "pending") pending_tracks.push_back(item["track_id"].get<int64_t>());
  }
  for (const auto& item : again["items"]) {
    sent_tracks.push_back(item["track_id"].get<int64_t>());
    EXPECT_EQ(item["status"], "completed");
  }
  // Equal vectors mean the same tracks in the same order, without the one already sent.
  EXPECT_EQ(sent_tracks, pending_tracks);

  // A finished job keeps its status; an unknown id changes nothing.
  EXPECT_EQ(harness_->call("cancel_transfer_job", job_args(retried)), R"({"cmd":"cancel_transfer_job","ok":null})");
  EXPECT_EQ(detail(retried)["job"]["status"], "completed");
  EXPECT_EQ(harness_->call("cancel_transfer_job", job_args(9999)), R"({"cmd":"cancel_transfer_job","ok":null})");
  EXPECT_EQ(harness_->count_rows("transfer_jobs"), 2);
}

TEST_F(TransferCommands, CancelMarksAStaleRunningRowOfAnEarlierProcess) {
  const int64_t device = save_device("[]");
  {
    // Writing the row directly leaves a job with no worker behind it, so the cancel command has to
    // set the status itself. The block gives the lock back before the command needs the database;
    // the first job of a fresh database has id 1.
    auto database = harness_->state().database->lock();
    ASSERT_TRUE((*database)->create_transfer_job(device));
  }
  EXPECT_EQ(harness_->call("cancel_transfer_job", job_args(1)), R"({"cmd":"cancel_transfer_job","ok":null})");
  EXPECT_EQ(detail(1)["job"]["status"], "cancelled");
}

// The player's Music folder is a link leading elsewhere: nothing may be
// written through it.
TEST_F(TransferCommands, UnsafeDestinationsFailAtOnceAndTheJobCompletesEmpty) {
  const int64_t t = add_track(make_tone("t.flac"), "Tee", 1);
  const fs::path elsewhere = root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, player_ / "Music");
  const int64_t device = save_device(R"(["flac"])");
  Json created = Json::parse(harness_->call("create_transfer_job", create_args(device, {t})));
  // The command itself succeeds: a refused destination is recorded on the item and does not fail
  // the job.
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(60)));
  const Json shown = detail(created["ok"]["id"].get<int64_t>());
  EXPECT_EQ(shown["job"]["status"], "completed");
  EXPECT_EQ(shown["items"][0]["status"], "failed");
  EXPECT_EQ(shown["items"][0]["error"], "Unsafe destination path");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  const auto events = harness_->events().lines();
  // The only event is the closing one, and it counts 0 of 0, because an item refused beforehand is
  // not part of the total.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("phase":"all_done")"), std::string::npos);
  EXPECT_NE(events[0].find(R"("items_done":0,"items_total":0)"), std::string::npos);
}

TEST_F(TransferCommands, RetryOfTracksGoneFromTheLibraryCreatesNoJob) {
  const int64_t t = add_track(make_tone("t.flac"), "Tee", 1);
  const int64_t device = save_device(R"(["flac"])");
  {
    auto database = harness_->state().database->lock();
    auto job = (*database)->create_transfer_job(device);
    ASSERT_TRUE(job);
    ASSERT_TRUE((*database)->add_transfer_job_item(job->id, t, (library_ / "t.flac").string(), "x", 1));
    // With foreign keys enforced, deleting the track could be refused or could take the item
    // along. Switching them off for the delete leaves an item that names a track no longer in the
    // library.
    ASSERT_TRUE(sqlite::execute((*database)->connection(), "PRAGMA foreign_keys = OFF"));
    ASSERT_TRUE(sqlite::execute((*database)->connection(), "DELETE FROM tracks"));
    ASSERT_TRUE(sqlite::execute((*database)->connection(), "PRAGMA foreign_keys = ON"));
  }
  EXPECT_EQ(harness_->call("retry_transfer_job", job_args(1)),
            R"({"cmd":"retry_transfer_job","err":"No tracks found"})");
  // The count stays at the one job inserted by hand.
  EXPECT_EQ(harness_->count_rows("transfer_jobs"), 1);
}

TEST_F(TransferCommands, CancelAnswersAFailedWrite) {
  {
    auto database = harness_->state().database->lock();
    // Renaming the table makes the command's SQL fail for real, and the database's error names the
    // missing table, which is what the answer is searched for.
    ASSERT_TRUE(sqlite::execute((*database)->connection(), "ALTER TABLE transfer_jobs RENAME TO jobs_elsewhere"));
  }
  Json answer = Json::parse(harness_->call("cancel_transfer_job", job_args(1)));
  ASSERT_TRUE(answer.contains("err")) << answer.dump();
  EXPECT_NE(answer["err"].get<std::string>().find("transfer_jobs"), std::string::npos) << answer.dump();
}

TEST_F(TransferCommands, AMusicFolderInsideThePlayerStopsCreateAndRetry) {
  const int64_t t = add_track(make_tone("t.flac"), "Tee", 1);
  const int64_t device = save_device(R"(["flac"])");
  int64_t old_job = 0;
  {
    // An earlier job of that player with an item left to send.
    auto database = harness_->state().database->lock();
    auto job = (*database)->create_transfer_job(device);
    ASSERT_TRUE(job);
    old_job = job->id;
    ASSERT_TRUE((*database)->add_transfer_job_item(old_job, t, (library_ / "t.flac").string(), "x", 1));
  }
  // The folder becomes a music folder only after the device and the old job were stored, so the
  // overlap has to be found when a job is created or retried, not just when the profile is saved.
  fs::create_directories(player_ / "Music/Mine");
  harness_->add_music_folder(fs::canonical(player_ / "Music/Mine").string());
  EXPECT_EQ(harness_->call("create_transfer_job", create_args(device, {t})),
            R"({"cmd":"create_transfer_job","err":"Device root must not overlap a music folder"})");
  EXPECT_EQ(harness_->call("retry_transfer_job", job_args(old_job)),
            R"({"cmd":"retry_transfer_job","err":"Device root must not overlap a music folder"})");
  // One job and one item are the rows made by hand above; neither refusal may add to them.
  EXPECT_EQ(harness_->count_rows("transfer_jobs"), 1);
  EXPECT_EQ(harness_->count_rows("transfer_job_items"), 1);
}

TEST_F(TransferCommands, AThreadThatCannotStartFailsTheJobAndIsAnswered) {
  const int64_t t = add_track(make_tone("t.flac"), "Tee", 1);
  const int64_t device = save_device(R"(["flac"])");
  // This text stands for the system's reason, and the command must answer it behind its own
  // "failed to spawn thread: " prefix.
  worker::set_spawn_failure_for_testing("Resource temporarily unavailable");
  EXPECT_EQ(harness_->call("create_transfer_job", create_args(device, {t})),
            R"({"cmd":"create_transfer_job","err":"failed to spawn thread: Resource temporarily unavailable"})");
  worker::set_spawn_failure_for_testing("");
  // The rows are written before the thread is started, so job 1 exists despite the error. It is
  // marked failed, while its item stays pending and can be retried.
  const Json shown = detail(1);
  EXPECT_EQ(shown["job"]["status"], "failed");
  EXPECT_EQ(shown["items"][0]["status"], "pending");

  // Nothing runs for it, so its item can be retried.
  EXPECT_EQ(harness_->call("retry_transfer_job", job_args(1)), R"({"cmd":"retry_transfer_job","ok":null})");
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(60)));
  // The retry creates a new job, which gets id 2.
  EXPECT_EQ(detail(2)["job"]["status"], "completed");
}

TEST_F(TransferCommands, PoisonedLocksAnswerThePoisonedText) {
  const std::string poisoned = quoted("poisoned lock: another task failed inside");
  harness_->state().database->mark_poisoned();
  // Device, track and job 1 do not exist here, yet each command must answer the lock error and not
  // a "not found" text, so the lock is tried before any lookup.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, std::string>>{{"create_transfer_job", create_args(1, {1})},
                                                        {"retry_transfer_job", job_args(1)},
                                                        {"cancel_transfer_job", job_args(1)},
                                                        {"list_transfer_jobs", "{}"},
                                                        {"get_transfer_job_detail", job_args(1)}}) {
    EXPECT_EQ(harness_->call(name, args), "{\"cmd\":\"" + name + "\",\"err\":" + poisoned + "}");
  }
}

TEST_F(TransferCommands, APoisonedHandleMapFailsTheNewJobAndIsAnswered) {
  const int64_t t = add_track(make_tone("t.flac"), "Tee", 1);
  const int64_t device = save_device(R"(["flac"])");
  // Only the job map is poisoned; the database still works, so the job row can be written, marked
  // failed and read back.
  harness_->state().jobs->mark_poisoned();
  EXPECT_EQ(harness_->call("create_transfer_job", create_args(device, {t})),
            R"({"cmd":"create_transfer_job","err":"poisoned lock: another task failed inside"})");
  EXPECT_EQ(detail(1)["job"]["status"], "failed");
  // A zero count shows that no worker is left running for a job that was answered as failed.
  EXPECT_EQ(worker::running_count(), 0);
  EXPECT_EQ(harness_->call("cancel_transfer_job", job_args(1)),
            R"({"cmd":"cancel_transfer_job","err":"poisoned lock: another task failed inside"})");
}

TEST_F(TransferCommands, ListsNewestFirstAndTheSameSecondByIdDescending) {
  const int64_t device = save_device("[]");
  {
    auto database = harness_->state().database->lock();
    auto& connection = (*database)->connection();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE((*database)->create_transfer_job(device));
    // Times are set by hand because quick inserts may share a second. Job 3 is an hour older and
    // the others are equal, so the time puts 3 last and the id orders the rest: 4, 2, 1, 3.
    ASSERT_TRUE(sqlite::execute(connection,
                                "UPDATE transfer_jobs SET created_at = CASE WHEN id = 3 THEN '2024-01-01 09:00:00' "
                                "ELSE '2024-01-01 10:00:00' END, updated_at = '2024-01-02 00:00:00', "
                                "status = CASE WHEN id = 4 THEN 'completed' ELSE 'running' END"));
  }
  auto job = [device](int id, const char* status, const char* created) {
    return "{\"id\":" + std::to_string(id) + ",\"device_id\":" + std::to_string(device) + ",\"status\":\"" + status +
           "\",\"created_at\":\"" + created + "\",\"updated_at\":\"2024-01-02 00:00:00\"}";
  };
  const char* ten = "2024-01-01 10:00:00";
  // One run covers no filter, a matching filter and a status that no job has, which must give an
  // empty list and not an error.
  EXPECT_EQ(harness_->run_protocol({R"({"cmd":"list_transfer_jobs","args":{"status":null}})",
                                    R"({"cmd":"list_transfer_jobs","args":{"status":"completed"}})",
                                    R"({"cmd":"list_transfer_jobs","args":{"status":"paused"}})"}),
            (std::vector<std::string>{"{\"cmd\":\"list_transfer_jobs\",\"ok\":[" + job(4, "completed", ten) + "," +
                                          job(2, "running", ten) + "," + job(1, "running", ten) + "," +
                                          job(3, "running", "2024-01-01 09:00:00") + "]}",
                                      "{\"cmd\":\"list_transfer_jobs\",\"ok\":[" + job(4, "completed", ten) + "]}",
                                      R"({"cmd":"list_transfer_jobs","ok":[]})"}));
}

}  // namespace
}  // namespace velquin::commands

namespace velquin::commands {
namespace {

// The rows themselves are compared with the whole surface in the command
// table test; this one makes sure none of the player commands is missing.
TEST(PlayerCommandRows, AllEightAreRegistered) {
  // Names are only looked up in a fresh table and no handler is called, so this needs neither a
  // database nor the fixture; find answers null for a name that was not registered.
  CommandTable table;
  register_commands(table);
  for (const char* name :
       {"get_device_content", "get_synced_content_ids", "delete_device_track", "create_transfer_job",
        "retry_transfer_job", "cancel_transfer_job", "list_transfer_jobs", "get_transfer_job_detail"}) {
    EXPECT_NE(table.find(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace velquin::commands
