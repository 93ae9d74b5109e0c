#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/os_error.h"
#include "common/utf8.h"

namespace velquin::file_system {

Result<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Err(last_os_error_text());
  return std::string(resolved.get());
}

bool is_symlink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string display_text(std::string_view path) {
  // Nearly every path is ASCII, which needs no decoding.
  const bool ascii =
      std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(path) : utf8::to_valid_lossy(path);
}

std::string join_name(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// ---------------------------------------------------------------- reader

void DirectoryReader::Closer::operator()(DIR* dir) const { ::closedir(dir); }

Result<DirectoryReader> DirectoryReader::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Err(last_os_error_text());
  return DirectoryReader(dir);
}

Result<std::optional<DirectoryEntry>> DirectoryReader::next() {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return Err(last_os_error_text());
      return std::optional<DirectoryEntry>();
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return std::optional<DirectoryEntry>(DirectoryEntry{std::string(name), entry->d_type});
  }
}

int DirectoryReader::fd() const { return ::dirfd(dir_.get()); }

// ---------------------------------------------------------------- walk

void walk_files(const std::string& folder, const WalkFile& on_file, const WalkFolder& on_folder) {
  auto dir = DirectoryReader::open(folder);
  if (!dir) return;
  const int dir_fd = dir->fd();
  for (auto entry = dir->next(); entry && *entry; entry = dir->next()) {
    const std::string& name = (*entry)->name;
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(info.st_mode)) continue;
    if (S_ISDIR(info.st_mode)) {
      const std::string child = join_name(folder, name);
      on_folder(child);
      walk_files(child, on_file, on_folder);
    } else if (S_ISREG(info.st_mode)) {
      on_file(join_name(folder, name), info);
    }
  }
}

std::vector<std::filesystem::path> collect_files_recursive(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  walk_files(
      folder.native(), [&files](const std::string& path, const struct stat&) { files.emplace_back(path); },
      [](const std::string&) {});
  return files;
}

// ---------------------------------------------------------------- listings

namespace {

DirectoryLister& lister_override() {
  static DirectoryLister lister;
  return lister;
}

}  // namespace

Result<std::vector<ListedEntry>> read_directory(const std::filesystem::path& directory) {
  auto reader = DirectoryReader::open(directory.native());
  if (!reader) return Err(reader.error());
  std::vector<ListedEntry> entries;
  for (;;) {
    auto entry = reader->next();
    if (!entry) {
      entries.push_back(ListedEntry{"", DT_UNKNOWN, entry.error()});
      return entries;
    }
    if (!*entry) return entries;
    entries.push_back(ListedEntry{std::move((*entry)->name), (*entry)->type, ""});
  }
}

Result<std::vector<ListedEntry>> list_directory(const std::filesystem::path& directory) {
  if (const auto& lister = lister_override()) return lister(directory);
  return read_directory(directory);
}

void set_directory_lister_for_testing(DirectoryLister lister) { lister_override() = std::move(lister); }

}  // namespace velquin::file_system
