/*
 * Moves device, job and plan records between three forms: SQLite rows into structs, structs into
 * JSON, and JSON requests into structs. Row readers pass member pointers to read_row, which fills
 * them from consecutive columns and stops at the first misfit. Writers build objects key by key,
 * and the sync plan has a tree writer and a text writer that walk the same field lists. Request
 * readers each hold a constant table of field rules and hand it to json_fields::read_record.
 * Failures travel back as Result values, except in decode_format_list, where bad text becomes an
 * empty list.
 */
#include "library/job_models.h"

namespace velquin::models {

namespace {

using json::Json;
using json_fields::Value;

// Reads column 0, 1, ... into the given fields in order; the first column that
// does not fit fails the read.
template <class... Fields>
Status read_columns(const sqlite::Statement& row, Fields&... fields) {
  // Holds the first failure only. The fold still calls read_one for the remaining fields, but its
  // opening test turns those calls into no-ops, so later fields keep the values they had.
  Status status = Ok();
  // The comma fold below runs strictly left to right, so this counter pairs the first argument
  // with column 0, the second with column 1 and so on. Reordering the arguments changes which
  // column each one gets.
  int column = 0;
  auto read_one = [&](auto& field) {
    if (!status) return;
    // The type asked of the row is the field's own declared type, so an optional member is read as
    // an optional. Changing a member's type in the header therefore also changes what its column
    // must hold.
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

// A record read column by column into the given members, in order.
template <class Record, class... Members>
Result<Record> read_row(const sqlite::Statement& row, Members Record::*... members) {
  // Starts from the struct's default initialisers, so a member left out of the list keeps its
  // default. If any column fails, the half-filled record is dropped and only the error is
  // returned.
  Record record;
  // Expands to record.*first, record.*second and so on, which are references into the record, so
  // read_columns writes straight into it.
  auto status = read_columns(row, (record.*members)...);
  if (!status) return Err(status.error());
  return record;
}

// A job with its items: {"job":{...},"items":[...]}.
template <class Detail>
Json detail_json(const Detail& value) {
  // Shared by the sync and transfer details; overload resolution picks the right to_json for the
  // job and for each item. Items keep their vector order, and a job without items gets an empty
  // array rather than null, because the list starts as Json::array().
  Json out = Json::object();
  out["job"] = to_json(value.job);
  Json items = Json::array();
  for (const auto& item : value.items) items.push_back(to_json(item));
  out["items"] = std::move(items);
  return out;
}

// A nlohmann SAX handler that accepts exactly one array of strings and stops
// at the first thing that is not.
class FormatListSax : public nlohmann::json_sax<Value> {
 public:
  // Filled as the parse runs, so after a rejected text it may hold the strings read before the
  // fault. Use it only when sax_parse has returned true.
  std::vector<std::string> formats;

  // Returning false from a handler makes the parser stop at once and report failure. The other
  // value kinds below are refused in the same way.
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    // Depth is 1 only between the brackets of the outer array. A bare top-level string arrives at
    // depth 0 and is refused here.
    if (depth_ != 1) return false;
    // The parser lends its string as a non-const reference, so the text can be moved out instead
    // of copied.
    formats.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    // A nested array such as [["mp3"]] fails on its second bracket, because depth is already 1.
    // The flag keeps a second array from being accepted after the first has closed and depth is
    // back to 0.
    if (depth_ != 0 || seen_array_) return false;
    depth_ = 1;
    seen_array_ = true;
    return true;
  }
  bool end_array() override {
    depth_ = 0;
    return true;
  }
  // The parser passes this value on as the result of sax_parse. Returning true would make
  // malformed text count as accepted.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Takes only the values 0, outside the array, and 1, inside it, since deeper arrays are refused.
  int depth_ = 0;
  bool seen_array_ = false;
};

}  // namespace

// Two checks on the raw bytes come first, then one event-driven parse that builds no JSON tree.
// For example, ["mp3","flac"] gives two strings, while ["mp3",1] gives none, since the collected
// "mp3" is thrown away with the rest. A valid [] also gives an empty list, so a caller can't tell
// it from damaged text.
std::vector<std::string> decode_format_list(std::string_view text) {
  // The parser skips a leading byte-order mark silently; a stored list never
  // starts with one, so treat it as the damage it is.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  // The parser also takes a NUL byte for the end of the text, which would let
  // "[\"mp3\"]\0junk" through; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return {};
  FormatListSax sax;
  // Strict mode makes the parser demand the end of input after the array, so ["mp3"] x is refused.
  // With ignore_comments off, a comment inside the text is a parse error.
  bool accepted = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  if (!accepted) return {};
  // A member of a local object isn't moved implicitly on return, so without std::move the whole
  // vector would be copied.
  return std::move(sax.formats);
}

// ---- row readers ----

Result<DeviceProfile> read_device_profile(const sqlite::Statement& row) {
  // Doesn't use read_row, because the fourth column has no member of its own: it goes into a local
  // string and is decoded afterwards. The argument order must still follow kDeviceColumns.
  DeviceProfile profile;
  std::string formats_json;
  auto status = read_columns(row, profile.id, profile.name, profile.root_path, formats_json, profile.folder_template,
                             profile.preset_id, profile.created_at);
  if (!status) return Err(status.error());
  // A format list that can't be decoded doesn't fail the read; the profile comes back with no
  // formats. Only a column that doesn't fit gives an error.
  profile.supported_formats = decode_format_list(formats_json);
  return profile;
}

// Reads the same seven columns as read_device_profile, but keeps the format text undecoded, so
// damage in it goes unnoticed until decode_format_list is called.
Result<Device> read_device(const sqlite::Statement& row) {
  return read_row<Device>(row, &Device::id, &Device::name, &Device::root_path, &Device::supported_formats_json,
                          &Device::folder_template, &Device::preset_id, &Device::created_at);
}

Result<SyncJob> read_sync_job(const sqlite::Statement& row) {
  // The members must stay in the order of kSyncJobColumns. The compiler can't check this: swapping
  // status and created_at, both text, would still compile and read without error into the wrong
  // fields.
  return read_row<SyncJob>(row, &SyncJob::id, &SyncJob::device_id, &SyncJob::status, &SyncJob::created_at,
                           &SyncJob::updated_at);
}

Result<SyncJobItem> read_sync_job_item(const sqlite::Statement& row) {
  // The first column is job_id, not an item id, unlike in the transfer and art-fix item readers.
  return read_row<SyncJobItem>(row, &SyncJobItem::job_id, &SyncJobItem::action, &SyncJobItem::src, &SyncJobItem::dst,
                               &SyncJobItem::status, &SyncJobItem::bytes_total, &SyncJobItem::bytes_done);
}

Result<TransferJob> read_transfer_job(const sqlite::Statement& row) {
  return read_row<TransferJob>(row, &TransferJob::id, &TransferJob::device_id, &TransferJob::status,
                               &TransferJob::created_at, &TransferJob::updated_at);
}

Result<TransferJobItem> read_transfer_job_item(const sqlite::Statement& row) {
  using I = TransferJobItem;
  // The error column is read as optional text, while the eight before it go into plain members.
  // The order is that of kTransferJobItemColumns.
  return read_row<I>(row, &I::id, &I::job_id, &I::track_id, &I::src_path, &I::dst_path, &I::status, &I::bytes_total,
                     &I::bytes_done, &I::error);
}

Result<ArtFixJob> read_art_fix_job(const sqlite::Statement& row) {
  // The options and progress columns are taken as plain text and not parsed, so a malformed value
  // there doesn't fail the read.
  return read_row<ArtFixJob>(row, &ArtFixJob::id, &ArtFixJob::status, &ArtFixJob::options_json, &ArtFixJob::created_at,
                             &ArtFixJob::updated_at, &ArtFixJob::progress_json);
}

Result<ArtFixJobItem> read_art_fix_job_item(const sqlite::Statement& row) {
  using I = ArtFixJobItem;
  // Of the eight columns, only the last two, reason and candidate_json, are read as optionals.
  return read_row<I>(row, &I::id, &I::job_id, &I::kind, &I::entity_id, &I::entity_name, &I::status, &I::reason,
                     &I::candidate_json);
}

// ---- JSON writers ----

Json to_json(const DeviceProfile& value) {
  // The number given to the builder equals the count of add calls, here and in the writers below;
  // change both together when a field is added. The order of the calls follows the struct's
  // declaration.
  return json::ObjectBuilder(7)
      .add("id", value.id)
      .add("name", value.name)
      .add("root_path", value.root_path)
      .add("supported_formats", value.supported_formats)
      .add("folder_template", value.folder_template)
      .add("preset_id", value.preset_id)
      .add("created_at", value.created_at)
      .take();
}

Json to_json(const Device& value) {
  // Differs from the DeviceProfile object in one key: supported_formats_json carries the stored
  // text as a string, where the profile has supported_formats as an array.
  return json::ObjectBuilder(7)
      .add("id", value.id)
      .add("name", value.name)
      .add("root_path", value.root_path)
      .add("supported_formats_json", value.supported_formats_json)
      .add("folder_template", value.folder_template)
      .add("preset_id", value.preset_id)
      .add("created_at", value.created_at)
      .take();
}

Json to_json(const SyncJob& value) {
  return json::ObjectBuilder(5)
      .add("id", value.id)
      .add("device_id", value.device_id)
      .add("status", value.status)
      .add("created_at", value.created_at)
      .add("updated_at", value.updated_at)
      .take();
}

Json to_json(const SyncJobItem& value) {
  return json::ObjectBuilder(7)
      .add("job_id", value.job_id)
      .add("action", value.action)
      .add("src", value.src)
      .add("dst", value.dst)
      .add("status", value.status)
      .add("bytes_total", value.bytes_total)
      .add("bytes_done", value.bytes_done)
      .take();
}

Json to_json(const SyncJobDetail& value) { return detail_json(value); }

Json to_json(const SyncProgressEvent& value) {
  return json::ObjectBuilder(9)
      .add("job_id", value.job_id)
      .add("action_index", value.action_index)
      .add("total_actions", value.total_actions)
      .add("current_action", value.current_action)
      .add("current_file", value.current_file)
      .add("bytes_done", value.bytes_done)
      .add("bytes_total", value.bytes_total)
      .add("status", value.status)
      .add("error", value.error)
      .take();
}

Json to_json(const TransferJob& value) {
  return json::ObjectBuilder(5)
      .add("id", value.id)
      .add("device_id", value.device_id)
      .add("status", value.status)
      .add("created_at", value.created_at)
      .add("updated_at", value.updated_at)
      .take();
}

Json to_json(const TransferJobItem& value) {
  return json::ObjectBuilder(9)
      .add("id", value.id)
      .add("job_id", value.job_id)
      .add("track_id", value.track_id)
      .add("src_path", value.src_path)
      .add("dst_path", value.dst_path)
      .add("status", value.status)
      .add("bytes_total", value.bytes_total)
      .add("bytes_done", value.bytes_done)
      .add("error", value.error)
      .take();
}

Json to_json(const TransferJobDetail& value) { return detail_json(value); }

Json to_json(const TransferProgress& value) {
  return json::ObjectBuilder(11)
      .add("job_id", value.job_id)
      .add("item_id", value.item_id)
      .add("track_id", value.track_id)
      .add("track_title", value.track_title)
      .add("phase", value.phase)
      .add("bytes_done", value.bytes_done)
      .add("bytes_total", value.bytes_total)
      .add("status", value.status)
      .add("error", value.error)
      .add("items_done", value.items_done)
      .add("items_total", value.items_total)
      .take();
}

Json to_json(const ArtFixJob& value) {
  return json::ObjectBuilder(6)
      .add("id", value.id)
      .add("status", value.status)
      .add("options_json", value.options_json)
      .add("created_at", value.created_at)
      .add("updated_at", value.updated_at)
      .add("progress_json", value.progress_json)
      .take();
}

Json to_json(const ArtFixJobItem& value) {
  return json::ObjectBuilder(8)
      .add("id", value.id)
      .add("job_id", value.job_id)
      .add("kind", value.kind)
      .add("entity_id", value.entity_id)
      .add("entity_name", value.entity_name)
      .add("status", value.status)
      .add("reason", value.reason)
      .add("candidate_json", value.candidate_json)
      .take();
}

Json to_json(const ArtFixCandidate& value) {
  return json::ObjectBuilder(5)
      .add("mbid", value.mbid)
      .add("name", value.name)
      .add("disambiguation", value.disambiguation)
      .add("score", value.score)
      .add("image_url", value.image_url)
      .take();
}

Json to_json(const ArtFixProgress& value) {
  // The same object serves two uses: it is the value form of the progress and, through
  // to_json_text below, the source of its text form. Renaming a key here changes both.
  return json::ObjectBuilder(10)
      .add("total_albums", value.total_albums)
      .add("total_artists", value.total_artists)
      .add("processed", value.processed)
      .add("fixed", value.fixed)
      .add("skipped", value.skipped)
      .add("needs_review", value.needs_review)
      .add("failed", value.failed)
      .add("current_item", value.current_item)
      .add("phase", value.phase)
      .add("error", value.error)
      .take();
}

namespace {

// The fields of a plan and of its actions in answer order; the value and the
// text writer both take these lists, so the two cannot drift apart.
template <class Add>
void sync_plan_action_fields(const SyncPlanAction& value, Add&& add) {
  // The callback receives values of several types, among them text, integers and optionals, so
  // callers pass a generic lambda. The order of these calls is the key order of both writers.
  add("action", value.action);
  add("src", value.src);
  add("dst", value.dst);
  add("track_id", value.track_id);
  add("playlist_id", value.playlist_id);
  add("bytes", value.bytes);
  add("reason", value.reason);
}

// `add_actions(key)` writes the action list under `key`.
template <class Add, class AddActions>
void sync_plan_fields(const SyncPlan& value, Add&& add, AddActions&& add_actions) {
  add("device_id", value.device_id);
  add("device_name", value.device_name);
  add("device_root", value.device_root);
  // The list has its own callback because the tree writer and the text writer build it
  // differently. Its place between device_root and total_bytes fixes where the key appears in both
  // outputs.
  add_actions("actions");
  add("total_bytes", value.total_bytes);
  add("total_copy", value.total_copy);
  add("total_skip", value.total_skip);
  add("total_delete", value.total_delete);
  add("total_transcode", value.total_transcode);
  add("total_playlist", value.total_playlist);
  add("total_art", value.total_art);
}

}  // namespace

Json to_json(const SyncPlanAction& value) {
  json::ObjectBuilder builder(7);
  sync_plan_action_fields(value, [&](std::string_view key, const auto& field) { builder.add(key, field); });
  return builder.take();
}

Json to_json(const SyncPlan& value) {
  Json out = Json::object();
  sync_plan_fields(
      value, [&](std::string_view key, const auto& field) { out[std::string(key)] = field; },
      [&](std::string_view key) {
        // Starting from an array makes a plan without actions write [] rather than null. The
        // reserve has to go through the underlying array type, as the JSON value itself has no
        // such method, and it saves regrowth while the actions are added.
        Json actions = Json::array();
        actions.get_ref<Json::array_t&>().reserve(value.actions.size());
        for (const auto& action : value.actions) actions.push_back(to_json(action));
        out[std::string(key)] = std::move(actions);
      });
  return out;
}

std::string to_json_text(const SyncPlan& value) {
  // For 10,000 actions the reserve below asks for 512 + 10,000 * 288 = 2,880,512 bytes. This is
  // only a starting capacity: longer paths make the string grow as usual.
  std::string out;
  // About 250 bytes an action with typical paths.
  out.reserve(512 + value.actions.size() * 288);
  {
    // The writer holds on to out and gets no explicit closing call, so the enclosing block ends
    // its life before out is returned. Keep the return outside that block.
    json::ObjectWriter writer(out);
    sync_plan_fields(
        value, [&](std::string_view key, const auto& field) { writer.add(key, field); },
        [&](std::string_view key) {
          // The callback appends the list directly to the text being built, so no string or tree
          // is made for the list as a whole. append_array runs the inner lambda for the actions,
          // in plan order.
          writer.add_written(key, [&](std::string& text) {
            json::append_array(text, value.actions, [](std::string& record, const SyncPlanAction& action) {
              // One writer per action, destroyed when the lambda returns and so before the next
              // action is begun. It shares its field list with to_json(const SyncPlanAction&),
              // which keeps the keys and their order equal in both forms.
              json::ObjectWriter fields(record);
              sync_plan_action_fields(action,
                                      [&](std::string_view name, const auto& field) { fields.add(name, field); });
            });
          });
        });
  }
  return out;
}

Json to_json(const ArtFixJobOptions& value) {
  // These six keys are the ones read_art_fix_job_options requires, so options written here can be
  // read back. A key renamed on one side only would make that reader fail.
  return json::ObjectBuilder(6)
      .add("fix_albums", value.fix_albums)
      .add("fix_artists", value.fix_artists)
      .add("only_replace_missing", value.only_replace_missing)
      .add("ask_when_uncertain", value.ask_when_uncertain)
      .add("replace_low_res", value.replace_low_res)
      .add("limit_network", value.limit_network)
      .take();
}

std::string to_json_text(const ArtFixProgress& value) { return json::dump(to_json(value)); }

std::string to_json_text(const ArtFixJobOptions& value) { return json::dump(to_json(value)); }

std::string to_json_text(const std::vector<ArtFixCandidate>& candidates) {
  // Begins as an array so that no candidates gives the text []; a default-constructed value would
  // be written as null.
  Json list = Json::array();
  for (const auto& candidate : candidates) list.push_back(to_json(candidate));
  return json::dump(list);
}

// ---- JSON readers ----

namespace {

using json_fields::defaulted;
using json_fields::Field;
using json_fields::optional;
using json_fields::read_bool;
using json_fields::read_int32;
using json_fields::read_int64;
using json_fields::read_list;
using json_fields::read_text;
using json_fields::read_uint32;
using json_fields::required;

// Binds an element reader to the list reader under one constant name, so that the result can be
// passed as a template argument in the field tables below.
constexpr auto read_id_list = read_list<int64_t, read_int64>;
constexpr auto read_text_list = read_list<std::string, read_text>;

}  // namespace

// The first two flags must be present, while include_album_art falls back to true. So
// {"delete_extras":false,"transcode_if_needed":true} reads with album art on.
Result<SyncOptions> read_sync_options(const Value& value) {
  // Built on the first call and reused afterwards; the language guarantees that concurrent first
  // calls initialise it once. The row order matters as well as the names, because the array form
  // of a record is matched by position.
  static const std::array<Field<SyncOptions>, 3> fields = {
      required<&SyncOptions::delete_extras, read_bool>("delete_extras"),
      required<&SyncOptions::transcode_if_needed, read_bool>("transcode_if_needed"),
      defaulted<&SyncOptions::include_album_art, read_bool, true>("include_album_art"),
  };
  return json_fields::read_record(value, "SyncOptions", fields);
}

Result<SyncPlanInput> read_sync_plan_input(const Value& value) {
  // The three id lists are optional, so a list left out stays distinct from one sent empty. The
  // options entry uses read_sync_options as its field reader, so the nested record follows the
  // same rules as when read alone.
  static const std::array<Field<SyncPlanInput>, 5> fields = {
      required<&SyncPlanInput::device_id, read_int64>("device_id"),
      optional<&SyncPlanInput::playlist_ids, read_id_list>("playlist_ids"),
      optional<&SyncPlanInput::album_ids, read_id_list>("album_ids"),
      optional<&SyncPlanInput::track_ids, read_id_list>("track_ids"),
      required<&SyncPlanInput::options, read_sync_options>("options"),
  };
  return json_fields::read_record(value, "SyncPlanInput", fields);
}

Result<SyncPlanAction> read_sync_plan_action(const Value& value) {
  // Mirrors the names and order in sync_plan_action_fields, so an action written by this code can
  // be sent back and read. Add or rename a field in both places.
  static const std::array<Field<SyncPlanAction>, 7> fields = {
      required<&SyncPlanAction::action, read_text>("action"),
      required<&SyncPlanAction::src, read_text>("src"),
      required<&SyncPlanAction::dst, read_text>("dst"),
      optional<&SyncPlanAction::track_id, read_int64>("track_id"),
      optional<&SyncPlanAction::playlist_id, read_int64>("playlist_id"),
      required<&SyncPlanAction::bytes, read_int64>("bytes"),
      required<&SyncPlanAction::reason, read_text>("reason"),
  };
  return json_fields::read_record(value, "SyncPlanAction", fields);
}

Result<SyncPlan> read_sync_plan(const Value& value) {
  // Must be constexpr to serve as a template argument, and static because a pointer or reference
  // used that way needs an object with static storage.
  static constexpr auto read_actions = read_list<SyncPlanAction, read_sync_plan_action>;
  // Follows the order of sync_plan_fields, with actions in fourth place. The totals are read as
  // sent and not recomputed from the actions. Of the eleven fields only total_art may be missing,
  // and it then reads as 0.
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
  return json_fields::read_record(value, "SyncPlan", fields);
}

Result<SaveDeviceProfileInput> read_save_device_profile_input(const Value& value) {
  // Only the name and the root path are required. A missing format list, preset or folder template
  // stays an empty optional, which leaves the choice of a fallback to the caller.
  static const std::array<Field<SaveDeviceProfileInput>, 5> fields = {
      required<&SaveDeviceProfileInput::name, read_text>("name"),
      required<&SaveDeviceProfileInput::root_path, read_text>("root_path"),
      optional<&SaveDeviceProfileInput::supported_formats, read_text_list>("supported_formats"),
      optional<&SaveDeviceProfileInput::preset_id, read_text>("preset_id"),
      optional<&SaveDeviceProfileInput::folder_template, read_text>("folder_template"),
  };
  return json_fields::read_record(value, "SaveDeviceProfileInput", fields);
}

Result<SearchFilters> read_search_filters(const Value& value) {
  // With all four fields optional, an empty object is valid and gives filters with nothing set.
  static const std::array<Field<SearchFilters>, 4> fields = {
      optional<&SearchFilters::artist, read_text>("artist"),
      optional<&SearchFilters::album, read_text>("album"),
      optional<&SearchFilters::genre, read_text>("genre"),
      optional<&SearchFilters::year, read_int32>("year"),
  };
  return json_fields::read_record(value, "SearchFilters", fields);
}

Result<ArtFixJobOptions> read_art_fix_job_options(const Value& value) {
  // The struct initialises its flags to false, but that isn't a fallback here: all six are
  // required, so leaving one out is an error and not a silent false.
  static const std::array<Field<ArtFixJobOptions>, 6> fields = {
      required<&ArtFixJobOptions::fix_albums, read_bool>("fix_albums"),
      required<&ArtFixJobOptions::fix_artists, read_bool>("fix_artists"),
      required<&ArtFixJobOptions::only_replace_missing, read_bool>("only_replace_missing"),
      required<&ArtFixJobOptions::ask_when_uncertain, read_bool>("ask_when_uncertain"),
      required<&ArtFixJobOptions::replace_low_res, read_bool>("replace_low_res"),
      required<&ArtFixJobOptions::limit_network, read_bool>("limit_network"),
  };
  return json_fields::read_record(value, "ArtFixJobOptions", fields);
}

Result<ReviewChoice> read_review_choice(const Value& value) {
  // Each field is judged alone. An accept of true without candidate_mbid reads successfully, with
  // the id left empty, so the link between the two is for the caller to handle.
  static const std::array<Field<ReviewChoice>, 3> fields = {
      required<&ReviewChoice::accept, read_bool>("accept"),
      optional<&ReviewChoice::candidate_mbid, read_text>("candidate_mbid"),
      required<&ReviewChoice::remember, read_bool>("remember"),
  };
  return json_fields::read_record(value, "ReviewChoice", fields);
}

}  // namespace velquin::models
