// Sync commands: planning under the database lock, starting a run on a
// worker thread, cancelling it, and reading a stored job.
#include "app/command_support.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/worker.h"
#include "device/sync_engine.h"
#include "device/sync_planner.h"
#include "device/volumes.h"
#include "library/job_models.h"

namespace velquin::commands {
namespace {

using json::Json;
using support::with_database;

// A plan can run to tens of thousands of actions: its answer is written as
// text, after the database is let go.
Result<Answer> build_sync_plan(const CommandContext& context, const Args& args) {
  const auto& input = args.record<models::SyncPlanInput>(0);
  // The whole planning, with the root check and the manifest read, holds
  // the database; the planner refuses a root that overlaps a music folder.
  auto plan = with_database<models::SyncPlan>(
      context, [&](db::Database& database) { return sync::build_sync_plan(database, input); });
  if (!plan) return Err(std::move(plan.error()));
  return Answer::from_text(models::to_json_text(*plan));
}

// The plan comes back from the page: its root must be the stored root of its
// device, byte for byte, and must still lie apart from every music folder (a
// folder may have been added after the player was saved). A device id
// without a row is left to the job insert, which fails on its foreign key.
Status check_plan_against_device(db::Database& database, const models::SyncPlan& plan) {
  auto device = database.get_device_by_id(plan.device_id);
  if (!device) return Err(device.error());
  if (!*device) return Ok();
  if ((*device)->root_path != plan.device_root) return Err(std::string(sync::kPlanMismatchText));
  auto folders = support::music_folder_paths(database);
  if (!folders) return Err(folders.error());
  return volumes::check_root_outside_music_folders(plan.device_root, *folders);
}

Result<Json> run_sync_plan(const CommandContext& context, const Args& args) {
  models::SyncPlan plan = args.record<models::SyncPlan>(0);
  {
    auto database = context.state->database->lock();
    if (!database) return Err(database.error());
    if (auto checked = check_plan_against_device(**database, plan); !checked) return Err(checked.error());
  }
  // Commands run one at a time, so nothing changes the device or the folders
  // between the check and the start, which takes the database again.
  auto job = sync::start_sync_run(context.state->database, context.state->jobs, context.app, std::move(plan),
                                  worker::spawn);
  if (!job) return Err(job.error());
  return Json(*job);
}

// Takes only the registry, never the database: it is answered while a run
// holds the database for its whole length.
Result<Json> cancel_sync_job(const CommandContext& context, const Args& args) {
  auto handle = job_control::find(*context.state->jobs, job_control::JobKind::Sync, args.int64(0));
  if (!handle) return Err(handle.error());
  if (!*handle || !(*handle)->cancel()) return Err("Job not found or already completed");
  return Json(nullptr);
}

Result<Json> get_sync_job(const CommandContext& context, const Args& args) {
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto detail = database.get_sync_job(args.int64(0));
    if (!detail) return Err(detail.error());
    if (!*detail) return Json(nullptr);
    return Json(**detail);
  });
}

}  // namespace

void register_sync_commands(CommandTable& table) {
  table.add({"build_sync_plan",
             {record_param<models::SyncPlanInput>("input", "SyncPlanInput", models::read_sync_plan_input)},
             Lane::Ordinary,
             build_sync_plan});
  table.add({"run_sync_plan",
             {record_param<models::SyncPlan>("plan", "SyncPlan", models::read_sync_plan)},
             Lane::Ordinary,
             run_sync_plan});
  table.add({"cancel_sync_job", {int64_param("jobId")}, Lane::Control, cancel_sync_job});
  table.add({"get_sync_job", {int64_param("jobId")}, Lane::Ordinary, get_sync_job});
}

}  // namespace velquin::commands
