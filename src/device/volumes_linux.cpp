/*
 * Turns the kernel's mount table into the list of volumes that could be players, and tells whether
 * a path lies on a network share. linux_detect and linux_root_on_network_share both read the table
 * and pass its text to parse_mountinfo; the first filters the entries and asks sysfs and statvfs
 * about those it keeps, the second only looks up the mount that holds the path. Nothing is cached
 * between calls. Paths stay raw bytes until they are stored in a DetectedVolume, because system
 * calls need the exact name.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <map>
#include <system_error>

#include "common/file_read.h"
#include "common/path_prefix.h"
#include "common/utf8.h"
#include "device/volumes.h"

// The Linux layer: mounts from /proc/self/mountinfo, removability from
// /sys/dev/block, sizes from statvfs.

namespace velquin::volumes {
namespace fs = std::filesystem;

namespace {

// "/media/u/STICK/" gives "STICK"; a lone "/" keeps its slash in the loop and ends up as an empty
// name.
std::string last_component(std::string_view mount_point) {
  while (mount_point.size() > 1 && mount_point.ends_with('/')) mount_point.remove_suffix(1);
  const auto slash = mount_point.rfind('/');
  return std::string(slash == std::string_view::npos ? mount_point : mount_point.substr(slash + 1));
}

// Compares whole comma-separated entries, so "ro" is not found inside "errors=remount-ro".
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

}  // namespace

std::string unescape_mountinfo_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space. Three octal digits can reach 511, so values
      // above one byte are left as plain text.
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
    // "36 35 8:17 / /media/u/STICK rw - vfat /dev/sdb1 rw" splits into ten fields with the dash at
    // index 6. The number of optional fields before the dash varies, so the later fields are
    // addressed relative to it.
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
    // Unescaping has to follow the split: a space in a mount point arrives as \040 and would
    // otherwise cut the path into two fields and shift the rest.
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
    // Component-wise, so a mount at /media/a does not hold /media/ab.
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
  // File systems without a block device, such as tmpfs, have no entry here and count as not
  // removable.
  if (ec) return false;
  // A partition's attributes live on its disk, one folder up.
  if (fs::exists(device / "partition", ec)) device = device.parent_path();

  // The attribute's text ends in a newline, hence the trim. An unreadable attribute is no verdict;
  // the bus path below still decides.
  if (auto removable = file_read::read_whole_file(device / "removable"); removable && trim_ascii(*removable) == "1") {
    return true;
  }
  // Card readers and USB sticks often claim removable 0; where the device
  // hangs in the bus tree tells.
  std::string where = device.string();
  const fs::path sys_root = fs::canonical(sys_dev_block / ".." / "..", ec);
  // Dropping the sysfs root's own path keeps a "/usb" in a folder above it from matching, which
  // matters when the tree is a fixture.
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
    // Network mounts are dropped on the table's text alone, before any call touches the mount
    // point, since a share whose server is gone can block such a call.
    if (!under_root || is_linux_network_fstype(mount.fstype)) continue;
    if (is_symlink_or_unreadable(mount.mount_point)) continue;

    DetectedVolume volume;
    volume.mount_point = utf8::to_valid_lossy(mount.mount_point);
    volume.name = utf8::to_valid_lossy(last_component(mount.mount_point));
    volume.filesystem = mount.fstype.empty() ? "unknown" : utf8::to_valid_lossy(mount.fstype);
    volume.is_removable = is_removable_block_device(sources.sys_dev_block, mount.major, mount.minor);
    volume.is_writable = !has_mount_option(mount.mount_options, "ro") && writable_mount_point(mount.mount_point);
    struct statvfs vfs{};
    if (::statvfs(mount.mount_point.c_str(), &vfs) == 0) {
      // Block counts are in units of f_frsize: 1,000,000 blocks of 4096 make 4,096,000,000 bytes.
      // When statvfs fails, both sizes stay 0 and the volume is still listed.
      volume.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      volume.free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }

    // A later mount on the same point hides the earlier one: keep the place,
    // take the newer facts.
    auto [it, inserted] = index_by_mount_point.try_emplace(mount.mount_point, volumes.size());
    // The index stored above is the size before the push, which is exactly the slot this volume
    // takes.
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
  // The root is usually a folder below a mount point, so the holding mount is searched for rather
  // than an equal path.
  auto mount = mount_holding(parse_mountinfo(*text), canonical_root);
  return mount && is_linux_network_fstype(mount->fstype);
}

}  // namespace velquin::volumes
