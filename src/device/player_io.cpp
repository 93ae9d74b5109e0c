/*
 * Guards and carries out writes on a player through descriptors instead of paths. A run opens the
 * root once, and the folder opened with it fixes the device and inode that later checks compare
 * against the path. Opening a target goes through the parent folder and then the folder opener,
 * which repeats that check before walking down from the held descriptor. Flushing comes after the
 * writes, as it covers only what has been written by then. The rest clears old staged files,
 * formats times and answers small questions about the library and file names.
 */
#include "device/player_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/file_system.h"
#include "common/os_error.h"
#include "common/staged_write.h"
#include "common/utf8.h"

namespace velquin::player_io {

namespace fs = std::filesystem;

void remove_stale_staged_files(const fs::path& folder, std::chrono::seconds max_age) {
  auto dir = file_system::DirectoryReader::open(folder.native());
  if (!dir) return;
  // A file whose time equals the cutoff stays: with 600 seconds and a clock at 10000, the cutoff
  // is 9400, so 9399 goes and 9400 is kept.
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.count());
  // Status and removal relative to the open folder: a folder swapped for a
  // link meanwhile cannot send the unlink elsewhere.
  const int dir_fd = dir->fd();
  // The loop ends both at the end of the listing and on a read error, so a failed read just leaves
  // the remaining files in place.
  for (auto entry = dir->next(); entry && *entry; entry = dir->next()) {
    const std::string& name = (*entry)->name;
    if (!is_staged_temp_name(name)) continue;
    struct stat info{};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_mtime >= cutoff) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

void StaleFileSweeper::sweep(const fs::path& folder) {
  // The folder is marked before the cleanup runs, so files that could not be removed are not tried
  // again by this sweeper. Folders are told apart by their text alone.
  if (swept_.insert(folder.string()).second) remove_stale_staged_files(folder);
}

Result<RootIdentity> root_identity(const fs::path& root) {
  struct stat info{};
  if (::lstat(root.c_str(), &info) != 0) return Err(std::string(kDeviceGoneText));
  return RootIdentity{info.st_dev, info.st_ino};
}

bool root_still_present(const fs::path& root, const RootIdentity& identity) {
  struct stat info{};
  return ::lstat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == identity.device &&
         info.st_ino == identity.inode;
}

Result<PlayerRoot> PlayerRoot::open(const fs::path& root) {
  auto fd = file_system::open_folder(root.native());
  if (!fd) return Err(std::string(kDeviceGoneText));
  struct stat info{};
  // Reads the identity from the open descriptor, not from the path, so it describes the very
  // folder held even if the path changes in between.
  if (::fstat(fd->get(), &info) != 0) return Err(std::string(kDeviceGoneText));
  PlayerRoot opened;
  opened.path_ = root;
  opened.fd_ = std::move(*fd);
  opened.identity_ = RootIdentity{info.st_dev, info.st_ino};
  return opened;
}

bool PlayerRoot::still_present() const { return fd_.get() >= 0 && root_still_present(path_, identity_); }

Result<file_system::UniqueFd> PlayerRoot::open_folder(const fs::path& folder, bool create) const {
  if (!still_present()) return Err(std::string(kDeviceGoneText));
  // Purely textual: for root "/p", "/p/Music/A" gives "Music/A", the root itself gives "." and
  // "/q" gives "../q", which is refused below.
  const fs::path relative = folder.lexically_relative(path_);
  if (relative.empty() || *relative.begin() == "..") return Err("Path is outside the device root");
  return file_system::open_folder_below(fd_.get(), relative, create);
}

Result<file_system::UniqueFd> PlayerRoot::open_parent(const fs::path& file, bool create) const {
  return open_folder(file.parent_path(), create);
}

Result<PlayerTarget> open_target(const PlayerRoot& root, const fs::path& file) {
  auto folder = root.open_parent(file, true);
  if (!folder) return Err(folder.error());
  PlayerTarget opened{std::move(*folder), {}};
  // The target borrows the descriptor owned by `folder`, so it is usable only while the
  // PlayerTarget keeps that folder open.
  opened.target = StagedTarget{opened.folder.get(), file.filename().string(), file};
  return opened;
}

std::optional<struct stat> entry_at(int folder_fd, const std::string& name) {
  struct stat info{};
  if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

Status flush_device(const PlayerRoot& root, const std::vector<fs::path>& written) {
#if defined(__linux__)
  (void)written;
  if (::syncfs(root.fd()) != 0) return Err("Failed to flush the device: " + last_os_error_text());
  return Ok();
#else
  return flush_device(root.path(), written);
#endif
}

Status flush_device(const fs::path& root, const std::vector<fs::path>& written) {
#if defined(__linux__)
  (void)written;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err("Failed to flush the device: " + last_os_error_text());
  const int result = ::syncfs(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result != 0) return Err("Failed to flush the device: " + os_error_text(error));
  return Ok();
#else
  (void)root;
  for (const auto& file : written) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // replaced or removed since: nothing of ours to flush
    // Starting at -1 makes fsync run both where F_FULLFSYNC is not defined and where that call
    // fails.
    int result = -1;
#if defined(F_FULLFSYNC)
    result = ::fcntl(fd, F_FULLFSYNC);
#endif
    if (result != 0) result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) return Err("Failed to flush the device: " + os_error_text(error));
  }
  return Ok();
#endif
}

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now();
  // Seconds and fraction come from one clock reading, so they cannot disagree: 1777636800123
  // splits into 1777636800 and 123, and a remainder of 7 prints as ".007Z".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis % 1000));
  return std::string(text, length) + fraction;
}

Result<bool> is_library_track(db::Database& database, std::string_view path) { return database.has_track_path(path); }

Result<file_system::CanonicalFolders> canonical_music_folders(db::Database& database) {
  auto folders = database.list_music_folders();
  if (!folders) return Err(folders.error());
  std::vector<std::string> paths;
  for (const auto& folder : *folders) paths.push_back(folder.path);
  return file_system::CanonicalFolders::resolve(paths);
}

std::string extension_text(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Drops the dot: "a.tar.gz" gives "gz", while "song." leaves an empty text. Case is kept.
  if (!ext.empty()) ext.erase(0, 1);
  if (!utf8::is_valid(ext)) return "";
  return ext;
}

}  // namespace velquin::player_io
