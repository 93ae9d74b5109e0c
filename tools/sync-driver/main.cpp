// sync-driver: adds a music folder to a library database, scans it, saves
// the player as a device, plans a sync of every track onto it with the
// application's planner and runs the plan on a worker thread, printing each
// event as one JSON line on stdout:
//   {"t":<seconds since start>,"event":"sync-progress","payload":{...}}
// It exits when the run's last event ("DONE", "ERROR" or a cancel) is out.
//
//   sync-driver --data DIR --music DIR --player DIR
//               [--transcode EXT]     the player takes only EXT: convert every other track to it
//               [--slow-copy-ms N]    pause N ms after each MiB copied (kill tests)
//               [--print-peak]        at the end, "peak_rss_kb N" on stderr: this
//                                     process's own peak, FFmpeg's not included
//
// VELQUIN_CONVERT_THREADS sets how many conversions run at once, as in the
// application.
//
// The library lives in DIR/velquin/library.db; scan errors go to stderr.
// A later run plans against the player's manifest like the application:
// unchanged files are skipped, changed ones (and what a crashed run left
// unfinished) are copied again.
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

#include "app/events.h"
#include "app/lib.h"
#include "common/json.h"
#include "common/staged_write.h"
#include "common/worker.h"
#include "device/sync_engine.h"
#include "device/sync_planner.h"
#include "device/volumes.h"
#include "library/db.h"
#include "library/scanner.h"

namespace fs = std::filesystem;
using namespace velquin;

namespace {

struct Options {
  fs::path data;
  fs::path music;
  fs::path player;
  std::string transcode;
  int slow_copy_ms = 0;
  bool print_peak = false;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "sync-driver: %s\nusage: sync-driver --data DIR --music DIR --player DIR [--transcode EXT] "
               "[--slow-copy-ms N] [--print-peak]\n",
               problem.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--print-peak") {
      options.print_peak = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--data") options.data = value;
    else if (arg == "--music") options.music = value;
    else if (arg == "--player") options.player = value;
    else if (arg == "--transcode") options.transcode = value;
    else if (arg == "--slow-copy-ms") options.slow_copy_ms = std::atoi(value.c_str());
    else usage("unknown option " + arg);
  }
  if (options.data.empty() || options.music.empty() || options.player.empty())
    usage("--data, --music and --player are required");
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
    const std::string line = std::string("{\"t\":") + stamp +
                             ",\"event\":" + json::dump(json::Json(std::string(name))) +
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

// The plan of every library track onto the player, built by the planner
// the application uses. With a target extension the player takes only that
// format and everything else is converted to it.
Result<models::SyncPlan> plan_all(db::Database& database, int64_t device_id, const std::string& transcode) {
  auto ids = database.get_track_ids();
  if (!ids) return Err(ids.error());
  models::SyncPlanInput input;
  input.device_id = device_id;
  input.track_ids = std::move(*ids);
  input.options.transcode_if_needed = !transcode.empty();
  return sync::build_sync_plan(database, input);
}

// This process's peak resident size in KB ("VmHWM"), or -1.
long peak_rss_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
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
    if (auto added = (*locked)->add_music_folder(music.string()); !added) return fail(added.error());
    auto scanned = scanner::scan_allowed_folders(**locked);
    if (!scanned) return fail(scanned.error());
    for (const auto& line : scanned->error_lines) std::fprintf(stderr, "sync-driver: %s\n", line.c_str());
    const std::string formats = options.transcode.empty() ? "[]" : json::dump(json::Json::array({options.transcode}));
    auto device = (*locked)->save_device_profile("Driver player", *root, formats, "{artist}/{album}", std::nullopt);
    if (!device) return fail(device.error());
    auto planned = plan_all(**locked, device->id, options.transcode);
    if (!planned) return fail(planned.error());
    plan = std::move(*planned);
  }

  SlowCopyOps slow(options.slow_copy_ms);
  auto sink = std::make_shared<PrintingSink>();
  auto job = sync::start_sync_run(state->database, state->jobs, sink, std::move(plan), worker::spawn,
                                  options.slow_copy_ms > 0 ? &slow : nullptr);
  if (!job) return fail(job.error());
  sink->wait_for_end();
  worker::wait_idle(std::chrono::seconds(60));
  if (options.print_peak) std::fprintf(stderr, "peak_rss_kb %ld\n", peak_rss_kb());
  worker::exit_after_flush(0);
}
