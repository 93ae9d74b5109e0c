/*
 * Holds the shared rule for user-given names and the small pieces command groups reuse: table
 * rows, format order and folder paths.
 */
#include "app/command_support.h"

#include <algorithm>

#include "common/utf8.h"

namespace velquin::commands::support {

std::string normalize_name(std::string_view text) {
  // Outlives the branch because text, and then trimmed, may view its bytes.
  std::string valid;
  if (!utf8::is_valid(text)) {
    valid = utf8::to_valid_lossy(text);
    text = valid;
  }
  std::string_view trimmed = utf8::trim(text);
  // The test counts bytes but the cut counts code points: 150 two-byte characters are 300 bytes,
  // yet all 150 stay.
  if (trimmed.size() > kMaxNameBytes) trimmed = utf8::take_code_points(trimmed, kMaxNameBytes);
  return std::string(trimmed);
}

CommandSpec state_row(std::string name, std::vector<ParamSpec> params, Handler handler) {
  return {std::move(name), std::move(params), Lane::Ordinary, std::move(handler)};
}

std::vector<std::string> formats_target_first(std::vector<std::string> formats, const std::string& target) {
  auto found = std::find(formats.begin(), formats.end(), target);
  if (found != formats.end()) {
    // With [mp3, flac, aac] and target aac, this gives [aac, mp3, flac].
    std::rotate(formats.begin(), found, found + 1);
  } else {
    formats.insert(formats.begin(), target);
  }
  return formats;
}

Result<std::vector<std::string>> music_folder_paths(db::Database& database) {
  auto folders = database.list_music_folders();
  if (!folders) return Err(folders.error());
  std::vector<std::string> paths;
  paths.reserve(folders->size());
  for (auto& folder : *folders) paths.push_back(std::move(folder.path));
  return paths;
}

}  // namespace velquin::commands::support
