#include "device/volumes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "common/file_read.h"
#include "common/file_system.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/process.h"
#include "common/unicode_case.h"
#include "common/utf8.h"

namespace velquin::volumes {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNetworkRootText = "Network shares are not allowed as device roots";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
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

std::uint64_t kibibytes_to_bytes(std::uint64_t kib) {
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return 0;
  return kib * 1024;
}

// Writable: some write permission bit is set on the mount point, and the
// file system is not mounted read-only (a locked SD card keeps its rwx bits).
bool writable_mount_point(const std::string& mount_point) {
  struct stat st {};
  if (::stat(mount_point.c_str(), &st) != 0) return false;
  if ((st.st_mode & 0222) == 0) return false;
  struct statvfs vfs {};
  if (::statvfs(mount_point.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) return false;
  return true;
}

bool is_symlink_or_unreadable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode);
}

std::string last_component(std::string_view mount_point) {
  while (mount_point.size() > 1 && mount_point.ends_with('/')) mount_point.remove_suffix(1);
  const auto slash = mount_point.rfind('/');
  return std::string(slash == std::string_view::npos ? mount_point : mount_point.substr(slash + 1));
}

bool has_mount_option(std::string_view options, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos <= options.size()) {
    std::size_t comma = options.find(',', pos);
    if (comma == std::string_view::npos) comma = options.size();
    if (options.substr(pos, comma - pos) == wanted) return true;
    pos = comma + 1;
  }
  return false;
}

// Writes the four bytes "test" to a fresh probe file in the root and removes
// it again. An entry already there is unlinked first (unlink never follows a
// link), and the probe is created with O_EXCL|O_NOFOLLOW, so a planted link
// can never redirect the write to a file elsewhere.
Status write_probe(const std::string& canonical_root) {
  const std::string probe =
      (canonical_root == "/" ? std::string("/") : canonical_root + "/") + std::string(kProbeFileName);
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

  struct stat own {};
  if (::lstat(given.c_str(), &own) != 0) return Err("Invalid device root: " + last_os_error_text());
  if (S_ISLNK(own.st_mode)) return Err("Device root must not be a symlink");

  auto resolved = file_system::canonical_path(given);
  if (!resolved) return Err("Cannot resolve device root: " + resolved.error());
  const std::string canonical = std::move(*resolved);

  struct stat target {};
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

Status check_root_outside_music_folders(std::string_view canonical_root, const std::vector<std::string>& music_folders) {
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

// ---------------------------------------------------------------------------
// Linux layer.

std::string unescape_mountinfo_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountInfoEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountInfoEntry> entries;
  for (const auto& line : split_lines(text)) {
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const auto fields = split_ascii_whitespace(line);
    if (fields.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    const auto device = fields[2];
    const auto colon = device.find(':');
    if (colon == std::string_view::npos) continue;
    MountInfoEntry entry;
    const std::uint64_t major = parse_count(device.substr(0, colon));
    const std::uint64_t minor = parse_count(device.substr(colon + 1));
    if (major > std::numeric_limits<unsigned>::max() || minor > std::numeric_limits<unsigned>::max()) continue;
    entry.major = static_cast<unsigned>(major);
    entry.minor = static_cast<unsigned>(minor);
    entry.mount_point = unescape_mountinfo_field(fields[4]);
    entry.mount_options = std::string(fields[5]);
    entry.fstype = unescape_mountinfo_field(fields[dash + 1]);
    entry.source = unescape_mountinfo_field(fields[dash + 2]);
    if (dash + 3 < fields.size()) entry.super_options = std::string(fields[dash + 3]);
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool is_linux_network_fstype(std::string_view fstype) {
  for (std::string_view network : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs"}) {
    if (fstype == network) return true;
  }
  return false;
}

std::optional<MountInfoEntry> mount_holding(const std::vector<MountInfoEntry>& mounts, std::string_view path) {
  std::optional<MountInfoEntry> best;
  std::size_t best_depth = 0;
  for (const auto& mount : mounts) {
    if (!path_prefix::is_within(path, mount.mount_point)) continue;
    const std::size_t depth = path_prefix::split(mount.mount_point).parts.size();
    // Ties go to the later line: a later mount on the same point hides the
    // earlier one.
    if (!best || depth >= best_depth) {
      best = mount;
      best_depth = depth;
    }
  }
  return best;
}

bool is_removable_block_device(const fs::path& sys_dev_block, unsigned major, unsigned minor) {
  std::error_code ec;
  fs::path device = fs::canonical(sys_dev_block / (std::to_string(major) + ":" + std::to_string(minor)), ec);
  if (ec) return false;
  // A partition's attributes live on its disk, one folder up.
  if (fs::exists(device / "partition", ec)) device = device.parent_path();

  if (auto removable = file_read::read_whole_file(device / "removable"); removable && trim_ascii(*removable) == "1") {
    return true;
  }
  // Card readers and USB sticks often claim removable 0; where the device
  // hangs in the bus tree tells.
  std::string where = device.string();
  const fs::path sys_root = fs::canonical(sys_dev_block / ".." / "..", ec);
  if (!ec && where.starts_with(sys_root.string())) where.erase(0, sys_root.string().size());
  return contains(where, "/usb") || contains(where, "/mmc");
}

Result<std::vector<DetectedVolume>> linux_detect(const LinuxSources& sources) {
  auto text = file_read::read_whole_file(sources.mountinfo);
  if (!text) return Err("Cannot read " + sources.mountinfo.string() + ": " + text.error());

  std::vector<DetectedVolume> volumes;
  std::map<std::string, std::size_t> index_by_mount_point;
  for (const auto& mount : parse_mountinfo(*text)) {
    bool under_root = false;
    for (const auto& root : sources.mount_roots) under_root = under_root || mount.mount_point.starts_with(root);
    if (!under_root || is_linux_network_fstype(mount.fstype)) continue;
    if (is_symlink_or_unreadable(mount.mount_point)) continue;

    DetectedVolume volume;
    volume.mount_point = utf8::to_valid_lossy(mount.mount_point);
    volume.name = utf8::to_valid_lossy(last_component(mount.mount_point));
    volume.filesystem = mount.fstype.empty() ? "unknown" : utf8::to_valid_lossy(mount.fstype);
    volume.is_removable = is_removable_block_device(sources.sys_dev_block, mount.major, mount.minor);
    volume.is_writable = !has_mount_option(mount.mount_options, "ro") && writable_mount_point(mount.mount_point);
    struct statvfs vfs {};
    if (::statvfs(mount.mount_point.c_str(), &vfs) == 0) {
      volume.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      volume.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }

    // A later mount on the same point hides the earlier one: keep the place,
    // take the newer facts.
    auto [it, inserted] = index_by_mount_point.try_emplace(mount.mount_point, volumes.size());
    if (inserted) {
      volumes.push_back(std::move(volume));
    } else {
      volumes[it->second] = std::move(volume);
    }
  }
  return volumes;
}

bool linux_root_on_network_share(std::string_view canonical_root, const fs::path& mountinfo) {
  auto text = file_read::read_whole_file(mountinfo);
  if (!text) return false;
  auto mount = mount_holding(parse_mountinfo(*text), canonical_root);
  return mount && is_linux_network_fstype(mount->fstype);
}

// ---------------------------------------------------------------------------
// macOS road.

ToolRunner system_tool_runner(std::chrono::milliseconds time_limit) {
  return [time_limit](const std::vector<std::string>& argv) -> Result<std::string> {
    process::Options options;
    options.stdout_mode = process::Stream::Capture;
    options.stderr_mode = process::Stream::Discard;
    options.time_limit = time_limit;
    auto outcome = process::run(argv, options);
    if (!outcome) return Err(outcome.error().message);
    if (outcome->timed_out) {
      return Err("timed out after " + std::to_string(time_limit.count()) + " ms");
    }
    // The exit status is not looked at: what the tool printed is what counts.
    return std::move(outcome->stdout_bytes);
  };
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

std::optional<MountLine> parse_mount_line(std::string_view line) {
  const auto on = line.find(" on ");
  const auto open = line.rfind(" (");
  if (on == std::string_view::npos || open == std::string_view::npos || open < on + 4) return std::nullopt;
  MountLine out;
  out.device = std::string(line.substr(0, on));
  out.mount_point = std::string(line.substr(on + 4, open - (on + 4)));
  std::string_view inside = line.substr(open + 2);
  if (inside.ends_with(')')) inside.remove_suffix(1);
  const auto comma = inside.find(',');
  out.type = std::string(trim_ascii(inside.substr(0, comma)));
  if (comma != std::string_view::npos) out.options = std::string(trim_ascii(inside.substr(comma + 1)));
  return out;
}

std::vector<MountLine> mount_lines_for(std::string_view mount_text, std::string_view mount_point) {
  std::vector<MountLine> out;
  for (const auto& line : split_lines(utf8::to_valid_lossy(mount_text))) {
    auto parsed = parse_mount_line(line);
    if (parsed && parsed->mount_point == mount_point) out.push_back(std::move(*parsed));
  }
  return out;
}

bool removable_by_mount_lines(const std::vector<MountLine>& lines) {
  for (const auto& line : lines) {
    if (contains_any(line.options, {"removable", "external"})) return true;
    // Internal disks are numbered first: disk0 and disk1 (and so, by prefix,
    // disk10-19, disk100...) are left for diskutil to decide.
    if (line.device.starts_with("/dev/disk") && !line.device.starts_with("/dev/disk0") &&
        !line.device.starts_with("/dev/disk1")) {
      return true;
    }
  }
  return false;
}

bool removable_by_diskutil(std::string_view diskutil_output) {
  for (const auto& raw : split_lines(utf8::to_valid_lossy(diskutil_output))) {
    const std::string line = unicode::to_lower(raw);
    if (contains(line, "removable media") && contains(line, "yes")) return true;
    if (contains(line, "protocol") && contains_any(line, {"usb", "secure digital"})) return true;
  }
  return false;
}

bool is_listing_network_type(std::string_view type) { return contains_any(type, {"smbfs", "nfs", "afpfs"}); }

bool is_root_network_type(std::string_view type) { return contains_any(type, {"smbfs", "nfs", "afpfs", "cifs"}); }

std::pair<std::uint64_t, std::uint64_t> parse_df_sizes(std::string_view df_output) {
  const auto lines = split_lines(utf8::to_valid_lossy(df_output));
  if (lines.size() < 2) return {0, 0};
  const auto fields = split_ascii_whitespace(lines[1]);
  if (fields.size() < 4) return {0, 0};
  return {kibibytes_to_bytes(parse_count(fields[1])), kibibytes_to_bytes(parse_count(fields[3]))};
}

std::string filesystem_of(const std::vector<MountLine>& lines) {
  if (lines.empty() || lines.front().type.empty()) return "unknown";
  return lines.front().type;
}

bool mount_text_marks_network_share(std::string_view mount_text, std::string_view canonical_root) {
  std::optional<MountLine> holder;
  std::size_t best_depth = 0;
  for (const auto& line : split_lines(utf8::to_valid_lossy(mount_text))) {
    auto parsed = parse_mount_line(line);
    if (!parsed || !path_prefix::is_within(canonical_root, parsed->mount_point)) continue;
    const std::size_t depth = path_prefix::split(parsed->mount_point).parts.size();
    if (!holder || depth >= best_depth) {
      holder = std::move(parsed);
      best_depth = depth;
    }
  }
  return holder && is_root_network_type(holder->type);
}

bool macos_root_on_network_share(std::string_view canonical_root, const ToolRunner& run_tool) {
  if (canonical_root.size() < 9 || !canonical_root.starts_with("/Volumes/")) return false;
  auto mount_text = run_tool({"mount"});
  if (!mount_text) return false;  // the tool is missing: the test is passed over
  return mount_text_marks_network_share(*mount_text, canonical_root);
}

Result<std::vector<DetectedVolume>> macos_detect(const fs::path& volumes_dir, const ToolRunner& run_tool) {
  std::error_code ec;
  fs::directory_iterator it(volumes_dir, ec);
  if (ec) return Err("Cannot read " + volumes_dir.string() + ": " + os_error_text(ec.value()));
  auto mount_text = run_tool({"mount"});
  if (!mount_text) return Err("Failed to run mount: " + mount_text.error());

  static constexpr std::string_view kSystemVolumes[] = {"Macintosh HD", "Data", "Preboot", "Recovery", "VM"};
  std::vector<DetectedVolume> volumes;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string raw_mount_point = it->path().string();
    if (is_symlink_or_unreadable(raw_mount_point)) continue;
    DetectedVolume volume;
    volume.name = utf8::to_valid_lossy(it->path().filename().string());
    bool system_volume = false;
    for (auto reserved : kSystemVolumes) system_volume = system_volume || volume.name == reserved;
    if (system_volume) continue;
    volume.mount_point = utf8::to_valid_lossy(raw_mount_point);

    const auto lines = mount_lines_for(*mount_text, volume.mount_point);
    volume.is_removable = removable_by_mount_lines(lines);
    if (!volume.is_removable) {
      auto info = run_tool({"diskutil", "info", volume.mount_point});
      volume.is_removable = info && removable_by_diskutil(*info);
    }
    bool network = false;
    for (const auto& line : lines) network = network || is_listing_network_type(line.type);
    if (network) continue;

    volume.is_writable = writable_mount_point(raw_mount_point);
    if (auto df = run_tool({"df", "-k", volume.mount_point})) {
      std::tie(volume.total_bytes, volume.free_bytes) = parse_df_sizes(*df);
    }
    volume.filesystem = filesystem_of(lines);
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace velquin::volumes
