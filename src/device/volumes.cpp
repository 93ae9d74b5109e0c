#include "device/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "common/file_system.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/utf8.h"

// The records, the device-root gate and the choice of platform layer. The
// layers themselves are volumes_linux.cpp and volumes_macos.cpp; the build
// compiles each only on its own platform (the tests compile both).

namespace velquin::volumes {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNetworkRootText = "Network shares are not allowed as device roots";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Writes the four bytes "test" to a fresh probe file in the root and removes
// it again. An entry already there is unlinked first (unlink never follows a
// link), and the probe is created with O_EXCL|O_NOFOLLOW, so a planted link
// can never redirect the write to a file elsewhere.
Status write_probe(const std::string& canonical_root) {
  const std::string probe = (canonical_root == "/" ? std::string("/") : canonical_root + "/") +
                            std::string(kProbeFileName);
  ::unlink(probe.c_str());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Err("Device root is not writable: " + last_os_error_text());
  constexpr std::string_view kProbeBytes = "test";
  std::size_t written = 0;
  int error_number = 0;
  while (written < kProbeBytes.size()) {
    const ssize_t n = ::write(fd, kProbeBytes.data() + written, kProbeBytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_number = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error_number == 0 && errno != EINTR) error_number = errno;
  ::unlink(probe.c_str());
  if (error_number != 0) return Err("Device root is not writable: " + os_error_text(error_number));
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared by the platform layers.

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && is_ascii_space(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !is_ascii_space(text[end])) ++end;
    if (end > pos) fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A decimal count as df prints it: digits with an optional leading "+".
// Anything else, and anything above 64 bits, reads as 0.
std::uint64_t parse_count(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  if (field.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Writable: some write permission bit is set on the mount point, and the
// file system is not mounted read-only (a locked SD card keeps its rwx bits).
bool writable_mount_point(const std::string& mount_point) {
  struct stat st{};
  if (::stat(mount_point.c_str(), &st) != 0) return false;
  if ((st.st_mode & 0222) == 0) return false;
  struct statvfs vfs{};
  if (::statvfs(mount_point.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return false;
  return true;
}

bool is_symlink_or_unreadable(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t newline = text.find('\n', pos);
    if (newline == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, newline - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    pos = newline + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Records.

json::Json to_json(const DetectedVolume& volume) {
  return json::ObjectBuilder(7)
      .add("name", volume.name)
      .add("mount_point", volume.mount_point)
      .add("total_bytes", volume.total_bytes)
      .add("free_bytes", volume.free_bytes)
      .add("is_removable", volume.is_removable)
      .add("is_writable", volume.is_writable)
      .add("filesystem", volume.filesystem)
      .take();
}

json::Json to_json(const std::vector<DetectedVolume>& volumes) {
  json::Json out = json::Json::array();
  for (const auto& volume : volumes) out.push_back(to_json(volume));
  return out;
}

// ---------------------------------------------------------------------------
// Device root.

Result<std::string> validate_device_root(std::string_view path, const NetworkShareTest& is_network_share) {
  // A std::string with a NUL would name a shorter path in every system call.
  if (path.find('\0') != std::string_view::npos) return Err("Path contains null bytes");
  const std::string given(path);

  struct stat own{};
  if (::lstat(given.c_str(), &own) != 0) return Err("Invalid device root: " + last_os_error_text());
  if (S_ISLNK(own.st_mode)) return Err("Device root must not be a symlink");

  auto resolved = file_system::canonical_path(given);
  if (!resolved) return Err("Cannot resolve device root: " + resolved.error());
  std::string canonical = std::move(*resolved);

  struct stat target{};
  if (::stat(canonical.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return Err("Device root is not a directory");

  // realpath resolved every link; a link found here was planted between the
  // two calls.
  std::string prefix;
  for (auto part : path_prefix::split(canonical).parts) {
    prefix += "/";
    prefix += part;
    if (prefix == canonical) break;
    if (file_system::is_symlink(prefix)) return Err("Path contains a symlink component");
  }

  const std::string text = utf8::to_valid_lossy(canonical);
  if (text.starts_with("//") || text.starts_with("\\\\")) return Err(std::string(kNetworkRootText));
  if (is_network_share && is_network_share(text)) return Err(std::string(kNetworkRootText));

  if (auto probe = write_probe(canonical); !probe) return std::unexpected(probe.error());
  return canonical;
}

Result<std::string> validate_device_root(std::string_view path) {
#if defined(__APPLE__)
  const ToolRunner run_tool = system_tool_runner();
  return validate_device_root(path, [&](std::string_view root) { return macos_root_on_network_share(root, run_tool); });
#else
  return validate_device_root(
      path, [](std::string_view root) { return linux_root_on_network_share(root, "/proc/self/mountinfo"); });
#endif
}

Status check_root_outside_music_folders(std::string_view canonical_root,
                                        const std::vector<std::string>& music_folders) {
  for (const auto& folder : music_folders) {
    if (folder.empty() || folder.find('\0') != std::string::npos) continue;
    std::vector<std::string> forms{folder};
    if (auto resolved = file_system::canonical_path(folder)) forms.push_back(std::move(*resolved));
    for (const auto& form : forms) {
      if (path_prefix::is_within(canonical_root, form) || path_prefix::is_within(form, canonical_root)) {
        return Err("Device root must not overlap a music folder");
      }
    }
  }
  return Ok();
}

Result<std::vector<DetectedVolume>> platform_detect() {
#if defined(__APPLE__)
  return macos_detect("/Volumes", system_tool_runner());
#else
  return linux_detect(LinuxSources{});
#endif
}

}  // namespace velquin::volumes
