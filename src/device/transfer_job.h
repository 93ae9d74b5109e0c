#pragma once
// Transfer jobs: chosen library tracks sent to one player outside a sync
// plan, on a worker thread of their own, reported through the job's rows
// and "transfer-progress" events. Each track is copied, or converted when the
// player does not take its format and FFmpeg can read it. Copies go through
// the staged writer, the player is flushed once before the final event, and
// the device manifest is never touched.
//
// The worker takes the database lock only for its row writes and, once at
// its start, to list the music folders its sources must lie in. A job starts,
// is cancelled and ends as library/job_control.h says of every job. Like a sync
// run it starts its conversions ahead of their turn on a pool of helper
// threads, and still places and reports the items one by one in order.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/staged_write.h"
#include "common/worker.h"
#include "device/player_io.h"
#include "library/db.h"
#include "library/job_control.h"
#include "library/models.h"

namespace velquin::transfer_job {

inline constexpr std::string_view kStillRunningText = "Transfer job is still running";

// One entry of the worker's list.
struct TransferWorkItem {
  int64_t item_id = 0;
  models::Track track;
  std::filesystem::path dst_path;
  bool transcode = false;
};

// Everything a transfer needs besides its tracks.
struct TransferServices {
  std::shared_ptr<Guarded<db::Database>> database;
  std::shared_ptr<job_control::Registry> jobs;
  std::shared_ptr<events::EventSink> app;
  worker::ThreadStarter start_thread;
  // Tests run a fake FFmpeg; empty: the one found beside the executable or on PATH.
  std::string ffmpeg_program;
  // How many conversions run at once; 0: the configured number.
  unsigned conversion_threads = 0;
  // The operations every file written onto the player goes through; nullptr:
  // the system's. Tests make writes fail here; the object outlives the job.
  StagedFileOps* file_ops = nullptr;
};

// The chosen destination of one track: its extension and whether it is converted.
struct FormatChoice {
  std::string extension;
  bool transcode = false;
};
FormatChoice choose_format(std::string_view track_path, const std::vector<std::string>& device_formats);

// Creates the job and its items in one transaction (an unsafe or repeated
// destination is stored "failed" at once and gets no work), releases the
// database lock, registers the handle (with the player's root), then starts
// the worker. A worker that cannot start leaves the job "failed" and its
// handle ended. Answers the job's id.
Result<int64_t> start_transfer_job(Guarded<db::Database>::Guard database, const TransferServices& services,
                                   int64_t device_id, const std::filesystem::path& device_root,
                                   const std::vector<std::string>& device_formats,
                                   const std::vector<models::Track>& tracks);

// cancel_transfer_job: asks a running handle to cancel, then marks the job
// "cancelled" unless it already ended (the registry, let go, then the
// database). A job of an earlier process has no handle; its row is marked
// all the same.
Status cancel(job_control::Registry& jobs, Guarded<db::Database>& database, int64_t job_id);

// Whether a worker of this process still works on the job.
Result<bool> is_running(job_control::Registry& jobs, int64_t job_id);

// One item's work; the bytes now in the destination, or the error text. A
// copy's source is opened as a regular file (no link, FIFO or device) that
// lies in a music folder, and the bytes come from that descriptor; folders,
// the staged file and its rename go relative to the job's open player root,
// through `ops` (nullptr: the system).
Result<uint64_t> execute_copy(const file_system::CanonicalFolders& music_folders, const std::filesystem::path& source,
                              const std::filesystem::path& destination, const player_io::PlayerRoot& player,
                              StagedFileOps* ops = nullptr);
Result<uint64_t> execute_transcode(const file_system::CanonicalFolders& music_folders,
                                   const std::filesystem::path& source, const std::filesystem::path& destination,
                                   const player_io::PlayerRoot& player, const std::atomic<bool>* cancel,
                                   const std::string& ffmpeg_program = {});

}  // namespace velquin::transfer_job
