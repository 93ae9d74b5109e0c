/*
 * Runs transfer jobs against a temporary player folder and checks what they leave behind: item
 * rows in the database, progress events and files on the player. A test registers tracks, sets the
 * fixture's fields and calls start(), which passes the tracks, the database lock and the services
 * to start_transfer_job. With the default starter the job has ended by the time start() returns,
 * so results can be read at once. Other tests keep the job body to run it later, act from the
 * sink's event hook or use a real thread. The last test detaches a mounted player while an
 * operation is under way.
 */
#include "device/transfer_job.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands_content.h"
#include "common/staged_write.h"
#include "common/worker.h"
#include "device/manifest.h"
#include "device/player_fixture.h"

namespace velquin::transfer_job {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_inline;
using testing::write_file;
using namespace std::chrono_literals;

// Formats are matched without regard to case, but the answer keeps a given spelling: a.mp3 matches
// "MP3" and stays "mp3", while a.WAV matches nothing and takes the first entry, "MP3". An empty
// format list asks for no conversion, so a.flac stays as it is.
TEST(ChooseFormat, CopiesWhatThePlayerTakesAndConvertsWhatFfmpegReads) {
  struct Case {
    std::string path;
    std::vector<std::string> formats;
    std::string extension;
    bool transcode;
  };
  const Case cases[] = {
      {"/m/a.mp3", {"MP3", "flac"}, "mp3", false},
      {"/m/a.WAV", {"MP3", "flac"}, "MP3", true},  // the first format as stored
      {"/m/a.dsf", {"MP3", "flac"}, "dsf", false},  // not readable: copied unchanged
      {"/m/a.flac", {"wav"}, "wav", true},          // fails later: wav cannot be produced
      {"/m/a.flac", {}, "flac", false},
      {"/m/noext", {"flac"}, "flac", true},  // read as mp3
      {"/m/noext", {"mp3"}, "mp3", false},
  };
  for (const auto& c : cases) {
    const auto choice = choose_format(c.path, c.formats);
    EXPECT_EQ(choice.extension, c.extension) << c.path;
    EXPECT_EQ(choice.transcode, c.transcode) << c.path;
  }
}

class TransferJobTest : public testing::PlayerTest {
 protected:
  // Reads ffmpeg_, threads_ and file_ops_ at the moment of the call, so a test has to set them
  // before it calls start(); a later change does not reach a job already built.
  TransferServices services(worker::ThreadStarter starter = run_inline) {
    return TransferServices{state_->database, state_->jobs, sink_, std::move(starter), ffmpeg_, threads_, file_ops_};
  }

  // GoogleTest's ASSERT_ macros work only in functions returning void, so the helpers that return
  // a value use EXPECT_ and fall back to an empty list on failure.
  std::vector<models::Track> tracks(const std::vector<int64_t>& ids) {
    auto found = db().get_tracks_by_ids(ids);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::vector<models::Track>{};
  }

  Result<int64_t> start(const std::vector<int64_t>& ids, const std::vector<std::string>& formats = {},
                        worker::ThreadStarter starter = run_inline) {
    auto list = tracks(ids);
    // The guard is moved into start_transfer_job, which leaves the release of the lock to the job
    // code. Event hooks in these tests call cancel() with the same database while the inline job
    // is still inside this call.
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    return start_transfer_job(std::move(*guard), services(std::move(starter)), device_id_, player_, formats, list);
  }

  // Tests index the result by position, so they rely on rows coming back in the order of the ids
  // given to start().
  std::vector<models::TransferJobItem> items(int64_t job_id) {
    auto found = db().get_transfer_job_items(job_id);
    EXPECT_TRUE(found);
    return found ? *found : std::vector<models::TransferJobItem>{};
  }

  std::vector<std::string> item_statuses(int64_t job_id) {
    std::vector<std::string> statuses;
    for (const auto& item : items(job_id)) statuses.push_back(item.status);
    return statuses;
  }

  // Checks the event name on the way, so a test that looks only at payloads still fails if an
  // event is published under another name.
  std::vector<json::Json> payloads() {
    std::vector<json::Json> all;
    for (const auto& event : sink_->events()) {
      EXPECT_EQ(event.name, "transfer-progress");
      all.push_back(event.payload);
    }
    return all;
  }

  // Rebuilds the layout the job is expected to choose: Music, artist, album, then the track number
  // in two digits and the title. Track 1 titled "A" of the default artist is Music/Artist/Album/01
  // - A.mp3.
  std::string dst(const std::string& name, const std::string& artist = "Artist") {
    return (player_ / "Music" / artist / "Album" / name).string();
  }

  std::string ffmpeg_;
  unsigned threads_ = 0;
  // Borrowed, not owned: the object must outlive the job. A local variable of the test is enough
  // with the inline starter, because the job ends inside start().
  StagedFileOps* file_ops_ = nullptr;
};

// Takes one track down each of the three routes of choose_format in a single job: a.mp3 matches
// the list, b.wav is converted to its first entry, and c.dsf is copied although the list does not
// name it.
TEST_F(TransferJobTest, CopiesConvertsAndCopiesUnreadableFormatsUnchanged) {
  const int64_t mp3 = add_track("a.mp3", "mp3-bytes", "A", 1);
  const fs::path wav_path = music_ / "b.wav";
  // The WAV has to be real audio because FFmpeg decodes it. The other two tracks are only copied,
  // so plain text will do as their content.
  ASSERT_EQ(testing::run_shell("ffmpeg -nostdin -loglevel error -f lavfi -i 'sine=sample_rate=44100:duration=1' '" +
                               wav_path.string() + "'"),
            0);
  const int64_t wav = add_track_row(wav_path, "B", 2);
  const int64_t dsf = add_track("c.dsf", "dsf-bytes", "C", 3);

  auto job = start({mp3, wav, dsf}, {"MP3", "flac"});
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(item_statuses(*job), (std::vector<std::string>{"completed", "completed", "completed"}));
  EXPECT_EQ(read_file(dst("01 - A.mp3")), "mp3-bytes");
  EXPECT_GT(fs::file_size(dst("02 - B.MP3")), 0u);
  EXPECT_EQ(read_file(dst("03 - C.dsf")), "dsf-bytes");
  EXPECT_FALSE(fs::exists(sync::manifest::manifest_path(player_)));
  EXPECT_EQ(job_status("transfer_jobs", *job), "completed");

  const auto events = payloads();
  // Two events for each of the three items and one closing event make seven. Indexes 2 and 3 are
  // therefore the start and the end of the second item, the conversion.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[2]["phase"], "transcoding");
  // After a conversion bytes_done is the size of the file written, while bytes_total stays the
  // size of the source, so a finished item need not show equal numbers.
  EXPECT_EQ(events[3]["bytes_done"], static_cast<int64_t>(fs::file_size(dst("02 - B.MP3"))));
  EXPECT_EQ(events[3]["bytes_total"], static_cast<int64_t>(fs::file_size(wav_path)));
}

TEST_F(TransferJobTest, EventsCountItemsDoneAndCarryFailures) {
  const int64_t good = add_track("g.mp3", "good", "G", 1);
  const int64_t gone = add_track("h.mp3", "gone!", "H", 2);
  // The file goes after its row was stored. The events still report a total of 5 bytes, the length
  // of "gone!", so that size comes from the row and not from the disk.
  fs::remove(music_ / "h.mp3");
  auto job = start({good, gone});
  ASSERT_TRUE(job);
  const auto rows = items(*job);
  ASSERT_EQ(rows.size(), 2u);
  const std::string j = std::to_string(*job);
  const std::string a = std::to_string(rows[0].id);
  const std::string b = std::to_string(rows[1].id);
  const std::string missing = "Source not found: " + (music_ / "h.mp3").string();
  // A failed item does not raise items_done in its own error event, which still says 1. The
  // closing event counts both items, 2 of 2, and its status is "completed" although one of them
  // failed.
  const std::vector<std::string> expected = {
      R"({"job_id":)" + j + R"(,"item_id":)" + a + R"(,"track_id":)" + std::to_string(good) +
          R"(,"track_title":"G","phase":"copying","bytes_done":0,"bytes_total":4,"status":"in_progress","error":null,"items_done":0,"items_total":2})",
      R"({"job_id":)" + j + R"(,"item_id":)" + a + R"(,"track_id":)" + std::to_string(good) +
          R"(,"track_title":"G","phase":"done","bytes_done":4,"bytes_total":4,"status":"completed","error":null,"items_done":1,"items_total":2})",
      R"({"job_id":)" + j + R"(,"item_id":)" + b + R"(,"track_id":)" + std::to_string(gone) +
          R"(,"track_title":"H","phase":"copying","bytes_done":0,"bytes_total":5,"status":"in_progress","error":null,"items_done":1,"items_total":2})",
      R"({"job_id":)" + j + R"(,"item_id":)" + b + R"(,"track_id":)" + std::to_string(gone) +
          R"(,"track_title":"H","phase":"error","bytes_done":0,"bytes_total":5,"status":"failed","error":)" +
          json::dump(json::Json(missing)) + R"(,"items_done":1,"items_total":2})",
      R"({"job_id":)" + j +
          R"(,"item_id":0,"track_id":0,"track_title":"","phase":"all_done","bytes_done":0,"bytes_total":0,"status":"completed","error":null,"items_done":2,"items_total":2})",
  };
  // Compares the serialized text, which fixes the order of the keys and the explicit nulls as well
  // as the values.
  EXPECT_EQ(sink_->payload_texts(), expected);
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(rows[1].error, missing);
  EXPECT_EQ(rows[0].bytes_done, 4);
  EXPECT_EQ(job_status("transfer_jobs", *job), "completed");
}

TEST_F(TransferJobTest, TracksReplacedByLinksAreRefusedAndNothingPrivateIsCopied) {
  const int64_t linked_file = add_track("A/one.mp3", "one", "One", 1);
  const int64_t linked_folder = add_track("B/two.mp3", "two", "Two", 2);
  const fs::path fifo = music_ / "pipe.mp3";
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. A
  // job that opened this source like a plain file would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int64_t pipe = add_track_row(fifo, "Pipe", 3);
  // The swap happens after the rows are stored, so the database still lists paths that held
  // ordinary files when they were added. The job has to look at the source again when it copies.
  replace_with_links_to_private_files();

  auto job = start({linked_file, linked_folder, pipe}, {"mp3"});
  ASSERT_TRUE(job) << job.error();
  std::map<int64_t, models::TransferJobItem> by_track;
  for (const auto& item : items(*job)) by_track[item.track_id] = item;
  EXPECT_EQ(by_track[linked_file].error,
            "Source refused: " + (music_ / "A/one.mp3").string() + " is a symbolic link, not a regular file");
  const std::string folder_error = by_track[linked_folder].error.value_or("");
  EXPECT_TRUE(folder_error.starts_with("Source refused: " + (music_ / "B/two.mp3").string() + " lies outside"))
      << folder_error;
  EXPECT_EQ(by_track[pipe].error, "Source refused: " + fifo.string() + " is a FIFO (named pipe), not a regular file");
  for (const auto id : {linked_file, linked_folder, pipe}) EXPECT_EQ(by_track[id].status, "failed");
  EXPECT_FALSE(testing::any_file_holds(player_, "SECRET"));
}

// Both "Same" tracks come out as 01 - Same.mp3. The first one listed keeps the path and the second
// fails, so one job never overwrites its own output.
TEST_F(TransferJobTest, UnsafeAndDuplicateDestinationsFailAtOnceWithoutEvents) {
  const int64_t ok = add_track("ok.mp3", "ok", "Same", 1);
  const int64_t twin = add_track("twin.mp3", "twin", "Same", 1);  // same artist, album, number and title
  const int64_t linked = add_track("l.mp3", "l", "L", 1, "Linked");
  fs::create_directories(player_ / "Music");
  fs::create_directories(root() / "elsewhere");
  // The artist folder on the player leads to a folder outside it. A job that followed the link
  // would write into "elsewhere", which must still be empty at the end.
  fs::create_directory_symlink(root() / "elsewhere", player_ / "Music" / "Linked");

  auto job = start({ok, twin, linked});
  ASSERT_TRUE(job);
  std::map<int64_t, models::TransferJobItem> by_track;
  for (const auto& item : items(*job)) by_track[item.track_id] = item;
  EXPECT_EQ(by_track[ok].status, "completed");
  EXPECT_EQ(by_track[twin].status, "failed");
  EXPECT_EQ(by_track[twin].error, "Duplicate destination path");
  EXPECT_EQ(by_track[linked].status, "failed");
  EXPECT_EQ(by_track[linked].error, "Unsafe destination path");
  EXPECT_EQ(read_file(dst("01 - Same.mp3")), "ok");
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));
  const auto events = payloads();
  // Only the accepted track produces events: copying, done and the closing one. The two refused
  // items are left out of items_total as well, hence 1 and not 3.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event["items_total"], 1);
}

TEST_F(TransferJobTest, CancelBeforeTheFirstItemLeavesEveryItemPending) {
  const int64_t a = add_track("a.mp3", "a", "A", 1);
  const int64_t b = add_track("b.mp3", "b", "B", 2);
  std::function<void()> body;
  // Keeps the job body instead of running it, yet reports success. start() then returns a
  // registered job that has done no work, which gives the test a fixed moment for cancelling.
  auto job = start({a, b}, {}, [&](std::string, std::function<void()> f) -> Status {
    body = std::move(f);
    return Ok();
  });
  ASSERT_TRUE(job);
  ASSERT_TRUE(cancel(*state_->jobs, *state_->database, *job));
  body();
  const auto events = payloads();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["phase"], "cancelled");
  EXPECT_EQ(events[0]["items_done"], 0);
  EXPECT_EQ(item_statuses(*job), (std::vector<std::string>{"pending", "pending"}));
  EXPECT_EQ(job_status("transfer_jobs", *job), "cancelled");
  // Cancelling before the first item must leave no trace on the player, not even the top folder.
  EXPECT_FALSE(fs::exists(player_ / "Music"));
}

TEST_F(TransferJobTest, CancelDuringTheThirdOfFiveItemsStopsBeforeTheFourth) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_track(std::to_string(i) + ".mp3", "x", "T" + std::to_string(i), i + 1));
  sink_->on_event = [&](const json::Json& payload) {
    // items_done is 2 when the third item announces its copy, so the cancel lands in the middle of
    // that item. The hook runs within the job, which makes the moment exact.
    if (payload["phase"] == "copying" && payload["items_done"] == 2) {
      ASSERT_TRUE(cancel(*state_->jobs, *state_->database, payload["job_id"].get<int64_t>()));
    }
  };
  auto job = start(ids);
  ASSERT_TRUE(job);
  const auto events = payloads();
  // Three items with two events each, plus the cancelled event, make seven. The copy already begun
  // is finished and counted; the request takes effect before the next item.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[5]["phase"], "done");
  EXPECT_EQ(events[5]["items_done"], 3);
  EXPECT_EQ(events[6]["phase"], "cancelled");
  EXPECT_EQ(events[6]["items_done"], 3);
  // The cancelled event names the item the job stopped in front of, the fourth, whose row stays
  // pending.
  EXPECT_EQ(events[6]["item_id"], items(*job)[3].id);
  EXPECT_EQ(item_statuses(*job),
            (std::vector<std::string>{"completed", "completed", "completed", "pending", "pending"}));
  EXPECT_EQ(job_status("transfer_jobs", *job), "cancelled");
}

TEST_F(TransferJobTest, FinishedJobStaysFinishedAndOnlyARunningJobIsRunning) {
  const int64_t a = add_track("a.mp3", "a", "A", 1);
  auto done = start({a});
  ASSERT_TRUE(done);
  // Cancelling a job that has ended succeeds but changes nothing: the stored status stays
  // "completed". An unknown id such as 4242 is simply not running, which is no error.
  ASSERT_TRUE(cancel(*state_->jobs, *state_->database, *done));
  EXPECT_EQ(job_status("transfer_jobs", *done), "completed");
  EXPECT_EQ(is_running(*state_->jobs, *done), false);
  EXPECT_EQ(is_running(*state_->jobs, 4242), false);

  std::function<void()> body;
  auto held = start({a}, {}, [&](std::string, std::function<void()> f) -> Status {
    body = std::move(f);
    return Ok();
  });
  ASSERT_TRUE(held);
  // A job counts as running from its registration until its body ends, even while the body has not
  // begun.
  EXPECT_EQ(is_running(*state_->jobs, *held), true);
  body();
  EXPECT_EQ(is_running(*state_->jobs, *held), false);
}

TEST_F(TransferJobTest, WorkerThatCannotStartFailsTheJob) {
  const int64_t a = add_track("a.mp3", "a", "A", 1);
  auto job = start({a}, {},
                   [](std::string, std::function<void()>) -> Status { return Err("failed to spawn thread: x"); });
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error(), "failed to spawn thread: x");
  // start() gave back an error and no id, so the test uses 1, the id of the first job stored in
  // its database. The row remains, marked failed, and the job is no longer registered as running.
  EXPECT_EQ(job_status("transfer_jobs", 1), "failed");
  EXPECT_EQ(is_running(*state_->jobs, 1), false);
}

// A full card during a copy: the write fails, the previous file stays.
class FullCardOps : public StagedFileOps {
 public:
  // Fails the way the system call does on a full disk, with -1 and errno set. The other operations
  // keep the behaviour of the base class.
  ssize_t copy_file_range(int, int, std::size_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST_F(TransferJobTest, FailedCopyKeepsThePreviousFileAndNoPartFile) {
  const int64_t a = add_track("a.mp3", std::string(5000, 'n'), "A", 1);
  write_file(dst("01 - A.mp3"), "previous");
  FullCardOps ops;
  file_ops_ = &ops;
  auto job = start({a});
  ASSERT_TRUE(job);
  const auto rows = items(*job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  ASSERT_TRUE(rows[0].error);
  EXPECT_TRUE(rows[0].error->starts_with("Copy failed: ")) << *rows[0].error;
  EXPECT_EQ(read_file(dst("01 - A.mp3")), "previous");
  // A staged write puts its data under a temporary name beside the target, so a leftover would
  // show up in the target's own folder.
  for (const auto& entry : fs::directory_iterator(fs::path(dst("01 - A.mp3")).parent_path())) {
    EXPECT_FALSE(is_staged_temp_name(entry.path().filename().string())) << entry.path();
  }
}

TEST_F(TransferJobTest, PlayerGoneFailsTheRemainingItemsWithoutWritingAnywhere) {
  const int64_t a = add_track("a.mp3", "a", "A", 1);
  const int64_t b = add_track("b.mp3", "b", "B", 2);
  const fs::path away = root() / "player-away";
  // Fires after the first item is finished and before the second is begun. The player path exists
  // again as an empty folder, so a job that only tested whether the path exists would go on and
  // write into it.
  sink_->on_event = [&](const json::Json& payload) {
    if (payload["phase"] == "done") {
      fs::rename(player_, away);
      fs::create_directories(player_);  // the bare mount point an unplug leaves
    }
  };
  auto job = start({a, b});
  ASSERT_TRUE(job);
  const auto rows = items(*job);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(rows[1].error, "Device root does not exist. Is the device connected?");
  EXPECT_TRUE(fs::is_empty(player_));
}

// The source matches neither format, so the first one, wav, becomes the target even though it
// cannot be produced; the second is not tried. The item fails with that reason while the job
// itself still completes.
TEST_F(TransferJobTest, FirstFormatThatCannotBeProducedFailsItsConversions) {
  const int64_t flac = add_track_row(make_flac("f.flac"), "F", 1);
  auto job = start({flac}, {"wav", "flac2"});
  ASSERT_TRUE(job);
  const auto rows = items(*job);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].error, "Unsupported output format: .wav");
  EXPECT_EQ(job_status("transfer_jobs", *job), "completed");
}

TEST_F(TransferJobTest, CancelKillsARunningConversion) {
  const int64_t flac = add_track_row(make_flac("k.flac"), "K", 1);
  const fs::path fifo = root() / "started.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path script = root() / "ffmpeg-hangs";
  // The write to the FIFO signals that the conversion is running. exec then replaces the shell
  // with sleep, so killing the started process ends the sleep too and leaves no child behind.
  write_file(script, "#!/bin/sh\necho started > '" + fifo.string() + "'\nexec sleep 60\n");
  fs::permissions(script, fs::perms::owner_all);
  ffmpeg_ = script.string();

  // Needs a real thread: with the inline starter start() would sit in the script's sleep, and the
  // test could never reach the cancel.
  auto job = start({flac}, {"mp3"}, worker::spawn);
  ASSERT_TRUE(job);
  // Opening the read end blocks until the script opens the write end, so the cancel below cannot
  // come before the conversion has started.
  std::ifstream started(fifo);
  std::string line;
  std::getline(started, line);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel(*state_->jobs, *state_->database, *job));
  ASSERT_TRUE(worker::wait_idle(30s));
  // The script would sleep for 60 seconds, so ending within 3 shows that the process was killed
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
  const auto events = payloads();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["phase"], "cancelled");
  // Unlike a copy, which is finished after a cancel, a conversion is broken off and its item goes
  // back to pending.
  EXPECT_EQ(item_statuses(*job), std::vector<std::string>{"pending"});
  EXPECT_EQ(job_status("transfer_jobs", *job), "cancelled");
  EXPECT_FALSE(fs::exists(dst("01 - K.mp3")));
}

// Three conversions on three threads run at the same time (the fake FFmpeg
// converts only then), while the items are still stored and reported in
// order, a copy among them.
TEST_F(TransferJobTest, ConversionsRunTogetherWhileItemsStayInOrder) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    // Index 1 is an mp3 and is copied; the other three are converted. The copy sits between
    // conversions to show that it neither overtakes them nor is held out of its place.
    const std::string name = i == 1 ? "t1.mp3" : "t" + std::to_string(i) + ".flac";
    ids.push_back(add_track(name, "bytes " + std::to_string(i), "T" + std::to_string(i), i + 1));
  }
  ffmpeg_ = testing::ffmpeg_needing_company(root(), 3).string();
  // Must be at least the number of conversions the fake waits for. With two threads the third
  // conversion could not join and none would succeed.
  threads_ = 3;
  auto job = start(ids, {"mp3"});
  ASSERT_TRUE(job) << job.error();

  std::vector<std::string> seen;
  for (const auto& event : payloads()) {
    seen.push_back(event["phase"].get<std::string>() + " " + std::to_string(event["items_done"].get<int64_t>()));
  }
  // The number is items_done at the time of the event. Each item's pair stands complete before the
  // next begins, although the conversions themselves overlap.
  EXPECT_EQ(seen, (std::vector<std::string>{"transcoding 0", "done 1", "copying 1", "done 2", "transcoding 2", "done 3",
                                            "transcoding 3", "done 4", "all_done 4"}));
  EXPECT_EQ(item_statuses(*job), std::vector<std::string>(4, "completed"));
  for (const char* name : {"01 - T0.mp3", "03 - T2.mp3", "04 - T3.mp3"}) EXPECT_EQ(read_file(dst(name)), "converted");
  EXPECT_EQ(read_file(dst("02 - T1.mp3")), "bytes 1");
}

// ---- a real player detached mid-operation (needs root for mount) ----

// Detaches the player (umount -l) at the moment any thread opens `file`,
// before that open returns: a fanotify permission event holds the opener
// until the detach is done. Needs root and fanotify.
class DetachWhenOpened {
 public:
  // Permission events need the content class. The listener starts only when both calls succeeded,
  // so a running thread is the sign that the watch is in place, and armed() reads just that.
  DetachWhenOpened(const fs::path& file, fs::path player) : player_(std::move(player)) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) == 0) {
      listener_ = std::thread([this] { listen(); });
    }
  }
  ~DetachWhenOpened() {
    // The thread still uses fd_, so it is joined before the descriptor is closed. If the file is
    // never opened, this waits until the listener's poll gives up after 30 seconds.
    if (listener_.joinable()) listener_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool armed() const { return listener_.joinable(); }

 private:
  // Answers the first batch of opens (every one is let through), then stops.
  void listen() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return;
    // The kernel writes event records into this buffer and they are read in place as structs, so
    // it needs their alignment. One read may deliver several records.
    alignas(fanotify_event_metadata) char buffer[4096];
    ssize_t size = ::read(fd_, buffer, sizeof buffer);
    for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, size);
         event = FAN_EVENT_NEXT(event, size)) {
      ::umount2(player_.c_str(), MNT_DETACH);
      // The answer is sent after the unmount, because the opener sleeps until it arrives. The
      // event's descriptor tells the kernel which open is being answered.
      const fanotify_response allow{event->fd, FAN_ALLOW};
      (void)!::write(fd_, &allow, sizeof allow);
      // This descriptor is an open file on the player. A lazily detached mount lives on until its
      // last user is gone, so it must not stay open.
      if (event->fd >= 0) ::close(event->fd);
    }
  }

  fs::path player_;
  int fd_ = -1;
  std::thread listener_;
};

// Puts a real mount under the job fixture, so start(), items() and dst() work unchanged on a
// player that can be detached.
class MountedTransferTest : public testing::Mounted<TransferJobTest> {};

// The player is detached (umount -l) in the middle of a single-track
// operation: a transfer while a real FFmpeg converts its track, a delete of
// a synced track while it reads the manifest. Each answers that the device
// is gone, and the bare mount-point folder left at the root, which is the
// computer's own disk, stays empty: no folder, file or manifest lands there.
TEST_F(MountedTransferTest, DetachedMidOperationWritesNothingOnTheComputer) {
  const int64_t flac = add_track_row(make_flac("U/01 Pulled.flac"), "Pulled", 1);
  struct Case {
    std::string name;
    std::function<std::string()> run;  // the answer: "ok" or the error text
    std::string answer;
  };
  const Case cases[] = {
      {"transfer pulled mid-conversion",
       [&] {
         // The expected text shows the order of work: the conversion ends first, and only then is
         // the destination folder created, by which time the player is gone.
         ffmpeg_ = ffmpeg_then_unplug();
         auto job = start({flac}, {"mp3"});
         if (!job) return "start failed: " + job.error();
         const auto rows = items(*job);
         return rows.size() == 1 && rows[0].error ? *rows[0].error : std::string("ok");
       },
       "Failed to create destination directory: " + std::string(player_io::kDeviceGoneText)},
      {"delete pulled while it reads the manifest",
       [&] {
         const std::string synced = dst("01 - Pulled.mp3");
         write_file(synced, "synced");
         auto manifest = sync::manifest::SyncManifest::create(device_id_);
         sync::manifest::ManifestEntry entry;
         entry.track_id = flac;
         entry.dest_path = synced;
         manifest.set_entry(synced, entry);
         if (auto saved = manifest.save(player_); !saved) return saved.error();
         // Armed after the manifest is saved, so that the delete's read is what trips it and not
         // the preparation. The mark belongs to the file as saved, so it has to exist by now.
         DetachWhenOpened pull(sync::manifest::manifest_path(player_), player_);
         if (!pull.armed()) return std::string("fanotify is not available: ") + std::strerror(errno);
         auto deleted = commands::delete_device_track(*state_, player_.string(), synced);
         return deleted ? std::string("ok") : deleted.error();
       },
       std::string(commands::kDeviceNotConnected)},
  };
  for (const auto& c : cases) {
    // The first case may find the player already mounted by the fixture. Each case ends with it
    // detached, so the next one mounts it again.
    if (!mounted_) {
      ASSERT_TRUE(mount_player()) << std::strerror(errno);
    }
    EXPECT_EQ(c.run(), c.answer) << c.name;
    // The detach went past the fixture, so its flag is corrected by hand. left_on_player() then
    // looks at the bare folder beneath the former mount.
    mounted_ = false;  // detached by the case
    EXPECT_EQ(left_on_player(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace velquin::transfer_job
