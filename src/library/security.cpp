#include "library/security.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "common/file_system.h"
#include "common/os_error.h"

namespace velquin::security {
namespace {

// The text with trailing "/" and "/." removed, so that lstat looks at the
// entry itself: lstat("dir/link/") and lstat("dir/link/.") follow the link.
// The root stays the root.
std::string without_trailing_separators(std::string_view text) {
  std::string_view trimmed = text;
  for (;;) {
    if (trimmed.size() > 1 && trimmed.ends_with('/')) {
      trimmed.remove_suffix(1);
    } else if (trimmed.size() > 2 && trimmed.ends_with("/.")) {
      trimmed.remove_suffix(2);
    } else if (trimmed == "/.") {
      trimmed = "/";
    } else {
      break;
    }
  }
  return std::string(trimmed);
}

}  // namespace

Result<std::filesystem::path> validate_path(std::string_view path) {
  // Before any system call: c_str() would silently name a shorter path.
  if (path.find('\0') != std::string_view::npos) return Err("Path contains null bytes");

  const std::string given(path);
  if (file_system::is_symlink(without_trailing_separators(given))) return Err("Symlinks are not allowed");

  struct stat info{};
  if (::lstat(given.c_str(), &info) != 0) return Err("Invalid path: " + last_os_error_text());
  if (S_ISLNK(info.st_mode)) return Err("Symlinks are not allowed");

  auto canonical = file_system::canonical_path(given);
  if (!canonical) return Err("Invalid path: " + canonical.error());
  return std::filesystem::path(std::move(*canonical));
}

}  // namespace velquin::security
