// Art-fix commands: start a job, steer it through its handle, read its row
// and its review queue, and settle the artist items it left for review.
//
// Locks: the job registry, let go, before the database. Pause and resume find
// the handle, move it, then write the status; cancel takes only the registry
// (it runs on the control lane); the review releases the database around its
// lookup and the image write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/command_support.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "artwork/art_fix_job.h"
#include "artwork/artist_image.h"
#include "artwork/online_art_sources.h"
#include "common/utf8.h"
#include "library/album_art.h"
#include "library/job_models.h"
#include "library/job_status.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using job_status::ItemStatus;
using job_status::JobStatus;
using json::Json;
using support::answer;
using support::state_row;
using support::with_database;

const std::string kJobNotFoundOrCompleted(art_fix_job::kJobNotFoundOrCompleted);

Result<Json> job_row(db::Database& database, int64_t job_id) {
  auto job = database.get_art_fix_job(job_id);
  if (!job) return Err(job.error());
  if (!*job) return Err("Job not found");
  return Json(**job);
}

Result<Json> start_art_fix(const CommandContext& context, const Args& args) {
  lib::AppState& state = *context.state;
  const art_fix_job::JobServices services{state.database, context.app, online_art_sources::instance(), state.jobs};
  auto handle = art_fix_job::start_art_fix_job(services, args.record<models::ArtFixJobOptions>(0));
  if (!handle) return Err(handle.error());
  const int64_t job_id = (*handle)->job_id;
  return with_database(context, [&](db::Database& database) { return job_row(database, job_id); });
}

// The art-fix job of this id started in this process.
Result<std::shared_ptr<job_control::JobHandle>> art_fix_handle(lib::AppState& state, int64_t job_id) {
  auto handle = job_control::find(*state.jobs, job_control::JobKind::ArtFix, job_id);
  if (!handle) return Err(handle.error());
  if (!*handle) return Err(kJobNotFoundOrCompleted);
  return handle;
}

// Pause and resume: the handle's transition, then the row's status. A job
// that ended or is being cancelled is left alone. Both run on the ordinary
// lane, one at a time, and the worker never writes "paused" or "running", so
// the row follows the last transition.
Result<Json> steer(const CommandContext& context, int64_t job_id, bool pause) {
  lib::AppState& state = *context.state;
  auto handle = art_fix_handle(state, job_id);
  if (!handle) return Err(handle.error());
  if (!(pause ? (*handle)->pause() : (*handle)->resume())) return Err(kJobNotFoundOrCompleted);
  auto database = state.database->lock();
  if (!database) return Err(database.error());
  return answer((*database)->set_art_fix_job_status_if_active(job_id, pause ? JobStatus::Paused : JobStatus::Running));
}

Result<Json> cancel_art_fix(const CommandContext& context, const Args& args) {
  auto handle = art_fix_handle(*context.state, args.int64(0));
  if (!handle) return Err(handle.error());
  (void)(*handle)->cancel();  // an ended job stays as it ended
  return Json(nullptr);
}

// The item of this job with this id, whatever its status.
Result<models::ArtFixJobItem> review_item(db::Database& database, int64_t job_id, int64_t item_id) {
  auto items = database.get_art_fix_job_items(job_id);
  if (!items) return Err(items.error());
  for (auto& item : *items) {
    if (item.id == item_id) return std::move(item);
  }
  return Err("Review item not found");
}

// An accepted artist: its chosen identifier (remembered first when asked),
// then the lookup and the image write without the database lock, then the
// rows. The job's own row is never touched.
Result<Json> accept_artist(lib::AppState& state, Guarded<db::Database>::Guard database,
                           const models::ArtFixJobItem& item, const std::string& mbid, bool remember) {
  const int64_t artist_id = item.entity_id;
  if (remember) {
    if (auto stored = database->update_artist_mbid(artist_id, mbid); !stored) return Err(stored.error());
  }
  database.unlock();

  auto found = online_art_sources::instance()->lookup_artist_image(item.entity_name, mbid);
  std::optional<std::string> failure;
  if (!found) {
    failure = "Lookup failed: " + found.error().text;
  } else if (!found->image) {
    failure = "No image available for selected artist";
  }
  if (failure) {
    auto relocked = state.database->lock();
    if (!relocked) return Err(relocked.error());
    return answer((*relocked)->update_art_fix_item_status(item.id, ItemStatus::Failed, failure));
  }

  const fs::path destination = album_art::artist_image_path(artist_id);
  if (auto written = cache_artist_image_for_review(*found->image, destination); !written) {
    return Err(written.error());
  }
  auto relocked = state.database->lock();
  if (!relocked) return Err(relocked.error());
  if (auto updated = (*relocked)->update_artist_image(artist_id, "online", utf8::to_valid_lossy(destination.string()));
      !updated) {
    return Err(updated.error());
  }
  return answer((*relocked)->update_art_fix_item_status(item.id, ItemStatus::Fixed, std::string("User accepted")));
}

Result<Json> submit_art_fix_review(const CommandContext& context, const Args& args) {
  lib::AppState& state = *context.state;
  const int64_t job_id = args.int64(0);
  const int64_t item_id = args.int64(1);
  const auto& choice = args.record<models::ReviewChoice>(2);

  auto database = state.database->lock();
  if (!database) return Err(database.error());
  auto item = review_item(**database, job_id, item_id);
  if (!item) return Err(item.error());
  if (!choice.accept) {
    return answer((*database)->update_art_fix_item_status(item_id, ItemStatus::Skipped, std::string("User skipped")));
  }
  if (!choice.candidate_mbid) return Err("No candidate selected");
  if (item->kind != "artist") {
    return answer((*database)->update_art_fix_item_status(item_id, ItemStatus::Fixed, std::string("User accepted")));
  }
  return accept_artist(state, std::move(*database), *item, *choice.candidate_mbid, choice.remember);
}

Result<Json> get_art_fix_status(const CommandContext& context, const Args& args) {
  return with_database(context, [&](db::Database& database) { return job_row(database, args.int64(0)); });
}

Result<Json> get_art_fix_review_queue(const CommandContext& context, const Args& args) {
  return with_database(
      context, [&](db::Database& database) { return answer(database.get_art_fix_review_queue(args.int64(0))); });
}
}  // namespace

Status cache_artist_image_for_review(std::span<const std::uint8_t> image, const fs::path& destination) {
  return artist_image::write_artist_image(image, destination);
}

void register_art_fix_commands(CommandTable& table) {
  table.add({"start_art_fix",
             {record_param<models::ArtFixJobOptions>("options", "ArtFixJobOptions", models::read_art_fix_job_options)},
             Lane::Ordinary,
             start_art_fix});
  table.add(state_row("get_art_fix_status", {int64_param("jobId")}, get_art_fix_status));
  table.add(state_row("pause_art_fix", {int64_param("jobId")}, [](const CommandContext& context, const Args& args) {
    return steer(context, args.int64(0), true);
  }));
  table.add(state_row("resume_art_fix", {int64_param("jobId")}, [](const CommandContext& context, const Args& args) {
    return steer(context, args.int64(0), false);
  }));
  table.add({"cancel_art_fix", {int64_param("jobId")}, Lane::Control, cancel_art_fix});
  table.add(state_row("get_art_fix_review_queue", {int64_param("jobId")}, get_art_fix_review_queue));
  table.add(state_row("submit_art_fix_review",
                      {int64_param("jobId"), int64_param("itemId"),
                       record_param<models::ReviewChoice>("choice", "ReviewChoice", models::read_review_choice)},
                      submit_art_fix_review));
}

}  // namespace velquin::commands
