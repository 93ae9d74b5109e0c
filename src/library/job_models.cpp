#include "library/job_models.h"

namespace velquin::models {

namespace {

using json::Json;
using json_read::Value;

template <class T>
Json nullable(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Json(*value);
}

// Reads column 0, 1, ... into the given fields in order; the first column that
// does not fit fails the read.
template <class... Fields>
Status read_columns(const sqlite::Statement& row, Fields&... fields) {
  Status status = Ok();
  int column = 0;
  auto read_one = [&](auto& field) {
    if (!status) return;
    auto value = row.read<std::remove_reference_t<decltype(field)>>(column++);
    if (!value) {
      status = Err(value.error());
      return;
    }
    field = std::move(*value);
  };
  (read_one(fields), ...);
  return status;
}

// A nlohmann SAX handler that accepts exactly one array of strings and stops
// at the first thing that is not.
class FormatListSax : public nlohmann::json_sax<Value> {
 public:
  std::vector<std::string> formats;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    if (depth_ != 1) return false;
    formats.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    if (depth_ != 0 || seen_array_) return false;
    depth_ = 1;
    seen_array_ = true;
    return true;
  }
  bool end_array() override {
    depth_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
  bool seen_array_ = false;
};

}  // namespace

std::vector<std::string> decode_format_list(std::string_view text) {
  // The parser skips a leading byte-order mark silently; a stored list never
  // starts with one, so treat it as the damage it is.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  FormatListSax sax;
  bool accepted = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  if (!accepted) return {};
  return std::move(sax.formats);
}

// ---- row readers ----

Result<DeviceProfile> read_device_profile(const sqlite::Statement& row) {
  DeviceProfile profile;
  std::string formats_json;
  auto status = read_columns(row, profile.id, profile.name, profile.root_path, formats_json,
                             profile.folder_template, profile.preset_id, profile.created_at);
  if (!status) return Err(status.error());
  profile.supported_formats = decode_format_list(formats_json);
  return profile;
}

Result<Device> read_device(const sqlite::Statement& row) {
  Device device;
  auto status = read_columns(row, device.id, device.name, device.root_path, device.supported_formats_json,
                             device.folder_template, device.preset_id, device.created_at);
  if (!status) return Err(status.error());
  return device;
}

Result<SyncJob> read_sync_job(const sqlite::Statement& row) {
  SyncJob job;
  auto status = read_columns(row, job.id, job.device_id, job.status, job.created_at, job.updated_at);
  if (!status) return Err(status.error());
  return job;
}

Result<SyncJobItem> read_sync_job_item(const sqlite::Statement& row) {
  SyncJobItem item;
  auto status = read_columns(row, item.job_id, item.action, item.src, item.dst, item.status, item.bytes_total,
                             item.bytes_done);
  if (!status) return Err(status.error());
  return item;
}

Result<TransferJob> read_transfer_job(const sqlite::Statement& row) {
  TransferJob job;
  auto status = read_columns(row, job.id, job.device_id, job.status, job.created_at, job.updated_at);
  if (!status) return Err(status.error());
  return job;
}

Result<TransferJobItem> read_transfer_job_item(const sqlite::Statement& row) {
  TransferJobItem item;
  auto status = read_columns(row, item.id, item.job_id, item.track_id, item.src_path, item.dst_path, item.status,
                             item.bytes_total, item.bytes_done, item.error);
  if (!status) return Err(status.error());
  return item;
}

Result<ArtFixJob> read_art_fix_job(const sqlite::Statement& row) {
  ArtFixJob job;
  auto status = read_columns(row, job.id, job.status, job.options_json, job.created_at, job.updated_at,
                             job.progress_json);
  if (!status) return Err(status.error());
  return job;
}

Result<ArtFixJobItem> read_art_fix_job_item(const sqlite::Statement& row) {
  ArtFixJobItem item;
  auto status = read_columns(row, item.id, item.job_id, item.kind, item.entity_id, item.entity_name, item.status,
                             item.reason, item.candidate_json);
  if (!status) return Err(status.error());
  return item;
}

// ---- JSON writers ----

Json to_json(const DeviceProfile& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["root_path"] = value.root_path;
  out["supported_formats"] = value.supported_formats;
  out["folder_template"] = value.folder_template;
  out["preset_id"] = nullable(value.preset_id);
  out["created_at"] = value.created_at;
  return out;
}

Json to_json(const Device& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["root_path"] = value.root_path;
  out["supported_formats_json"] = value.supported_formats_json;
  out["folder_template"] = value.folder_template;
  out["preset_id"] = nullable(value.preset_id);
  out["created_at"] = value.created_at;
  return out;
}

Json to_json(const SyncJob& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["device_id"] = value.device_id;
  out["status"] = value.status;
  out["created_at"] = value.created_at;
  out["updated_at"] = value.updated_at;
  return out;
}

Json to_json(const SyncJobItem& value) {
  Json out = Json::object();
  out["job_id"] = value.job_id;
  out["action"] = value.action;
  out["src"] = value.src;
  out["dst"] = value.dst;
  out["status"] = value.status;
  out["bytes_total"] = value.bytes_total;
  out["bytes_done"] = value.bytes_done;
  return out;
}

Json to_json(const SyncJobDetail& value) {
  Json out = Json::object();
  out["job"] = to_json(value.job);
  Json items = Json::array();
  for (const auto& item : value.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  return out;
}

Json to_json(const SyncProgressEvent& value) {
  Json out = Json::object();
  out["job_id"] = value.job_id;
  out["action_index"] = value.action_index;
  out["total_actions"] = value.total_actions;
  out["current_action"] = value.current_action;
  out["current_file"] = value.current_file;
  out["bytes_done"] = value.bytes_done;
  out["bytes_total"] = value.bytes_total;
  out["status"] = value.status;
  out["error"] = nullable(value.error);
  return out;
}

Json to_json(const TransferJob& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["device_id"] = value.device_id;
  out["status"] = value.status;
  out["created_at"] = value.created_at;
  out["updated_at"] = value.updated_at;
  return out;
}

Json to_json(const TransferJobItem& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["job_id"] = value.job_id;
  out["track_id"] = value.track_id;
  out["src_path"] = value.src_path;
  out["dst_path"] = value.dst_path;
  out["status"] = value.status;
  out["bytes_total"] = value.bytes_total;
  out["bytes_done"] = value.bytes_done;
  out["error"] = nullable(value.error);
  return out;
}

Json to_json(const TransferJobDetail& value) {
  Json out = Json::object();
  out["job"] = to_json(value.job);
  Json items = Json::array();
  for (const auto& item : value.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  return out;
}

Json to_json(const TransferProgress& value) {
  Json out = Json::object();
  out["job_id"] = value.job_id;
  out["item_id"] = value.item_id;
  out["track_id"] = value.track_id;
  out["track_title"] = value.track_title;
  out["phase"] = value.phase;
  out["bytes_done"] = value.bytes_done;
  out["bytes_total"] = value.bytes_total;
  out["status"] = value.status;
  out["error"] = nullable(value.error);
  out["items_done"] = value.items_done;
  out["items_total"] = value.items_total;
  return out;
}

Json to_json(const ArtFixJob& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["status"] = value.status;
  out["options_json"] = value.options_json;
  out["created_at"] = value.created_at;
  out["updated_at"] = value.updated_at;
  out["progress_json"] = value.progress_json;
  return out;
}

Json to_json(const ArtFixJobItem& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["job_id"] = value.job_id;
  out["kind"] = value.kind;
  out["entity_id"] = value.entity_id;
  out["entity_name"] = value.entity_name;
  out["status"] = value.status;
  out["reason"] = nullable(value.reason);
  out["candidate_json"] = nullable(value.candidate_json);
  return out;
}

Json to_json(const ArtFixCandidate& value) {
  Json out = Json::object();
  out["mbid"] = value.mbid;
  out["name"] = value.name;
  out["disambiguation"] = nullable(value.disambiguation);
  out["score"] = value.score;
  out["image_url"] = nullable(value.image_url);
  return out;
}

Json to_json(const ArtFixProgress& value) {
  Json out = Json::object();
  out["total_albums"] = value.total_albums;
  out["total_artists"] = value.total_artists;
  out["processed"] = value.processed;
  out["fixed"] = value.fixed;
  out["skipped"] = value.skipped;
  out["needs_review"] = value.needs_review;
  out["failed"] = value.failed;
  out["current_item"] = nullable(value.current_item);
  out["phase"] = value.phase;
  return out;
}

Json to_json(const SyncPlanAction& value) {
  Json out = Json::object();
  out["action"] = value.action;
  out["src"] = value.src;
  out["dst"] = value.dst;
  out["track_id"] = nullable(value.track_id);
  out["playlist_id"] = nullable(value.playlist_id);
  out["bytes"] = value.bytes;
  out["reason"] = value.reason;
  return out;
}

Json to_json(const SyncPlan& value) {
  Json out = Json::object();
  out["device_id"] = value.device_id;
  out["device_name"] = value.device_name;
  out["device_root"] = value.device_root;
  Json actions = Json::array();
  for (const auto& action : value.actions) actions.push_back(to_json(action));
  out["actions"] = std::move(actions);
  out["total_bytes"] = value.total_bytes;
  out["total_copy"] = value.total_copy;
  out["total_skip"] = value.total_skip;
  out["total_delete"] = value.total_delete;
  out["total_transcode"] = value.total_transcode;
  out["total_playlist"] = value.total_playlist;
  out["total_art"] = value.total_art;
  return out;
}

Json to_json(const ArtFixJobOptions& value) {
  Json out = Json::object();
  out["fix_albums"] = value.fix_albums;
  out["fix_artists"] = value.fix_artists;
  out["only_replace_missing"] = value.only_replace_missing;
  out["ask_when_uncertain"] = value.ask_when_uncertain;
  out["replace_low_res"] = value.replace_low_res;
  out["limit_network"] = value.limit_network;
  return out;
}

std::string to_json_text(const ArtFixProgress& value) { return json::dump(to_json(value)); }

std::string to_json_text(const ArtFixJobOptions& value) { return json::dump(to_json(value)); }

std::string to_json_text(const std::vector<ArtFixCandidate>& candidates) {
  Json list = Json::array();
  for (const auto& candidate : candidates) list.push_back(to_json(candidate));
  return json::dump(list);
}

// ---- JSON readers ----

namespace {

using json_read::defaulted;
using json_read::Field;
using json_read::optional;
using json_read::read_bool;
using json_read::read_int32;
using json_read::read_int64;
using json_read::read_list;
using json_read::read_text;
using json_read::read_uint32;
using json_read::required;

constexpr auto read_id_list = read_list<int64_t, read_int64>;
constexpr auto read_text_list = read_list<std::string, read_text>;

}  // namespace

Result<SyncOptions> read_sync_options(const Value& value) {
  static const std::array<Field<SyncOptions>, 3> fields = {
      required<&SyncOptions::delete_extras, read_bool>("delete_extras"),
      required<&SyncOptions::transcode_if_needed, read_bool>("transcode_if_needed"),
      defaulted<&SyncOptions::include_album_art, read_bool, true>("include_album_art"),
  };
  return json_read::read_record(value, "SyncOptions", fields);
}

Result<SyncPlanInput> read_sync_plan_input(const Value& value) {
  static const std::array<Field<SyncPlanInput>, 5> fields = {
      required<&SyncPlanInput::device_id, read_int64>("device_id"),
      optional<&SyncPlanInput::playlist_ids, read_id_list>("playlist_ids"),
      optional<&SyncPlanInput::album_ids, read_id_list>("album_ids"),
      optional<&SyncPlanInput::track_ids, read_id_list>("track_ids"),
      required<&SyncPlanInput::options, read_sync_options>("options"),
  };
  return json_read::read_record(value, "SyncPlanInput", fields);
}

Result<SyncPlanAction> read_sync_plan_action(const Value& value) {
  static const std::array<Field<SyncPlanAction>, 7> fields = {
      required<&SyncPlanAction::action, read_text>("action"),
      required<&SyncPlanAction::src, read_text>("src"),
      required<&SyncPlanAction::dst, read_text>("dst"),
      optional<&SyncPlanAction::track_id, read_int64>("track_id"),
      optional<&SyncPlanAction::playlist_id, read_int64>("playlist_id"),
      required<&SyncPlanAction::bytes, read_int64>("bytes"),
      required<&SyncPlanAction::reason, read_text>("reason"),
  };
  return json_read::read_record(value, "SyncPlanAction", fields);
}

Result<SyncPlan> read_sync_plan(const Value& value) {
  static constexpr auto read_actions = read_list<SyncPlanAction, read_sync_plan_action>;
  static const std::array<Field<SyncPlan>, 11> fields = {
      required<&SyncPlan::device_id, read_int64>("device_id"),
      required<&SyncPlan::device_name, read_text>("device_name"),
      required<&SyncPlan::device_root, read_text>("device_root"),
      required<&SyncPlan::actions, read_actions>("actions"),
      required<&SyncPlan::total_bytes, read_int64>("total_bytes"),
      required<&SyncPlan::total_copy, read_uint32>("total_copy"),
      required<&SyncPlan::total_skip, read_uint32>("total_skip"),
      required<&SyncPlan::total_delete, read_uint32>("total_delete"),
      required<&SyncPlan::total_transcode, read_uint32>("total_transcode"),
      required<&SyncPlan::total_playlist, read_uint32>("total_playlist"),
      defaulted<&SyncPlan::total_art, read_uint32, uint32_t{0}>("total_art"),
  };
  return json_read::read_record(value, "SyncPlan", fields);
}

Result<SaveDeviceProfileInput> read_save_device_profile_input(const Value& value) {
  static const std::array<Field<SaveDeviceProfileInput>, 5> fields = {
      required<&SaveDeviceProfileInput::name, read_text>("name"),
      required<&SaveDeviceProfileInput::root_path, read_text>("root_path"),
      optional<&SaveDeviceProfileInput::supported_formats, read_text_list>("supported_formats"),
      optional<&SaveDeviceProfileInput::preset_id, read_text>("preset_id"),
      optional<&SaveDeviceProfileInput::folder_template, read_text>("folder_template"),
  };
  return json_read::read_record(value, "SaveDeviceProfileInput", fields);
}

Result<SearchFilters> read_search_filters(const Value& value) {
  static const std::array<Field<SearchFilters>, 4> fields = {
      optional<&SearchFilters::artist, read_text>("artist"),
      optional<&SearchFilters::album, read_text>("album"),
      optional<&SearchFilters::genre, read_text>("genre"),
      optional<&SearchFilters::year, read_int32>("year"),
  };
  return json_read::read_record(value, "SearchFilters", fields);
}

Result<ArtFixJobOptions> read_art_fix_job_options(const Value& value) {
  static const std::array<Field<ArtFixJobOptions>, 6> fields = {
      required<&ArtFixJobOptions::fix_albums, read_bool>("fix_albums"),
      required<&ArtFixJobOptions::fix_artists, read_bool>("fix_artists"),
      required<&ArtFixJobOptions::only_replace_missing, read_bool>("only_replace_missing"),
      required<&ArtFixJobOptions::ask_when_uncertain, read_bool>("ask_when_uncertain"),
      required<&ArtFixJobOptions::replace_low_res, read_bool>("replace_low_res"),
      required<&ArtFixJobOptions::limit_network, read_bool>("limit_network"),
  };
  return json_read::read_record(value, "ArtFixJobOptions", fields);
}

Result<ReviewChoice> read_review_choice(const Value& value) {
  static const std::array<Field<ReviewChoice>, 3> fields = {
      required<&ReviewChoice::accept, read_bool>("accept"),
      optional<&ReviewChoice::candidate_mbid, read_text>("candidate_mbid"),
      required<&ReviewChoice::remember, read_bool>("remember"),
  };
  return json_read::read_record(value, "ReviewChoice", fields);
}

}  // namespace velquin::models
