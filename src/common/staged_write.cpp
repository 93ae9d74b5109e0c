/*
 * Writes or copies a file by filling a randomly named temporary beside the destination and
 * renaming it over the destination once it is complete, so a reader sees the old file or the new
 * one and not a partial one. The path forms open the destination's folder and call the "_at"
 * forms, which work relative to that folder's descriptor. Those create a TempFile, fill it in
 * chunks with cancel and progress between them, and commit it. A return before the rename lets
 * TempFile's destructor remove the temporary. System calls go through StagedFileOps, which the
 * options can replace.
 */
#include "common/staged_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/os_error.h"

namespace velquin {

namespace fs = std::filesystem;

// ---- The system operations ----

int StagedFileOps::open_read(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

// O_EXCL makes an existing name fail with EEXIST, so a file already there is never truncated;
// create_temp relies on that to try another name. The process umask still applies to mode.
int StagedFileOps::create_exclusive(int dir_fd, const char* name, mode_t mode) {
  return ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

int StagedFileOps::fstat(int fd, struct stat* info) { return ::fstat(fd, info); }

ssize_t StagedFileOps::read(int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); }

ssize_t StagedFileOps::write(int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }

// Null offsets make the kernel use and advance both descriptors' own positions, which lets
// copy_contents change to read and write partway.
ssize_t StagedFileOps::copy_file_range(int in_fd, int out_fd, std::size_t count) {
#if defined(__linux__)
  return ::copy_file_range(in_fd, nullptr, out_fd, nullptr, count, 0);
#else
  (void)in_fd;
  (void)out_fd;
  (void)count;
  // ENOSYS is one of the codes copy_contents answers by falling back to read and write.
  errno = ENOSYS;
  return -1;
#endif
}

// Both names are relative to one folder, so the rename stays within a file system and replaces an
// existing destination in one step.
int StagedFileOps::rename(int dir_fd, const char* from, const char* to) { return ::renameat(dir_fd, from, dir_fd, to); }

int StagedFileOps::fsync(int fd) { return ::fsync(fd); }

int StagedFileOps::open_directory(const char* path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int StagedFileOps::unlink(int dir_fd, const char* name) { return ::unlinkat(dir_fd, name, 0); }

int StagedFileOps::close(int fd) { return ::close(fd); }

namespace {

StagedFileOps system_ops;

// The operations a call goes through: its own, else the system's.
StagedFileOps& ops_of(const StagedWriteOptions& options) { return options.ops != nullptr ? *options.ops : system_ops; }

// Chunks small enough that cancel and progress stay responsive on slow
// players, large enough that the per-call cost is nothing.
constexpr std::size_t kCopyChunk = 8 << 20;
// Used just for the read and write fallback: 1 MiB per read, against 8 MiB per copy_file_range
// call.
constexpr std::size_t kBufferSize = 1 << 20;
constexpr int kCreateAttempts = 16;

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Fills from the right, four bits per digit, so small values keep their leading zeros: 0x1a2b
// gives "00001a2b". The generator is per thread and needs no lock. Names may repeat; the exclusive
// create settles that.
std::string random_hex8() {
  thread_local std::mt19937 generator{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint32_t value = generator();
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = kDigits[value & 0xF];
  return text;
}

bool cancelled(const StagedWriteOptions& options) {
  // Relaxed order is enough because the flag alone is read and no other data is handed over
  // through it.
  return options.cancel != nullptr && options.cancel->load(std::memory_order_relaxed);
}

// An open file descriptor closed on every path out.
class Fd {
 public:
  Fd(StagedFileOps& ops, int fd) : ops_(ops), fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ops_.close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a late write-back error shows here).
  int close() {
    const int result = ops_.close(fd_);
    // Cleared even when the close failed, so the destructor does not close the same number again,
    // which by then could belong to another file.
    fd_ = -1;
    return result;
  }

 private:
  StagedFileOps& ops_;
  int fd_;
};

// The temporary file in the target's folder: removed unless it was renamed
// over the destination.
class TempFile {
 public:
  // Keeps references to ops and target, so both must outlive this object. It takes ownership of
  // fd.
  TempFile(StagedFileOps& ops, const StagedTarget& target, std::string name, int fd)
      : ops_(ops), target_(target), name_(std::move(name)), fd_(ops, fd) {}
  ~TempFile() {
    if (fd_.get() >= 0) fd_.close();
    // Also runs after a failed rename, where the temporary still has its own name.
    if (!committed_) ops_.unlink(target_.directory_fd, name_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_.get(); }

  // Checks the size, closes and renames over the destination.
  Status commit(std::uint64_t expected_size, bool durable) {
    const fs::path& destination = target_.shown;
    struct stat info{};
    if (ops_.fstat(fd_.get(), &info) != 0) {
      return Err("Failed to write " + quoted(destination) + ": " + last_os_error_text());
    }
    // Compares what the file system holds with what the caller meant to write, so a short file
    // never replaces a whole one.
    if (static_cast<std::uint64_t>(info.st_size) != expected_size) {
      return Err("Size mismatch writing " + quoted(destination) + ": " + std::to_string(info.st_size) + " of " +
                 std::to_string(expected_size) + " bytes");
    }
    // The data must reach the disk before the rename; otherwise a power loss could leave the
    // destination's name on a file whose contents were never stored.
    if (durable && ops_.fsync(fd_.get()) != 0) {
      return Err("Failed to write " + quoted(destination) + ": " + last_os_error_text());
    }
    // Closed before the rename so that an error reported this late still stops the replacement.
    if (fd_.close() != 0) {
      return Err("Failed to write " + quoted(destination) + ": " + last_os_error_text());
    }
    if (ops_.rename(target_.directory_fd, name_.c_str(), target_.name.c_str()) != 0) {
      return Err("Failed to replace " + quoted(destination) + ": " + last_os_error_text());
    }
    // From here the temporary name no longer exists, and the destructor must not try to unlink it.
    committed_ = true;
    // Makes the rename itself durable. Best effort: the new file is already
    // in place, and some file systems refuse fsync on a folder.
    if (durable) ops_.fsync(target_.directory_fd);
    return Ok();
  }

 private:
  StagedFileOps& ops_;
  const StagedTarget& target_;
  std::string name_;
  Fd fd_;
  bool committed_ = false;
};

// A bare name such as "song.mp3" has an empty parent, which open would reject, so it becomes ".".
fs::path folder_of(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// The TempFile is on the heap because it can be neither copied nor moved, and its destructor
// removes the file.
Result<std::unique_ptr<TempFile>> create_temp(StagedFileOps& ops, const StagedTarget& target, mode_t mode) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string name = std::string(kStagedTempPrefix) + random_hex8() + std::string(kStagedTempSuffix);
    const int fd = ops.create_exclusive(target.directory_fd, name.c_str(), mode);
    if (fd >= 0) return std::make_unique<TempFile>(ops, target, std::move(name), fd);
    last_error = errno;
    // Only a name collision is worth another try. A full disk or a missing permission would fail
    // the same way 16 times.
    if (last_error != EEXIST) break;
  }
  return Err("Failed to create a temporary file in " + quoted(folder_of(target.shown)) + ": " +
             os_error_text(last_error));
}

// The path form: the destination's folder opened by path, then the same
// write relative to it.
template <class Write>
auto at_folder_of(StagedFileOps& ops, const fs::path& destination, Write&& write) -> decltype(write(StagedTarget{})) {
  // The folder is opened once and stays open through the write, so create, rename and unlink act
  // on the same folder even if its path is renamed meanwhile.
  const fs::path folder = folder_of(destination);
  const int raw = ops.open_directory(folder.c_str());
  if (raw < 0) {
    return Err("Failed to create a temporary file in " + quoted(folder) + ": " + last_os_error_text());
  }
  Fd directory(ops, raw);
  // The temporary StagedTarget lives until write returns, which covers the TempFile that refers to
  // it.
  return write(StagedTarget{directory.get(), destination.filename().string(), destination});
}

// Writes all of [data, data + size), retrying short writes and EINTR.
Status write_all(StagedFileOps& ops, int fd, const char* data, std::size_t size, const fs::path& destination) {
  while (size > 0) {
    const ssize_t written = ops.write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in; treating it as progress would loop
      // forever.
      const int error = written < 0 ? errno : EIO;
      return Err("Failed to write " + quoted(destination) + ": " + os_error_text(error));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return Ok();
}

// These codes mean that this pair of files or this system cannot use copy_file_range, not that the
// copy itself failed.
bool is_copy_range_unsupported(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Copies from the current offsets until end of file; answers the bytes copied.
Result<std::uint64_t> copy_contents(StagedFileOps& ops, int in_fd, int out_fd, std::uint64_t total,
                                    const fs::path& source, const fs::path& destination,
                                    const StagedWriteOptions& options) {
  std::uint64_t done = 0;
  bool use_copy_range = true;
  std::vector<char> buffer;
  for (;;) {
    // Checked before each chunk and once more before end of file is seen, so a cancel during the
    // last chunk still discards the copy.
    if (cancelled(options)) return Err(std::string(kStagedWriteCancelled));
    ssize_t step = 0;
    if (use_copy_range) {
      step = ops.copy_file_range(in_fd, out_fd, kCopyChunk);
      if (step < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (is_copy_range_unsupported(error)) {
          // Nothing is rewound: bytes already copied have moved both offsets, and the read loop
          // carries on from there with done unchanged.
          use_copy_range = false;
          continue;
        }
        return Err("Failed to copy " + quoted(source) + " to " + quoted(destination) + ": " + os_error_text(error));
      }
    } else {
      // Allocated on the first fallback pass, so a copy that stays with copy_file_range never pays
      // for it.
      if (buffer.empty()) buffer.resize(kBufferSize);
      step = ops.read(in_fd, buffer.data(), buffer.size());
      if (step < 0) {
        const int error = errno;
        if (error == EINTR) continue;
        return Err("Failed to read " + quoted(source) + ": " + os_error_text(error));
      }
      if (step > 0) {
        auto written = write_all(ops, out_fd, buffer.data(), static_cast<std::size_t>(step), destination);
        if (!written) return std::unexpected(std::move(written.error()));
      }
    }
    // Zero means end of file in both modes. The caller compares done with the expected total.
    if (step == 0) return done;
    done += static_cast<std::uint64_t>(step);
    if (options.progress) options.progress(done, total);
  }
}

}  // namespace

bool is_staged_temp_name(std::string_view file_name) {
  // The strict comparison demands at least one character between prefix and suffix and keeps the
  // two from overlapping. The middle is not checked for being hex digits.
  return file_name.size() > kStagedTempPrefix.size() + kStagedTempSuffix.size() &&
         file_name.starts_with(kStagedTempPrefix) && file_name.ends_with(kStagedTempSuffix);
}

Status staged_write_bytes_at(const StagedTarget& target, std::string_view bytes, const StagedWriteOptions& options) {
  StagedFileOps& ops = ops_of(options);
  auto temp = create_temp(ops, target, options.mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  std::size_t done = 0;
  // 20 MiB goes out as 8, 8 and 4 MiB. Empty input skips the loop, so there is no cancel check or
  // progress call, and an empty file is committed.
  while (done < bytes.size()) {
    if (cancelled(options)) return Err(std::string(kStagedWriteCancelled));
    const std::size_t chunk = std::min(kCopyChunk, bytes.size() - done);
    auto written = write_all(ops, (*temp)->fd(), bytes.data() + done, chunk, target.shown);
    if (!written) return written;
    done += chunk;
    if (options.progress) options.progress(done, bytes.size());
  }
  return (*temp)->commit(bytes.size(), options.durable);
}

Result<std::uint64_t> staged_copy_file_at(const fs::path& source, const StagedTarget& target,
                                          const StagedWriteOptions& options) {
  StagedFileOps& ops = ops_of(options);
  // The source is opened before the temporary is created, so a missing source leaves no trace in
  // the target folder.
  const int in_raw = ops.open_read(source.c_str());
  if (in_raw < 0) return Err("Failed to open " + quoted(source) + ": " + last_os_error_text());
  Fd in(ops, in_raw);
  return staged_copy_open_file_at(in.get(), source, target, options);
}

// The caller keeps ownership of source_fd, which must stand at the start of the file: copying
// begins at its current offset, and a later one ends in a size mismatch. The source path serves
// only for error texts.
Result<std::uint64_t> staged_copy_open_file_at(int source_fd, const fs::path& source, const StagedTarget& target,
                                               const StagedWriteOptions& options) {
  StagedFileOps& ops = ops_of(options);
  struct stat info{};
  if (ops.fstat(source_fd, &info) != 0) {
    return Err("Failed to read " + quoted(source) + ": " + last_os_error_text());
  }
  // Folders, pipes and devices are refused, since their reported size does not tell how many bytes
  // to expect.
  if (!S_ISREG(info.st_mode)) return Err("Not a regular file: " + quoted(source));
  const auto total = static_cast<std::uint64_t>(info.st_size);

  auto temp = create_temp(ops, target, options.mode);
  if (!temp) return std::unexpected(std::move(temp.error()));
  auto copied = copy_contents(ops, source_fd, (*temp)->fd(), total, source, target.shown, options);
  if (!copied) return copied;
  // The size was taken before copying, so a source that grew or shrank meanwhile is caught here
  // and the destination stays untouched.
  if (*copied != total) {
    return Err("Size mismatch copying " + quoted(source) + ": copied " + std::to_string(*copied) + " of " +
               std::to_string(total) + " bytes");
  }
  auto committed = (*temp)->commit(total, options.durable);
  if (!committed) return std::unexpected(std::move(committed.error()));
  return total;
}

Status staged_write_bytes(const fs::path& destination, std::string_view bytes, const StagedWriteOptions& options) {
  StagedFileOps& ops = ops_of(options);
  return at_folder_of(ops, destination,
                      [&](const StagedTarget& target) { return staged_write_bytes_at(target, bytes, options); });
}

// The destination's folder is opened first, so when both it and the source are missing, the error
// names the folder.
Result<std::uint64_t> staged_copy_file(const fs::path& source, const fs::path& destination,
                                       const StagedWriteOptions& options) {
  StagedFileOps& ops = ops_of(options);
  return at_folder_of(ops, destination,
                      [&](const StagedTarget& target) { return staged_copy_file_at(source, target, options); });
}

Result<std::uint64_t> staged_copy_open_file(int source_fd, const fs::path& source, const fs::path& destination,
                                            const StagedWriteOptions& options) {
  StagedFileOps& ops = ops_of(options);
  return at_folder_of(ops, destination, [&](const StagedTarget& target) {
    return staged_copy_open_file_at(source_fd, source, target, options);
  });
}

}  // namespace velquin
