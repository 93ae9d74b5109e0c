#pragma once
// What a player holds according to its manifest, and deleting one track file
// from it.
//
// The root check (with its write probe) and the manifest read take no lock;
// the database lock is held only around the library query.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/commands.h"
#include "common/result.h"

namespace velquin::lib {
struct AppState;
}

namespace velquin::commands {

inline constexpr std::string_view kDeviceNotConnected = "Device is not connected";
inline constexpr std::string_view kTraversalNotAllowed = "Invalid path: directory traversal not allowed";
inline constexpr std::string_view kPathTraversalDetected = "Path traversal detected";
inline constexpr std::string_view kOnlyMusicFiles = "Only track files under the device's Music folder can be deleted";
inline constexpr std::string_view kNotRegularFile = "Not a regular file";
inline constexpr std::string_view kSyncRunningOnDevice = "A sync is running on this device";

// Ids per library query when looking up the tracks of a large manifest,
// well inside the statement's parameter limit.
inline constexpr std::size_t kTrackIdChunk = 10000;

Result<DeviceContentResult> get_device_content(lib::AppState& state, std::string_view device_root);
Result<SyncedContentIds> get_synced_content_ids(lib::AppState& state, std::string_view device_root);

// Deletes one track file from the player and drops `dest_path` from its
// manifest. Only a regular file under the root's "Music" folder is removed
// (never a folder or a link), never while a sync writes to that player, and
// never when the root overlaps a music folder of the library.
Status delete_device_track(lib::AppState& state, std::string_view device_root, std::string_view dest_path);

// Removes `folder` when it is empty, then its parent, and so on, stopping at
// the first folder that holds anything, that cannot be listed, or that is
// `root` itself (by whole components) or lies outside it. Only rmdir: never
// anything recursive.
void remove_empty_parents(const std::filesystem::path& folder, const std::filesystem::path& root);

// True when `dest_path` has ".." as a whole segment (split at '/' and '\').
bool has_parent_segment(std::string_view dest_path);

}  // namespace velquin::commands
