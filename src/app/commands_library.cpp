// Library, folder and playlist commands: thin frames around the library
// queries, plus the checks of their own (the name rule, a new music folder's
// checks) and showing a folder in the desktop's file manager.
#include <filesystem>
#include <system_error>

#include "app/audio_server.h"
#include "app/command_support.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/process.h"
#include "common/utf8.h"
#include "library/models.h"
#include "library/scanner.h"
#include "library/search_filters.h"
#include "library/security.h"

namespace velquin::commands {
namespace {

using json::Json;
using support::answer;
using support::state_row;
using support::with_database;

constexpr uint32_t kDefaultRecentLimit = 20;

#if defined(__APPLE__)
constexpr const char* kFileManagerProgram = "open";
#else
constexpr const char* kFileManagerProgram = "xdg-open";
#endif

// The media server serves only files inside the stored folders; every folder
// change hands it the new list while the database is still held (database
// before the media server's list). A failed read keeps the served list and
// changes nothing in the answer: the folder row is already written.
void refresh_media_folders(db::Database& database) { (void)audio_server::set_allowed_folders_from(database); }

// The whole scan runs under the database lock; problems with single files
// or folders are lines in `errors`, never a failed command.
Result<Json> scan_library(const CommandContext& context, const Args&) {
  return with_database(context, [&context](db::Database& database) -> Result<Json> {
    scanner::ScanOptions options;
    options.list_directory = context.state->list_directory;
    auto summary = scanner::scan_allowed_folders(database, options);
    if (!summary) return Err(summary.error());
    ScanResponse response;
    response.files_found = summary->found;
    response.files_indexed = summary->indexed;
    response.files_skipped = summary->skipped;
    response.files_removed = summary->removed;
    response.art_found = summary->albums_with_art;
    response.errors = std::move(summary->error_lines);
    return to_json(response);
  });
}

Result<Json> add_music_folder(const CommandContext& context, const Args& args) {
  auto canonical = security::validate_path(args.text(0));
  if (!canonical) return Err(canonical.error());
  std::error_code error;
  if (!std::filesystem::is_directory(*canonical, error)) return Err("Path is not a directory");
  const std::string path = canonical->string();
  if (!utf8::is_valid(path)) return Err("Path contains invalid characters");
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto folder = database.add_music_folder(path);
    if (!folder) return Err(folder.error());
    refresh_media_folders(database);
    return Json(*folder);
  });
}

Result<Json> remove_music_folder(const CommandContext& context, const Args& args) {
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto removed = database.delete_music_folder(args.int64(0));
    if (!removed) return Err(removed.error());
    refresh_media_folders(database);
    return Json(nullptr);
  });
}

Result<Json> search_tracks(const CommandContext& context, const Args& args) {
  const models::SearchFilters filters = args.optional_value<models::SearchFilters>(1).value_or(models::SearchFilters{});
  return with_database(context, [&](db::Database& database) {
    // The query goes as received: a leading blank is part of the pattern.
    return answer(database.search_tracks(args.text(0), filters));
  });
}

Result<Json> create_playlist(const CommandContext& context, const Args& args) {
  const std::string name = support::normalize_name(args.text(0));
  if (name.empty()) return Err("Playlist name cannot be empty");
  return with_database(context, [&](db::Database& database) { return answer(database.create_playlist(name)); });
}

Result<Json> rename_playlist(const CommandContext& context, const Args& args) {
  const std::string name = support::normalize_name(args.text(1));
  if (name.empty()) return Err("Playlist name cannot be empty");
  return with_database(context,
                       [&](db::Database& database) { return answer(database.rename_playlist(args.int64(0), name)); });
}

// The folder to show for a validated path: a regular file's parent (the
// path itself when it has none), anything else as it is.
std::filesystem::path folder_to_reveal(const std::filesystem::path& canonical) {
  std::error_code error;
  if (std::filesystem::is_regular_file(canonical, error) && canonical.has_parent_path() &&
      canonical.parent_path() != canonical) {
    return canonical.parent_path();
  }
  return canonical;
}

Result<Json> reveal_in_file_manager(const CommandContext&, const Args& args) {
  auto canonical = security::validate_path(args.text(0));
  if (!canonical) return Err(canonical.error());
  // No shell and the folder as the only argument; the launcher reaps the
  // child (waitpid on its pid alone) so none is left a zombie, and nothing
  // waits for the file manager here.
  auto started = process::start_detached({kFileManagerProgram, folder_to_reveal(*canonical).string()});
  if (!started) return Err("Failed to open Finder: " + started.error().message);
  return Json(nullptr);
}

// A command that only runs `query(database)` and answers its value.
template <class Query>
Handler database_query(Query query) {
  return [query](const CommandContext& context, const Args& args) -> Result<Json> {
    return with_database(context, [&](db::Database& database) { return answer(query(database, args)); });
  };
}

// A command that answers a list of tracks, possibly tens of thousands: the
// query runs under the database lock, the answer's text is written after the
// lock is let go.
template <class Query>
CommandSpec track_list_row(std::string name, std::vector<ParamSpec> params, Query query) {
  return state_row(std::move(name), std::move(params),
                   [query](const CommandContext& context, const Args& args) -> Result<Answer> {
                     auto tracks = with_database<std::vector<models::Track>>(
                         context, [&](db::Database& database) { return query(database, args); });
                     if (!tracks) return Err(std::move(tracks.error()));
                     return Answer::from_text(models::to_json_text(*tracks));
                   });
}

}  // namespace

void register_library_commands(CommandTable& table) {
  table.add(state_row("scan_library", {}, scan_library));
  table.add(state_row("search_tracks",
                      {text_param("query"), optional(record_param<models::SearchFilters>("filters", "SearchFilters",
                                                                                         models::read_search_filters))},
                      search_tracks));
  table.add(state_row("get_album_list", {},
                      database_query([](db::Database& db, const Args&) { return db.get_album_list(); })));
  table.add(state_row("get_artist_list", {},
                      database_query([](db::Database& db, const Args&) { return db.get_artist_list(); })));
  table.add(state_row("get_library_stats", {},
                      database_query([](db::Database& db, const Args&) { return db.get_library_stats(); })));
  table.add(state_row("list_music_folders", {},
                      database_query([](db::Database& db, const Args&) { return db.list_music_folders(); })));
  table.add(state_row("add_music_folder", {text_param("path")}, add_music_folder));
  table.add(state_row("remove_music_folder", {int64_param("id")}, remove_music_folder));
  table.add(
      state_row("get_playlists", {}, database_query([](db::Database& db, const Args&) { return db.get_playlists(); })));
  table.add(state_row("create_playlist", {text_param("name")}, create_playlist));
  table.add(state_row("delete_playlist", {int64_param("id")},
                      database_query([](db::Database& db, const Args& a) { return db.delete_playlist(a.int64(0)); })));
  table.add(state_row("rename_playlist", {int64_param("id"), text_param("name")}, rename_playlist));
  table.add(track_list_row("get_playlist_tracks", {int64_param("playlistId")},
                           [](db::Database& db, const Args& a) { return db.get_playlist_tracks(a.int64(0)); }));
  table.add(state_row("add_track_to_playlist", {int64_param("playlistId"), int64_param("trackId")},
                      database_query([](db::Database& db, const Args& a) {
                        return db.add_track_to_playlist(a.int64(0), a.int64(1));
                      })));
  table.add(state_row("remove_track_from_playlist", {int64_param("playlistId"), int64_param("trackId")},
                      database_query([](db::Database& db, const Args& a) {
                        return db.remove_track_from_playlist(a.int64(0), a.int64(1));
                      })));
  table.add(track_list_row("get_album_tracks", {text_param("album"), text_param("albumArtist")},
                           [](db::Database& db, const Args& a) { return db.get_album_tracks(a.text(0), a.text(1)); }));
  table.add(track_list_row("get_artist_tracks", {text_param("artist")},
                           [](db::Database& db, const Args& a) { return db.get_artist_tracks(a.text(0)); }));
  table.add(
      track_list_row("get_recently_added", {optional(uint32_param("limit"))}, [](db::Database& db, const Args& a) {
        return db.get_recently_added(a.optional_value<uint32_t>(0).value_or(kDefaultRecentLimit));
      }));
  table.add({"reveal_in_file_manager", {text_param("path")}, Lane::Ordinary, reveal_in_file_manager});
}

}  // namespace velquin::commands
