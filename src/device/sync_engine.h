#pragma once
// Carrying a sync plan out on a player, on a worker thread of its own.
//
// The plan comes back from the page, so nothing in it is trusted: the start
// checks bind it to a stored device and its root, and every action is checked
// again before it writes or deletes anything (a library track as source, a
// destination inside the player's Music or Playlists folder). Files reach the
// player through the staged writer, so a failure, an unplug or a kill leaves
// the previous file intact. The player is flushed once, before the manifest
// is saved and before the run's last event: "DONE" means the data is there.
//
// The run holds the database lock from start to end and reports through the
// job's rows and "sync-progress" events; it starts, is cancelled and ends as
// library/job_control.h says of every job.
//
// Conversions are started ahead of their turn on a pool of helper threads
// (one per core unless VELQUIN_CONVERT_THREADS says otherwise), each into a
// temporary file of its own on the local disk; the actions themselves are
// still carried out one by one in plan order, so the events, rows, manifest
// and files on the player are those of a run that converts at each turn.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/event_sink.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/staged_write.h"
#include "common/worker.h"
#include "library/db.h"
#include "library/job_control.h"
#include "library/job_models.h"

namespace velquin::sync {

using ProgressFn = std::function<void(models::SyncProgressEvent)>;

// The progress function a sync run reports through: it holds a clone of the
// application handle and emits every event it is given as "sync-progress".
ProgressFn sync_progress_callback(std::shared_ptr<events::EventSink> app);

inline constexpr std::string_view kPlanMismatchText = "Plan does not match the device";

class SyncEngine {
 public:
  // The run is cancelled through `handle`; none: a handle of the engine's own.
  explicit SyncEngine(std::shared_ptr<job_control::JobHandle> handle);

  // Runs the plan (the caller holds the database lock). Errors are start
  // failures, an unplugged device and a failed flush; a failed action is
  // recorded in its row and event, and a cancelled run returns Ok.
  Status execute(db::Database& database, const models::SyncPlan& plan, int64_t job_id, const ProgressFn& progress);

  const std::shared_ptr<job_control::JobHandle>& handle() const { return handle_; }

  // Where album covers may come from besides the music folders; by default
  // the art cache beside the library database of the data folder.
  void set_art_cache_dir(std::filesystem::path dir) { art_cache_dir_ = std::move(dir); }
  // The FFmpeg to run instead of the one found beside the executable or on PATH.
  void set_ffmpeg_program(std::string program) { ffmpeg_program_ = std::move(program); }
  // How many conversions run at once instead of the configured number; 1
  // converts each track at its own turn.
  void set_conversion_threads(unsigned threads) { conversion_threads_ = threads; }
  // The operations every file the run writes onto the player goes through
  // (copies, covers, playlists, conversions, the manifest); nullptr: the
  // system's. Tests make writes fail here; the object outlives the run.
  void set_file_ops(StagedFileOps* ops) { file_ops_ = ops; }

 private:
  class Run;

  std::shared_ptr<job_control::JobHandle> handle_;
  std::optional<std::filesystem::path> art_cache_dir_;
  std::optional<std::string> ffmpeg_program_;
  std::optional<unsigned> conversion_threads_;
  StagedFileOps* file_ops_ = nullptr;
};

// What the sync thread is given; the engine holds the job's handle.
struct SyncRunContext {
  std::shared_ptr<Guarded<db::Database>> database;
  std::shared_ptr<SyncEngine> engine;
  models::SyncPlan plan;
  int64_t job_id = 0;
  std::shared_ptr<events::EventSink> app;
};

// The thread body: the whole run under the database lock, an error turned
// into a failed job and one "ERROR" event, then the job's handle ended, still
// under the database lock. Never throws.
void sync_job_thread(SyncRunContext context);

// run_sync_plan after its argument is read: the job and one row per action
// in one transaction, the job "running", its handle registered (with the
// plan's root), then the thread started. A thread that cannot start leaves
// the job "failed" and its handle ended. Answers the job as created. The
// run's writes go through `file_ops` (SyncEngine::set_file_ops).
Result<models::SyncJob> start_sync_run(const std::shared_ptr<Guarded<db::Database>>& database,
                                       const std::shared_ptr<job_control::Registry>& jobs,
                                       std::shared_ptr<events::EventSink> app, models::SyncPlan plan,
                                       const worker::ThreadStarter& start_thread, StagedFileOps* file_ops = nullptr);

// The event a run sends when it cannot start (or the device went away).
models::SyncProgressEvent error_event(int64_t job_id, std::string message);

}  // namespace velquin::sync
