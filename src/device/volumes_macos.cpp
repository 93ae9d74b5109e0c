/*
 * Builds the volume list from the entries of a folder and describes each one by parsing what
 * command-line tools print. macos_detect runs `mount` once for the whole listing, then `df`, and
 * `diskutil` where the mount table did not settle removability, once per volume. The parsers are
 * pure functions of text, and processes are started only through the ToolRunner passed in.
 * macos_root_on_network_share reuses the mount line parser but looks for the mount that holds a
 * path instead of an exact mount point.
 */
#include <tuple>

#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/process.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "device/volumes.h"

// The macOS layer: the entries of /Volumes, classified from the text that
// `mount`, `diskutil info` and `df -k` print.

namespace velquin::volumes {
namespace fs = std::filesystem;

namespace {

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

// Counts above 2^54 - 1 would wrap when multiplied by 1024; they read as 0, the same answer
// parse_count gives for a number it cannot hold.
std::uint64_t kibibytes_to_bytes(std::uint64_t kib) {
  if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return 0;
  return kib * 1024;
}

}  // namespace

ToolRunner system_tool_runner(std::chrono::milliseconds time_limit) {
  // The limit is captured by value, so the runner can be kept and called long after this function
  // has returned.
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

std::optional<MountLine> parse_mount_line(std::string_view line) {
  const auto on = line.find(" on ");
  const auto open = line.rfind(" (");
  // The last condition rejects a line whose last " (" starts before the mount point does; the
  // length computed below would otherwise wrap around.
  if (on == std::string_view::npos || open == std::string_view::npos || open < on + 4) return std::nullopt;
  MountLine out;
  out.device = std::string(line.substr(0, on));
  // In "/dev/disk4s1 on /Volumes/USB (msdos, local)" the " on " is at 12 and the " (" at 28, so
  // the mount point is the 12 characters from 16. Searching for " (" from the end keeps a volume
  // named "USB (A)" whole.
  out.mount_point = std::string(line.substr(on + 4, open - (on + 4)));
  std::string_view inside = line.substr(open + 2);
  if (inside.ends_with(')')) inside.remove_suffix(1);
  const auto comma = inside.find(',');
  // Without a comma the whole text is the type and the options stay empty.
  out.type = std::string(trim_ascii(inside.substr(0, comma)));
  if (comma != std::string_view::npos) out.options = std::string(trim_ascii(inside.substr(comma + 1)));
  return out;
}

std::vector<MountLine> mount_lines_for(std::string_view mount_text, std::string_view mount_point) {
  std::vector<MountLine> out;
  // The text gets the same lossy conversion as the mount point macos_detect passes in; a name with
  // bad bytes would not compare equal otherwise.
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
    // Both words must stand on the same line; a "yes" belonging to another property does not
    // count.
    if (contains(line, "removable media") && contains(line, "yes")) return true;
    if (contains(line, "protocol") && contains_any(line, {"usb", "secure digital"})) return true;
  }
  return false;
}

// Substring match, so "nfs" also covers longer type names that contain it.
bool is_listing_network_type(std::string_view type) { return contains_any(type, {"smbfs", "nfs", "afpfs"}); }

bool is_root_network_type(std::string_view type) { return contains_any(type, {"smbfs", "nfs", "afpfs", "cifs"}); }

std::pair<std::uint64_t, std::uint64_t> parse_df_sizes(std::string_view df_output) {
  const auto lines = split_lines(utf8::to_valid_lossy(df_output));
  if (lines.size() < 2) return {0, 0};
  const auto fields = split_ascii_whitespace(lines[1]);
  if (fields.size() < 4) return {0, 0};
  // A second line "/dev/disk4s1 31250000 1000 31249000 ..." gives 32,000,000,000 bytes in total
  // and 31,998,976,000 free; the used column in between is skipped.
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
    // For /Volumes/Share/Music both "/" and "/Volumes/Share" match, and the deeper one decides. At
    // equal depth the later line wins.
    if (!holder || depth >= best_depth) {
      holder = std::move(parsed);
      best_depth = depth;
    }
  }
  return holder && is_root_network_type(holder->type);
}

bool macos_root_on_network_share(std::string_view canonical_root, const ToolRunner& run_tool) {
  // Roots elsewhere are answered without starting a process.
  if (canonical_root.size() < 9 || !canonical_root.starts_with("/Volumes/")) return false;
  auto mount_text = run_tool({"mount"});
  if (!mount_text) return false;  // the tool is missing: the test is passed over
  return mount_text_marks_network_share(*mount_text, canonical_root);
}

Result<std::vector<DetectedVolume>> macos_detect(const fs::path& volumes_dir, const ToolRunner& run_tool) {
  std::error_code ec;
  fs::directory_iterator it(volumes_dir, ec);
  // Both the folder and the mount table are needed before anything can be classified, so either
  // failure ends the call. Failures of the other tools only leave a volume with less detail.
  if (ec) return Err("Cannot read " + volumes_dir.string() + ": " + os_error_text(ec.value()));
  auto mount_text = run_tool({"mount"});
  if (!mount_text) return Err("Failed to run mount: " + mount_text.error());

  static constexpr std::string_view kSystemVolumes[] = {"Macintosh HD", "Data", "Preboot", "Recovery", "VM"};
  std::vector<DetectedVolume> volumes;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The raw bytes are kept beside the converted text, because file system calls must use the
    // name as it is on disk.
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
      // Asked only when the mount table gave no yes, which saves a process for each volume already
      // settled. A failed run counts as not removable.
      auto info = run_tool({"diskutil", "info", volume.mount_point});
      volume.is_removable = info && removable_by_diskutil(*info);
    }
    bool network = false;
    for (const auto& line : lines) network = network || is_listing_network_type(line.type);
    if (network) continue;

    volume.is_writable = writable_mount_point(raw_mount_point);
    // If df cannot be run, the sizes stay 0 and the volume is still listed.
    if (auto df = run_tool({"df", "-k", volume.mount_point})) {
      std::tie(volume.total_bytes, volume.free_bytes) = parse_df_sizes(*df);
    }
    // An entry without a mount line gets this far too and is reported as "unknown".
    volume.filesystem = filesystem_of(lines);
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace velquin::volumes
