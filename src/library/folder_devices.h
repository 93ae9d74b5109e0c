#pragma once
// Which file system each music folder was on the last time a scan found
// audio files in it.
//
// A folder that is still there and readable but holds no audio any more has
// either been emptied or is the bare mount point of a drive that is not
// mounted. Only the first may lose its tracks. A folder found on the same
// file system (device and file-system id) as when its walk last found files
// was emptied; on another one (the mount point's parent file system, or
// another medium mounted there) it is not the folder the tracks came from.
//
// The record lives in one small file in the application's cache folder,
// replaced whole after each scan. Losing it only costs the safe answer: a
// folder without a record keeps its tracks until a scan finds files in it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::folder_devices {

struct FileSystemId {
  uint64_t device = 0;   // st_dev
  uint64_t file_system = 0;  // statvfs's f_fsid: tells apart media that share a device number
  bool operator==(const FileSystemId&) const = default;
};

// The file system `path` lies on, or none when it cannot be looked at.
std::optional<FileSystemId> file_system_of(const std::string& path);

// The record file: "<cache>/velquin/music_folder_devices".
std::filesystem::path record_path();

class FolderDevices {
 public:
  // Reads the record; a missing or unreadable file gives an empty one.
  static FolderDevices load();

  std::optional<FileSystemId> recorded(std::string_view folder) const;
  void record(const std::string& folder, FileSystemId id);
  // Drops the folders that are no longer configured.
  void keep_only(std::span<const std::string> folders);
  // Replaces the file whole when something changed; a failure is ignored.
  void save() const;

 private:
  std::map<std::string, FileSystemId, std::less<>> folders_;
  bool changed_ = false;
};

}  // namespace velquin::folder_devices
