#pragma once
// Where a library track goes on a player: the file extension it is known by
// and its path under the player's root, made quickly for long runs of tracks
// of one album.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "library/models.h"
#include "library/track_selection.h"

namespace velquin::track_path {

// The extension a track's file has when its file name has none (no dot, or
// only a leading one) or it is not UTF-8.
inline constexpr std::string_view kDefaultExtension = "mp3";

// The text after the last dot of the file name, Unicode lower-cased, else
// kDefaultExtension. "name." has the empty extension.
std::string track_extension(std::string_view path);

// The text of sanitize::build_device_track_path under one root, with the
// album folder (two name clean-ups and four joins onto the root) made once
// for each run of tracks of one album: the file name never depends on
// artist or album. Keeps the last folder, so one builder serves one thread.
class TrackPathBuilder {
 public:
  explicit TrackPathBuilder(std::filesystem::path root);

  std::string build(const models::Track& track, std::string_view extension);
  std::string build(const track_selection::SelectedTrack& track, std::string_view extension);

 private:
  std::string build(const std::string& artist, const std::string& album, std::optional<int32_t> track_no,
                    const std::string& title, std::string_view extension);

  std::filesystem::path root_;
  std::string bare_prefix_;  // "Music/<no artist>/<no album>/"
  std::optional<std::string> folder_;
  std::string artist_;
  std::string album_;
};

}  // namespace velquin::track_path
