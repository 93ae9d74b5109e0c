#pragma once
// Which mounted volumes could be players, and the gate every device root
// passes before anything is read from or written to a player.
//
// Two platform layers sit behind one interface:
//   - macOS (volumes_macos.cpp): the entries of /Volumes, classified from the
//     text that `mount`, `diskutil info` and `df -k` print;
//   - Linux (volumes_linux.cpp): the mounts under /media/, /run/media/ and
//     /mnt/ read from /proc/self/mountinfo, removability from /sys/dev/block,
//     sizes from statvfs.
// The program is built with its own platform's layer only. Every file and
// tool a layer reads is a parameter, so the tests build both layers on any
// platform and drive them with fixture trees and fake tools.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velquin::volumes {

// One mounted volume.
struct DetectedVolume {
  std::string name;         // last component of the mount point (UTF-8, U+FFFD for bad bytes)
  std::string mount_point;  // full path text
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // available to the user
  bool is_removable = false;
  bool is_writable = false;
  std::string filesystem = "unknown";

  bool operator==(const DetectedVolume&) const = default;
};

json::Json to_json(const DetectedVolume& volume);
json::Json to_json(const std::vector<DetectedVolume>& volumes);

// The mounted volumes of this machine, in the order the platform lists them.
// Fails only when the listing itself cannot be read.
Result<std::vector<DetectedVolume>> platform_detect();

// What finds the volumes where platform_detect is not to be asked: recorded
// mount tables in tests, folders named by the test hooks.
using Detector = std::function<Result<std::vector<DetectedVolume>>()>;

// Checks a device root given as text and answers it in canonical form, or one
// of: "Path contains null bytes", "Invalid device root: {}", "Device root must
// not be a symlink", "Cannot resolve device root: {}", "Device root is not a
// directory", "Path contains a symlink component", "Network shares are not
// allowed as device roots", "Device root is not writable: {}". It writes and
// removes the probe file ".velquin_write_test" in the root.
Result<std::string> validate_device_root(std::string_view path);

// Whether the file system holding a canonical path is a network share; the
// platform's own test is used by validate_device_root(path).
using NetworkShareTest = std::function<bool(std::string_view canonical_root)>;
Result<std::string> validate_device_root(std::string_view path, const NetworkShareTest& is_network_share);

// "Device root must not overlap a music folder" when the root equals,
// contains or lies inside one of the music folders (component-wise, also
// after resolving each folder's links). A sync's delete pass or a copy onto
// its own source would otherwise destroy library files.
Status check_root_outside_music_folders(std::string_view canonical_root, const std::vector<std::string>& music_folders);

inline constexpr std::string_view kProbeFileName = ".velquin_write_test";

// ---------------------------------------------------------------------------
// Shared by the two layers.

// Lines split at LF; a CR just before the LF is dropped; a last line without
// LF counts.
std::vector<std::string> split_lines(std::string_view text);
// Without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view text);
// The fields between runs of ASCII white space.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);
bool contains(std::string_view haystack, std::string_view needle);
// A decimal count as df and mountinfo print it: digits with an optional
// leading "+". Anything else, and anything above 64 bits, reads as 0.
std::uint64_t parse_count(std::string_view field);
// Writable: some write permission bit is set on the mount point, and the
// file system is not mounted read-only.
bool writable_mount_point(const std::string& mount_point);
// The entry is a symbolic link, or its own status cannot be read.
bool is_symlink_or_unreadable(const std::string& path);

// ---------------------------------------------------------------------------
// Linux layer.

struct LinuxSources {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys_dev_block = "/sys/dev/block";
  // Mount points that could be players start with one of these.
  std::vector<std::string> mount_roots = {"/media/", "/run/media/", "/mnt/"};
};

// One line of /proc/<pid>/mountinfo, with its octal escapes undone.
struct MountInfoEntry {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string mount_options;  // per-mount: "rw,nosuid,..."
  std::string fstype;
  std::string source;
  std::string super_options;  // per-superblock
};

// Undoes the kernel's \ooo escapes (\040 space, \011 tab, \012 newline,
// \134 backslash); other bytes pass unchanged.
std::string unescape_mountinfo_field(std::string_view field);
// Lines that do not parse are dropped.
std::vector<MountInfoEntry> parse_mountinfo(std::string_view text);

// nfs, nfs4, cifs, smb3, smbfs, afpfs.
bool is_linux_network_fstype(std::string_view fstype);
// The mount whose mount point is the longest component-wise prefix of path.
std::optional<MountInfoEntry> mount_holding(const std::vector<MountInfoEntry>& mounts, std::string_view path);
// Removable per sysfs: the device's (or, for a partition, its disk's)
// "removable" attribute is 1, or it hangs below a USB or MMC controller.
bool is_removable_block_device(const std::filesystem::path& sys_dev_block, unsigned major, unsigned minor);

Result<std::vector<DetectedVolume>> linux_detect(const LinuxSources& sources);
// The root check's network test on Linux.
bool linux_root_on_network_share(std::string_view canonical_root, const std::filesystem::path& mountinfo);

// ---------------------------------------------------------------------------
// macOS road.

// Runs a tool and answers its standard output, or why it could not be run.
using ToolRunner = std::function<Result<std::string>(const std::vector<std::string>& argv)>;
// Runs tools found on PATH; one that runs longer than time_limit is ended and
// counts as not runnable.
ToolRunner system_tool_runner(std::chrono::milliseconds time_limit = std::chrono::seconds(10));

// Lists volumes_dir ("/Volumes") the way the platform tools describe it.
// Failures: "Cannot read /Volumes: {}", "Failed to run mount: {}".
Result<std::vector<DetectedVolume>> macos_detect(const std::filesystem::path& volumes_dir, const ToolRunner& run_tool);
// The root check's network test on macOS: roots under /Volumes/ only.
bool macos_root_on_network_share(std::string_view canonical_root, const ToolRunner& run_tool);

// Pure parsers of the tools' output.

// "<device> on <mount point> (<type>, <options>)"; the mount point lies
// between the first " on " and the last " (".
struct MountLine {
  std::string device;
  std::string mount_point;
  std::string type;
  std::string options;
};
std::optional<MountLine> parse_mount_line(std::string_view line);
// The lines of mount_text whose mount point is exactly mount_point.
std::vector<MountLine> mount_lines_for(std::string_view mount_text, std::string_view mount_point);
// Removable by the mount table alone: "removable" or "external" among the
// options, or a /dev/disk device other than disk0* and disk1*.
bool removable_by_mount_lines(const std::vector<MountLine>& lines);
// Removable by `diskutil info`: a line with "removable media" and "yes", or
// with "protocol" and "usb" or "secure digital" (any letter case).
bool removable_by_diskutil(std::string_view diskutil_output);
// Types that keep a volume out of the listing: smbfs, nfs, afpfs.
bool is_listing_network_type(std::string_view type);
// Types that refuse a device root: those and cifs.
bool is_root_network_type(std::string_view type);
// `df -k` output: (total, free) in bytes from the second line's second and
// fourth fields; 0 for anything that does not read as a count.
std::pair<std::uint64_t, std::uint64_t> parse_df_sizes(std::string_view df_output);
// The type on the first line, or "unknown".
std::string filesystem_of(const std::vector<MountLine>& lines);
// True when the mount holding canonical_root (longest component-wise prefix)
// is a network share.
bool mount_text_marks_network_share(std::string_view mount_text, std::string_view canonical_root);

}  // namespace velquin::volumes
