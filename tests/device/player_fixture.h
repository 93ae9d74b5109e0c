#pragma once
// A library, a player and the application state around them, for the sync
// engine and transfer job tests: a real library.db in the test's data
// folder, a music folder of small files, a temp folder as the player, and an
// event sink that records what workers emit.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/events.h"
#include "app/lib.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "library/db.h"
#include "support/audio_corpus.h"
#include "support/temp_env.h"

namespace velquin::testing {

// Records every event; on_event runs on the emitting thread first.
class RecordingSink final : public events::EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload_text;
    json::Json payload;
  };

  std::function<void(const json::Json& payload)> on_event;

  std::vector<Event> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::vector<std::string> payload_texts() {
    std::vector<std::string> texts;
    for (const auto& event : events()) texts.push_back(event.payload_text);
    return texts;
  }
  // Waits until an event satisfies the test (true) or 60 s pass (false).
  bool wait_for(const std::function<bool(const json::Json&)>& test) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const auto& event : events_) {
        if (test(event.payload)) return true;
      }
      return false;
    });
  }

 protected:
  void deliver(std::string_view name, std::string payload_text) override {
    json::Json payload = json::Json::parse(payload_text);
    if (on_event) on_event(payload);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events_.push_back({std::string(name), std::move(payload_text), std::move(payload)});
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class PlayerTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    music_ = std::filesystem::canonical(root()) / "music";
    player_ = std::filesystem::canonical(root()) / "player";
    std::filesystem::create_directories(music_);
    std::filesystem::create_directories(player_);
    auto database = db::Database::open_at(data_home() / "velquin" / "library.db");
    ASSERT_TRUE(database) << database.error();
    state_ = lib::AppState::create(std::move(*database), std::nullopt);
    auto folder = db().add_music_folder(music_.string());
    ASSERT_TRUE(folder) << folder.error();
    auto device = db().save_device_profile("Player", player_.string(), "[]", "{artist}/{album}", std::nullopt);
    ASSERT_TRUE(device) << device.error();
    device_id_ = device->id;
  }

  // The database without its lock: only while no worker runs.
  db::Database& db() {
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    return **guard;
  }

  // A library track: the file under the music folder plus its row.
  int64_t add_track(const std::string& relative, std::string_view bytes, const std::string& title,
                    std::optional<int32_t> track_no = 1, const std::string& artist = "Artist",
                    const std::string& album = "Album") {
    const auto path = music_ / relative;
    write_file(path, bytes);
    return add_track_row(path, title, track_no, artist, album);
  }
  int64_t add_track_row(const std::filesystem::path& path, const std::string& title, std::optional<int32_t> track_no,
                        const std::string& artist = "Artist", const std::string& album = "Album") {
    struct stat info{};
    const int64_t size = ::stat(path.c_str(), &info) == 0 ? info.st_size : 0;
    auto inserted = sqlite::execute(db().connection(),
                                    "INSERT INTO tracks (path, title, artist, album, track_no, file_size) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                    path.string(), title, artist, album, track_no, size);
    EXPECT_TRUE(inserted) << inserted.error();
    return db().connection().last_insert_rowid();
  }

  // After the scan: the file of track "A/one.mp3" becomes a link to a private
  // file, and the folder "B" a link to a private folder holding "two.mp3";
  // both private files hold "SECRET".
  void replace_with_links_to_private_files() {
    const auto secrets = root() / "private";
    write_file(secrets / "secret.txt", "SECRET");
    write_file(secrets / "two.mp3", "SECRET");
    std::filesystem::remove(music_ / "A/one.mp3");
    std::filesystem::create_symlink(secrets / "secret.txt", music_ / "A/one.mp3");
    std::filesystem::remove_all(music_ / "B");
    std::filesystem::create_directory_symlink(secrets, music_ / "B");
  }

  // A real FLAC tone made with ffmpeg (44.1 kHz stereo, every encoder takes it).
  std::filesystem::path make_flac(const std::string& relative, int seconds = 1) {
    const auto path = music_ / relative;
    std::filesystem::create_directories(path.parent_path());
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=44100:duration=" +
        std::to_string(seconds) + "' -ac 2 '" + path.string() + "'";
    EXPECT_EQ(run_shell(command), 0) << command;
    return path;
  }

  std::string job_status(std::string_view table, int64_t job_id) {
    auto status = sqlite::query_value<std::string>(
        db().connection(), "SELECT status FROM " + std::string(table) + " WHERE id = ?1", job_id);
    return status ? *status : "<" + status.error() + ">";
  }

  std::filesystem::path music_;
  std::filesystem::path player_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  int64_t device_id_ = 0;
};

// The player folder as a real file system: an 8 MB tmpfs mounted on it, so
// that tests can fill it, remount it read-only or detach it (umount -l)
// while a worker writes. Needs root; without it the test skips itself.
template <class Base>
class Mounted : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs player";
    if (!mount_player()) GTEST_SKIP() << "cannot mount a tmpfs player here: " << std::strerror(errno);
  }
  // Mounts a fresh tmpfs on the player folder (again, after a detach).
  bool mount_player() {
    mounted_ = ::mount("tmpfs", this->player_.c_str(), "tmpfs", 0, "size=8m") == 0;
    return mounted_;
  }
  void TearDown() override {
    if (mounted_) ::umount2(this->player_.c_str(), MNT_DETACH);
    Base::TearDown();
  }

  // A wrapper around the real FFmpeg that detaches the player once the
  // conversion has finished, before the result is copied onto it.
  std::string ffmpeg_then_unplug() {
    const std::filesystem::path script = this->root() / "ffmpeg-then-unplug";
    write_file(script,
               "#!/bin/sh\nffmpeg \"$@\"\nstatus=$?\numount -l '" + this->player_.string() + "'\nexit $status\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }

  // Everything below the player folder (after a detach: the bare mount point).
  std::vector<std::string> left_on_player() {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(this->player_)) {
      left.push_back(entry.path().string());
    }
    return left;
  }

  bool mounted_ = false;
};

// A fake FFmpeg that writes "converted" as its output only once `count` of
// its kind run at the same time (each leaves a mark in a folder), and gives
// up after about a minute alone: conversions one after the other all fail.
inline std::filesystem::path ffmpeg_needing_company(const std::filesystem::path& folder, int count) {
  const std::string marks = (folder / "ffmpeg-marks").string();
  const std::filesystem::path script = folder / "ffmpeg-together";
  write_file(script, "#!/bin/sh\nmkdir -p '" + marks + "'\ntouch '" + marks + "'/$$\nfor last; do :; done\n" +
                         "tries=0\nwhile [ $(ls '" + marks + "' | wc -l) -lt " + std::to_string(count) + " ]; do\n" +
                         "  tries=$((tries + 1))\n  [ $tries -gt 1200 ] && { echo alone >&2; exit 3; }\n" +
                         "  sleep 0.05\ndone\nprintf 'converted' > \"$last\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// A starter that runs the worker body on the calling thread.
inline Status run_inline(std::string, std::function<void()> body) {
  body();
  return Ok();
}

}  // namespace velquin::testing
