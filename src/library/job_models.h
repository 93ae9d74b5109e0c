#pragma once
// The records of players and of the sync, transfer and art-fix jobs, the
// payloads of the three progress events, and the request records the page
// sends (sync plan and its input, device profile input, search filters,
// art-fix options, review choice).
//
// JSON writing follows the library records: one compact object per record,
// keys = field names in declared order, every key always present, an absent
// optional written as null. Row reading is strict, column i into field i.
// Request records are read with the strict readers of common/json_fields.h,
// from an object or from an array of the fields in declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "library/search_filters.h"

namespace velquin::models {

// ---- players ----

// A registered player as the page sees it; the formats are decoded from the
// stored JSON text.
struct DeviceProfile {
  int64_t id = 0;
  std::string name;
  std::string root_path;
  std::vector<std::string> supported_formats;
  std::string folder_template;
  std::optional<std::string> preset_id;
  std::string created_at;

  bool operator==(const DeviceProfile&) const = default;
};

// The same row as the back end loads it; the formats stay the stored text
// (decode them with decode_format_list). Never sent to the page.
struct Device {
  int64_t id = 0;
  std::string name;
  std::string root_path;
  std::string supported_formats_json;
  std::string folder_template;
  std::optional<std::string> preset_id;
  std::string created_at;

  bool operator==(const Device&) const = default;
};

// The stored list of formats: the whole text must be one JSON array of
// strings, with only space, tab, LF or CR around it. Anything else (not JSON,
// another value, one element that is not a string, a byte-order mark) gives
// the empty list, silently. Strings are kept as they are: case, duplicates
// and empty strings included.
std::vector<std::string> decode_format_list(std::string_view text);

// ---- sync jobs ----

struct SyncJob {
  int64_t id = 0;
  int64_t device_id = 0;
  std::string status;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SyncJob&) const = default;
};

// One action of a sync run. It has no id: a job's items are told apart by
// their position in id order, which is the plan's order.
struct SyncJobItem {
  int64_t job_id = 0;
  std::string action;
  std::string src;
  std::string dst;
  std::string status;
  int64_t bytes_total = 0;
  int64_t bytes_done = 0;

  bool operator==(const SyncJobItem&) const = default;
};

struct SyncJobDetail {
  SyncJob job;
  std::vector<SyncJobItem> items;

  bool operator==(const SyncJobDetail&) const = default;
};

// Payload of "sync-progress".
struct SyncProgressEvent {
  int64_t job_id = 0;
  uint32_t action_index = 0;
  uint32_t total_actions = 0;
  std::string current_action;
  std::string current_file;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string status;
  std::optional<std::string> error;

  bool operator==(const SyncProgressEvent&) const = default;
};

// ---- transfer jobs ----

// Written exactly like SyncJob.
struct TransferJob {
  int64_t id = 0;
  int64_t device_id = 0;
  std::string status;
  std::string created_at;
  std::string updated_at;

  bool operator==(const TransferJob&) const = default;
};

struct TransferJobItem {
  int64_t id = 0;
  int64_t job_id = 0;
  int64_t track_id = 0;
  std::string src_path;
  std::string dst_path;
  std::string status;
  int64_t bytes_total = 0;
  int64_t bytes_done = 0;
  std::optional<std::string> error;

  bool operator==(const TransferJobItem&) const = default;
};

struct TransferJobDetail {
  TransferJob job;
  std::vector<TransferJobItem> items;

  bool operator==(const TransferJobDetail&) const = default;
};

// Payload of "transfer-progress".
struct TransferProgress {
  int64_t job_id = 0;
  int64_t item_id = 0;
  int64_t track_id = 0;
  std::string track_title;
  std::string phase;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  std::string status;
  std::optional<std::string> error;
  uint32_t items_done = 0;
  uint32_t items_total = 0;

  bool operator==(const TransferProgress&) const = default;
};

// ---- art-fix jobs ----

// options_json and progress_json are JSON texts, written to the page as
// strings, not as nested objects.
struct ArtFixJob {
  int64_t id = 0;
  std::string status;
  std::string options_json;
  std::string created_at;
  std::string updated_at;
  std::string progress_json;

  bool operator==(const ArtFixJob&) const = default;
};

struct ArtFixJobItem {
  int64_t id = 0;
  int64_t job_id = 0;
  std::string kind;
  int64_t entity_id = 0;
  std::string entity_name;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> candidate_json;

  bool operator==(const ArtFixJobItem&) const = default;
};

// One possible artist match offered for review; lists of them are stored as
// JSON text in candidate_json.
struct ArtFixCandidate {
  std::string mbid;
  std::string name;
  std::optional<std::string> disambiguation;
  uint32_t score = 0;
  std::optional<std::string> image_url;

  bool operator==(const ArtFixCandidate&) const = default;
};

// The counters of an art-fix job: payload of "art-fix-progress" and the
// stored progress_json. A default-constructed value is the progress of a new
// job: all counters 0, no current item, phase "starting".
struct ArtFixProgress {
  uint32_t total_albums = 0;
  uint32_t total_artists = 0;
  uint32_t processed = 0;
  uint32_t fixed = 0;
  uint32_t skipped = 0;
  uint32_t needs_review = 0;
  uint32_t failed = 0;
  std::optional<std::string> current_item;
  std::string phase = "starting";
  // Why a job ended "failed" (the online services could not be reached);
  // null otherwise.
  std::optional<std::string> error;

  bool operator==(const ArtFixProgress&) const = default;
};

// ---- request records (read from the page's JSON) ----

struct SyncOptions {
  bool delete_extras = false;
  bool transcode_if_needed = false;
  bool include_album_art = true;

  bool operator==(const SyncOptions&) const = default;
};

struct SyncPlanInput {
  int64_t device_id = 0;
  std::optional<std::vector<int64_t>> playlist_ids;
  std::optional<std::vector<int64_t>> album_ids;
  std::optional<std::vector<int64_t>> track_ids;
  SyncOptions options;

  bool operator==(const SyncPlanInput&) const = default;
};

struct SyncPlanAction {
  std::string action;
  std::string src;
  std::string dst;
  std::optional<int64_t> track_id;
  std::optional<int64_t> playlist_id;
  int64_t bytes = 0;
  std::string reason;

  bool operator==(const SyncPlanAction&) const = default;
};

struct SyncPlan {
  int64_t device_id = 0;
  std::string device_name;
  std::string device_root;
  std::vector<SyncPlanAction> actions;
  int64_t total_bytes = 0;
  uint32_t total_copy = 0;
  uint32_t total_skip = 0;
  uint32_t total_delete = 0;
  uint32_t total_transcode = 0;
  uint32_t total_playlist = 0;
  uint32_t total_art = 0;

  bool operator==(const SyncPlan&) const = default;
};

struct SaveDeviceProfileInput {
  std::string name;
  std::string root_path;
  std::optional<std::vector<std::string>> supported_formats;
  std::optional<std::string> preset_id;
  std::optional<std::string> folder_template;

  bool operator==(const SaveDeviceProfileInput&) const = default;
};

struct ArtFixJobOptions {
  bool fix_albums = false;
  bool fix_artists = false;
  bool only_replace_missing = false;
  bool ask_when_uncertain = false;
  bool replace_low_res = false;
  bool limit_network = false;

  bool operator==(const ArtFixJobOptions&) const = default;
};

struct ReviewChoice {
  bool accept = false;
  std::optional<std::string> candidate_mbid;
  bool remember = false;

  bool operator==(const ReviewChoice&) const = default;
};

// ---- columns, in the order the row readers expect ----
inline constexpr const char* kDeviceColumns =
    "id, name, root_path, supported_formats_json, folder_template, preset_id, created_at";
inline constexpr const char* kSyncJobColumns = "id, device_id, status, created_at, updated_at";
inline constexpr const char* kSyncJobItemColumns = "job_id, action, src, dst, status, bytes_total, bytes_done";
inline constexpr const char* kTransferJobColumns = "id, device_id, status, created_at, updated_at";
inline constexpr const char* kTransferJobItemColumns =
    "id, job_id, track_id, src_path, dst_path, status, bytes_total, bytes_done, error";
inline constexpr const char* kArtFixJobColumns = "id, status, options_json, created_at, updated_at, progress_json";
inline constexpr const char* kArtFixJobItemColumns =
    "id, job_id, kind, entity_id, entity_name, status, reason, candidate_json";

// ---- row readers ----
Result<DeviceProfile> read_device_profile(const sqlite::Statement& row);
Result<Device> read_device(const sqlite::Statement& row);
Result<SyncJob> read_sync_job(const sqlite::Statement& row);
Result<SyncJobItem> read_sync_job_item(const sqlite::Statement& row);
Result<TransferJob> read_transfer_job(const sqlite::Statement& row);
Result<TransferJobItem> read_transfer_job_item(const sqlite::Statement& row);
Result<ArtFixJob> read_art_fix_job(const sqlite::Statement& row);
Result<ArtFixJobItem> read_art_fix_job_item(const sqlite::Statement& row);

// ---- JSON writers ----
json::Json to_json(const DeviceProfile& value);
json::Json to_json(const Device& value);
json::Json to_json(const SyncJob& value);
json::Json to_json(const SyncJobItem& value);
json::Json to_json(const SyncJobDetail& value);
json::Json to_json(const SyncProgressEvent& value);
json::Json to_json(const TransferJob& value);
json::Json to_json(const TransferJobItem& value);
json::Json to_json(const TransferJobDetail& value);
json::Json to_json(const TransferProgress& value);
json::Json to_json(const ArtFixJob& value);
json::Json to_json(const ArtFixJobItem& value);
json::Json to_json(const ArtFixCandidate& value);
json::Json to_json(const ArtFixProgress& value);
json::Json to_json(const SyncPlanAction& value);
json::Json to_json(const SyncPlan& value);
json::Json to_json(const ArtFixJobOptions& value);

// nlohmann's hooks, so that `json::Json value = records;` writes a list as an
// array of the objects above.
#define VELQUIN_JOB_MODELS_JSON_HOOK(Type) \
  inline void to_json(json::Json& out, const Type& value) { out = to_json(value); }
VELQUIN_JOB_MODELS_JSON_HOOK(DeviceProfile)
VELQUIN_JOB_MODELS_JSON_HOOK(Device)
VELQUIN_JOB_MODELS_JSON_HOOK(SyncJob)
VELQUIN_JOB_MODELS_JSON_HOOK(SyncJobItem)
VELQUIN_JOB_MODELS_JSON_HOOK(SyncJobDetail)
VELQUIN_JOB_MODELS_JSON_HOOK(SyncProgressEvent)
VELQUIN_JOB_MODELS_JSON_HOOK(TransferJob)
VELQUIN_JOB_MODELS_JSON_HOOK(TransferJobItem)
VELQUIN_JOB_MODELS_JSON_HOOK(TransferJobDetail)
VELQUIN_JOB_MODELS_JSON_HOOK(TransferProgress)
VELQUIN_JOB_MODELS_JSON_HOOK(ArtFixJob)
VELQUIN_JOB_MODELS_JSON_HOOK(ArtFixJobItem)
VELQUIN_JOB_MODELS_JSON_HOOK(ArtFixCandidate)
VELQUIN_JOB_MODELS_JSON_HOOK(ArtFixProgress)
VELQUIN_JOB_MODELS_JSON_HOOK(SyncPlanAction)
VELQUIN_JOB_MODELS_JSON_HOOK(SyncPlan)
VELQUIN_JOB_MODELS_JSON_HOOK(ArtFixJobOptions)
#undef VELQUIN_JOB_MODELS_JSON_HOOK

// The compact JSON text of a value: what progress_json, options_json and
// candidate_json hold.
std::string to_json_text(const ArtFixProgress& value);
std::string to_json_text(const ArtFixJobOptions& value);
std::string to_json_text(const std::vector<ArtFixCandidate>& candidates);
// A plan of tens of thousands of actions is written straight into text: the
// same bytes as json::dump(to_json(plan)), without the value tree.
std::string to_json_text(const SyncPlan& value);

// ---- JSON readers of the request records ----
// Each accepts the object and the array form; errors name "struct <Record>"
// and, for a short array, "struct <Record> with <N> elements".
Result<SyncOptions> read_sync_options(const json_fields::Value& value);
Result<SyncPlanInput> read_sync_plan_input(const json_fields::Value& value);
Result<SyncPlanAction> read_sync_plan_action(const json_fields::Value& value);
Result<SyncPlan> read_sync_plan(const json_fields::Value& value);
Result<SaveDeviceProfileInput> read_save_device_profile_input(const json_fields::Value& value);
Result<SearchFilters> read_search_filters(const json_fields::Value& value);
Result<ArtFixJobOptions> read_art_fix_job_options(const json_fields::Value& value);
Result<ReviewChoice> read_review_choice(const json_fields::Value& value);

}  // namespace velquin::models
