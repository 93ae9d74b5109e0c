// Device profile, preset, volume and FFmpeg commands. Every check of a
// profile (name, root with its write probe, template) runs before the
// database is locked; the overlap with the music folders is checked under the
// lock, just before the save, against the folders stored at that moment.
#include <string>
#include <vector>

#include "app/command_support.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/utf8.h"
#include "device/dap_presets.h"
#include "device/transcode.h"
#include "device/volumes.h"
#include "library/job_models.h"

namespace velquin::commands {
namespace {

using json::Json;
using support::answer;
using support::state_row;
using support::with_database;

// Used only when the input carries no format list at all; a list that is present but empty is kept
// as given.
const std::vector<std::string> kDefaultFormats = {"mp3", "flac", "m4a", "ogg", "wav"};
constexpr const char* kDefaultFolderTemplate = "{artist}/{album}";

std::string preset_not_found(const std::string& id) { return "Preset '" + id + "' not found"; }

// Turns the list into the text of one JSON array, because the profile save takes the formats as a
// single string. Order is kept.
std::string formats_json(const std::vector<std::string>& formats) { return json::dump(Json(formats)); }

// Works without the database, so it needs no lock. A failed detection is returned as an error,
// while a detection that finds no suitable volume answers an empty list.
Result<Json> list_detected_volumes(const CommandContext& context, const Args&) {
  // A detector set in the state takes precedence; when none is set, the platform's own detection
  // runs.
  const volumes::Detector& detect = context.state->detect_volumes;
  auto volumes = detect ? detect() : volumes::platform_detect();
  if (!volumes) return Err(volumes.error());
  std::vector<volumes::DetectedVolume> players;
  for (auto& volume : *volumes) {
    // Both flags are required: a removable but read-only volume is left out, and so is a writable
    // fixed disk. Matches are moved out, so `volumes` must not be read after this loop.
    if (volume.is_removable && volume.is_writable) players.push_back(std::move(volume));
  }
  return volumes::to_json(players);
}

Result<Json> save_device_profile(const CommandContext& context, const Args& args) {
  const auto& input = args.record<models::SaveDeviceProfileInput>(0);
  // An empty name fails before the player is even looked at.
  const std::string name = support::normalize_name(input.name);
  if (name.empty()) return Err("Device name cannot be empty");
  // From here on the validated root is used, not the input text. This is the value that gets
  // stored, and run_sync_plan later compares a plan's root with it byte for byte.
  auto root = volumes::validate_device_root(input.root_path);
  if (!root) return Err(root.error());
  // A POSIX path can hold arbitrary bytes, so a folder that exists may still not be valid UTF-8;
  // such a root is refused before it can be stored as text.
  if (!utf8::is_valid(*root)) return Err("Path contains invalid characters");
  const std::string formats = formats_json(input.supported_formats.value_or(kDefaultFormats));
  const std::string folder_template = support::normalize_name(input.folder_template.value_or(kDefaultFolderTemplate));
  // Stricter than a segment test: two dots in a row are refused anywhere, so "{artist}/../x" fails
  // and so does "{album}..".
  if (folder_template.find("..") != std::string::npos) return Err("Folder template must not contain path traversal");

  return with_database(context, [&](db::Database& database) -> Result<Json> {
    // A player whose root overlaps a music folder would let a sync delete or
    // overwrite library originals.
    auto folders = support::music_folder_paths(database);
    if (!folders) return Err(folders.error());
    // Reads the folder list under the same lock as the save below, so no folder can be added
    // between the check and the write.
    if (auto outside = volumes::check_root_outside_music_folders(*root, *folders); !outside) {
      return Err(outside.error());
    }
    return answer(database.save_device_profile(name, *root, formats, folder_template, input.preset_id));
  });
}

Result<Json> get_dap_preset(const CommandContext&, const Args& args) {
  auto preset = dap_presets::get_preset(args.text(0));
  if (!preset) return Err(preset_not_found(args.text(0)));
  return dap_presets::to_json(*preset);
}

Result<Json> list_dap_presets(const CommandContext&, const Args&) {
  Json presets = Json::array();
  for (const auto& preset : dap_presets::PRESETS) presets.push_back(dap_presets::to_json(preset));
  return presets;
}

// Rewrites an existing profile with the preset's formats, folder template and id, keeping its name
// and root. The preset is looked up first, so an unknown preset id fails without touching the
// database. run_sync_plan checks the stored root against the music folders again before a run.
Result<Json> apply_dap_preset_to_device(const CommandContext& context, const Args& args) {
  const int64_t device_id = args.int64(0);
  const std::string& preset_id = args.text(1);
  auto preset = dap_presets::get_preset(preset_id);
  if (!preset) return Err(preset_not_found(preset_id));
  const std::string formats = formats_json(
      support::formats_target_first(preset->supported_formats, preset->transcode_target));
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto device = database.get_device_by_id(device_id);
    if (!device) return Err("Failed to load device: " + device.error());
    // Two levels of result: the outer one failing means the read itself failed, an empty inner one
    // means no row has this id.
    if (!*device) return Err("Device not found");
    // The stored root is kept as it is: the player need not be connected.
    return answer(database.save_device_profile((*device)->name, (*device)->root_path, formats, preset->folder_template,
                                               preset_id));
  });
}

Result<Json> check_ffmpeg_available(const CommandContext&, const Args&) {
  return Json(sync::transcode::ffmpeg_available());
}

}  // namespace

// Handlers read their arguments by position, so the order of each parameter list must match the
// indexes used: for apply_dap_preset_to_device, deviceId is 0 and presetId is 1.
void register_device_commands(CommandTable& table) {
  table.add(state_row("list_device_profiles", {}, [](const CommandContext& context, const Args&) {
    return with_database(context, [](db::Database& database) { return answer(database.list_device_profiles()); });
  }));
  table.add(state_row("save_device_profile",
                      {record_param<models::SaveDeviceProfileInput>("input", "SaveDeviceProfileInput",
                                                                    models::read_save_device_profile_input)},
                      save_device_profile));
  table.add(state_row("delete_device_profile", {int64_param("id")}, [](const CommandContext& context, const Args& a) {
    return with_database(context, [&](db::Database& database) { return answer(database.delete_device(a.int64(0))); });
  }));
  table.add(state_row("apply_dap_preset_to_device", {int64_param("deviceId"), text_param("presetId")},
                      apply_dap_preset_to_device));
  table.add(state_row("list_dap_presets", {}, list_dap_presets));
  table.add(state_row("get_dap_preset", {text_param("presetId")}, get_dap_preset));
  table.add(state_row("list_detected_volumes", {}, list_detected_volumes));
  table.add(state_row("check_ffmpeg_available", {}, check_ffmpeg_available));
}

}  // namespace velquin::commands
