#pragma once
// The library database: one SQLite connection to "library.db" in the
// application's data folder, created or upgraded to schema version 6 on open.
// Database has no lock of its own: every user takes the database guard of the
// application state first (see common/guarded.h).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"
#include "library/job_models.h"
#include "library/models.h"

namespace velquin::db {

inline constexpr int kSchemaVersion = 6;

class Database {
 public:
  // Opens "<data folder>/velquin/library.db", creating the folder and the
  // file when missing, and migrates it.
  static Result<Database> open();
  // The same on a given file (tests, tools).
  static Result<Database> open_at(const std::filesystem::path& file);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  sqlite::Connection& connection() { return connection_; }
  const std::filesystem::path& file_path() const { return file_path_; }

  Status set_schema_version(int version);

  // ---- Library queries (db_library.cpp) ----
  // (declarations of the library query methods go here)



  // ---- Device and job rows (db_jobs.cpp) ----
  // Every method prepares its statements for this call and (except the
  // transactional create below) commits each statement by itself.

  // Devices. get_device_by_id gives none for a missing row and for any
  // failure after the statement was prepared; only a failed prepare is an
  // error.
  Result<std::optional<models::Device>> get_device_by_id(int64_t id);
  // Ordered by name, compared byte by byte.
  Result<std::vector<models::DeviceProfile>> list_device_profiles();
  // Inserts, or updates the device with the same root path (name, formats,
  // template and preset id; id, root path and created_at stay), then reads the
  // row back by root path. An absent preset id stores NULL.
  Result<models::DeviceProfile> save_device_profile(std::string_view name, std::string_view root_path,
                                                    std::string_view supported_formats_json,
                                                    std::string_view folder_template,
                                                    const std::optional<std::string>& preset_id);

  // Sync jobs. A new job is "pending".
  Result<models::SyncJob> create_sync_job(int64_t device_id);
  // None for a missing job and for any failure on the job's statement; a
  // failure reading the items is an error.
  Result<std::optional<models::SyncJobDetail>> get_sync_job(int64_t job_id);
  // The rows of one sync plan in one transaction: the job ("pending", read
  // back), one "pending" item per action in plan order, then the job set
  // "running". Any failure rolls all of it back. Answers the job as read back
  // after its insert (status "pending").
  Result<models::SyncJob> create_sync_job_with_items(int64_t device_id,
                                                     const std::vector<models::SyncPlanAction>& actions);
  // status and updated_at = now. An id that matches no job changes nothing.
  Status set_sync_job_status(int64_t job_id, std::string_view status);

  // Transfer jobs. A new job is "running"; get_transfer_job gives none only
  // for a missing row.
  Result<models::TransferJob> create_transfer_job(int64_t device_id);
  Result<std::optional<models::TransferJob>> get_transfer_job(int64_t job_id);
  // Newest first; with a status, only jobs with exactly that status.
  Result<std::vector<models::TransferJob>> list_transfer_jobs(const std::optional<std::string>& status);
  // The new item's id; it starts "pending" with 0 bytes done and no error.
  Result<int64_t> add_transfer_job_item(int64_t job_id, int64_t track_id, std::string_view src_path,
                                        std::string_view dst_path, int64_t bytes_total);
  Result<std::vector<models::TransferJobItem>> get_transfer_job_items(int64_t job_id);
  // The "pending" and "failed" items, in id order.
  Result<std::vector<models::TransferJobItem>> get_pending_transfer_items(int64_t job_id);
  // An absent error stores NULL, clearing an earlier message.
  Status update_transfer_item_status(int64_t item_id, std::string_view status, int64_t bytes_done,
                                     const std::optional<std::string>& error);
  // status and updated_at = now.
  Status set_transfer_job_status(int64_t job_id, std::string_view status);

  // Art-fix jobs. A new job is "running"; the JSON texts are stored as given.
  // get_art_fix_job gives none only for a missing row.
  Result<models::ArtFixJob> create_art_fix_job(std::string_view options_json, std::string_view progress_json);
  Result<std::optional<models::ArtFixJob>> get_art_fix_job(int64_t job_id);
  Result<std::vector<models::ArtFixJobItem>> get_art_fix_job_items(int64_t job_id);
  // The "needs_review" items, in id order.
  Result<std::vector<models::ArtFixJobItem>> get_art_fix_review_queue(int64_t job_id);
  // An absent reason stores NULL.
  Status update_art_fix_item_status(int64_t item_id, std::string_view status,
                                    const std::optional<std::string>& reason);



  // ---- end of query sections ----

 private:
  Database(sqlite::Connection connection, std::filesystem::path file_path)
      : connection_(std::move(connection)), file_path_(std::move(file_path)) {}
  sqlite::Connection connection_;
  std::filesystem::path file_path_;
};

// Where open() puts the file.
std::filesystem::path default_database_path();

}  // namespace velquin::db
