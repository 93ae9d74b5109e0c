// Device and job rows of the library database.
#include <string>

#include "library/db.h"

namespace velquin::db {

namespace {

// These texts differ in where they stop. kSelectDevice and kSelectTransferJob end before any
// WHERE, so each caller adds its own filter or order. kSelectSyncJob is complete and needs only
// the job id as ?1. The two item selects already hold a WHERE, so what follows must start with AND
// or ORDER BY. Each column list has to fit the models reader passed beside it.
const std::string kSelectDevice = std::string("SELECT ") + models::kDeviceColumns + " FROM devices";
const std::string kSelectSyncJob = std::string("SELECT ") + models::kSyncJobColumns + " FROM sync_jobs WHERE id = ?1";
const std::string kSelectTransferJob = std::string("SELECT ") + models::kTransferJobColumns + " FROM transfer_jobs";
const std::string kSelectTransferItems = std::string("SELECT ") + models::kTransferJobItemColumns +
                                         " FROM transfer_job_items WHERE job_id = ?1";
const std::string kSelectArtFixItems = std::string("SELECT ") + models::kArtFixJobItemColumns +
                                       " FROM art_fix_job_items WHERE job_id = ?1";

// A create's read-back: the row just written must be there.
template <class T>
Result<T> required_row(Result<std::optional<T>> read) {
  // Two levels are unpacked here: a failed read keeps its own error, and a read that worked but
  // found no row becomes the no-rows error. Only then is the inner value moved out.
  if (!read) return Err(read.error());
  if (!*read) return Err(sqlite::kNoRowsText);
  return std::move(**read);
}

// A job's status and updated_at = now. `only_over` names the statuses the
// row may still have (empty: any); a row past them keeps its status.
Status write_job_status(sqlite::Connection& connection, std::string_view table, int64_t job_id, std::string_view status,
                        std::string_view only_over = {}) {
  // A table name cannot be a bound parameter in SQL, so it is spliced in. It must stay a literal
  // from this file; the status and the id are bound as ?1 and ?2.
  std::string sql = "UPDATE " + std::string(table) + " SET status = ?1, updated_at = datetime('now') WHERE id = ?2";
  // With "sync_jobs" and kStillRunning the text ends in "WHERE id = ?2 AND status IN ('running')".
  // Check and write are one statement, so no other write can fall between them. When the condition
  // fails the UPDATE matches no row, which SQLite does not report as an error, so the caller is
  // not told that the status was kept.
  if (!only_over.empty()) sql += " AND status IN (" + std::string(only_over) + ")";
  return sqlite::execute(connection, sql, status, job_id);
}

// These lists are pasted into IN (...) as they are, so each word carries its own SQL quotes and
// must match the word stored in the status column.
constexpr std::string_view kStillRunning = "'running'";
constexpr std::string_view kNotEnded = "'pending', 'running', 'paused'";
// No 'pending' here, unlike kNotEnded: create_art_fix_job inserts its rows as 'running'.
constexpr std::string_view kActive = "'running', 'paused'";

// The status and bytes_done are fixed in the text, which leaves five parameters. Their order must
// match the bind_all call in create_sync_job_with_items: job id, action, src, dst, bytes.
constexpr const char* kInsertSyncItem =
    "INSERT INTO sync_job_items (job_id, action, src, dst, status, bytes_total, bytes_done) "
    "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, 0)";

}  // namespace

// ---- devices ----

Result<std::optional<models::Device>> Database::get_device_by_id(int64_t id) {
  // Prepare and bind are separate steps here because their failures are answered differently: a
  // failed prepare is an error, a failed bind is "no device". A combined prepare_bound would merge
  // the two.
  auto statement = connection_.prepare(kSelectDevice + " WHERE id = ?1");
  if (!statement) return Err(statement.error());
  if (!statement->bind(1, id)) return std::optional<models::Device>{};
  // read_first fails when there is no row, so a missing device takes the same branch below as an
  // unreadable one.
  auto device = sqlite::read_first<models::Device>(*statement, models::read_device);
  // A row that cannot be read counts as no device: callers answer "not found".
  if (!device) return std::optional<models::Device>{};
  return std::optional<models::Device>(std::move(*device));
}

Result<std::vector<models::DeviceProfile>> Database::list_device_profiles() {
  // The same columns feed read_device here and read_device_profile there, so a change to
  // kDeviceColumns has to suit both readers.
  return sqlite::query_all<models::DeviceProfile>(connection_, kSelectDevice + " ORDER BY name",
                                                  models::read_device_profile);
}

Result<models::DeviceProfile> Database::save_device_profile(std::string_view name, std::string_view root_path,
                                                            std::string_view supported_formats_json,
                                                            std::string_view folder_template,
                                                            const std::optional<std::string>& preset_id) {
  // "excluded" is the row the INSERT would have added. Saving one root path first as "Car" and
  // then as "Bike" leaves one row with its first id and the name "Bike". ON CONFLICT(root_path)
  // needs a unique constraint or index on that column, or SQLite rejects the statement.
  auto saved = sqlite::execute(
      connection_,
      "INSERT INTO devices (name, root_path, supported_formats_json, folder_template, preset_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(root_path) DO UPDATE SET name = excluded.name, "
      "supported_formats_json = excluded.supported_formats_json, "
      "folder_template = excluded.folder_template, preset_id = excluded.preset_id",
      name, root_path, supported_formats_json, folder_template, preset_id);
  if (!saved) return Err(saved.error());
  // The row is found by root path because last_insert_rowid() is not changed when the upsert takes
  // its update branch; it would still name an earlier insert.
  auto statement = sqlite::prepare_bound(connection_, kSelectDevice + " WHERE root_path = ?1", root_path);
  if (!statement) return Err(statement.error());
  return sqlite::read_first<models::DeviceProfile>(*statement, models::read_device_profile);
}

Status Database::delete_device(int64_t device_id) {
  // Only the device row is named here. The cascade to its jobs runs only on a connection with
  // foreign key enforcement switched on.
  return sqlite::execute(connection_, "DELETE FROM devices WHERE id = ?1", device_id);
}

// ---- sync jobs ----

Result<models::SyncJob> Database::create_sync_job(int64_t device_id) {
  auto inserted = sqlite::execute(connection_, "INSERT INTO sync_jobs (device_id, status) VALUES (?1, 'pending')",
                                  device_id);
  if (!inserted) return Err(inserted.error());
  // last_insert_rowid() belongs to the connection and names its latest insert, so it must be read
  // before anything else is inserted there. The database guard held by the caller keeps other
  // users out in between.
  auto statement = sqlite::prepare_bound(connection_, kSelectSyncJob, connection_.last_insert_rowid());
  if (!statement) return Err(statement.error());
  return sqlite::read_first<models::SyncJob>(*statement, models::read_sync_job);
}

Result<std::optional<models::SyncJobDetail>> Database::get_sync_job(int64_t job_id) {
  std::optional<models::SyncJob> job;
  // Any failure on the job's own statement, prepare included, reads as "no
  // such job".
  if (auto statement = sqlite::prepare_bound(connection_, kSelectSyncJob, job_id)) {
    if (auto read = sqlite::read_first<models::SyncJob>(*statement, models::read_sync_job)) job = std::move(*read);
  }
  // From here on the job exists, and a failure is passed on as an error. A job without items gives
  // a detail with an empty list, not none.
  if (!job) return std::optional<models::SyncJobDetail>{};
  auto items = sqlite::query_all<models::SyncJobItem>(
      connection_,
      std::string("SELECT ") + models::kSyncJobItemColumns + " FROM sync_job_items WHERE job_id = ?1 ORDER BY id",
      models::read_sync_job_item, job_id);
  if (!items) return Err(items.error());
  return std::optional<models::SyncJobDetail>(models::SyncJobDetail{std::move(*job), std::move(*items)});
}

Result<models::SyncJob> Database::create_sync_job_with_items(int64_t device_id,
                                                             const std::vector<models::SyncPlanAction>& actions) {
  // Declared before the other locals, so it is destroyed after the insert statement. Each return
  // before the commit leaves it uncommitted, and its destruction then rolls back the job and its
  // items.
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return Err(transaction.error());
  // create_sync_job opens no transaction of its own, so its insert joins this one. SQLite does not
  // nest BEGIN, so a method called from here must not start one.
  auto job = create_sync_job(device_id);
  if (!job) return job;
  auto insert = connection_.prepare(kInsertSyncItem);
  if (!insert) return Err(insert.error());
  for (const auto& action : actions) {
    if (auto bound = insert->bind_all(job->id, action.action, action.src, action.dst, action.bytes); !bound)
      return Err(bound.error());
    // The statement is prepared once and reused for each action. SQLite refuses new bindings on a
    // statement that has been stepped and not reset, so the reset must come before the next
    // bind_all.
    if (auto ran = insert->run(); !ran) return Err(ran.error());
    (void)insert->reset();
  }
  // The job turns "running" only after its last item is in, and within the same transaction, so
  // another connection does not see a running job with part of its plan.
  if (auto started = set_sync_job_status(job->id, job_status::JobStatus::Running); !started)
    return Err(started.error());
  if (auto committed = transaction->commit(); !committed) return Err(committed.error());
  return job;
}

Status Database::set_sync_job_status(int64_t job_id, std::string_view status) {
  // No status condition is given, so this also overwrites a job that has ended. A run reporting
  // its own end uses end_sync_job instead.
  return write_job_status(connection_, "sync_jobs", job_id, status);
}

Status Database::end_sync_job(int64_t job_id, job_status::JobStatus status) {
  // If the job was set to "cancelled" while the run was finishing, the condition matches no row
  // and "cancelled" stays.
  return write_job_status(connection_, "sync_jobs", job_id, job_status::word(status), kStillRunning);
}

Result<std::vector<int64_t>> Database::get_sync_job_item_ids(int64_t job_id) {
  // Id order is plan order because create_sync_job_with_items inserts one item after another in
  // the order of its actions.
  return sqlite::query_all<int64_t>(
      connection_, "SELECT id FROM sync_job_items WHERE job_id = ?1 ORDER BY id",
      [](const sqlite::Statement& row) { return row.read_int64(0); }, job_id);
}

Status Database::update_sync_item_status(int64_t item_id, job_status::ItemStatus status, int64_t bytes_done) {
  // bytes_done replaces the stored count and is not added to it, so callers pass the total so far.
  return sqlite::execute(connection_, "UPDATE sync_job_items SET status = ?1, bytes_done = ?2 WHERE id = ?3",
                         job_status::word(status), bytes_done, item_id);
}

// ---- transfer jobs ----

Result<models::TransferJob> Database::create_transfer_job(int64_t device_id) {
  auto inserted = sqlite::execute(connection_, "INSERT INTO transfer_jobs (device_id, status) VALUES (?1, 'running')",
                                  device_id);
  if (!inserted) return Err(inserted.error());
  // get_transfer_job answers none for a missing row; right after the insert that would be a
  // failure, which required_row turns into an error.
  return required_row(get_transfer_job(connection_.last_insert_rowid()));
}

Result<std::optional<models::TransferJob>> Database::get_transfer_job(int64_t job_id) {
  auto statement = sqlite::prepare_bound(connection_, kSelectTransferJob + " WHERE id = ?1", job_id);
  if (!statement) return Err(statement.error());
  // Three outcomes stay apart here: a row, no row, and a failed read. get_sync_job folds the last
  // two into none.
  return sqlite::read_optional_first<models::TransferJob>(*statement, models::read_transfer_job);
}

Result<std::vector<models::TransferJob>> Database::list_transfer_jobs(const std::optional<std::string>& status) {
  // Jobs with an equal created_at have no defined order among themselves, in either query.
  if (!status)
    return sqlite::query_all<models::TransferJob>(connection_, kSelectTransferJob + " ORDER BY created_at DESC",
                                                  models::read_transfer_job);
  return sqlite::query_all<models::TransferJob>(connection_,
                                                kSelectTransferJob + " WHERE status = ?1 ORDER BY created_at DESC",
                                                models::read_transfer_job, *status);
}

Result<int64_t> Database::add_transfer_job_item(int64_t job_id, int64_t track_id, std::string_view src_path,
                                                std::string_view dst_path, int64_t bytes_total) {
  // The status, bytes_done and error are not listed, so a new item's starting values come from the
  // column defaults in the schema.
  auto inserted = sqlite::execute(connection_,
                                  "INSERT INTO transfer_job_items (job_id, track_id, src_path, dst_path, bytes_total) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                                  job_id, track_id, src_path, dst_path, bytes_total);
  if (!inserted) return Err(inserted.error());
  return connection_.last_insert_rowid();
}

Result<std::vector<models::TransferJobItem>> Database::get_transfer_job_items(int64_t job_id) {
  return sqlite::query_all<models::TransferJobItem>(connection_, kSelectTransferItems + " ORDER BY id",
                                                    models::read_transfer_job_item, job_id);
}

Result<std::vector<models::TransferJobItem>> Database::get_pending_transfer_items(int64_t job_id) {
  // The added condition continues the WHERE of kSelectTransferItems. Since 'failed' counts too,
  // items that create_transfer_job_with_items stored as refused are returned as well.
  return sqlite::query_all<models::TransferJobItem>(
      connection_, kSelectTransferItems + " AND status IN ('pending', 'failed') ORDER BY id",
      models::read_transfer_job_item, job_id);
}

Status Database::update_transfer_item_status(int64_t item_id, std::string_view status, int64_t bytes_done,
                                             const std::optional<std::string>& error) {
  return sqlite::execute(connection_,
                         "UPDATE transfer_job_items SET status = ?1, bytes_done = ?2, error = ?3 WHERE id = ?4", status,
                         bytes_done, error, item_id);
}

Status Database::set_transfer_job_status(int64_t job_id, std::string_view status) {
  return write_job_status(connection_, "transfer_jobs", job_id, status);
}

Result<NewTransferJob> Database::create_transfer_job_with_items(int64_t device_id,
                                                                const std::vector<NewTransferItem>& items) {
  // As in create_sync_job_with_items, an early return drops the transaction uncommitted, and the
  // methods called below join it.
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return Err("Failed to create job: " + transaction.error());
  auto job = create_transfer_job(device_id);
  if (!job) return Err("Failed to create job: " + job.error());
  // Ids are appended in the loop's order, so item_ids[i] belongs to items[i].
  NewTransferJob created{job->id, {}};
  created.item_ids.reserve(items.size());
  for (const auto& item : items) {
    auto item_id = add_transfer_job_item(job->id, item.track_id, item.src_path, item.dst_path, item.bytes_total);
    if (!item_id) return Err("Failed to add item: " + item_id.error());
    // A refused item still gets a row and an id, which keeps item_ids in step with items. The
    // update leaves its bytes_total as inserted.
    if (item.refusal) (void)update_transfer_item_status(*item_id, job_status::ItemStatus::Failed, 0, item.refusal);
    created.item_ids.push_back(*item_id);
  }
  // A failed commit carries the "add item" prefix too, even when the list was empty.
  if (auto committed = transaction->commit(); !committed) return Err("Failed to add item: " + committed.error());
  return created;
}

Status Database::end_transfer_job(int64_t job_id, job_status::JobStatus status) {
  return write_job_status(connection_, "transfer_jobs", job_id, job_status::word(status), kStillRunning);
}

Status Database::cancel_transfer_job(int64_t job_id) {
  // Between this and end_transfer_job the first write wins: after a cancel the row is no longer
  // 'running', so the worker's end status matches nothing, and after a normal end the cancel
  // matches nothing.
  return write_job_status(connection_, "transfer_jobs", job_id, job_status::word(job_status::JobStatus::Cancelled),
                          kNotEnded);
}

// ---- art-fix jobs ----

Result<models::ArtFixJob> Database::create_art_fix_job(std::string_view options_json, std::string_view progress_json) {
  auto inserted = sqlite::execute(
      connection_, "INSERT INTO art_fix_jobs (status, options_json, progress_json) VALUES ('running', ?1, ?2)",
      options_json, progress_json);
  if (!inserted) return Err(inserted.error());
  return required_row(get_art_fix_job(connection_.last_insert_rowid()));
}

Result<std::optional<models::ArtFixJob>> Database::get_art_fix_job(int64_t job_id) {
  auto statement = sqlite::prepare_bound(
      connection_, std::string("SELECT ") + models::kArtFixJobColumns + " FROM art_fix_jobs WHERE id = ?1", job_id);
  if (!statement) return Err(statement.error());
  return sqlite::read_optional_first<models::ArtFixJob>(*statement, models::read_art_fix_job);
}

Result<std::vector<models::ArtFixJobItem>> Database::get_art_fix_job_items(int64_t job_id) {
  return sqlite::query_all<models::ArtFixJobItem>(connection_, kSelectArtFixItems + " ORDER BY id",
                                                  models::read_art_fix_job_item, job_id);
}

Result<std::vector<models::ArtFixJobItem>> Database::get_art_fix_review_queue(int64_t job_id) {
  // set_art_fix_item_needs_review puts items into this queue; update_art_fix_item_status with
  // another status takes them out.
  return sqlite::query_all<models::ArtFixJobItem>(connection_,
                                                  kSelectArtFixItems + " AND status = 'needs_review' ORDER BY id",
                                                  models::read_art_fix_job_item, job_id);
}

Status Database::update_art_fix_item_status(int64_t item_id, std::string_view status,
                                            const std::optional<std::string>& reason) {
  // candidate_json is not touched, so the candidates offered stay in the row after the item leaves
  // review.
  return sqlite::execute(connection_, "UPDATE art_fix_job_items SET status = ?1, reason = ?2 WHERE id = ?3", status,
                         reason, item_id);
}

Status Database::set_art_fix_job_status_if_active(int64_t job_id, std::string_view status) {
  // Pausing and resuming both pass, since 'running' and 'paused' are each accepted as the old
  // status. Once another word is stored, later calls change nothing.
  return write_job_status(connection_, "art_fix_jobs", job_id, status, kActive);
}

Status Database::save_art_fix_progress(int64_t job_id, std::string_view progress_json) {
  // There is no status condition, so progress can still be saved after the job has ended.
  return sqlite::execute(connection_,
                         "UPDATE art_fix_jobs SET progress_json = ?1, updated_at = datetime('now') WHERE id = ?2",
                         progress_json, job_id);
}

Status Database::add_art_fix_job_item(int64_t job_id, std::string_view kind, int64_t entity_id,
                                      std::string_view entity_name) {
  return sqlite::execute(connection_,
                         "INSERT INTO art_fix_job_items (job_id, kind, entity_id, entity_name) VALUES (?1, ?2, ?3, ?4)",
                         job_id, kind, entity_id, entity_name);
}

Result<std::optional<int64_t>> Database::find_art_fix_job_item_id(int64_t job_id, std::string_view kind,
                                                                  int64_t entity_id) {
  // If the same entity was added twice, say as items 4 and 9, the answer is 4.
  auto statement = sqlite::prepare_bound(
      connection_,
      "SELECT id FROM art_fix_job_items WHERE job_id = ?1 AND kind = ?2 AND entity_id = ?3 ORDER BY id LIMIT 1", job_id,
      kind, entity_id);
  if (!statement) return Err(statement.error());
  return sqlite::read_optional_first<int64_t>(*statement,
                                              [](const sqlite::Statement& row) { return row.read_int64(0); });
}

Status Database::set_art_fix_item_needs_review(int64_t item_id, std::string_view candidate_json) {
  // Status and candidates change in one statement, so the review queue does not show the item
  // before its candidates are stored. An earlier reason stays in the row.
  return sqlite::execute(connection_,
                         "UPDATE art_fix_job_items SET status = 'needs_review', candidate_json = ?1 WHERE id = ?2",
                         candidate_json, item_id);
}

}  // namespace velquin::db
