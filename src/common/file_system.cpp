#include "common/file_system.h"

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
