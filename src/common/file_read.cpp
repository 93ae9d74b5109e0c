/*
 * Loads a file by opening it through file_system and appending pieces until a read returns
 * nothing. The size is checked at the open and the running total after each read, so a large file
 * and one that grows meanwhile are both refused.
 */
#include "common/file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/file_system.h"
#include "common/os_error.h"

namespace velquin::file_read {

namespace {

std::string too_large_text(const std::filesystem::path& path, std::uint64_t limit) {
  // A limit of 268435456 reads as "256 MiB"; 1572864, one and a half MiB, stays in bytes because
  // shifting would round it down.
  const bool whole_mib = limit >= (1u << 20) && limit % (1u << 20) == 0;
  const std::string size = whole_mib ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return file_system::display_text(path.native()) + " is larger than " + size + ", refusing to load it";
}

}  // namespace

Result<FileReader> FileReader::open(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = file_system::open_regular_file(path.native());
  if (!file) {
    const auto& refusal = file.error();
    // A missing, unreadable or folder path keeps the system's own text.
    if (refusal.kind == file_system::OpenRefusal::NotRegular && S_ISDIR(refusal.mode))
      return Err(os_error_text(EISDIR));
    if (refusal.kind == file_system::OpenRefusal::Missing || refusal.kind == file_system::OpenRefusal::Failed) {
      // Searching from the end keeps a ": " inside the path from cutting too early: "/m/a: b:
      // Permission denied" gives "Permission denied".
      const auto colon = refusal.text.rfind(": ");
      if (colon != std::string::npos) return Err(refusal.text.substr(colon + 2));
    }
    return Err(refusal.text);
  }
  if (file->size() > limit) return Err(too_large_text(path, limit));
  return FileReader(std::move(*file), path, limit);
}

Result<std::size_t> FileReader::read_more(std::string& text, std::size_t bytes) {
  const std::size_t before = text.size();
  text.resize(before + bytes);
  for (;;) {
    const ssize_t n = ::read(file_.fd(), text.data() + before, bytes);
    if (n < 0 && errno == EINTR) continue;
    // Trims the room not filled: with 100 bytes before, 50 asked and 20 read, 120 remain. A failed
    // read counts as 0, which restores the old length.
    text.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) return Err(last_os_error_text());
    read_ += static_cast<std::uint64_t>(n);
    // A file that grows while it is read stops at the limit too.
    if (read_ > limit_) return Err(too_large_text(path_, limit_));
    return static_cast<std::size_t>(n);
  }
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = FileReader::open(path, limit);
  if (!file) return std::unexpected(std::move(file.error()));
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  std::string text;
  // Room for the last, empty read too: a file of the size it reported is
  // read without growing the text.
  text.reserve(static_cast<std::size_t>(file->reported_size()) + kPiece);
  // For a reported 100000 bytes the reads give 65536, 34464 and 0; the last needs room for 165536,
  // just what was reserved.
  for (;;) {
    auto got = file->read_more(text, kPiece);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return text;
  }
}

}  // namespace velquin::file_read
