/*
 * Opens files and folders and lists directories so that a decision rests on what was opened, not
 * on what a path named earlier. File opens start in open_regular_file; the containment variants
 * then ask descriptor_path where the descriptor leads and compare that with resolved folders.
 * KeptFolders shares one such resolution between threads behind a lock. Walks and listings draw
 * their entries from DirectoryReader, and failures come back as result values carrying a text.
 */
#include "common/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/utf8.h"

namespace velquin::file_system {

Result<std::string> canonical_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free, not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Err(last_os_error_text());
  return std::string(resolved.get());
}

bool is_symlink(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// ---------------------------------------------------------------- opening

std::string file_type_text(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

namespace {

std::unexpected<OpenRefusal> refuse(OpenRefusal::Kind kind, std::string text, mode_t mode = 0, int error = 0) {
  return std::unexpected(OpenRefusal{kind, std::move(text), mode, error});
}

int open_for_reading(const std::string& path, OpenFault fault) {
  if (fault != nullptr) {
    // An injected error is put in errno and answered with -1, just as a failing open would do, so
    // the caller needs no separate branch for it.
    if (const int error = fault(path.c_str()); error != 0) {
      errno = error;
      return -1;
    }
  }
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

OpenResult open_regular_file(const std::string& path, OpenFault fault) {
  // c_str() would end at the NUL and open a different, shorter path. No system call has failed
  // here, so the refusal's error number stays 0.
  if (path.find('\0') != std::string::npos) return refuse(OpenRefusal::Missing, display_text(path) + ": invalid path");
  const int fd = open_for_reading(path, fault);
  if (fd < 0) {
    // Saved before the calls below, which may overwrite errno.
    const int error = errno;
    const std::string shown = display_text(path);
    // ELOOP is what O_NOFOLLOW answers for a final link.
    if (error == ELOOP && is_symlink(path)) {
      return refuse(OpenRefusal::Link, shown + " is a symbolic link, not a regular file");
    }
    const auto kind = error == ENOENT || error == ENOTDIR ? OpenRefusal::Missing : OpenRefusal::Failed;
    return refuse(kind, shown + ": " + os_error_text(error), 0, error);
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return refuse(OpenRefusal::Failed, display_text(path) + ": " + os_error_text(error), 0, error);
  }
  // From here the descriptor has an owner: the refusal below closes it by leaving the function,
  // while the fstat failure above had to close it by hand.
  OpenedFile file(fd, info);
  if (!S_ISREG(info.st_mode)) {
    return refuse(OpenRefusal::NotRegular,
                  display_text(path) + " is " + file_type_text(info.st_mode) + ", not a regular file", info.st_mode);
  }
  // Reads of a regular file never block; the flag only mattered for the
  // open. It is the only status flag the open set, so clearing them all
  // takes one call.
  (void)::fcntl(fd, F_SETFL, 0);
  return file;
}

CanonicalFolders CanonicalFolders::resolve(std::span<const std::string> folders) {
  CanonicalFolders resolved;
  for (const auto& folder : folders) {
    // With a NUL inside, realpath would see only the part before it and could let in a folder that
    // was not listed.
    if (folder.empty() || folder.find('\0') != std::string::npos) continue;
    if (auto canonical = canonical_path(folder)) resolved.paths_.push_back(std::move(*canonical));
  }
  return resolved;
}

bool CanonicalFolders::holds(std::string_view path) const {
  return std::any_of(paths_.begin(), paths_.end(),
                     [path](const std::string& folder) { return path_prefix::is_strictly_below(path, folder); });
}

namespace {

std::unexpected<OpenRefusal> refuse_outside(const std::string& path, const std::string& opened_at) {
  return refuse(OpenRefusal::Outside,
                display_text(path) + " lies outside the allowed folders (it opens " + display_text(opened_at) + ")");
}

// The opened file when its descriptor's own path lies inside the folders.
OpenResult keep_if_within(OpenedFile file, const std::string& path, const CanonicalFolders& folders) {
  // The descriptor's path has its links already resolved, so it can be compared with the canonical
  // folders as text. If it cannot be read, containment is unknown and the open is refused.
  auto opened_at = descriptor_path(file.fd());
  if (!opened_at) return refuse(OpenRefusal::Failed, display_text(path) + ": " + opened_at.error());
  if (folders.holds(*opened_at)) return file;
  return refuse_outside(path, *opened_at);
}

}  // namespace

OpenResult open_file_within(const std::string& path, std::span<const std::string> folders) {
  auto file = open_regular_file(path);
  if (!file) return file;
  // The folders are resolved only after the open succeeded, so a refused file costs no realpath
  // calls.
  return keep_if_within(std::move(*file), path, CanonicalFolders::resolve(folders));
}

OpenResult open_file_within(const std::string& path, const CanonicalFolders& folders) {
  auto file = open_regular_file(path);
  if (!file) return file;
  return keep_if_within(std::move(*file), path, folders);
}

// List, cached resolution and generation change together under the lock, so no open can pair a new
// list with an old resolution. On a poisoned lock the old list stays.
void KeptFolders::replace(std::vector<std::string> folders) {
  auto state = state_.lock();
  if (!state) return;
  (*state)->folders = std::move(folders);
  (*state)->resolved.reset();
  ++(*state)->generation;
}

void KeptFolders::keep(std::span<const std::string> folders) {
  auto state = state_.lock();
  // The comparison is in order, so the same folders in another sequence count as a new list. An
  // equal list keeps the cached resolution, which saves the next open from resolving again.
  if (!state || std::ranges::equal((*state)->folders, folders)) return;
  (*state)->folders.assign(folders.begin(), folders.end());
  (*state)->resolved.reset();
  ++(*state)->generation;
}

std::vector<std::string> KeptFolders::folders() const {
  auto state = state_.lock();
  if (!state) return {};
  return (*state)->folders;
}

// Takes the lock twice at most: once to try the cached resolution and copy the list, once to store
// a fresh resolution. The file is opened and its path read before either, so slow file access does
// not hold up other threads.
OpenResult KeptFolders::open_within(const std::string& path, OpenFault fault) {
  auto file = open_regular_file(path, fault);
  if (!file) return file;
  auto opened_at = descriptor_path(file->fd());
  if (!opened_at) return refuse(OpenRefusal::Failed, display_text(path) + ": " + opened_at.error());

  std::shared_ptr<const CanonicalFolders> resolved;
  std::vector<std::string> folders;
  std::uint64_t generation = 0;
  {
    auto state = state_.lock();
    // A poisoned lock leaves no list to trust, so the file is refused as outside.
    if (!state) return refuse_outside(path, *opened_at);
    resolved = (*state)->resolved;
    if (resolved && resolved->holds(*opened_at)) return file;
    folders = (*state)->folders;
    // Remembered so that the store below can tell whether the list was changed while it was being
    // resolved.
    generation = (*state)->generation;
  }
  // Outside what was resolved, or nothing resolved yet: the folders as they
  // are now decide. Resolved without the lock, which a slow mount would
  // otherwise hold for every other open.
  auto fresh = std::make_shared<const CanonicalFolders>(CanonicalFolders::resolve(folders));
  // Decided before the store, which moves fresh away and leaves it null.
  const bool inside = fresh->holds(*opened_at);
  {
    auto state = state_.lock();
    // If the list was at generation 4 when copied and replace() made it 5 meanwhile, this
    // resolution belongs to the old list and is not cached. The open still answers by the list it
    // copied.
    if (state && (*state)->generation == generation) (*state)->resolved = std::move(fresh);
  }
  if (inside) return file;
  return refuse_outside(path, *opened_at);
}

Result<std::string> descriptor_path(int fd) {
#if defined(__APPLE__)
  char buffer[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buffer) != 0) return Err(last_os_error_text());
  return std::string(buffer);
#else
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return Err(last_os_error_text());
  // readlink cuts a long target without an error and adds no terminator. A completely filled
  // buffer may therefore be a cut path, so 4096 bytes are refused and 4095 are accepted.
  if (static_cast<std::size_t>(n) >= target.size()) return Err(os_error_text(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  return target;
#endif
}

std::string display_text(std::string_view path) {
  // Nearly every path is ASCII, which needs no decoding.
  const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? std::string(path) : utf8::to_valid_lossy(path);
}

std::string join_name(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  // "/m" and "/m/" both give "/m/a" for the name "a"; an empty folder gives "/a". The empty test
  // must come first, as back() is undefined on an empty string.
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
    // readdir answers null both at the end and on failure, and only a changed errno tells them
    // apart, so it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0) return Err(last_os_error_text());
      return std::optional<DirectoryEntry>();
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the entry's memory belongs to the stream and the next readdir may
    // overwrite it.
    return std::optional<DirectoryEntry>(DirectoryEntry{std::string(name), entry->d_type});
  }
}

// The stream keeps ownership: closing this descriptor elsewhere would break later reads, and it is
// valid only while the reader lives.
int DirectoryReader::fd() const { return ::dirfd(dir_.get()); }

// ---------------------------------------------------------------- walk

void walk_files(const std::string& folder, const WalkFile& on_file, const WalkFolder& on_folder) {
  auto dir = DirectoryReader::open(folder);
  if (!dir) return;
  const int dir_fd = dir->fd();
  // Stops at the end of the listing and on a failed read alike. Each level keeps its directory
  // open while its subfolders are walked, so a deep tree holds one descriptor per level.
  for (auto entry = dir->next(); entry && *entry; entry = dir->next()) {
    const std::string& name = (*entry)->name;
    struct stat info{};
    // Looked up by name in the open directory, so the folder's path is not resolved again. An
    // entry removed since it was listed fails here and is skipped.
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

// ---------------------------------------------------------------- descriptors

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_DIRECTORY makes the open fail on anything but a folder, and O_NOFOLLOW covers only the last
// component of the path given.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Result<UniqueFd> open_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return Err(last_os_error_text());
  return UniqueFd(fd);
}

Result<UniqueFd> open_folder_below(int base_fd, const std::filesystem::path& relative, bool create) {
  // Opening "." gives a descriptor of its own, so the loop can close and replace it while base_fd
  // stays open for the caller.
  UniqueFd current(::openat(base_fd, ".", kFolderFlags));
  if (current.get() < 0) return Err(last_os_error_text());
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    // An absolute path is refused as well, since its first component is "/". An openat with that
    // name would ignore the base folder.
    if (name == ".." || name.find('/') != std::string::npos) return Err(os_error_text(EINVAL));
    int fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    // Only a missing name is created; a link or a plain file in its place fails with another error
    // and is reported.
    if (fd < 0 && errno == ENOENT && create) {
      // A folder made by someone else in between is as good as ours.
      if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return Err(last_os_error_text());
      // Opened with the same flags after mkdirat, so if someone else put a link there first, it is
      // still refused.
      fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    }
    if (fd < 0) return Err(last_os_error_text());
    // The assignment closes the parent, which is no longer needed once the child is open.
    current = UniqueFd(fd);
  }
  return current;
}

// ---------------------------------------------------------------- listings

Result<std::vector<ListedEntry>> read_directory(const std::filesystem::path& directory) {
  auto reader = DirectoryReader::open(directory.native());
  if (!reader) return Err(reader.error());
  std::vector<ListedEntry> entries;
  for (;;) {
    auto entry = reader->next();
    if (!entry) {
      // Returned as a success, so a caller has to look at the last entry's error to know whether
      // the listing is complete.
      entries.push_back(ListedEntry{"", DT_UNKNOWN, entry.error()});
      return entries;
    }
    if (!*entry) return entries;
    entries.push_back(ListedEntry{std::move((*entry)->name), (*entry)->type, ""});
  }
}

Result<std::vector<ListedEntry>> list_directory(const DirectoryLister& lister, const std::filesystem::path& directory) {
  if (lister) return lister(directory);
  return read_directory(directory);
}

}  // namespace velquin::file_system
