#pragma once
// Drives the real command table over a real library database (under the
// fixture's XDG_DATA_HOME) the way the page and the harness do, with answers
// as the protocol writes them: {"cmd":NAME,"ok":ANSWER} or {"cmd":NAME,"err":TEXT}.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/invoke_protocol.h"
#include "app/lib.h"
#include "common/json_fields.h"
#include "common/sqlite.h"
#include "library/metadata.h"
#include "support/recording_sink.h"
#include "support/temp_env.h"
#include "support/track_meta.h"

namespace velquin::testing::player {

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using testing::RecordingSink;

class PlayerHarness {
 public:
  PlayerHarness() {
    auto started = lib::start_backend();
    if (!started) throw std::runtime_error(started.error());
    state_ = *started;
    commands::register_commands(table_);
    sink_ = std::make_shared<RecordingSink>();
  }

  lib::AppState& state() { return *state_; }
  std::shared_ptr<lib::AppState> shared_state() { return state_; }
  RecordingSink& events() { return *sink_; }
  const commands::CommandTable& table() const { return table_; }

  // Runs request lines through the harness protocol (waiting for workers at
  // the end); answers every output line after the "ready" line.
  std::vector<std::string> run_protocol(const std::vector<std::string>& requests,
                                        std::chrono::milliseconds worker_wait = std::chrono::seconds(120)) {
    std::string input;
    for (const auto& line : requests) input += line + "\n";
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream diagnostics;
    invoke::run_protocol(in, out, table_, state_, invoke::ProtocolOptions{worker_wait, &diagnostics});
    auto lines = split_lines(out.str());
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }

  // One call on this thread, its answer as the protocol line; events go to
  // events().
  std::string call(const std::string& name, const std::string& args_json = "{}") {
    auto payload = json_fields::parse(args_json);
    if (!payload) throw std::runtime_error("bad test payload: " + payload.error());
    return invoke::answer_line(name, commands::invoke(table_, {state_, sink_}, name, *payload));
  }

  // ---- library rows ----

  // Stores a track row (no file is read) and answers its id.
  int64_t add_track(const std::string& path, const std::string& title, const std::string& artist,
                    const std::string& album, std::optional<int32_t> track_no = 1, int64_t file_size = 1000) {
    metadata::AudioMeta meta = velquin::testing::track_meta(title, artist, album, "FLAC");
    meta.track_no = track_no;
    meta.file_size = file_size;
    auto database = state_->database->lock();
    EXPECT_TRUE(database);
    auto stored = (*database)->upsert_track(path, meta);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error());
    auto id = sqlite::query_value<int64_t>((*database)->connection(), "SELECT id FROM tracks WHERE path = ?1", path);
    EXPECT_TRUE(id);
    return id ? *id : -1;
  }

  int64_t album_id(const std::string& name, const std::string& album_artist) {
    auto database = state_->database->lock();
    auto id = sqlite::query_value<int64_t>(
        (*database)->connection(), "SELECT id FROM albums WHERE name = ?1 AND album_artist = ?2", name, album_artist);
    EXPECT_TRUE(id);
    return id ? *id : -1;
  }

  void add_music_folder(const std::string& path) {
    auto database = state_->database->lock();
    ASSERT_TRUE((*database)->add_music_folder(path));
  }

  int64_t count_rows(const std::string& table) {
    auto database = state_->database->lock();
    auto count = sqlite::query_value<int64_t>((*database)->connection(), "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(count);
    return count ? *count : -1;
  }

 private:
  std::shared_ptr<lib::AppState> state_;
  commands::CommandTable table_;
  std::shared_ptr<RecordingSink> sink_;
};

// JSON text of a string, for building expected answer lines.
inline std::string quoted(const std::string& text) { return json::dump(json::Json(text)); }

}  // namespace velquin::testing::player
