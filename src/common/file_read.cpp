#include "common/file_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_system.h"
#include "common/os_error.h"

namespace velquin::file_read {

namespace {

std::string too_large_text(const std::filesystem::path& path, std::uint64_t limit) {
  const bool whole_mib = limit >= (1u << 20) && limit % (1u << 20) == 0;
  const std::string size = whole_mib ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return file_system::display_text(path.native()) + " is larger than " + size + ", refusing to load it";
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = file_system::open_regular_file(path.native());
  if (!file) {
    const auto& refusal = file.error();
    // A missing, unreadable or folder path keeps the system's own text.
    if (refusal.kind == file_system::OpenRefusal::NotRegular && S_ISDIR(refusal.mode)) return Err(os_error_text(EISDIR));
    if (refusal.kind == file_system::OpenRefusal::Missing || refusal.kind == file_system::OpenRefusal::Failed) {
      const auto colon = refusal.text.rfind(": ");
      if (colon != std::string::npos) return Err(refusal.text.substr(colon + 2));
    }
    return Err(refusal.text);
  }
  const auto reported = file->size();
  if (reported > limit) return Err(too_large_text(path, limit));
  std::string text;
  text.reserve(static_cast<std::size_t>(reported));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(last_os_error_text());
    if (n == 0) break;
    // A file that grows while it is read stops at the limit too.
    if (text.size() + static_cast<std::size_t>(n) > limit) return Err(too_large_text(path, limit));
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace velquin::file_read
