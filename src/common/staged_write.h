#pragma once
// Staged writes onto a player: the bytes go to a hidden temporary file in the
// destination's own folder, and only a complete file is renamed over the
// destination. A full disk, an I/O error, an unplug or a cancel leaves the
// previous destination byte-identical and removes the temporary file.
//
// By default there is no fsync per file (a sync run flushes the volume once);
// `durable` writes, for small files that must survive an unplug, flush the
// file before the rename and the folder after it.
//
// Every file operation goes through the `StagedFileOps` a call is given, so
// tests can make a write fail at byte N, a read fail with EIO, or the rename
// fail.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velquin {

// Temporary files are named "<prefix><8 hex digits><suffix>", for example
// ".vqstage-1a2b3c4d.part". Scans of a player skip such names and a cleanup may
// remove leftovers of a crashed run.
inline constexpr std::string_view kStagedTempPrefix = ".vqstage-";
inline constexpr std::string_view kStagedTempSuffix = ".part";
bool is_staged_temp_name(std::string_view file_name);

// The error text when the cancel flag stopped a copy.
inline constexpr std::string_view kStagedWriteCancelled = "Cancelled";

// The file-operation seam. Each call follows the POSIX convention: -1 with
// errno set on failure. The default implementation calls the system.
class StagedFileOps {
 public:
  virtual ~StagedFileOps() = default;
  virtual int open_read(const char* path);
  // O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, `name` relative to the
  // open folder `dir_fd`.
  virtual int create_exclusive(int dir_fd, const char* name, mode_t mode);
  virtual int fstat(int fd, struct stat* info);
  virtual ssize_t read(int fd, void* buffer, std::size_t count);
  virtual ssize_t write(int fd, const void* buffer, std::size_t count);
  // Copies from the current offsets of both files. Where the platform has no
  // such call this fails with ENOSYS and the copy falls back to read/write.
  virtual ssize_t copy_file_range(int in_fd, int out_fd, std::size_t count);
  // Both names relative to the open folder `dir_fd`.
  virtual int rename(int dir_fd, const char* from, const char* to);
  virtual int fsync(int fd);
  virtual int open_directory(const char* path);
  virtual int unlink(int dir_fd, const char* name);
  virtual int close(int fd);
};

struct StagedWriteOptions {
  // Checked between chunks; when it becomes true the write stops with
  // kStagedWriteCancelled and the destination stays as it was.
  const std::atomic<bool>* cancel = nullptr;
  // Called after each chunk with the bytes done and the total.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Flush the file before the rename and its folder after it.
  bool durable = false;
  // Mode of the new file (before the umask).
  mode_t mode = 0644;
  // The operations this call goes through; nullptr: the system's. Whoever
  // builds a writer (a sync run, a transfer, a manifest save) passes its own.
  StagedFileOps* ops = nullptr;
};

// Where a staged write lands: the file `name` in the open folder
// `directory_fd` (the caller keeps it open), and the path messages show.
struct StagedTarget {
  int directory_fd = -1;
  std::string name;
  std::filesystem::path shown;
};

// Writes `bytes` to the target through a temporary file in the same folder.
// Every call is relative to the folder's descriptor, so the write stays on
// the file system that folder was opened on whatever its path names now.
Status staged_write_bytes_at(const StagedTarget& target, std::string_view bytes,
                             const StagedWriteOptions& options = {});

// Copies the regular file `source` to the target; as staged_copy_file.
Result<std::uint64_t> staged_copy_file_at(const std::filesystem::path& source, const StagedTarget& target,
                                          const StagedWriteOptions& options = {});

// staged_copy_open_file onto the target.
Result<std::uint64_t> staged_copy_open_file_at(int source_fd, const std::filesystem::path& source,
                                               const StagedTarget& target, const StagedWriteOptions& options = {});

// Writes `bytes` to `destination` through a temporary file.
Status staged_write_bytes(const std::filesystem::path& destination, std::string_view bytes,
                          const StagedWriteOptions& options = {});

// Copies the regular file `source` (links followed) to `destination` through a
// temporary file; answers the bytes copied, which equal the source's size.
Result<std::uint64_t> staged_copy_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                                       const StagedWriteOptions& options = {});

// staged_copy_file from a descriptor the caller opened (and checked) and
// keeps: the copy reads from its current offset to its end; `source` only
// names it in messages.
Result<std::uint64_t> staged_copy_open_file(int source_fd, const std::filesystem::path& source,
                                            const std::filesystem::path& destination,
                                            const StagedWriteOptions& options = {});

}  // namespace velquin
