#include "app/lib.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "app/audio_server.h"
#include "app/test_hooks.h"
#include "artwork/art_fix_job.h"
#include "artwork/http_client.h"
#include "artwork/service_settings.h"
#include "common/worker.h"
#include "device/transfer_job.h"

namespace velquin::lib {

std::shared_ptr<AppState> AppState::create(db::Database database, std::optional<uint16_t> audio_server_port) {
  auto state = std::make_shared<AppState>();
  state->database = std::make_shared<Guarded<db::Database>>(lock_rank::kDatabase, std::move(database));
  state->jobs = job_control::make_registry();
  state->audio_server_port = audio_server_port;
  return state;
}

Result<std::shared_ptr<AppState>> start_backend(std::string page_origin) {
  // libcurl's global set-up belongs before any thread starts.
  http_client::init();
  service_settings::set_current(service_settings::ServiceSettings::production());
  volumes::Detector detect_volumes;
#if defined(VELQUIN_TEST_HOOKS)
  if (auto hooks = test_hooks::apply_from_environment(detect_volumes); !hooks) return Err(hooks.error());
#endif
  auto database = db::Database::open();
  if (!database) return Err("Failed to initialize database: " + database.error());
  // The media server serves the library's music folders. A failed read
  // leaves its list empty (no audio is served until a folder command sets
  // it again); that is not fatal.
  (void)audio_server::set_allowed_folders_from(*database);
  audio_server::Limits limits;
  limits.page_origin = std::move(page_origin);
  auto port = audio_server::start(limits);
  if (!port) return Err(port.error());
  // No job row is reset and no handle is rebuilt: jobs of an earlier process
  // keep their stored status and have no handle here.
  auto state = AppState::create(std::move(*database), *port);
  state->detect_volumes = std::move(detect_volumes);
  return state;
}

namespace {

// The job id of a worker named prefix + id, as the job starters name them.
std::optional<int64_t> job_id_of(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  int64_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return id;
}

}  // namespace

LiveJobs live_jobs() {
  LiveJobs jobs;
  for (const std::string& name : worker::running_names()) {
    if (auto id = job_id_of(name, "sync-")) {
      jobs.sync.push_back(*id);
    } else if (auto id = job_id_of(name, "transfer-")) {
      jobs.transfer.push_back(*id);
    } else if (auto id = job_id_of(name, "art-fix-")) {
      jobs.art_fix.push_back(*id);
    }
  }
  return jobs;
}

json::Json to_json(const LiveJobs& jobs) {
  json::Json out = json::Json::object();
  out["sync"] = jobs.sync;
  out["transfer"] = jobs.transfer;
  out["art_fix"] = jobs.art_fix;
  return out;
}

bool stop_running_jobs(AppState& state, std::chrono::milliseconds timeout) {
  // Every handle first: a sync holds the database, which a transfer's cancel
  // then writes to.
  std::vector<int64_t> transfers;
  if (auto live = job_control::live(*state.jobs)) {
    for (const auto& handle : *live) {
      (void)handle->cancel();  // a job that ended meanwhile stays as it ended
      if (handle->kind == job_control::JobKind::Transfer) transfers.push_back(handle->job_id);
    }
  }
  for (const int64_t id : transfers) (void)transfer_job::cancel(*state.jobs, *state.database, id);
  return worker::wait_idle(timeout);
}

std::shared_ptr<AppState> start_backend_or_exit(std::string page_origin) {
  auto state = start_backend(std::move(page_origin));
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    worker::exit_after_flush(101);
  }
  return std::move(*state);
}

}  // namespace velquin::lib
