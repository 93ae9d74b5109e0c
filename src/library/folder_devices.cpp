/*
 * Keeps a map from folder path to file-system id and carries it between runs in a text file: a
 * format line, then one line per folder with two decimal numbers and the path in hex. load() fills
 * the map, record() and keep_only() change it and set changed_, and save() writes the file only
 * when that flag is set, so changes not followed by save() are lost.
 */
#include "library/folder_devices.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <charconv>
#include <cstring>
#include <set>
#include <sstream>
#include <system_error>

#include "common/file_read.h"
#include "common/paths.h"
#include "common/staged_write.h"

namespace velquin::folder_devices {
namespace {

constexpr std::string_view kFormat = "music folder devices 1";

// Folder paths are written as hexadecimal bytes, so any byte (a newline, a
// space) survives the line format.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Bytes are taken as unsigned so that one of 0x80 or above cannot give a negative index: 0xE9
  // becomes "e9".
  for (const unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // Both checks are needed: from_chars stops at the first non-digit without an error, so "4g"
    // gives 4 and an end one character short.
    if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    bytes += static_cast<char>(value);
  }
  return bytes;
}

}  // namespace

std::optional<FileSystemId> file_system_of(const std::string& path) {
  struct stat info{};
  struct statvfs volume{};
  if (::stat(path.c_str(), &info) != 0 || ::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
  return FileSystemId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(volume.f_fsid)};
}

std::filesystem::path record_path() { return paths::app_cache_dir() / "music_folder_devices"; }

FolderDevices FolderDevices::load() {
  FolderDevices devices;
  auto bytes = file_read::read_whole_file(record_path());
  if (!bytes) return devices;
  std::istringstream lines(*bytes);
  std::string line;
  // A different first line makes the whole record count as empty.
  if (!std::getline(lines, line) || line != kFormat) return devices;
  while (std::getline(lines, line)) {
    // "<device> <file system> <hex path>"
    std::istringstream fields(line);
    FileSystemId id;
    std::string hex;
    // A line that does not parse costs just its own folder. Filling the map directly leaves
    // changed_ false, so an unaltered record is not written back.
    if (!(fields >> id.device >> id.file_system >> hex)) continue;
    if (auto folder = from_hex(hex)) devices.folders_[*folder] = id;
  }
  return devices;
}

std::optional<FileSystemId> FolderDevices::recorded(std::string_view folder) const {
  const auto found = folders_.find(folder);
  if (found == folders_.end()) return std::nullopt;
  return found->second;
}

void FolderDevices::record(const std::string& folder, FileSystemId id) {
  auto [entry, added] = folders_.try_emplace(folder, id);
  if (!added && entry->second == id) return;
  entry->second = id;
  changed_ = true;
}

void FolderDevices::keep_only(std::span<const std::string> folders) {
  const std::set<std::string_view> configured(folders.begin(), folders.end());
  std::erase_if(folders_, [&](const auto& entry) {
    const bool gone = !configured.contains(entry.first);
    // The "or" keeps a change noted earlier, by record() or for a previous entry, when this entry
    // stays.
    changed_ = changed_ || gone;
    return gone;
  });
}

void FolderDevices::save() const {
  if (!changed_) return;
  std::string text(kFormat);
  text += '\n';
  for (const auto& [folder, id] : folders_) {
    text += std::to_string(id.device) + ' ' + std::to_string(id.file_system) + ' ' + to_hex(folder) + '\n';
  }
  std::error_code ignored;
  std::filesystem::create_directories(record_path().parent_path(), ignored);
  (void)staged_write_bytes(record_path(), text);  // without a record, folders keep their tracks
}

}  // namespace velquin::folder_devices
