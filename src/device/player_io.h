#pragma once
// What the sync engine and transfer jobs share when they write onto a
// player: the folders they may write in, leftovers of crashed writes, the
// test that the player is still the one the run started on, and the single
// flush that makes a finished run's data durable.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "library/db.h"

namespace velquin::player_io {

inline constexpr std::string_view kDeviceGoneText = "Device root does not exist. Is the device connected?";

// Temporary files of the staged writer older than this are leftovers of a
// crashed or unplugged run and may go; younger ones may belong to a transfer
// that is writing right now.
inline constexpr std::chrono::minutes kStaleStagedAge{10};

// Removes the staged writer's temporary files in `folder` (not below it)
// whose modification time is older than `max_age`. Only regular files whose
// names have the staged pattern are unlinked; errors are ignored.
void remove_stale_staged_files(const std::filesystem::path& folder,
                               std::chrono::seconds max_age = kStaleStagedAge);

// Cleans each folder once per run.
class StaleFileSweeper {
 public:
  void sweep(const std::filesystem::path& folder);

 private:
  std::set<std::string> swept_;
};

// The root's own entry (lstat): file system and inode, fixed at the start of
// a run. An unmounted card leaves its mount-point folder behind, on the
// parent file system: the identity then differs, and so it does for a root
// folder replaced by another one.
struct RootIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};
Result<RootIdentity> root_identity(const std::filesystem::path& root);
bool root_still_present(const std::filesystem::path& root, const RootIdentity& identity);

// Makes the files written in a run durable with one flush of the player's
// file system (syncfs on Linux; on macOS, where there is no such call, a
// full flush of each written file). "Failed to flush the device: {}".
Status flush_device(const std::filesystem::path& root, const std::vector<std::filesystem::path>& written);

// "2026-05-01T12:00:00.123Z".
std::string now_rfc3339();

// The extension of a path's file name without its dot, as the engine and the
// transfer worker read a track's or a destination's format; "" when there is
// none or it is not valid UTF-8.
std::string extension_text(const std::filesystem::path& path);

// Whether `path` is exactly the path of a library track (byte-equal text).
Result<bool> is_library_track(db::Database& database, std::string_view path);

// The canonical paths of the stored music folders; folders that cannot be
// resolved are left out.
Result<std::vector<std::filesystem::path>> canonical_music_folders(db::Database& database);

}  // namespace velquin::player_io
