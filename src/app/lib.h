#pragma once
// The application state and the back end's start-up.
//
// AppState is created once at start-up and shared by reference with every
// command and, through clones of its shared fields, with the worker threads.
// It is never replaced or dropped while the process runs.
//
// Lock order (checked in debug builds, see common/guarded.h): job registry
// -> database; database -> the media server's folder list. Nothing else holds
// two of these locks at once, and the registry is let go before the
// database is taken (library/job_control.h).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"
#include "device/volumes.h"
#include "library/db.h"
#include "library/job_control.h"

namespace velquin::lib {

struct AppState {
  // The one library connection; whoever runs SQL holds this lock.
  std::shared_ptr<Guarded<db::Database>> database;
  // The sync, transfer and art-fix jobs started in this process, with their
  // handles; entries stay until exit.
  std::shared_ptr<job_control::Registry> jobs;
  // The media server's port; none until the media server runs.
  std::optional<uint16_t> audio_server_port;

  // The state around an open database: an empty registry, the given port.
  static std::shared_ptr<AppState> create(db::Database database, std::optional<uint16_t> audio_server_port);

  // Where commands meet the system through a stand-in, for tests and the
  // test hooks; set before the first command runs. Empty: the real ones.
  // The folder listings of "scan_library".
  file_system::DirectoryLister list_directory;
  // The volumes "list_detected_volumes" offers (else volumes::platform_detect).
  volumes::Detector detect_volumes;
};

// Start-up shared by the window and the headless harness: opens (creating
// and migrating) the library database, hands the stored music folders to the
// media server and starts it, then builds the state with the server's port.
// An error is the text of the failed step, prefixed as it is reported
// ("Failed to initialize database: ...", "Failed to bind audio server: ...").
// `page_origin` is the origin of the app's page, the one page the media
// server lets read across origins; empty (headless use): none.
Result<std::shared_ptr<AppState>> start_backend(std::string page_origin = {});

// The sync, transfer and art-fix jobs that a worker of this process is
// running now, by job id in start order. A row that reads "running" is not
// enough: a process that was killed leaves its rows so for good.
struct LiveJobs {
  std::vector<int64_t> sync;
  std::vector<int64_t> transfer;
  std::vector<int64_t> art_fix;

  bool empty() const { return sync.empty() && transfer.empty() && art_fix.empty(); }
};

// Reads the worker launcher's own list, never a lock of the state: it is
// answered at once whatever holds the database or a job map.
LiveJobs live_jobs();
// {"sync":[...],"transfer":[...],"art_fix":[...]}
json::Json to_json(const LiveJobs& jobs);

// Asks every running sync, transfer and art-fix job to stop through its
// handle (read before each item and handed to a running conversion), writes
// a transfer's "cancelled" as its cancel command does, then waits until no worker runs or `timeout`
// passes; true when none runs any more. The jobs end as a cancel ends them:
// rows "cancelled" with their items as far as they got, no half-written file
// under a final name. May block on the registry and the database, so the
// window calls it away from its main thread.
bool stop_running_jobs(AppState& state, std::chrono::milliseconds timeout);

// start_backend, ending the process on failure: the message goes to stderr
// and the exit code is 101, before any other output.
std::shared_ptr<AppState> start_backend_or_exit(std::string page_origin = {});

}  // namespace velquin::lib
