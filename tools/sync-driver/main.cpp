// sync-driver: indexes a music folder into a library database, plans a sync
// of every track onto a player and runs it on a worker thread, printing each
// event as one JSON line on stdout:
//   {"t":<seconds since start>,"event":"sync-progress","payload":{...}}
// It exits when the run's last event ("DONE", "ERROR" or a cancel) is out.
//
//   sync-driver --data DIR --music DIR --player DIR
//               [--transcode EXT]     convert every track to EXT instead of copying
//               [--slow-copy-ms N]    pause N ms after each MiB copied (kill tests)
//
// The library lives in DIR/velquin/library.db. Tracks are indexed by path
// (title from the file name, album from its folder), so the plan is the
// same on every run: what a crashed run left is simply copied again.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/events.h"
#include "app/lib.h"
#include "common/file_time.h"
#include "common/json.h"
#include "common/sqlite.h"
#include "common/staged_write.h"
#include "common/utf8.h"
#include "common/worker.h"
#include "device/sanitize.h"
#include "device/sync_engine.h"
#include "device/volumes.h"
#include "library/db.h"

namespace fs = std::filesystem;
using namespace velquin;

namespace {

struct Options {
  fs::path data;
  fs::path music;
  fs::path player;
  std::string transcode;
  int slow_copy_ms = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "sync-driver: %s\nusage: sync-driver --data DIR --music DIR --player DIR [--transcode EXT] "
               "[--slow-copy-ms N]\n",
               problem.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--data") options.data = value;
    else if (arg == "--music") options.music = value;
    else if (arg == "--player") options.player = value;
    else if (arg == "--transcode") options.transcode = value;
    else if (arg == "--slow-copy-ms") options.slow_copy_ms = std::atoi(value.c_str());
    else usage("unknown option " + arg);
  }
  if (options.data.empty() || options.music.empty() || options.player.empty()) usage("--data, --music and --player are required");
  return options;
}

// Copies in 1 MiB steps with a pause after each, so a test can kill the
// process in the middle of a large file.
class SlowCopyOps final : public StagedFileOps {
 public:
  explicit SlowCopyOps(int pause_ms) : pause_(pause_ms) {}
  ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count) override {
    const ssize_t done = StagedFileOps::copy_file_range(in_fd, out_fd, std::min<std::size_t>(count, 1 << 20));
    if (done > 0) std::this_thread::sleep_for(pause_);
    return done;
  }

 private:
  std::chrono::milliseconds pause_;
};

// Prints every event at once (stdout flushed per line) and wakes main at the
// run's last event.
class PrintingSink final : public events::EventSink {
 public:
  void wait_for_end() {
    std::unique_lock<std::mutex> hold(mutex_);
    ended_.wait(hold, [&] { return end_; });
  }

 protected:
  void deliver(std::string_view name, std::string payload_text) override {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f", t);
    const std::string line = std::string("{\"t\":") + stamp + ",\"event\":" + json::dump(json::Json(std::string(name))) +
                             ",\"payload\":" + payload_text + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    const bool last = payload_text.find("\"current_action\":\"DONE\"") != std::string::npos ||
                      payload_text.find("\"current_action\":\"ERROR\"") != std::string::npos ||
                      payload_text.find("\"status\":\"cancelled\"") != std::string::npos;
    if (last) {
      std::lock_guard<std::mutex> hold(mutex_);
      end_ = true;
      ended_.notify_all();
    }
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::condition_variable ended_;
  bool end_ = false;
};

bool is_audio_name(const fs::path& path) {
  static const char* kExtensions[] = {".mp3", ".flac", ".m4a", ".ogg", ".wav", ".opus", ".aac", ".aiff", ".dsf"};
  const std::string ext = utf8::ascii_lower(path.extension().string());
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// Library rows for the files under the music folder, one per path.
Status index_music(db::Database& database, const fs::path& music) {
  if (auto added = database.add_music_folder(music.string()); !added) return Err(added.error());
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(music)) {
    if (entry.is_regular_file() && is_audio_name(entry.path())) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  auto transaction = sqlite::Transaction::begin(database.connection());
  if (!transaction) return Err(transaction.error());
  int32_t number = 0;
  for (const auto& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) continue;
    auto upserted = sqlite::execute(
        database.connection(),
        "INSERT INTO tracks (path, title, artist, album, track_no, file_size, mtime) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
        "ON CONFLICT(path) DO UPDATE SET file_size = excluded.file_size, mtime = excluded.mtime",
        file.string(), utf8::to_valid_lossy(file.stem().string()), "Driver",
        utf8::to_valid_lossy(file.parent_path().filename().string()), ++number, static_cast<int64_t>(info.st_size),
        file_time::text_from_stat(info));
    if (!upserted) return upserted;
  }
  return transaction->commit();
}

Result<models::SyncPlan> plan_all(db::Database& database, int64_t device_id, const std::string& root,
                                  const std::string& transcode) {
  auto statement = database.connection().prepare(
      "SELECT id, path, title, artist, album, track_no, file_size FROM tracks ORDER BY path");
  if (!statement) return Err(statement.error());
  models::SyncPlan plan;
  plan.device_id = device_id;
  plan.device_name = "Driver player";
  plan.device_root = root;
  for (;;) {
    auto row = statement->step();
    if (!row) return Err(row.error());
    if (!*row) break;
    models::SyncPlanAction action;
    action.track_id = *statement->read_int64(0);
    action.src = *statement->read_text(1);
    std::string ext = fs::path(action.src).extension().string();
    ext = ext.empty() ? "mp3" : utf8::ascii_lower(ext.substr(1));
    action.action = transcode.empty() ? "COPY" : "TRANSCODE_COPY";
    action.dst = sanitize::build_device_track_path(root, *statement->read_text(3), *statement->read_text(4),
                                                   *statement->read_optional_int32(5), *statement->read_text(2),
                                                   transcode.empty() ? ext : transcode)
                     .string();
    action.bytes = *statement->read_int64(6);
    action.reason = "New file";
    plan.total_bytes += action.bytes;
    (transcode.empty() ? plan.total_copy : plan.total_transcode) += 1;
    plan.actions.push_back(std::move(action));
  }
  return plan;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "sync-driver: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::error_code error;
  fs::create_directories(options.data / "velquin", error);
  auto database = db::Database::open_at(options.data / "velquin" / "library.db");
  if (!database) return fail(database.error());
  auto state = lib::AppState::create(std::move(*database), std::nullopt);

  auto root = volumes::validate_device_root(options.player.string());
  if (!root) return fail(root.error());
  models::SyncPlan plan;
  {
    auto locked = state->database->lock();
    if (!locked) return fail(locked.error());
    const fs::path music = fs::canonical(options.music, error);
    if (error) return fail("Cannot resolve the music folder: " + error.message());
    if (auto indexed = index_music(**locked, music); !indexed) return fail(indexed.error());
    auto device = (*locked)->save_device_profile("Driver player", *root, "[]", "{artist}/{album}", std::nullopt);
    if (!device) return fail(device.error());
    auto planned = plan_all(**locked, device->id, *root, options.transcode);
    if (!planned) return fail(planned.error());
    plan = std::move(*planned);
  }

  SlowCopyOps slow(options.slow_copy_ms);
  if (options.slow_copy_ms > 0) set_staged_file_ops_for_testing(&slow);

  auto sink = std::make_shared<PrintingSink>();
  auto job = sync::start_sync_run(*state, sink, std::move(plan), worker::spawn);
  if (!job) return fail(job.error());
  sink->wait_for_end();
  worker::wait_idle(std::chrono::seconds(60));
  worker::exit_after_flush(0);
}
