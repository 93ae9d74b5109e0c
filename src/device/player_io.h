#pragma once
// What the sync engine and transfer jobs share when they write onto a
// player: the folders they may write in, leftovers of crashed writes, the
// test that the player is still the one the run started on, and the single
// flush that makes a finished run's data durable.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "common/staged_write.h"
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
void remove_stale_staged_files(const std::filesystem::path& folder, std::chrono::seconds max_age = kStaleStagedAge);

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

// The player a run writes on, held open from the start of the run. Every
// folder, file, rename and removal of the run goes relative to this
// descriptor, and before each the root path must still name the same
// folder: a player pulled or lazily unmounted meanwhile ends the run, and
// whatever was already under way lands on the detached player, never in the
// bare mount-point folder on the computer's disk.
class PlayerRoot {
 public:
  PlayerRoot() = default;
  // kDeviceGoneText when the root cannot be opened as a folder.
  static Result<PlayerRoot> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Whether the root path still names the folder opened at the start.
  bool still_present() const;

  // The folder holding `file` (a path below the root), created when missing
  // and `create` is set; no link is followed on the way.
  Result<file_system::UniqueFd> open_parent(const std::filesystem::path& file, bool create) const;
  // The folder `folder` (the root or a path below it).
  Result<file_system::UniqueFd> open_folder(const std::filesystem::path& folder, bool create) const;

 private:
  std::filesystem::path path_;
  file_system::UniqueFd fd_;
  RootIdentity identity_;
};

// A staged-write target on the player: the open folder and the file in it.
struct PlayerTarget {
  file_system::UniqueFd folder;
  StagedTarget target;
};
// Opens (creating) the folder of `file` below the root, after checking the
// root is still the player: kDeviceGoneText when it is not.
Result<PlayerTarget> open_target(const PlayerRoot& root, const std::filesystem::path& file);

// The own entry (links not followed) of `name` in the open folder; nullopt
// when there is none or it cannot be read.
std::optional<struct stat> entry_at(int folder_fd, const std::string& name);
// The target's own entry, read through its open folder.
inline std::optional<struct stat> entry_at(const PlayerTarget& opened) {
  return entry_at(opened.folder.get(), opened.target.name);
}

// Makes the files written in a run durable with one flush of the player's
// file system (syncfs on Linux; on macOS, where there is no such call, a
// full flush of each written file). "Failed to flush the device: {}".
Status flush_device(const std::filesystem::path& root, const std::vector<std::filesystem::path>& written);
// The same through the run's open root.
Status flush_device(const PlayerRoot& root, const std::vector<std::filesystem::path>& written);

// "2026-05-01T12:00:00.123Z".
std::string now_rfc3339();

// The extension of a path's file name without its dot, as the engine and the
// transfer worker read a track's or a destination's format; "" when there is
// none or it is not valid UTF-8.
std::string extension_text(const std::filesystem::path& path);

// Whether `path` is exactly the path of a library track (byte-equal text).
Result<bool> is_library_track(db::Database& database, std::string_view path);

// The stored music folders, resolved; folders that cannot be resolved are
// left out.
Result<file_system::CanonicalFolders> canonical_music_folders(db::Database& database);

}  // namespace velquin::player_io
