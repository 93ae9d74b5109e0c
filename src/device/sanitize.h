#pragma once
// Names and paths written on a player, and the text of its M3U playlists.
//
// The layout under a device root is fixed:
//   Music/<artist>/<album>/<NN - title.ext>   track files
//   Music/<artist>/<album>/cover.jpg          album covers
//   Playlists/<name>.m3u                      extended M3U playlists
//   .velquin/manifest.json                    the device manifest
// Every component is made safe for the FAT, exFAT and HFS+ volumes that
// players use, and fits 255 bytes of UTF-8 (its extension included). A name
// changed here changes manifest keys on users' players, so the rules are exact.
//
// Nothing here keeps state but a DevicePathChecker; every function may run
// on any thread.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text_map.h"

namespace velquin::sanitize {

// The longest component, in UTF-8 bytes, written on a player.
inline constexpr std::size_t kMaxComponentBytes = 255;

// One path component safe for a player's file system; never empty.
std::string sanitize_filename(std::string_view name);

// <root>/Music/<artist>/<album>/<"NN - title.ext" or "title.ext">.
std::filesystem::path build_device_track_path(const std::filesystem::path& device_root, std::string_view artist,
                                              std::string_view album, std::optional<std::int32_t> track_number,
                                              std::string_view title, std::string_view extension);

// <root>/Playlists/<name>.m3u; a copy number above 1 adds " (N)" before
// ".m3u" (the name is cut shorter to leave room for it).
std::filesystem::path build_playlist_path(const std::filesystem::path& device_root, std::string_view playlist_name,
                                          int copy_number = 1);

// A playlist to place on the player.
struct PlaylistName {
  std::int64_t id = 0;
  std::string_view name;
};

// The M3U file of each playlist, by id. Names that sanitize to the same file
// (compared without case, as FAT and exFAT volumes do) would overwrite each
// other, so in the order of their ids the first keeps the plain name and each
// later one gets the first free " (2)", " (3)" ... A playlist listed twice
// gets one file.
std::map<std::int64_t, std::filesystem::path> assign_playlist_paths(const std::filesystem::path& device_root,
                                                                    std::span<const PlaylistName> playlists);

// Whether a path may be written or deleted on the player: no NUL, no ".."
// component, under the device root by whole components (neither path is made
// canonical), and no symbolic link at any prefix of the path, from "/" down to
// the path itself. Prefixes that do not exist yet pass.
bool is_safe_device_path(const std::filesystem::path& path, const std::filesystem::path& device_root);

// The status of a path's own entry (links not followed), when it could be read.
struct EntryStatus {
  bool exists = false;
  struct stat info{};
};

// is_safe_device_path for many paths under one root, with the status of
// every folder prefix read once per checker instead of once per path: the
// tracks of one album share all their folders, so a track costs one status
// read of its own file. Valid while the player's folders do not change (a
// plan is built under the database lock, which keeps the sync engine out).
class DevicePathChecker {
 public:
  explicit DevicePathChecker(std::string_view device_root);
  DevicePathChecker(const DevicePathChecker&) = delete;
  DevicePathChecker& operator=(const DevicePathChecker&) = delete;

  // Whether the path is safe; when it is and leaf is given, *leaf holds the
  // status of the path's own entry. A safe path has no link anywhere, so that
  // status is also what following links would give.
  bool check(std::string_view path, EntryStatus* leaf = nullptr);

  // The same verdict for a path whose own entry's status is already known.
  bool check_known(std::string_view path, const struct stat& own);

  // A folder already seen to be a real folder (not a link).
  void note_folder(std::string_view path);

 private:
  enum class Prefix { kPresent, kMissing, kLink };
  struct FolderVerdict {
    bool safe = true;
    bool missing = false;  // some folder on the way does not exist
  };
  template <class Value>
  using TextMap = text_map::TextMap<Value>;

  bool check_text_and_folders(std::string_view path, FolderVerdict& folder);
  FolderVerdict folder_verdict(std::string_view folder_text, std::size_t folder_count);
  Prefix prefix_state(std::string_view prefix);

  std::vector<std::string_view> root_components_;
  std::string root_;
  // Scratch space of one check, kept to spare an allocation per path.
  std::vector<std::string_view> parts_;
  std::vector<std::size_t> ends_;
  TextMap<Prefix> prefixes_;
  TextMap<FolderVerdict> folders_;
};

// The target relative to the folder, with "/" separators ("../Music/A/B/x.mp3").
std::string make_relative_path(const std::filesystem::path& folder, const std::filesystem::path& target);

// One playlist line pair: the title to show, then the path.
using M3uEntry = std::pair<std::string, std::string>;

// "#EXTM3U\n" then "#EXTINF:-1,<title>\n<path>\n" per entry: LF only, no BOM.
// A carriage return or line feed inside a title is written as a space, so a
// multi-line title tag cannot add bogus path lines.
std::string generate_m3u_content(std::span<const M3uEntry> entries);

}  // namespace velquin::sanitize
