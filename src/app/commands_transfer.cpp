/*
 * Sends chosen tracks to a saved player as a background job, and lists, shows, cancels or retries
 * such jobs. Creating and retrying both go through prepare_and_start, which takes the database
 * lock, checks the device, gathers the tracks and passes the still held lock to the job starter. A
 * caller that has used the database itself lets go of its lock first, because prepare_and_start
 * takes it again. Failures travel back as error texts, and the table rows at the end turn each
 * result into JSON.
 */
#include "app/commands_transfer.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "app/command_support.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/worker.h"
#include "device/volumes.h"

namespace velquin::commands {
namespace {

// What a new job needs besides the rows it writes.
struct PreparedTransfer {
  int64_t device_id = 0;
  std::string root;  // canonical
  std::vector<std::string> formats;
  std::vector<models::Track> tracks;  // library order, each once
};

// SQLite's order of the track query: artist, album, then track number with
// no number first; texts compared byte by byte.
bool library_order(const models::Track& a, const models::Track& b) {
  // Byte order puts "Zebra" before "abba", since capitals have the lower codes. Within one album,
  // tracks numbered 10, none and 2 come out as none, 2, 10.
  return std::tie(a.artist, a.album, a.track_no) < std::tie(b.artist, b.album, b.track_no);
}

// The library tracks of these ids, in the library's order, each once. Fetched
// in chunks so that a whole library dropped on a player stays inside the
// statement's parameter limit.
Result<std::vector<models::Track>> fetch_tracks(db::Database& database, const std::vector<int64_t>& ids) {
  std::vector<int64_t> distinct;
  std::unordered_set<int64_t> seen;
  // Repeats are dropped before the ids are split up: an id that fell into two chunks would
  // otherwise be fetched twice. The first occurrence keeps its place, so {7, 3, 7} becomes {7, 3}.
  for (int64_t id : ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  // Up to and including a full chunk, one query does it all and its own order stands, so no sort
  // is needed. An empty list takes this path too.
  if (distinct.size() <= kTransferTrackChunk) return database.get_tracks_by_ids(distinct);

  std::vector<models::Track> tracks;
  // With 25000 ids the ranges are 0 to 10000, 10000 to 20000 and 20000 to 25000; the minimum cuts
  // the last one short.
  for (std::size_t start = 0; start < distinct.size(); start += kTransferTrackChunk) {
    const std::size_t end = std::min(distinct.size(), start + kTransferTrackChunk);
    auto chunk = database.get_tracks_by_ids(std::vector<int64_t>(distinct.begin() + static_cast<std::ptrdiff_t>(start),
                                                                 distinct.begin() + static_cast<std::ptrdiff_t>(end)));
    // One failed chunk fails the whole fetch, so a caller never gets part of the tracks as if it
    // were all of them.
    if (!chunk) return Err(chunk.error());
    std::move(chunk->begin(), chunk->end(), std::back_inserter(tracks));
  }
  // Each chunk is in order only within itself. Sorting the joined list gives the order that a
  // single query would have given.
  std::stable_sort(tracks.begin(), tracks.end(), library_order);
  return tracks;
}

// Everything checked before a row is written: the device, its root, that the
// root is no music folder (a transfer must never overwrite a library file),
// its formats and the tracks.
Result<PreparedTransfer> prepare_transfer(db::Database& database, int64_t device_id,
                                          const std::vector<int64_t>& track_ids) {
  auto device = database.get_device_by_id(device_id);
  // Two layers are checked: the outer result is empty when the query failed, the inner value when
  // no device has this id.
  if (!device) return Err("Failed to load device: " + device.error());
  if (!*device) return Err("Device not found");

  PreparedTransfer prepared;
  prepared.device_id = device_id;
  auto root = volumes::validate_device_root((*device)->root_path);
  if (!root) return Err(root.error());
  prepared.root = std::move(*root);

  auto folders = support::music_folder_paths(database);
  if (!folders) return Err(folders.error());
  // Compares the validated root rather than the stored path, so this check must stay after
  // validate_device_root.
  if (auto outside = volumes::check_root_outside_music_folders(prepared.root, *folders); !outside) {
    return Err(outside.error());
  }

  prepared.formats = models::decode_format_list((*device)->supported_formats_json);
  auto tracks = fetch_tracks(database, track_ids);
  if (!tracks) return Err("Failed to fetch tracks: " + tracks.error());
  // Turns away a request that matches nothing in the library before a job exists, so no job
  // without tracks is started.
  if (tracks->empty()) return Err("No tracks found");
  prepared.tracks = std::move(*tracks);
  return prepared;
}

// Prepares and starts a job while holding the database lock it is given;
// start_transfer_job releases it before the worker starts.
Result<int64_t> prepare_and_start(lib::AppState& state, std::shared_ptr<events::EventSink> app, int64_t device_id,
                                  const std::vector<int64_t>& track_ids) {
  // Held without a break from the checks to the start of the job, so that no other holder of this
  // lock can change the device or the tracks between being checked and being used.
  auto database = state.database->lock();
  if (!database) return Err(database.error());
  auto prepared = prepare_transfer(**database, device_id, track_ids);
  if (!prepared) return Err(prepared.error());

  transfer_job::TransferServices services;
  services.database = state.database;
  services.jobs = state.jobs;
  services.app = std::move(app);
  services.start_thread = transfer_thread_starter();
  // Gives the lock away: `database` must not be used after this call.
  return transfer_job::start_transfer_job(std::move(*database), services, prepared->device_id, prepared->root,
                                          prepared->formats, prepared->tracks);
}

}  // namespace

worker::ThreadStarter& transfer_thread_starter() {
  // Built on the first call and returned by reference, so assigning to the result changes how
  // later jobs start their thread. A replacement has to be in place before a starting command
  // runs.
  static worker::ThreadStarter starter = [](std::string name, std::function<void()> body) {
    return worker::spawn(std::move(name), std::move(body));
  };
  return starter;
}

Result<models::TransferJob> create_transfer_job(lib::AppState& state, std::shared_ptr<events::EventSink> app,
                                                int64_t device_id, const std::vector<int64_t>& track_ids) {
  auto job_id = prepare_and_start(state, std::move(app), device_id, track_ids);
  if (!job_id) return Err(job_id.error());

  // The first lock went to start_transfer_job, so a new one is needed for reading. By now the
  // worker may have moved on, and the job is answered in whatever state it has reached.
  auto database = state.database->lock();
  if (!database) return Err(database.error());
  auto job = (*database)->get_transfer_job(*job_id);
  if (!job) return Err(job.error());
  if (!*job) return Err("Job not found");
  return std::move(**job);
}

Status retry_transfer_job(lib::AppState& state, std::shared_ptr<events::EventSink> app, int64_t job_id) {
  int64_t device_id = 0;
  std::vector<int64_t> track_ids;
  {
    // The block ends this lock before the job is started. Only plain values, the device id and the
    // track ids, are carried out of it.
    auto database = state.database->lock();
    if (!database) return Err(database.error());
    auto job = (*database)->get_transfer_job(job_id);
    if (!job) return Err(job.error());
    if (!*job) return Err("Job not found");
    auto items = (*database)->get_pending_transfer_items(job_id);
    if (!items) return Err(items.error());
    if (items->empty()) return Err("No failed items to retry");
    device_id = (*job)->device_id;
    // Only ids are kept. prepare_transfer loads the device and the tracks again, so the new job
    // follows the player's present root and formats, not those of the old job.
    for (const auto& item : *items) track_ids.push_back(item.track_id);
  }
  // Its "pending" items are still being worked on: a second job would send
  // them twice, onto the same files.
  auto running = transfer_job::is_running(*state.jobs, job_id);
  if (!running) return Err(running.error());
  if (*running) return Err(std::string(transfer_job::kStillRunningText));

  // The new job's id is dropped; the caller learns only whether the job started.
  auto started = prepare_and_start(state, std::move(app), device_id, track_ids);
  if (!started) return Err(started.error());
  return Ok();
}

Status cancel_transfer_job(lib::AppState& state, int64_t job_id) {
  // Takes no lock here: cancel is given the database object itself, not a held lock.
  return transfer_job::cancel(*state.jobs, *state.database, job_id);
}

Result<std::vector<models::TransferJob>> list_transfer_jobs(lib::AppState& state,
                                                            const std::optional<std::string>& status) {
  auto database = state.database->lock();
  if (!database) return Err(database.error());
  auto jobs = (*database)->list_transfer_jobs(status);
  if (!jobs) return Err(jobs.error());
  // The jobs are already in a vector of their own, so the sort need not keep others from the
  // database.
  database->unlock();
  // Newest first; jobs started within the same second by id, newest first.
  std::stable_sort(jobs->begin(), jobs->end(), [](const models::TransferJob& a, const models::TransferJob& b) {
    // The sides are swapped to sort downwards. Ids 7 and 8 from one second and id 9 from the
    // second before come out as 8, 7, 9.
    return std::tie(b.created_at, b.id) < std::tie(a.created_at, a.id);
  });
  return jobs;
}

Result<models::TransferJobDetail> get_transfer_job_detail(lib::AppState& state, int64_t job_id) {
  auto database = state.database->lock();
  if (!database) return Err(database.error());
  auto job = (*database)->get_transfer_job(job_id);
  if (!job) return Err(job.error());
  if (!*job) return Err("Job not found");
  // Read under the same lock as the job, so the job and its items show the same moment.
  auto items = (*database)->get_transfer_job_items(job_id);
  if (!items) return Err(items.error());
  return models::TransferJobDetail{std::move(**job), std::move(*items)};
}

void register_transfer_commands(CommandTable& table) {
  // Handlers read arguments by position: 0 is "deviceId" and 1 is "trackIds". Reordering the
  // parameters means changing these indexes too, or the typed getters throw or return the wrong
  // value.
  table.add({"create_transfer_job",
             {int64_param("deviceId"), int64_list_param("trackIds")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               auto job = create_transfer_job(*context.state, context.app, args.int64(0), args.int64_list(1));
               if (!job) return Err(job.error());
               return models::to_json(*job);
             }});
  table.add({"retry_transfer_job",
             {int64_param("jobId")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               auto retried = retry_transfer_job(*context.state, context.app, args.int64(0));
               if (!retried) return Err(retried.error());
               // A command with nothing to report answers null on success.
               return Json(nullptr);
             }});
  table.add({"cancel_transfer_job",
             {int64_param("jobId")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               auto cancelled = cancel_transfer_job(*context.state, args.int64(0));
               if (!cancelled) return Err(cancelled.error());
               return Json(nullptr);
             }});
  table.add({"list_transfer_jobs",
             {optional(text_param("status"))},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               // A missing or null "status" arrives as std::nullopt and is passed on as such.
               auto jobs = list_transfer_jobs(*context.state, args.optional_value<std::string>(0));
               if (!jobs) return Err(jobs.error());
               Json out = Json::array();
               for (const auto& job : *jobs) out.push_back(models::to_json(job));
               return out;
             }});
  table.add({"get_transfer_job_detail",
             {int64_param("jobId")},
             Lane::Ordinary,
             [](const CommandContext& context, const Args& args) -> Result<Json> {
               auto detail = get_transfer_job_detail(*context.state, args.int64(0));
               if (!detail) return Err(detail.error());
               return models::to_json(*detail);
             }});
}

}  // namespace velquin::commands
