#include "device/sanitize.h"

#include <sys/stat.h>

#include <array>
#include <set>
#include <vector>

#include "common/unicode_case.h"
#include "common/utf8.h"

namespace velquin::sanitize {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknown = "Unknown";
// The cut keeps this many characters once a name is over this many bytes.
constexpr std::size_t kCutLength = 200;

bool is_forbidden_character(char32_t cp) {
  switch (cp) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|': return true;
    default: return false;
  }
}

bool is_control_character(char32_t cp) { return cp < 0x20 || cp == 0x7F; }

bool is_blank(std::string_view text) { return utf8::trim(text).empty(); }

void trim_trailing_dots_and_spaces(std::string& text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
}

// The stem before the first ".", compared upper-cased. ASCII upper-casing is
// exact here: no other code point upper-cases into these ASCII-only names.
bool is_reserved_device_name(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  const std::string_view stem = name.substr(0, name.find('.'));
  if (stem.size() > 4) return false;
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view reserved : kReserved) {
    if (upper == reserved) return true;
  }
  return false;
}

// The longest prefix of valid UTF-8 that fits max_bytes and ends on a
// character boundary.
std::string_view take_bytes_on_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The five steps of sanitize_filename, with the final byte limit as a
// parameter so that a file name can leave room for its extension.
std::string sanitize_component(std::string_view raw, std::size_t max_bytes) {
  std::string valid;
  if (!utf8::is_valid(raw)) {
    valid = utf8::to_valid_lossy(raw);
    raw = valid;
  }
  // 1. Blank names.
  if (is_blank(raw)) return std::string(kUnknown);

  // 2. Character pass over the name as given (leading white space stays).
  std::string result;
  result.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const char32_t cp = *utf8::decode_next(raw, pos);
    if (is_forbidden_character(cp)) {
      result += '_';
    } else if (cp == U'.') {
      result += result.empty() ? '_' : '.';
    } else if (!is_control_character(cp)) {
      utf8::append(result, cp);
    }
  }

  // 3. Trailing dots and spaces.
  trim_trailing_dots_and_spaces(result);
  if (result.empty()) return std::string(kUnknown);

  // 4. Reserved device names keep their case behind a "_".
  if (is_reserved_device_name(result)) result.insert(0, "_");

  // 5. Length: a long name keeps its first 200 characters; a name still over
  // the byte limit is cut further on a character boundary. Names within both
  // limits are never touched, so existing manifest keys stay valid.
  bool cut = false;
  if (result.size() > kCutLength) {
    result = std::string(utf8::take_code_points(result, kCutLength));
    cut = true;
  }
  if (result.size() > max_bytes) {
    result = std::string(take_bytes_on_boundary(result, max_bytes));
    cut = true;
  }
  if (cut) {
    trim_trailing_dots_and_spaces(result);
    if (result.empty()) return std::string(kUnknown);
  }
  return result;
}

std::size_t budget_before_extension(std::string_view extension) {
  const std::size_t suffix = extension.size() + 1;
  return suffix < kMaxComponentBytes ? kMaxComponentBytes - suffix : 1;
}

std::string two_digit_number(std::int32_t number) {
  if (number >= 0 && number < 10) return "0" + std::to_string(number);
  return std::to_string(number);
}

// Removes every occurrence of `needle`, scanning left to right.
void erase_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(needle, pos);
    if (found == std::string::npos) break;
    out.append(text, pos, found - pos);
    pos = found + needle.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// Components of a path; a trailing separator adds no component.
std::vector<fs::path> components_of(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string component_text(const fs::path& part) { return utf8::to_valid_lossy(part.native()); }

std::string join_components(const std::vector<fs::path>& parts, std::size_t first) {
  std::string text;
  for (std::size_t i = first; i < parts.size(); ++i) {
    const std::string part = component_text(parts[i]);
    if (part == "/") {
      text += '/';  // the root of an absolute path
      continue;
    }
    if (!text.empty() && text.back() != '/') text += '/';
    text += part;
  }
  return text;
}

}  // namespace

std::string sanitize_filename(std::string_view name) { return sanitize_component(name, kMaxComponentBytes); }

fs::path build_device_track_path(const fs::path& device_root, std::string_view artist, std::string_view album,
                                 std::optional<std::int32_t> track_number, std::string_view title,
                                 std::string_view extension) {
  const std::string safe_title = sanitize_filename(title);
  const std::string dot_extension = "." + std::string(extension);
  std::string name = track_number ? two_digit_number(*track_number) + " - " + safe_title : safe_title;
  name += dot_extension;
  erase_all(name, dot_extension);
  std::string file_name = sanitize_component(name, budget_before_extension(extension));
  file_name += dot_extension;
  return device_root / "Music" / sanitize_filename(artist) / sanitize_filename(album) / file_name;
}

fs::path build_playlist_path(const fs::path& device_root, std::string_view playlist_name, int copy_number) {
  constexpr std::string_view kExtension = "m3u";
  const std::string copy = copy_number > 1 ? " (" + std::to_string(copy_number) + ")" : "";
  return device_root / "Playlists" /
         (sanitize_component(playlist_name, budget_before_extension(kExtension) - copy.size()) + copy + ".m3u");
}

std::map<std::int64_t, fs::path> assign_playlist_paths(const fs::path& device_root,
                                                       std::span<const PlaylistName> playlists) {
  std::map<std::int64_t, std::string_view> by_id;
  for (const PlaylistName& playlist : playlists) by_id.emplace(playlist.id, playlist.name);
  std::map<std::int64_t, fs::path> paths;
  std::set<std::string> taken;
  for (const auto& [id, name] : by_id) {
    for (int copy = 1;; ++copy) {
      fs::path path = build_playlist_path(device_root, name, copy);
      if (taken.insert(unicode::to_lower(path.filename().native())).second) {
        paths.emplace(id, std::move(path));
        break;
      }
    }
  }
  return paths;
}

bool is_safe_device_path(const fs::path& path, const fs::path& device_root) {
  return DevicePathChecker(device_root.native()).check(path.native());
}

// ---------------------------------------------------------------- checker

namespace {

// Components as the file system library iterates them: "/" for an absolute
// path, then every non-empty segment. ends[i] is where component i ends in
// the text, so text.substr(0, ends[i]) names the prefix up to it.
void split_components(std::string_view text, std::vector<std::string_view>& parts, std::vector<std::size_t>* ends) {
  parts.clear();
  if (ends) ends->clear();
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    parts.push_back(text.substr(0, 1));
    if (ends) ends->push_back(1);
    while (pos < text.size() && text[pos] == '/') ++pos;
  }
  while (pos < text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    parts.push_back(text.substr(pos, next - pos));
    if (ends) ends->push_back(next);
    pos = next;
    while (pos < text.size() && text[pos] == '/') ++pos;
  }
}

}  // namespace

DevicePathChecker::DevicePathChecker(std::string_view device_root) : root_(device_root) {
  split_components(root_, root_components_, nullptr);
}

bool DevicePathChecker::check(std::string_view path, EntryStatus* leaf) {
  FolderVerdict folder;
  if (!check_text_and_folders(path, folder)) return false;
  EntryStatus own;
  if (!folder.missing && !ends_.empty()) {
    // Below a missing folder nothing can exist: skip the read. The entry is
    // named without a trailing "/", which would make lstat follow a link.
    const std::string entry(path.substr(0, ends_.back()));
    own.exists = ::lstat(entry.c_str(), &own.info) == 0;
    if (own.exists && S_ISLNK(own.info.st_mode)) return false;
  }
  if (leaf) *leaf = own;
  return true;
}

bool DevicePathChecker::check_known(std::string_view path, const struct stat& own) {
  FolderVerdict folder;
  if (!check_text_and_folders(path, folder)) return false;
  return !S_ISLNK(own.st_mode);
}

void DevicePathChecker::note_folder(std::string_view path) {
  prefixes_.try_emplace(std::string(path), Prefix::kPresent);
}

bool DevicePathChecker::check_text_and_folders(std::string_view path, FolderVerdict& folder) {
  if (path.find('\0') != std::string_view::npos) return false;
  split_components(path, parts_, &ends_);
  for (std::string_view part : parts_) {
    if (part == "..") return false;
  }
  if (root_components_.size() > parts_.size()) return false;
  for (std::size_t i = 0; i < root_components_.size(); ++i) {
    if (root_components_[i] != parts_[i]) return false;
  }
  if (parts_.size() < 2) return true;
  folder = folder_verdict(path.substr(0, ends_[parts_.size() - 2]), parts_.size() - 1);
  return folder.safe;
}

// The verdict on every folder prefix of a path, memoised by folder text.
DevicePathChecker::FolderVerdict DevicePathChecker::folder_verdict(std::string_view folder_text,
                                                                   std::size_t folder_count) {
  if (auto found = folders_.find(folder_text); found != folders_.end()) return found->second;
  FolderVerdict verdict;
  for (std::size_t i = 0; i < folder_count; ++i) {
    const Prefix state = prefix_state(folder_text.substr(0, ends_[i]));
    if (state == Prefix::kLink) {
      verdict.safe = false;
      break;
    }
    if (state == Prefix::kMissing) {
      // Nothing below a prefix that cannot be read can be read either.
      verdict.missing = true;
      break;
    }
  }
  folders_.emplace(std::string(folder_text), verdict);
  return verdict;
}

DevicePathChecker::Prefix DevicePathChecker::prefix_state(std::string_view prefix) {
  if (auto found = prefixes_.find(prefix); found != prefixes_.end()) return found->second;
  struct stat info{};
  Prefix state = Prefix::kPresent;
  if (::lstat(std::string(prefix).c_str(), &info) != 0) {
    state = Prefix::kMissing;
  } else if (S_ISLNK(info.st_mode)) {
    state = Prefix::kLink;
  }
  prefixes_.emplace(std::string(prefix), state);
  return state;
}

std::string make_relative_path(const fs::path& folder, const fs::path& target) {
  const std::vector<fs::path> folder_parts = components_of(folder);
  const std::vector<fs::path> target_parts = components_of(target);
  std::size_t common = 0;
  while (common < folder_parts.size() && common < target_parts.size() &&
         folder_parts[common].native() == target_parts[common].native()) {
    ++common;
  }
  if (common == folder_parts.size()) {
    std::string text = join_components(target_parts, common);
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return text;
  }
  std::string text;
  for (std::size_t i = common; i < folder_parts.size(); ++i) text += "../";
  return text + join_components(target_parts, common);
}

std::string generate_m3u_content(std::span<const M3uEntry> entries) {
  std::string text = "#EXTM3U\n";
  for (const auto& [title, path] : entries) {
    text += "#EXTINF:-1,";
    for (char c : title) text += (c == '\r' || c == '\n') ? ' ' : c;
    text += '\n';
    text += path;
    text += '\n';
  }
  return text;
}

}  // namespace velquin::sanitize
