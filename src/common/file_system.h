#pragma once
// The file-system calls every layer shares: the one realpath, the one link
// test, the text a path shows in messages, and the one directory reader.
// Opens and directory listings take seams from whoever builds the module
// that uses them (a server, a scan), so a test makes one instance fail
// without touching any other.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"

namespace velquin::file_system {

// realpath(3): the absolute path with every link, "." and ".." resolved. The
// error is the operating system's text ("No such file or directory").
Result<std::string> canonical_path(const std::string& path);

// Whether the path's own entry (lstat: a final link is not followed) is a
// symbolic link. An entry whose status cannot be read is no link.
bool is_symlink(const std::string& path);

// ---- opening files that are handed out ----

// What a file's mode says it is, for refusals: "a FIFO (named pipe)",
// "a character device", "a directory", "a regular file" ...
std::string file_type_text(mode_t mode);

// ---- descriptors ----

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A file open for reading, closed when it goes; move-only.
class OpenedFile {
 public:
  OpenedFile() = default;
  OpenedFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}

  int fd() const { return fd_.get(); }
  const struct stat& info() const { return info_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(info_.st_size); }

 private:
  UniqueFd fd_;
  struct stat info_{};
};

// Why a file was not opened. The text names the path and, for a refusal,
// what the file is ("/m/a.flac is a FIFO (named pipe), not a regular file").
struct OpenRefusal {
  enum Kind { Missing, Link, NotRegular, Outside, Failed } kind = Failed;
  std::string text;
  mode_t mode = 0;  // NotRegular: the mode fstat gave
  int error = 0;    // Missing, Failed: the system's error number, when it gave one
};
using OpenResult = std::expected<OpenedFile, OpenRefusal>;

// The seam under the opens below, for tests: a function that answers the
// error number an open of `path` is to fail with (EACCES, EMFILE, ...), or 0
// to open it as usual. Null: plain opens.
using OpenFault = int (*)(const char* path);

// Opens a regular file for reading without following a final link and
// without blocking (a FIFO opens at once and is refused, so it cannot hang
// the caller). Anything but a regular file is refused after fstat.
OpenResult open_regular_file(const std::string& path, OpenFault fault = nullptr);

// Folders resolved (realpath) once, for callers that open many files
// against the same folders: a run resolves its folders at its start instead
// of once per file. The list keeps the folders as they were resolved; a
// folder swapped for a link afterwards still names the old place.
class CanonicalFolders {
 public:
  CanonicalFolders() = default;
  // Each folder's canonical path; a folder that is empty, holds a NUL or
  // cannot be resolved is left out.
  static CanonicalFolders resolve(std::span<const std::string> folders);

  // Whether `path` (canonical) lies strictly below one of the folders.
  bool holds(std::string_view path) const;

 private:
  std::vector<std::string> paths_;
};

// open_regular_file, then containment decided on what was opened: the
// descriptor's own path (a folder on the way swapped for a link between a
// check and the open leads elsewhere, and that is what the descriptor names)
// must lie strictly below one of `folders` (resolved here). Read or send
// from the returned descriptor only; never open the path again.
OpenResult open_file_within(const std::string& path, std::span<const std::string> folders);
// The same against folders resolved before.
OpenResult open_file_within(const std::string& path, const CanonicalFolders& folders);

// A folder list kept for many opens from many threads (the media server's
// music folders). The folders are resolved on the first open and again only
// when an opened file lies outside what was resolved, so an open inside the
// folders resolves nothing, while a folder that appears, is mounted or is
// pointed elsewhere later is still found. Until such a miss, a folder link
// pointed elsewhere still covers the place it led to before.
class KeptFolders {
 public:
  explicit KeptFolders(int rank = lock_rank::kNone) : state_(rank) {}

  // Replaces the list; the folders are resolved again on the next open.
  void replace(std::vector<std::string> folders);
  // Replaces the list only when it is not already `folders`.
  void keep(std::span<const std::string> folders);
  std::vector<std::string> folders() const;

  // open_regular_file, then containment decided on the descriptor, as
  // open_file_within does it.
  OpenResult open_within(const std::string& path, OpenFault fault = nullptr);

 private:
  struct State {
    std::vector<std::string> folders;
    std::shared_ptr<const CanonicalFolders> resolved;  // null until needed
    std::uint64_t generation = 0;                      // changes with the list
  };
  mutable Guarded<State> state_;
};

// The path the system holds for an open descriptor (/proc/self/fd on Linux,
// F_GETPATH on macOS).
Result<std::string> descriptor_path(int fd);

// Path bytes as text for messages and answers: invalid UTF-8 becomes U+FFFD.
std::string display_text(std::string_view path);

// One entry of a listing; "." and ".." are never listed.
struct DirectoryEntry {
  std::string name;        // raw bytes of the name
  unsigned char type = 0;  // DT_* as the listing gave it (DT_UNKNOWN when it did not tell)
};

// An open directory, read entry by entry and closed when it goes. next()
// tells the end of the listing (nullopt) from a read that failed (the
// operating system's text); after a failure the stream's position is
// unknown, so the listing is over.
class DirectoryReader {
 public:
  static Result<DirectoryReader> open(const std::string& path);

  Result<std::optional<DirectoryEntry>> next();

  // The open directory's descriptor, for the *at() calls on its entries.
  int fd() const;

 private:
  struct Closer {
    void operator()(DIR* dir) const;
  };
  explicit DirectoryReader(DIR* dir) : dir_(dir) {}
  std::unique_ptr<DIR, Closer> dir_;
};

// "<folder>/<name>", with one "/" between them whether or not the folder ends
// in one.
std::string join_name(std::string_view folder, std::string_view name);

// Depth-first walk under a folder in listing order, reading each entry's own
// status (links are neither listed nor followed): on_folder gets every real
// folder before it is walked, on_file every regular file with its status.
// Other kinds of entries, entries whose status cannot be read and folders
// that cannot be listed are passed over; a read that fails ends that folder's
// listing as its end does.
using WalkFile = std::function<void(const std::string& path, const struct stat& info)>;
using WalkFolder = std::function<void(const std::string& path)>;
void walk_files(const std::string& folder, const WalkFile& on_file, const WalkFolder& on_folder);

// The regular files under a folder, as walk_files finds them.
std::vector<std::filesystem::path> collect_files_recursive(const std::filesystem::path& folder);

// Opens a folder by path without following a final link.
Result<UniqueFd> open_folder(const std::string& path);

// Opens the folder `relative` (plain names, no "..") below the open folder
// `base_fd`, one component at a time and never through a link, creating
// missing components when `create` is set. Every step is relative to the
// previous descriptor, so the folder is on the file system `base_fd` was
// opened on, whatever the paths name meanwhile. An empty `relative` answers
// a new descriptor of `base_fd` itself. The error is the system's text.
Result<UniqueFd> open_folder_below(int base_fd, const std::filesystem::path& relative, bool create);

// ---- whole listings ----

struct ListedEntry {
  std::string name;        // raw bytes of the name
  unsigned char type = 0;  // DT_* as the listing gave it
  std::string error;       // not empty: the read failed here, and the listing ends with this entry
};

// Reads a whole directory with DirectoryReader and closes it. A read that
// fails part way becomes a last entry holding only the error; the entries
// read before it still count. The error of the result is opendir's.
Result<std::vector<ListedEntry>> read_directory(const std::filesystem::path& directory);

// The listing seam a walk is built with, so a test can make a listing or one
// of its entries fail; an empty lister is read_directory.
using DirectoryLister = std::function<Result<std::vector<ListedEntry>>(const std::filesystem::path&)>;

// The directory as `lister` lists it, or as read_directory does when it is empty.
Result<std::vector<ListedEntry>> list_directory(const DirectoryLister& lister, const std::filesystem::path& directory);

}  // namespace velquin::file_system
