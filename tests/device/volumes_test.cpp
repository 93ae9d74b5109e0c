/*
 * Checks which folders are accepted as a device root and how attached volumes are listed on Linux
 * and macOS, without needing a real device. The Linux listing reads a made-up mount table and
 * sysfs tree through LinuxSources. The macOS parsers get recorded tool output as text, and the
 * whole macOS listing runs with a ToolRunner that answers from a map or starts fake scripts found
 * on PATH. The test for network shares is passed into the root check as a function, so most cases
 * do not depend on the mounts of the machine. Tests that need a truly read-only file system mount
 * a tmpfs and are skipped where that is impossible.
 */
#include "device/volumes.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::volumes {
namespace {

namespace fs = std::filesystem;
using velquin::testing::read_file;
using velquin::testing::TempDir;
using velquin::testing::write_file;
using namespace std::chrono_literals;

// Answers no for any root, so the result of a check depends on the folder alone and not on where
// the machine keeps its temporary files.
const NetworkShareTest kNoNetworkShares = [](std::string_view) { return false; };

// The temporary folder may itself be reached through a link, as /tmp is on macOS, so expected
// paths are resolved in the same way as the answers they are compared with.
std::string canonical_text(const fs::path& path) { return fs::canonical(path).string(); }

// Mounts a tmpfs at `where` in a private mount namespace of this test process
// (nothing outside the process sees it), optionally read-only. Answers why it
// could not, for the skip message.
std::optional<std::string> mount_private_tmpfs([[maybe_unused]] const fs::path& where,
                                               [[maybe_unused]] bool read_only) {
#if !defined(__linux__)
  return "tmpfs mounts are set up only on Linux";
#else
  if (::geteuid() != 0) return "needs root to mount a tmpfs";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
  // A new mount namespace can inherit shared propagation, which would pass the tmpfs on to the
  // rest of the system. Making everything below / private has to come before the mount.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private failed: ") + std::strerror(errno);
  }
  if (::mount("velquin-test", where.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return std::string("mount tmpfs failed: ") + std::strerror(errno);
  }
  // The read-only state is set by a second call that changes the existing mount; the folder's
  // permission bits are not touched by it.
  if (read_only && ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::string("remount read-only failed: ") + std::strerror(errno);
  }
  // An empty answer means the mount is in place; text means it is not and says why. Callers
  // therefore skip when the result holds a value.
  return std::nullopt;
#endif
}

// A lazy unmount works even while something still uses the mount, so the temporary folder can be
// removed afterwards. Outside Linux there is nothing to undo.
void unmount_private_tmpfs([[maybe_unused]] const fs::path& where) {
#if defined(__linux__)
  ::umount2(where.c_str(), MNT_DETACH);
#endif
}

// ---------------------------------------------------------------------------
// Device root check.

TEST(ValidateDeviceRoot, RefusalsCarryTheirTexts) {
  TempDir temp;
  fs::create_directories(temp / "player");
  write_file(temp / "file.txt", "x");
  fs::create_directory_symlink(temp / "player", temp / "link");
  fs::create_symlink(temp / "missing", temp / "dangling");
  // The length is given because a string built from the bare literal would stop at its leading NUL
  // and be empty. The five characters are the NUL and "/etc".
  const std::string with_nul = (temp / "player").string() + std::string("\0/etc", 5);

  struct Case {
    std::string path;
    std::string error;
  };
  // The link is refused although it leads to a good folder, and the dangling one gets the same
  // text rather than "No such file or directory". The entry itself is judged before its target.
  const Case cases[] = {
      {with_nul, "Path contains null bytes"},
      {(temp / "absent").string(), "Invalid device root: No such file or directory"},
      {(temp / "file.txt/sub").string(), "Invalid device root: Not a directory"},
      {(temp / "link").string(), "Device root must not be a symlink"},
      {(temp / "dangling").string(), "Device root must not be a symlink"},
      {(temp / "file.txt").string(), "Device root is not a directory"},
  };
  for (const auto& c : cases) {
    auto result = validate_device_root(c.path, kNoNetworkShares);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
}

TEST(ValidateDeviceRoot, NulTestComesBeforeAnySystemCall) {
  // The prefix before the NUL names a symlink; a check that ran lstat on the
  // C string would answer "must not be a symlink" instead.
  TempDir temp;
  fs::create_symlink("/", temp / "link");
  auto result = validate_device_root((temp / "link").string() + std::string("\0", 1), kNoNetworkShares);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Path contains null bytes");
}

TEST(ValidateDeviceRoot, AnswersCanonicalFormsAndAcceptsLinkedParents) {
  TempDir temp;
  fs::create_directories(temp / "player" / "sub");
  fs::create_directory_symlink(temp / "player", temp / "linked-parent");
  const std::string canonical = canonical_text(temp / "player");
  const std::string base = temp.path().string();
  // All spellings lead to one folder and must give one canonical text. The bare link is refused by
  // the test of refusals, but with "/" or "/." after it the path names the folder behind the link
  // and is accepted.
  for (const std::string& spelling : {base + "/player", base + "/player/", base + "/./player/.",
                                      base + "/player/sub/..", base + "//player", base + "/linked-parent/.",
                                      // A trailing slash names the folder the link leads to, as "/." does.
                                      base + "/linked-parent/"}) {
    auto result = validate_device_root(spelling, kNoNetworkShares);
    ASSERT_TRUE(result.has_value()) << spelling << ": " << result.error();
    EXPECT_EQ(*result, canonical) << spelling;
  }
  auto through_link = validate_device_root(base + "/linked-parent/sub", kNoNetworkShares);
  ASSERT_TRUE(through_link.has_value()) << through_link.error();
  EXPECT_EQ(*through_link, canonical + "/sub");

  // A relative root is taken against the working directory.
  const velquin::testing::EnvironmentRestore restore;
  ASSERT_EQ(::chdir(temp.path().c_str()), 0);
  auto relative = validate_device_root("player", kNoNetworkShares);
  ASSERT_TRUE(relative.has_value()) << relative.error();
  EXPECT_EQ(*relative, canonical);
}

TEST(ValidateDeviceRoot, UnresolvableRootAfterItsFolderWasRemoved) {
  // "." still has an entry of its own, but no path leads to it any more.
  TempDir temp;
  fs::create_directories(temp / "gone");
  const velquin::testing::EnvironmentRestore restore;
  ASSERT_EQ(::chdir((temp / "gone").c_str()), 0);
  fs::remove(temp / "gone");
  auto result = validate_device_root(".", kNoNetworkShares);
  ASSERT_FALSE(result.has_value());
  // "Cannot resolve" instead of "Invalid device root" shows which step failed: looking up the
  // entry succeeded, and turning it into a canonical path did not.
  EXPECT_EQ(result.error(), "Cannot resolve device root: No such file or directory");
}

// The writability probe creates a file of a fixed name and removes it again. A leftover of that
// name must neither make the check fail nor survive it.
TEST(ValidateDeviceRoot, ProbeLeavesNothingAndReplacesAStaleFile) {
  TempDir temp;
  fs::create_directories(temp / "player");
  write_file(temp / "player" / ".velquin_write_test", "stale contents");
  ASSERT_TRUE(validate_device_root((temp / "player").string(), kNoNetworkShares).has_value());
  // symlink_status looks at the entry itself, so a link with no target would also count as left
  // behind; a plain exists() would miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "player" / ".velquin_write_test")));
  EXPECT_TRUE(fs::is_empty(temp / "player"));
}

// The probe's name is taken by a link to a file outside the player. Opening it for writing would
// destroy that file, so the check has to replace the link itself, and the link must be gone
// afterwards.
TEST(ValidateDeviceRoot, PlantedProbeLinkNeverRedirectsTheWrite) {
  TempDir temp;
  fs::create_directories(temp / "player");
  write_file(temp / "victim.db", "precious");
  fs::create_symlink(temp / "victim.db", temp / "player" / ".velquin_write_test");
  fs::create_symlink(temp / "new-victim", temp / "other-link");

  ASSERT_TRUE(validate_device_root((temp / "player").string(), kNoNetworkShares).has_value());
  EXPECT_EQ(read_file(temp / "victim.db"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "player" / ".velquin_write_test")));
  EXPECT_FALSE(fs::exists(temp / "new-victim"));
}

TEST(ValidateDeviceRoot, NetworkShareFromTheMountTable) {
  TempDir temp;
  fs::create_directories(temp / "nas" / "Music");
  const std::string nas = canonical_text(temp / "nas");
  write_file(temp / "mountinfo",
             "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
             "40 22 0:50 / " +
                 nas + " rw,relatime - nfs4 server:/export rw\n");
  const auto mountinfo = temp / "mountinfo";
  // Runs the real Linux share test on the made-up table, where the root is ext4 and only the "nas"
  // folder is an nfs4 mount.
  auto on_share = [&](std::string_view root) { return linux_root_on_network_share(root, mountinfo); };

  auto inside = validate_device_root((temp / "nas" / "Music").string(), on_share);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error(), "Network shares are not allowed as device roots");
  // The refusal has to come before the write probe, so nothing is created on a share.
  EXPECT_FALSE(fs::exists(temp / "nas" / "Music" / ".velquin_write_test"));

  // "nas2" begins with the same letters as the mount point "nas" but is not below it. It belongs
  // to the ext4 mount at / and is accepted.
  fs::create_directories(temp / "nas2");
  EXPECT_TRUE(validate_device_root((temp / "nas2").string(), on_share).has_value());
}

// Taking away permission bits would not be enough, since root may write regardless of them and
// mounting needs root. A read-only mount refuses the write for any user.
TEST(ValidateDeviceRoot, ReadOnlyFileSystemIsNotWritable) {
  TempDir temp;
  fs::create_directories(temp / "card");
  if (auto why = mount_private_tmpfs(temp / "card", true)) GTEST_SKIP() << "read-only tmpfs unavailable: " << *why;
  auto result = validate_device_root((temp / "card").string(), kNoNetworkShares);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Device root is not writable: Read-only file system");
  unmount_private_tmpfs(temp / "card");
}

TEST(ValidateDeviceRoot, PlatformCheckAcceptsAPlainFolder) {
  TempDir temp;
  // No share test is passed here, so the platform's own one runs against the real mounts of the
  // machine.
  auto result = validate_device_root(temp.path().string());
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, canonical_text(temp.path()));
}

TEST(RootOutsideMusicFolders, OverlapIsRefusedComponentWise) {
  TempDir temp;
  fs::create_directories(temp / "music");
  fs::create_directory_symlink(temp / "music", temp / "music-link");
  const std::string music = canonical_text(temp / "music");
  const std::string base = canonical_text(temp.path());
  struct Case {
    std::string root;
    std::vector<std::string> folders;
    bool refused;
  };
  // Overlap counts in both directions: a root inside a music folder and a root that contains one
  // are both refused. "music2" and "mus" only share letters with "music" and pass. Some of these
  // roots do not exist on disk and must still be compared.
  const Case cases[] = {
      {music, {music}, true},
      {music + "/Player", {music}, true},
      {base, {music}, true},
      {music, {music + "/"}, true},
      {music, {base + "/music-link"}, true},  // the folder was stored through a link
      {base + "/music2", {music}, false},
      {base + "/mus", {music}, false},
      {base + "/player", {music, base + "/other"}, false},
      {music, {}, false},
  };
  for (const auto& c : cases) {
    auto status = check_root_outside_music_folders(c.root, c.folders);
    EXPECT_EQ(!status.has_value(), c.refused) << c.root;
    if (!status) {
      EXPECT_EQ(status.error(), "Device root must not overlap a music folder");
    }
  }
}

// ---------------------------------------------------------------------------
// Linux listing on a fixture tree.

class LinuxListing : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = temp_ / "sys";
    fs::create_directories(sys_ / "dev" / "block");
    // Its "removable" file says 0, so only the USB controller in the path can make this disk
    // removable. The four disks are laid out so that each reaches its answer for a different
    // reason: USB path, MMC path, neither, and the flag alone.
    add_disk("devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "0", "8:17",
             "sdb1");
    add_disk("devices/platform/soc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "0", "179:1", "mmcblk0p1");
    add_disk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0", "8:1", "sda1");
    add_disk("devices/pci0000:00/0000:00:1d.0/host9/target9:0:0/9:0:0:0/block/sdc", "1", "8:33", "sdc1");

    media_ = temp_ / "media" / "user";
    // The folders must really exist, because the size is taken from the file system they lie on
    // and not from the table.
    for (auto name : {"My Player", "CARD", "SATA", "READER", "LOCKED", "NAS", "tab\there"})
      fs::create_directories(media_ / name);
    fs::create_directories(temp_ / "elsewhere" / "disk");
    const std::string m = media_.string();
    // The third field, such as 8:17, is the device number that leads to the entry below
    // /sys/dev/block. Blanks in paths are written as octal escapes: \040 is 32, a space, and \011
    // is 9, a tab. The last line is not in the table's format and must be passed over without
    // failing the listing.
    write_file(temp_ / "mountinfo",
               "22 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
               "60 22 8:17 / " +
                   m +
                   "/My\\040Player rw,nosuid,nodev,relatime shared:300 - vfat /dev/sdb1 rw,fmask=0022\n"
                   "61 22 179:1 / " +
                   m +
                   "/CARD rw,nosuid - exfat /dev/mmcblk0p1 rw\n"
                   "62 22 8:1 / " +
                   m +
                   "/SATA rw - ext4 /dev/sda1 rw\n"
                   "63 22 8:33 / " +
                   m +
                   "/READER rw - vfat /dev/sdc1 rw\n"
                   "64 22 8:17 / " +
                   m +
                   "/LOCKED ro,nosuid - vfat /dev/sdb1 ro\n"
                   "65 22 0:55 / " +
                   m +
                   "/NAS rw - nfs server:/music rw\n"
                   "66 22 8:17 / " +
                   m +
                   "/tab\\011here rw - vfat /dev/sdb1 rw\n"
                   "67 22 8:17 / " +
                   (temp_ / "elsewhere" / "disk").string() +
                   " rw - vfat /dev/sdb1 rw\n"
                   "garbage line\n");
    sources_.mountinfo = temp_ / "mountinfo";
    sources_.sys_dev_block = sys_ / "dev" / "block";
    // The only folder whose mounts are listed. The mount at "elsewhere/disk" lies outside it and
    // has to be left out, although its device is the USB disk.
    sources_.mount_roots = {(temp_ / "media").string() + "/"};
  }

  // A disk with one partition, linked from /sys/dev/block the way the kernel
  // does it.
  void add_disk(const std::string& disk_dir, const std::string& removable, const std::string& dev,
                const std::string& part) {
    const fs::path disk = sys_ / disk_dir;
    write_file(disk / "removable", removable + "\n");
    write_file(disk / part / "partition", "1\n");
    // The link is relative and is resolved from dev/block, so "../.." leads back to the top of the
    // tree. It ends at the partition, while "removable" lies in the disk's folder one level up, so
    // a lookup has to climb from the one to the other.
    fs::create_directory_symlink(fs::path("../..") / disk_dir / part, sys_ / "dev" / "block" / dev);
  }

  TempDir temp_;
  fs::path sys_;
  fs::path media_;
  LinuxSources sources_;
};

TEST_F(LinuxListing, ClassifiesEachMount) {
  auto listed = linux_detect(sources_);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> names;
  for (const auto& volume : *listed) names.push_back(volume.name);
  // File order; the nfs share and the mount outside the roots are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"My Player", "CARD", "SATA", "READER", "LOCKED", "tab\there"}));

  struct Expected {
    bool removable;
    bool writable;
    std::string filesystem;
  };
  // LOCKED and My Player share the device 8:17 and differ only in the mount option "ro", which
  // must be enough to make LOCKED not writable.
  const std::map<std::string, Expected> expected = {
      {"My Player", {true, true, "vfat"}},  // below a USB controller
      {"CARD", {true, true, "exfat"}},  // below an MMC host
      {"SATA", {false, true, "ext4"}},     {"READER", {true, true, "vfat"}},  // its disk says removable 1
      {"LOCKED", {true, false, "vfat"}},   {"tab\there", {true, true, "vfat"}},
  };
  for (const auto& volume : *listed) {
    const auto& want = expected.at(volume.name);
    EXPECT_EQ(volume.is_removable, want.removable) << volume.name;
    EXPECT_EQ(volume.is_writable, want.writable) << volume.name;
    EXPECT_EQ(volume.filesystem, want.filesystem) << volume.name;
    // The folder name in the table is escaped, so equal paths show that the escapes were undone
    // before the mount point was reported.
    EXPECT_EQ(volume.mount_point, (media_ / volume.name).string());
    EXPECT_GT(volume.total_bytes, 0u) << volume.name;
  }
}

TEST_F(LinuxListing, ReadOnlyMountWithWritableBitsIsNotWritable) {
  // The fixture's "ro" flag is only text; here the file system really is
  // read-only while the folder keeps rwx bits.
  if (auto why = mount_private_tmpfs(media_ / "CARD", true)) GTEST_SKIP() << "read-only tmpfs unavailable: " << *why;
  // The table claims "rw" while the mount is read-only, so the answer must come from asking the
  // system. The device 0:90 has no entry in the sysfs tree, and the volume is listed all the same.
  write_file(temp_ / "mountinfo", "70 22 0:90 / " + (media_ / "CARD").string() + " rw - tmpfs none rw\n");
  auto listed = linux_detect(sources_);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].is_writable);
  unmount_private_tmpfs(media_ / "CARD");
}

// An unreadable table is an error and not an empty list, so "no devices" and "could not look" stay
// distinct.
TEST_F(LinuxListing, UnreadableMountTableFailsTheListing) {
  sources_.mountinfo = temp_ / "no-such-file";
  auto listed = linux_detect(sources_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Cannot read " + (temp_ / "no-such-file").string() + ": No such file or directory");
}

TEST(LinuxMountInfo, UnescapesAndFindsTheHoldingMount) {
  // An escape is a backslash and three octal digits: \134 is 92, the backslash itself. "\04" at
  // the end is one digit short and stays as written.
  EXPECT_EQ(unescape_mountinfo_field("My\\040Player"), "My Player");
  EXPECT_EQ(unescape_mountinfo_field("a\\011b\\012c\\134d"), "a\tb\nc\\d");
  EXPECT_EQ(unescape_mountinfo_field("trailing\\04"), "trailing\\04");

  const auto mounts = parse_mountinfo(
      "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "2 1 0:50 / /mnt/nas rw - cifs //host/share rw\n"
      "3 1 8:17 / /mnt/nas2 rw - vfat /dev/sdb1 rw\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].fstype, "cifs");
  EXPECT_EQ(mounts[1].source, "//host/share");
  // Both / and /mnt/nas hold this path, and the deeper one wins. The next line guards against
  // comparing by letters only, which could give /mnt/nas2/Music to /mnt/nas.
  EXPECT_EQ(mount_holding(mounts, "/mnt/nas/Music")->mount_point, "/mnt/nas");
  EXPECT_EQ(mount_holding(mounts, "/mnt/nas2/Music")->mount_point, "/mnt/nas2");
  EXPECT_EQ(mount_holding(mounts, "/home/me")->mount_point, "/");
}

TEST(DetectedVolumeJson, KeysInDeclaredOrder) {
  // The total is larger than 32 bits can hold (4294967295), so a narrowing anywhere on the way to
  // the text would show up as a different number.
  DetectedVolume volume{"PLAYER", "/Volumes/PLAYER", 31914983424u, 1024u, true, false, "msdos"};
  EXPECT_EQ(json::dump(to_json(std::vector<DetectedVolume>{volume})),
            R"([{"name":"PLAYER","mount_point":"/Volumes/PLAYER","total_bytes":31914983424,"free_bytes":1024,)"
            R"("is_removable":true,"is_writable":false,"filesystem":"msdos"}])");
}

// ---------------------------------------------------------------------------
// macOS tool output.

TEST(MacMountText, ThePlayerLine) {
  // A line has the form device, "on", mount point, then a bracket whose first word is the type.
  // What follows the first comma is kept as the options.
  const std::string text = "/dev/disk4s1 on /Volumes/PLAYER (msdos, local, nodev, nosuid, noowners)\n";
  auto lines = mount_lines_for(text, "/Volumes/PLAYER");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].device, "/dev/disk4s1");
  EXPECT_EQ(lines[0].type, "msdos");
  EXPECT_EQ(lines[0].options, "local, nodev, nosuid, noowners");
  EXPECT_TRUE(removable_by_mount_lines(lines));
  EXPECT_EQ(filesystem_of(lines), "msdos");
  EXPECT_FALSE(is_listing_network_type(lines[0].type));
}

TEST(MacMountText, MountPointsMatchExactly) {
  // Each line strains the parser in another way: a carriage return at its end, a name that
  // contains brackets itself, spaces around the type, and a bracket with no comma on a last line
  // without a newline. "/Volumes/P" is only the beginning of a name, so it finds no line and its
  // type is "unknown".
  const std::string text =
      "/dev/disk4s1 on /Volumes/PLAYER (msdos, local)\r\n"
      "/dev/disk5s1 on /Volumes/My Player (Old) ( exfat , local, nodev)\n"
      "/dev/disk6s1 on /Volumes/NOCOMMA (apfs)";
  EXPECT_TRUE(mount_lines_for(text, "/Volumes/P").empty());
  EXPECT_TRUE(mount_lines_for(text, "/Volumes/PLAYE").empty());
  EXPECT_EQ(filesystem_of(mount_lines_for(text, "/Volumes/P")), "unknown");
  EXPECT_EQ(filesystem_of(mount_lines_for(text, "/Volumes/PLAYER")), "msdos");
  EXPECT_EQ(filesystem_of(mount_lines_for(text, "/Volumes/My Player (Old)")), "exfat");
  EXPECT_EQ(filesystem_of(mount_lines_for(text, "/Volumes/NOCOMMA")), "apfs");
}

TEST(MacMountText, RemovableByDeviceNumberAndOptions) {
  struct Case {
    std::string line;
    bool removable;
  };
  // A disk number starting with neither 0 nor 1 counts as removable, so disk4 and disk20 do.
  // disk12 starts with 1 and falls under the same rule as disk1. The options "external" or
  // "removable" overrule the number, and a source that is no /dev/disk is not removable.
  const Case cases[] = {
      {"/dev/disk4s1 on /Volumes/V (msdos, local)", true},
      {"/dev/disk20s1 on /Volumes/V (msdos, local)", true},
      {"/dev/disk0s2 on /Volumes/V (apfs, local)", false},
      {"/dev/disk1s5 on /Volumes/V (apfs, local)", false},
      {"/dev/disk12s1 on /Volumes/V (apfs, local)", false},  // prefix rule: diskutil decides
      {"/dev/disk1s5 on /Volumes/V (apfs, local, external)", true},
      {"/dev/disk1s5 on /Volumes/V (apfs, local, removable)", true},
      {"//me@nas/share on /Volumes/V (smbfs, nodev)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removable_by_mount_lines(mount_lines_for(c.line, "/Volumes/V")), c.removable) << c.line;
  }
}

TEST(MacDiskutil, RemovableWordsInAnyCase) {
  struct Case {
    std::string output;
    bool removable;
  };
  // Either fact is enough: a protocol of USB or Secure Digital, or removable media answered with
  // yes. Empty output counts as not removable.
  const Case cases[] = {
      {"   Device Node:   /dev/disk1s5\n   Protocol:                  USB\n", true},
      {"   Removable Media:           Yes\n", true},
      {"   REMOVABLE MEDIA: YES\r\n", true},
      {"   Protocol:                  Secure Digital\n", true},
      {"   Protocol:                  PCI-Express\n   Removable Media:           Fixed\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(removable_by_diskutil(c.output), c.removable) << c.output;
}

// The two type lists differ in one entry. A cifs volume still appears in the listing, but it is
// refused once it is chosen as a device root.
TEST(MacNetworkTypes, CifsIsListedButRefusedAsRoot) {
  for (auto type : {"smbfs", "nfs", "afpfs"}) {
    EXPECT_TRUE(is_listing_network_type(type)) << type;
    EXPECT_TRUE(is_root_network_type(type)) << type;
  }
  EXPECT_FALSE(is_listing_network_type("cifs"));
  EXPECT_TRUE(is_root_network_type("cifs"));
  EXPECT_FALSE(is_root_network_type("msdos"));

  const std::string text =
      "/dev/disk3s1 on / (apfs, local)\n"
      "//me@nas/music on /Volumes/NAS (smbfs, nodev, nosuid)\n"
      "//me@nas/win on /Volumes/WIN (cifs, nodev)\n";
  EXPECT_TRUE(mount_text_marks_network_share(text, "/Volumes/NAS"));
  // A folder below the share counts as part of it, while /Volumes/NASX merely starts with the same
  // letters. /Users/me is held by the local mount at /.
  EXPECT_TRUE(mount_text_marks_network_share(text, "/Volumes/NAS/Music"));
  EXPECT_TRUE(mount_text_marks_network_share(text, "/Volumes/WIN"));
  EXPECT_FALSE(mount_text_marks_network_share(text, "/Volumes/NASX"));
  EXPECT_FALSE(mount_text_marks_network_share(text, "/Users/me"));
}

TEST(MacDf, SizesFromTheSecondLine) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity iused ifree %iused  Mounted on\n";
  struct Case {
    std::string output;
    std::uint64_t total;
    std::uint64_t free;
  };
  // The second and fourth columns are counts of 1024-byte blocks, so +100 gives 102400. A line
  // with too few columns yields 0 for both, but a bad number zeroes only its own value.
  // 18446744073709551616 is 2^64 and does not fit; 18014398509481984 is 2^54, which fits until it
  // is multiplied by 1024.
  const Case cases[] = {
      {header + "/dev/disk4s1 31154688 1024 31153664 1% 0 0 100% /Volumes/PLAYER\n", 31154688ull * 1024,
       31153664ull * 1024},
      {header + "/dev/disk4s1 +100 1 +200\r\n", 102400, 204800},
      {header, 0, 0},
      {header + "/dev/disk4s1 100 1\n", 0, 0},
      {header + "/dev/disk4s1 100 1 n/a 1%\n", 102400, 0},
      {header + "/dev/disk4s1 -100 1 12a\n", 0, 0},
      {header + "/dev/disk4s1 + 1 ++5\n", 0, 0},
      {header + "/dev/disk4s1 18446744073709551616 1 18014398509481984\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_df_sizes(c.output), std::make_pair(c.total, c.free)) << c.output;
  }
}

TEST(MacLines, CarriageReturnsAndLastLine) {
  // A carriage return before the newline is dropped and an empty line in the middle is kept. A
  // final newline does not open another line, so "a\n" is one line and not two.
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(split_lines("").empty());
}

// The whole macOS listing over a folder standing in for /Volumes, with the
// tools answered from recorded outputs.
class MacListing : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes_ = temp_ / "Volumes";
    // "Data", "VM" and "Macintosh HD" must not be listed. "data" and "VM2" are near misses that
    // must stay, which shows that those names are compared whole and with their case.
    for (auto name :
         {"PLAYER", "Data", "VM", "Macintosh HD", "data", "VM2", "INTERNAL", "CARD", "SHARE", "WIN", "LOCKED"}) {
      fs::create_directories(volumes_ / name);
    }
    // Takes the write permission from everybody. The mount line of this volume does not say
    // read-only, so the folder's bits alone have to make it not writable.
    fs::permissions(volumes_ / "LOCKED", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // A link among the volumes leads to one that is listed already; it must not appear as a second
    // volume.
    fs::create_directory_symlink(volumes_ / "PLAYER", volumes_ / "Link");
    const std::string v = volumes_.string();
    outputs_["mount"] =
        "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
        "/dev/disk4s1 on " +
        v +
        "/PLAYER (msdos, local, nodev, nosuid, noowners)\n"
        "/dev/disk1s5 on " +
        v +
        "/INTERNAL (apfs, local, journaled)\n"
        "/dev/disk12s1 on " +
        v +
        "/CARD (exfat, local, nodev)\n"
        "//me@nas/share on " +
        v +
        "/SHARE (smbfs, nodev, nosuid, mounted by me)\n"
        "//me@nas/win on " +
        v +
        "/WIN (cifs, nodev)\n"
        "/dev/disk5s1 on " +
        v + "/LOCKED (msdos, local, nodev)\n";
    outputs_["diskutil info " + v + "/INTERNAL"] = "   Protocol:                  USB\n";
    // No recorded answer for CARD: diskutil "cannot be run" for it.
    outputs_["df -k " + v + "/PLAYER"] = "Filesystem 1024-blocks Used Available\n/dev/disk4s1 1000 10 990 1% /x\n";
  }

  ToolRunner recorded_tools() {
    // Joins the arguments with spaces to form the key and notes the call before looking it up, so
    // calls without a recorded answer are counted too. Such a call fails like a program that does
    // not exist. The function refers to the fixture and must not outlive it.
    return [this](const std::vector<std::string>& argv) -> Result<std::string> {
      std::string key;
      for (const auto& arg : argv) key += (key.empty() ? "" : " ") + arg;
      calls_.push_back(key);
      auto it = outputs_.find(key);
      if (it == outputs_.end()) return Err("No such file or directory");
      return it->second;
    };
  }

  TempDir temp_;
  fs::path volumes_;
  std::map<std::string, std::string> outputs_;
  std::vector<std::string> calls_;
};

TEST_F(MacListing, ListsCandidatesWithTheirFacts) {
  auto listed = macos_detect(volumes_, recorded_tools());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Gathered in a map because the order of a directory listing is not fixed. Keys sort by
  // character code, which puts "data" after the names in capitals.
  std::map<std::string, DetectedVolume> by_name;
  for (const auto& volume : *listed) by_name[volume.name] = volume;
  std::vector<std::string> names;
  for (const auto& [name, volume] : by_name) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"CARD", "INTERNAL", "LOCKED", "PLAYER", "VM2", "WIN", "data"}));

  const std::string v = volumes_.string();
  // The recorded df line gives 1000 blocks in total and 990 free, which makes 1024000 and 1013760
  // bytes.
  EXPECT_EQ(by_name["PLAYER"], (DetectedVolume{"PLAYER", v + "/PLAYER", 1024000, 1013760, true, true, "msdos"}));
  EXPECT_TRUE(by_name["INTERNAL"].is_removable);  // diskutil: Protocol: USB
  EXPECT_FALSE(by_name["CARD"].is_removable);  // disk12: diskutil decides, and it is missing
  EXPECT_FALSE(by_name["LOCKED"].is_writable);
  EXPECT_TRUE(by_name["LOCKED"].is_removable);
  // This folder has no line in the mount output, and it is listed all the same with an unknown
  // type.
  EXPECT_EQ(by_name["data"].filesystem, "unknown");
  EXPECT_EQ(by_name["WIN"].filesystem, "cifs");

  // diskutil runs only where the mount table did not settle removability.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "diskutil info " + v + "/PLAYER"), 0);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "diskutil info " + v + "/CARD"), 1);
  // The table is fetched once and used for all volumes, not once for each.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "mount"), 1);
}

// Only the folder and the mount table are essential. A missing diskutil or df answer merely leaves
// a volume with weaker facts, as the test above shows, but without either of these two the listing
// fails.
TEST_F(MacListing, ListingFailures) {
  auto missing = macos_detect(temp_ / "NoVolumes", recorded_tools());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Cannot read " + (temp_ / "NoVolumes").string() + ": No such file or directory");

  outputs_.erase("mount");
  auto no_mount = macos_detect(volumes_, recorded_tools());
  ASSERT_FALSE(no_mount.has_value());
  EXPECT_EQ(no_mount.error(), "Failed to run mount: No such file or directory");
}

// The real runner against fake tools on PATH: the exact arguments, and a
// tool that hangs counts as not runnable once its time is up.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = temp_ / "bin";
    fs::create_directories(bin_);
    // The fakes come first and so hide the system's tools of the same name. The system folders
    // stay behind them because the scripts need programs such as sleep.
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void add_tool(const std::string& name, const std::string& body) {
    write_file(bin_ / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  // Constructed with the fixture, before SetUp changes PATH, and declared first so that it is
  // destroyed last.
  velquin::testing::EnvironmentRestore restore_;  // PATH, for the tests after these
  TempDir temp_;
  fs::path bin_;
};

TEST_F(FakeTools, ToolsGetTheirExactArgumentsAndAHangingToolTimesOut) {
  const fs::path volumes = temp_ / "Volumes";
  fs::create_directories(volumes / "My Player");
  const std::string mount_point = (volumes / "My Player").string();
  const fs::path log = temp_ / "calls.log";
  // Logs the number of arguments, which must be 0. The volume is on disk1, so the mount line
  // leaves it not removable and diskutil has to be asked.
  add_tool("mount",
           "echo mount \"$#\" >> '" + log.string() + "'\necho '/dev/disk1s7 on " + mount_point + " (exfat, local)'");
  // Writes a bar after every argument, which makes the borders between them visible. The mount
  // point contains a space and must still arrive as one argument.
  add_tool("diskutil", "printf '%s|' \"$@\" >> '" + log.string() + "'\necho >> '" + log.string() +
                           "'\necho '  Removable Media: Yes'");
  // exec puts sleep in the place of the shell, so the process the runner started is the one that
  // hangs, with no child left over when it is stopped.
  add_tool("df", "exec sleep 600");

  const auto start = std::chrono::steady_clock::now();
  auto listed = macos_detect(volumes, system_tool_runner(300ms));
  // The bound of 5 seconds is generous against the 300 ms limit for a tool but far below the 600
  // seconds the fake would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // The timed-out df costs the volume only its sizes, which become 0; it is still listed with its
  // other facts.
  EXPECT_EQ((*listed)[0], (DetectedVolume{"My Player", mount_point, 0, 0, true, true, "exfat"}));
  EXPECT_EQ(read_file(log), "mount 0\ninfo|" + mount_point + "|\n");
}

TEST_F(FakeTools, MissingMountToolFailsTheListing) {
  // The folder of fakes is empty in this test and is now the only one on PATH, so the system's own
  // mount cannot be found instead.
  setenv("PATH", bin_.c_str(), 1);
  fs::create_directories(temp_ / "Volumes");
  auto listed = macos_detect(temp_ / "Volumes", system_tool_runner());
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), "Failed to run mount: No such file or directory");
}

TEST_F(FakeTools, MacRootCheckAsksMountOnlyUnderVolumes) {
  add_tool("mount", "echo '//me@nas/music on /Volumes/NAS (smbfs, nodev)'");
  const ToolRunner tools = system_tool_runner();
  EXPECT_TRUE(macos_root_on_network_share("/Volumes/NAS/Music", tools));
  EXPECT_FALSE(macos_root_on_network_share("/Volumes/USB", tools));
  // The path is outside /Volumes, so it is no share whatever the tool would say.
  EXPECT_FALSE(macos_root_on_network_share("/Users/me/NAS", tools));
  // Removing the fake alone would let the search go on to the system's mount, so the system
  // folders are taken off PATH as well.
  setenv("PATH", bin_.c_str(), 1);
  fs::remove(bin_ / "mount");
  EXPECT_FALSE(macos_root_on_network_share("/Volumes/NAS/Music", tools));  // no mount: passed over
}

}  // namespace
}  // namespace velquin::volumes
