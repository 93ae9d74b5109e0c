// Album art and artist image commands: thin frames over the album-art cache
// and the art columns of the library rows. Files are written or removed
// before the row changes; the rescans hold the database for their whole run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

#include "app/command_support.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "artwork/artist_image.h"
#include "common/file_system.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/utf8.h"
#include "library/album_art.h"
#include "library/album_art_info.h"
#include "library/album_art_pass.h"
#include "library/security.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using json::Json;
using support::answer;
using support::state_row;
using support::with_database;

std::string album_not_found(int64_t album_id) { return "Album " + std::to_string(album_id) + " not found"; }

// The album's art as stored, or "Album N not found".
Result<Json> album_art_info(db::Database& database, int64_t album_id) {
  auto album = database.get_album_by_id(album_id);
  if (!album) return Err(album.error());
  if (!*album) return Err(album_not_found(album_id));
  return Json(models::make_album_art_info((*album)->id, (*album)->art_source, (*album)->art_hash));
}

Result<Json> get_album_art(const CommandContext& context, const Args& args) {
  return with_database(context, [&](db::Database& database) { return album_art_info(database, args.int64(0)); });
}

// One album on request: its local art found again, whatever its source was.
Result<Json> rescan_album_art(const CommandContext& context, const Args& args) {
  const int64_t album_id = args.int64(0);
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto roots = support::music_folder_paths(database);
    if (!roots) return Err(roots.error());
    if (auto processed = album_art::process_album_art(database, album_id, *roots); !processed) {
      return Err(processed.error());
    }
    return album_art_info(database, album_id);
  });
}

// The first stored music folder that holds the path by whole components.
const std::string* holding_folder(const std::vector<std::string>& folders, const std::string& path) {
  for (const auto& folder : folders) {
    if (path_prefix::is_within(path, folder)) return &folder;
  }
  return nullptr;
}

Result<Json> set_album_art_manual(const CommandContext& context, const Args& args) {
  const int64_t album_id = args.int64(0);
  auto canonical = security::validate_path(args.text(1));
  if (!canonical) return Err(canonical.error());
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto folders = support::music_folder_paths(database);
    if (!folders) return Err(folders.error());
    if (holding_folder(*folders, canonical->string()) == nullptr) {
      return Err("Path is not within any allowed music folder");
    }
    auto cached = album_art::cache_art_from_file(*canonical, album_id);
    if (!cached) return Err(cached.error());
    auto updated = database.update_album_art(album_id, "manual", cached->cache_dir, cached->hash);
    if (!updated) return Err(updated.error());
    return album_art_info(database, album_id);
  });
}

// Files first, then the row: a failed deletion leaves the row as it was.
Result<Json> remove_album_art(const CommandContext& context, const Args& args) {
  const int64_t album_id = args.int64(0);
  if (auto removed = album_art::remove_cached_art(album_id); !removed) return Err(removed.error());
  return with_database(context, [&](db::Database& database) {
    return answer(database.update_album_art(album_id, "none", std::nullopt, std::nullopt));
  });
}

// The album-art pass over every album; art the user chose or the art fix
// found stays while its files exist (the pass keeps it).
Result<Json> rescan_all_missing_art(const CommandContext& context, const Args&) {
  return with_database(context, [](db::Database& database) -> Result<Json> {
    auto result = album_art::process_all_album_art(database);
    if (!result) return Err(result.error());
    if (!result->album_errors.empty()) {
      std::fprintf(stderr, "[rescan_art] %zu art errors encountered\n", result->album_errors.size());
    }
    return Json(result->albums_cached);
  });
}

// Any image file on disk, bounded like the album cache's reads; the file is
// written before the lock is taken, so an unknown artist keeps it.
Result<Json> set_artist_image_manual(const CommandContext& context, const Args& args) {
  const int64_t artist_id = args.int64(0);
  auto canonical = security::validate_path(args.text(1));
  if (!canonical) return Err(canonical.error());
  struct stat info{};
  if (::stat(canonical->c_str(), &info) != 0) return Err("Cannot read file: " + last_os_error_text());
  constexpr const char* kTooLarge = "Image file exceeds 20MB limit";
  if (static_cast<std::uint64_t>(info.st_size) > album_art::kMaxImageBytes) return Err(kTooLarge);
  // Reads at most one byte over the limit (a file grown since the check is
  // refused) and never blocks on a FIFO or a device.
  auto bytes = album_art::read_image_file(*canonical, album_art::kMaxImageBytes);
  if (!bytes) return Err("Failed to read file: " + bytes.error());
  if (bytes->size() > album_art::kMaxImageBytes) return Err(kTooLarge);

  const fs::path destination = album_art::artist_image_path(artist_id);
  if (auto written = cache_artist_image_for_review(*bytes, destination); !written) return Err(written.error());
  return with_database(context, [&](db::Database& database) -> Result<Json> {
    auto updated = database.update_artist_image(artist_id, "manual", utf8::to_valid_lossy(destination.string()));
    if (!updated) return Err(updated.error());
    auto artist = database.get_artist_by_id(artist_id);
    if (!artist) return Err(artist.error());
    if (!*artist) return Err("Artist " + std::to_string(artist_id) + " not found");
    return Json(**artist);
  });
}

// The artist's file, removed by its name (not by the row's path). unlink
// rather than remove: a directory in the file's place is an error.
Result<Json> remove_artist_image(const CommandContext& context, const Args& args) {
  const int64_t artist_id = args.int64(0);
  const fs::path file = album_art::artist_image_path(artist_id);
  struct stat info{};
  if (::lstat(file.c_str(), &info) == 0 && ::unlink(file.c_str()) != 0) {
    return Err("Failed to remove image: " + last_os_error_text());
  }
  return with_database(context, [&](db::Database& database) {
    return answer(database.update_artist_image(artist_id, "none", std::nullopt));
  });
}

// Entries the listing yields; an entry that cannot be read is not counted,
// a folder that cannot be listed counts 0.
uint32_t count_entries(const fs::path& dir) {
  auto reader = file_system::DirectoryReader::open(dir.string());
  if (!reader) return 0;
  uint32_t count = 0;
  for (auto entry = reader->next(); entry && *entry; entry = reader->next()) ++count;
  return count;
}

// Writes the 4-byte probe; true when the write succeeded. O_EXCL|O_NOFOLLOW:
// a link or a directory named like the probe counts as not writable and is
// never written through.
bool probe_writable(const fs::path& dir) {
  const fs::path probe = dir / ".write_test";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  const bool written = ::write(fd, "test", 4) == 4;
  const bool closed = ::close(fd) == 0;
  (void)::unlink(probe.c_str());
  return written && closed;
}

ArtCacheDiagnostics diagnose_art_cache() {
  const fs::path dir = album_art::get_art_cache_dir();
  ArtCacheDiagnostics diagnostics;
  diagnostics.cache_dir = utf8::to_valid_lossy(dir.string());
  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    diagnostics.error = "Cache directory does not exist: " + diagnostics.cache_dir;
    return diagnostics;
  }
  diagnostics.exists = true;
  diagnostics.writable = probe_writable(dir);
  diagnostics.file_count = count_entries(dir);
  if (!diagnostics.writable) diagnostics.error = "Cache directory is not writable: " + diagnostics.cache_dir;
  return diagnostics;
}

}  // namespace

void register_art_commands(CommandTable& table) {
  table.add(state_row("get_album_art", {int64_param("albumId")}, get_album_art));
  table.add(state_row("rescan_album_art", {int64_param("albumId")}, rescan_album_art));
  table.add(state_row("set_album_art_manual", {int64_param("albumId"), text_param("imagePath")}, set_album_art_manual));
  table.add(state_row("remove_album_art", {int64_param("albumId")}, remove_album_art));
  table.add(state_row("rescan_all_missing_art", {}, rescan_all_missing_art));
  table.add(state_row("list_albums_missing_art", {}, [](const CommandContext& context, const Args&) {
    return with_database(context, [](db::Database& database) { return answer(database.list_albums_missing_art()); });
  }));
  table.add(state_row("set_artist_image_manual", {int64_param("artistId"), text_param("imagePath")},
                      set_artist_image_manual));
  table.add(state_row("remove_artist_image", {int64_param("artistId")}, remove_artist_image));
  table.add(state_row("list_artists_missing_image", {}, [](const CommandContext& context, const Args&) {
    return with_database(context, [](db::Database& database) { return answer(database.list_artists_missing_image()); });
  }));
  table.add({"get_art_cache_diagnostics", {}, Lane::Ordinary, [](const CommandContext&, const Args&) -> Result<Json> {
               return to_json(diagnose_art_cache());
             }});
}

}  // namespace velquin::commands
