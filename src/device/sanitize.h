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
// Nothing here keeps state; every function may run on any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velquin::sanitize {

// The longest component, in UTF-8 bytes, written on a player.
inline constexpr std::size_t kMaxComponentBytes = 255;

// One path component safe for a player's file system; never empty.
std::string sanitize_filename(std::string_view name);

// <root>/Music/<artist>/<album>/<"NN - title.ext" or "title.ext">.
std::filesystem::path build_device_track_path(const std::filesystem::path& device_root,
                                              std::string_view artist, std::string_view album,
                                              std::optional<std::int32_t> track_number,
                                              std::string_view title, std::string_view extension);

// <root>/Playlists/<name>.m3u.
std::filesystem::path build_playlist_path(const std::filesystem::path& device_root,
                                          std::string_view playlist_name);

// Whether a path may be written or deleted on the player: no NUL, no ".."
// component, under the device root by whole components (neither path is made
// canonical), and no symbolic link at any prefix of the path, from "/" down to
// the path itself. Prefixes that do not exist yet pass.
bool is_safe_device_path(const std::filesystem::path& path,
                         const std::filesystem::path& device_root);

// The target relative to the folder, with "/" separators ("../Music/A/B/x.mp3").
std::string make_relative_path(const std::filesystem::path& folder,
                               const std::filesystem::path& target);

// One playlist line pair: the title to show, then the path.
using M3uEntry = std::pair<std::string, std::string>;

// "#EXTM3U\n" then "#EXTINF:-1,<title>\n<path>\n" per entry: LF only, no BOM.
// A carriage return or line feed inside a title is written as a space, so a
// multi-line title tag cannot add bogus path lines.
std::string generate_m3u_content(std::span<const M3uEntry> entries);

}  // namespace velquin::sanitize
