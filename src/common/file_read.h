#pragma once
// Reading a whole file into memory, with a clear error text on failure. Reads
// until end of file rather than trusting the size, so files that report size
// 0 (those under /proc and /sys) come back whole.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/file_system.h"
#include "common/result.h"

namespace velquin::file_read {

// No file this app reads whole comes near this; a player's file above it
// (a link to /dev/zero, a planted giant) is refused, not loaded.
inline constexpr std::uint64_t kMaxWholeFileBytes = 256ull << 20;

// The file's bytes, or why not: the OS error text ("No such file or
// directory"), or a refusal naming the path and what it is. A final link is
// not followed; a FIFO, device or folder is refused without blocking; a file
// of more than `limit` bytes is refused and nothing of it is returned.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit = kMaxWholeFileBytes);

// A file read a piece at a time under read_whole_file's rules: the same
// refusals and error texts, and the same limit on the bytes read in all.
class FileReader {
 public:
  static Result<FileReader> open(const std::filesystem::path& path, std::uint64_t limit = kMaxWholeFileBytes);

  // The size the file reported when it was opened.
  std::uint64_t reported_size() const { return file_.size(); }

  // Appends up to `bytes` more of the file to `text` and answers how many;
  // 0 at the end of the file.
  Result<std::size_t> read_more(std::string& text, std::size_t bytes);

 private:
  FileReader(file_system::OpenedFile file, std::filesystem::path path, std::uint64_t limit)
      : file_(std::move(file)), path_(std::move(path)), limit_(limit) {}

  file_system::OpenedFile file_;
  std::filesystem::path path_;  // for messages
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
};

}  // namespace velquin::file_read
