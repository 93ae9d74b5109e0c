// The command surface the page is written against: every registered row must
// match this table (name, argument keys and types in reading order, lane).
// Rows are registered as their commands land.
#include <gtest/gtest.h>

#include <set>

#include "app/commands.h"
#include "app/dispatcher.h"

namespace velquin::commands {
namespace {

// An argument as the table spells it. The type text is compared with what type_text builds from
// the registered ParamSpec, so its wording, spaces and "?" suffix must be exactly what that
// function produces.
struct ExpectedArg {
  const char* key;
  const char* type;  // "int64", "uint32", "text", "list of int64", or a record name; "?" suffix = optional
};

// The order of args matters, because the row test compares them by index with the registered
// params. The order of the rows does not: rows are looked up by name or gathered into sets.
struct ExpectedRow {
  const char* name;
  std::vector<ExpectedArg> args;
  Lane lane;
};

constexpr Lane O = Lane::Ordinary;
// Three rows use this lane: get_audio_server_port, cancel_art_fix and cancel_sync_job. The name of
// a command does not decide it, as cancel_transfer_job is expected on the ordinary lane.
constexpr Lane C = Lane::Control;

// Built on the first call and kept for the life of the process, so callers may hold a pointer to a
// row, as the row test does. Adding or removing a command here also means changing the literal 57
// in the tests below.
const std::vector<ExpectedRow>& command_surface() {
  static const std::vector<ExpectedRow> rows = {
      {"scan_library", {}, O},
      {"search_tracks", {{"query", "text"}, {"filters", "SearchFilters?"}}, O},
      {"get_album_list", {}, O},
      {"get_artist_list", {}, O},
      {"get_library_stats", {}, O},
      {"list_music_folders", {}, O},
      {"add_music_folder", {{"path", "text"}}, O},
      {"remove_music_folder", {{"id", "int64"}}, O},
      {"get_playlists", {}, O},
      {"create_playlist", {{"name", "text"}}, O},
      {"delete_playlist", {{"id", "int64"}}, O},
      {"rename_playlist", {{"id", "int64"}, {"name", "text"}}, O},
      {"get_playlist_tracks", {{"playlistId", "int64"}}, O},
      {"add_track_to_playlist", {{"playlistId", "int64"}, {"trackId", "int64"}}, O},
      {"remove_track_from_playlist", {{"playlistId", "int64"}, {"trackId", "int64"}}, O},
      {"get_album_tracks", {{"album", "text"}, {"albumArtist", "text"}}, O},
      {"get_artist_tracks", {{"artist", "text"}}, O},
      {"get_recently_added", {{"limit", "uint32?"}}, O},
      {"reveal_in_file_manager", {{"path", "text"}}, O},
      {"get_audio_server_port", {}, C},
      {"get_album_art", {{"albumId", "int64"}}, O},
      {"rescan_album_art", {{"albumId", "int64"}}, O},
      {"set_album_art_manual", {{"albumId", "int64"}, {"imagePath", "text"}}, O},
      {"remove_album_art", {{"albumId", "int64"}}, O},
      {"rescan_all_missing_art", {}, O},
      {"list_albums_missing_art", {}, O},
      {"set_artist_image_manual", {{"artistId", "int64"}, {"imagePath", "text"}}, O},
      {"remove_artist_image", {{"artistId", "int64"}}, O},
      {"list_artists_missing_image", {}, O},
      {"get_art_cache_diagnostics", {}, O},
      {"start_art_fix", {{"options", "ArtFixJobOptions"}}, O},
      {"get_art_fix_status", {{"jobId", "int64"}}, O},
      {"pause_art_fix", {{"jobId", "int64"}}, O},
      {"resume_art_fix", {{"jobId", "int64"}}, O},
      {"cancel_art_fix", {{"jobId", "int64"}}, C},
      {"get_art_fix_review_queue", {{"jobId", "int64"}}, O},
      {"submit_art_fix_review", {{"jobId", "int64"}, {"itemId", "int64"}, {"choice", "ReviewChoice"}}, O},
      {"list_device_profiles", {}, O},
      {"save_device_profile", {{"input", "SaveDeviceProfileInput"}}, O},
      {"delete_device_profile", {{"id", "int64"}}, O},
      {"apply_dap_preset_to_device", {{"deviceId", "int64"}, {"presetId", "text"}}, O},
      {"list_dap_presets", {}, O},
      {"get_dap_preset", {{"presetId", "text"}}, O},
      {"list_detected_volumes", {}, O},
      {"check_ffmpeg_available", {}, O},
      {"build_sync_plan", {{"input", "SyncPlanInput"}}, O},
      {"run_sync_plan", {{"plan", "SyncPlan"}}, O},
      {"cancel_sync_job", {{"jobId", "int64"}}, C},
      {"get_sync_job", {{"jobId", "int64"}}, O},
      {"get_device_content", {{"deviceRoot", "text"}}, O},
      {"get_synced_content_ids", {{"deviceRoot", "text"}}, O},
      {"delete_device_track", {{"deviceRoot", "text"}, {"destPath", "text"}}, O},
      {"create_transfer_job", {{"deviceId", "int64"}, {"trackIds", "list of int64"}}, O},
      {"retry_transfer_job", {{"jobId", "int64"}}, O},
      {"cancel_transfer_job", {{"jobId", "int64"}}, O},
      {"list_transfer_jobs", {{"status", "text?"}}, O},
      {"get_transfer_job_detail", {{"jobId", "int64"}}, O},
  };
  return rows;
}

// Writes a registered parameter in the table's notation: an optional UInt32 becomes "uint32?", and
// an optional record named SearchFilters becomes "SearchFilters?". A type without a case leaves
// the text empty, which matches no row and so fails the comparison.
std::string type_text(const ParamSpec& param) {
  std::string text;
  switch (param.type) {
    case ArgType::Int64: text = "int64"; break;
    case ArgType::UInt32: text = "uint32"; break;
    case ArgType::Text: text = "text"; break;
    case ArgType::Int64List: text = "list of int64"; break;
    case ArgType::Record: text = param.record_name; break;
  }
  return param.optional ? text + "?" : text;
}

// Counted on what the dispatcher registers, so a registration that goes
// missing fails here and not only against this file's own table.
TEST(CommandTable, TheSurfaceHas57DistinctNames) {
  CommandTable table;
  register_commands(table);
  std::set<std::string> names;
  for (const CommandSpec& spec : table.rows()) names.insert(spec.name);
  // The set drops repeated names, so this counts distinct ones. The literal matters: if a command
  // vanished from both the registration and the table, 56 would still equal 56, but neither equals
  // 57.
  EXPECT_EQ(names.size(), 57u);
  EXPECT_EQ(command_surface().size(), 57u);
}

// The dispatcher registers the whole surface: every name, once.
TEST(CommandTable, RegisterCommandsRegistersExactlyTheSurface) {
  CommandTable table;
  register_commands(table);
  std::set<std::string> registered;
  for (const CommandSpec& spec : table.rows()) registered.insert(spec.name);
  std::set<std::string> surface;
  for (const auto& row : command_surface()) surface.insert(row.name);
  EXPECT_EQ(registered, surface);
  // The two sets above cannot show a name registered twice: 58 rows with 57 names would still
  // compare equal. The row count catches that.
  EXPECT_EQ(table.rows().size(), 57u);
}

TEST(CommandTable, EveryRegisteredRowMatchesTheSurface) {
  CommandTable table;
  register_commands(table);
  for (const CommandSpec& spec : table.rows()) {
    SCOPED_TRACE(spec.name);
    const ExpectedRow* expected = nullptr;
    // The scan runs on after a match, so the last row with the name would win. Names are distinct
    // as long as the two tests above pass: 57 rows that yield the same set as 57 registered names.
    for (const auto& row : command_surface()) {
      if (spec.name == row.name) expected = &row;
    }
    // A fatal check, since expected is dereferenced from here on; the first unknown command ends
    // the whole test.
    ASSERT_NE(expected, nullptr) << "registered command missing from the surface";
    // The counts must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(spec.params.size(), expected->args.size());
    for (size_t i = 0; i < spec.params.size(); ++i) {
      EXPECT_EQ(spec.params[i].key, expected->args[i].key) << "argument " << i;
      EXPECT_EQ(type_text(spec.params[i]), expected->args[i].type) << "argument " << i;
      if (spec.params[i].type == ArgType::Record) {
        EXPECT_TRUE(spec.params[i].read_record);
      }
    }
    EXPECT_EQ(spec.lane, expected->lane);
    EXPECT_TRUE(spec.handler);
  }
}

// Each group registers exactly its own commands, every one of them (the
// test above then compares each row with the surface).
TEST(CommandTable, EachGroupRegistersAllOfItsCommands) {
  struct Group {
    const char* name;
    void (*register_group)(CommandTable&);
    std::set<std::string> commands;
  };
  // The five groups hold 19, 8, 4, 10 and 7 commands, 48 in all. The other nine of the surface,
  // such as get_audio_server_port and the transfer job commands, belong to no group listed here
  // and are covered by the tests above only.
  const std::vector<Group> groups = {
      {"library",
       register_library_commands,
       {"scan_library", "search_tracks", "get_album_list", "get_artist_list", "get_library_stats", "list_music_folders",
        "add_music_folder", "remove_music_folder", "get_playlists", "create_playlist", "delete_playlist",
        "rename_playlist", "get_playlist_tracks", "add_track_to_playlist", "remove_track_from_playlist",
        "get_album_tracks", "get_artist_tracks", "get_recently_added", "reveal_in_file_manager"}},
      {"device",
       register_device_commands,
       {"list_device_profiles", "save_device_profile", "delete_device_profile", "apply_dap_preset_to_device",
        "list_dap_presets", "get_dap_preset", "list_detected_volumes", "check_ffmpeg_available"}},
      {"sync", register_sync_commands, {"build_sync_plan", "run_sync_plan", "cancel_sync_job", "get_sync_job"}},
      {"art",
       register_art_commands,
       {"get_album_art", "rescan_album_art", "set_album_art_manual", "remove_album_art", "rescan_all_missing_art",
        "list_albums_missing_art", "set_artist_image_manual", "remove_artist_image", "list_artists_missing_image",
        "get_art_cache_diagnostics"}},
      {"art-fix",
       register_art_fix_commands,
       {"start_art_fix", "get_art_fix_status", "pause_art_fix", "resume_art_fix", "cancel_art_fix",
        "get_art_fix_review_queue", "submit_art_fix_review"}},
  };
  for (const auto& group : groups) {
    SCOPED_TRACE(group.name);
    // A fresh table for each group, so a command registered by the wrong group shows up as an
    // extra name in one set and a missing one in the other.
    CommandTable table;
    group.register_group(table);
    std::set<std::string> registered;
    for (const auto& spec : table.rows()) registered.insert(spec.name);
    EXPECT_EQ(registered, group.commands);
    EXPECT_EQ(table.rows().size(), group.commands.size());
  }
  // A group may be complete on its own and still not be called by register_commands; looking up
  // each name in the full table shows that it is.
  CommandTable all;
  register_commands(all);
  for (const auto& group : groups) {
    for (const auto& name : group.commands) EXPECT_NE(all.find(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace velquin::commands
