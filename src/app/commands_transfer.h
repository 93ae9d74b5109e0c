#pragma once
// Transfer jobs from the page's side: send chosen tracks to a saved player
// outside a sync, follow them, cancel them, retry what did not arrive. The
// worker itself lives in device/transfer_job.h; these commands check the
// player, gather the tracks and start it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/lib.h"
#include "common/result.h"
#include "device/transfer_job.h"
#include "library/job_models.h"

namespace velquin::commands {

// Tracks per library query when gathering a transfer, well inside the
// statement's parameter limit.
inline constexpr std::size_t kTransferTrackChunk = 10000;

// How the starting commands start the worker thread; the core's worker
// launcher unless a test replaces it.
worker::ThreadStarter& transfer_thread_starter();

// create_transfer_job: answers the job as read once its worker has started
// (it may already be "completed").
Result<models::TransferJob> create_transfer_job(lib::AppState& state, std::shared_ptr<events::EventSink> app,
                                                int64_t device_id, const std::vector<int64_t>& track_ids);
// retry_transfer_job: a new job from the old one's "pending" and "failed"
// items; the old job is left as it is.
Status retry_transfer_job(lib::AppState& state, std::shared_ptr<events::EventSink> app, int64_t job_id);
Status cancel_transfer_job(lib::AppState& state, int64_t job_id);
Result<std::vector<models::TransferJob>> list_transfer_jobs(lib::AppState& state,
                                                            const std::optional<std::string>& status);
Result<models::TransferJobDetail> get_transfer_job_detail(lib::AppState& state, int64_t job_id);

}  // namespace velquin::commands
