// Device profile, preset, volume and FFmpeg commands through the harness
// protocol, with temporary folders as players.
#include <filesystem>

#include "app/command_harness.h"
#include "app/command_support.h"
#include "app/test_hooks.h"
#include "common/json_fields.h"
#include "common/sqlite.h"
#include "device/dap_presets.h"
#include "device/volumes.h"

namespace velquin::commands {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
// Stored when the input leaves supported_formats out or gives null.
constexpr const char* kDefaultFormats = R"(["mp3","flac","m4a","ogg","wav"])";

// The helpers send real protocol lines; only device_rows reads the database directly, so a test
// can tell what was stored from what was answered.
class DeviceCommands : public testing::CommandHarness {
 protected:
  void SetUp() override {
    CommandHarness::SetUp();
    // Resolves links in the temporary root first, so the paths that tests build are already
    // canonical when they are compared byte for byte with answers.
    base_ = fs::canonical(root());
    player_ = base_ / "players" / "D";
    fs::create_directories(player_);
  }

  std::string save(const std::string& fields) {
    return call(line("save_device_profile", "{\"input\":{" + fields + "}}"));
  }
  // more is pasted straight after root_path, so it must be empty or begin with a comma.
  std::string save_at(const fs::path& player, const std::string& more = "") {
    return save("\"name\":\"Player\",\"root_path\":" + quoted(player.string()) + more);
  }

  // The answer's "ok" value.
  static json_fields::Value ok_value(const std::string& answer) {
    // A bad answer is recorded as a failure without stopping the test, because GoogleTest's fatal
    // ASSERT macros cannot be used in a function that returns a value.
    auto parsed = json_fields::parse(answer);
    EXPECT_TRUE(parsed && parsed->contains("ok")) << answer;
    return parsed && parsed->contains("ok") ? (*parsed)["ok"] : json_fields::Value();
  }

  int64_t device_rows() {
    auto guard = state_->database->lock();
    EXPECT_TRUE(guard);
    return *sqlite::query_value<int64_t>((*guard)->connection(), "SELECT COUNT(*) FROM devices");
  }

  fs::path base_;
  fs::path player_;
};

TEST_F(DeviceCommands, SavingTheSameRootAgainUpdatesTheOneRow) {
  // The trailing slash is dropped in the stored root, which is why the second save, given without
  // it, meets the same row.
  EXPECT_EQ(mask_times(save("\"name\":\"a\",\"root_path\":" + quoted(player_.string() + "/"))),
            ok("save_device_profile",
               "{\"id\":1,\"name\":\"a\",\"root_path\":" + quoted(player_.string()) +
                   ",\"supported_formats\":" + kDefaultFormats +
                   R"(,"folder_template":"{artist}/{album}","preset_id":null,"created_at":"<time>"})"));
  {
    auto guard = state_->database->lock();
    // A fixed old time replaces the real one, so the next answer needs no masking and shows that
    // an update keeps created_at.
    ASSERT_TRUE(sqlite::execute((*guard)->connection(), "UPDATE devices SET created_at = '2000-01-01 00:00:00'"));
  }
  EXPECT_EQ(save("\"name\":\" b \",\"root_path\":" + quoted(player_.string()) + ",\"preset_id\":\"x\""),
            ok("save_device_profile", "{\"id\":1,\"name\":\"b\",\"root_path\":" + quoted(player_.string()) +
                                          ",\"supported_formats\":" + kDefaultFormats +
                                          R"(,"folder_template":"{artist}/{album}","preset_id":"x",)"
                                          R"("created_at":"2000-01-01 00:00:00"})"));
  EXPECT_EQ(device_rows(), 1);
  // The write probe is gone again.
  EXPECT_FALSE(fs::exists(player_ / ".velquin_write_test"));
}

TEST_F(DeviceCommands, DeviceNameRuleRunsBeforeTheRootIsExamined) {
  // Two bytes in UTF-8, so the cases tell a limit in characters from one in bytes: 250 of them,
  // 500 bytes, are cut to 200 characters, while 150 of them, 300 bytes, stay whole.
  const std::string e_acute = "\xC3\xA9";
  auto repeat = [](const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  // The first case is wrapped in an ideographic and a no-break space, so trimming only ASCII
  // blanks would fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xE3\x80\x80Walkman\xC2\xA0", "Walkman"},
      {repeat("a", 250), repeat("a", 200)},
      {repeat(e_acute, 250), repeat(e_acute, 200)},
      {repeat(e_acute, 150), repeat(e_acute, 150)},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    auto value = ok_value(
        save("\"name\":" + json::dump(json::Json(given)) + ",\"root_path\":" + quoted(player_.string())));
    EXPECT_EQ(value["name"], stored);
  }
  // Blank names fail on their own text even with a root that does not exist.
  EXPECT_EQ(save("\"name\":\" \\u3000\\t\",\"root_path\":\"/no/such/player\""),
            err("save_device_profile", "Device name cannot be empty"));
  // Only with a valid name does the missing root get its own error, so the blank name above was
  // refused before the root was looked at.
  EXPECT_EQ(save("\"name\":\"ok\",\"root_path\":\"/no/such/player\""),
            err("save_device_profile", "Invalid device root: No such file or directory"));
  EXPECT_EQ(device_rows(), 1);
}

TEST_F(DeviceCommands, FormatsAndFolderTemplates) {
  // With error empty, the save must succeed and formats and folder are compared; otherwise only
  // the start of the answer is checked, against error.
  struct Case {
    std::string fields;
    std::string formats;   // stored formats, JSON
    std::string folder;    // stored template; empty with `error` set
    std::string error;
  };
  const std::string long_template(250, 't');
  // Null counts as missing, but an empty list and an empty template are kept as given. Formats
  // keep their letter case and duplicates. Templates are trimmed and cut to 200 characters, and
  // ".." is refused even inside a..b. The long template must stay the last accepted case, because
  // the check after the loop expects it.
  const std::vector<Case> cases = {
      {"", kDefaultFormats, "{artist}/{album}", ""},
      {R"(,"supported_formats":null,"folder_template":null)", kDefaultFormats, "{artist}/{album}", ""},
      {R"(,"supported_formats":[])", "[]", "{artist}/{album}", ""},
      {R"(,"supported_formats":["FLAC","flac","FLAC"])", R"(["FLAC","flac","FLAC"])", "{artist}/{album}", ""},
      {R"(,"folder_template":"")", kDefaultFormats, "", ""},
      {R"(,"folder_template":"\u2003 {album} ")", kDefaultFormats, "{album}", ""},
      {",\"folder_template\":\"" + long_template + "\"", kDefaultFormats, std::string(200, 't'), ""},
      {R"(,"folder_template":"../x")", "", "", "Folder template must not contain path traversal"},
      {R"(,"folder_template":"a..b")", "", "", "Folder template must not contain path traversal"},
      {R"(,"supported_formats":"mp3")", "", "", "invalid args `input` for command `save_device_profile`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string answer = save_at(player_, c.fields);
    if (!c.error.empty()) {
      EXPECT_TRUE(answer.starts_with(R"({"cmd":"save_device_profile","err":")" + c.error)) << answer;
      continue;
    }
    auto value = ok_value(answer);
    EXPECT_EQ(json::dump(json::Json::parse(value["supported_formats"].dump())), c.formats);
    EXPECT_EQ(value["folder_template"], c.folder);
  }
  // The refused saves wrote nothing: the last good one stands.
  EXPECT_EQ(ok_value(call(line("list_device_profiles")))[0]["folder_template"], std::string(200, 't'));
  EXPECT_EQ(device_rows(), 1);
}

TEST_F(DeviceCommands, APlayerMayNotOverlapAMusicFolder) {
  const fs::path lib = base_ / "Lib";
  fs::create_directories(lib / "sub");
  fs::create_directories(base_ / "Lib2");
  ASSERT_TRUE(call(line("add_music_folder", "{\"path\":" + quoted(lib.string()) + "}")).find("\"ok\"") !=
              std::string::npos);
  const std::string refused = err("save_device_profile", "Device root must not overlap a music folder");
  EXPECT_EQ(save_at(lib), refused);            // the same folder
  EXPECT_EQ(save_at(lib / "sub"), refused);    // inside it
  EXPECT_EQ(save_at(base_), refused);          // containing it
  EXPECT_EQ(save_at(lib / ".." / "Lib"), refused);
  EXPECT_EQ(device_rows(), 0);
  // Lib2 begins with the same text as Lib, so a plain comparison of path prefixes would wrongly
  // take it for an inner folder.
  EXPECT_EQ(ok_value(save_at(base_ / "Lib2"))["root_path"], (base_ / "Lib2").string());  // a sibling
  EXPECT_EQ(device_rows(), 1);
}

TEST_F(DeviceCommands, RootsThroughLinksAreRefused) {
  // The link leads to a real player folder that would be accepted under its own path, so the link
  // itself is the only reason for the refusal.
  fs::create_symlink(player_, base_ / "link");
  EXPECT_EQ(save_at(base_ / "link"), err("save_device_profile", "Device root must not be a symlink"));
  write_file(base_ / "file", "x");
  EXPECT_EQ(save_at(base_ / "file"), err("save_device_profile", "Device root is not a directory"));
  EXPECT_EQ(device_rows(), 0);
}

TEST_F(DeviceCommands, ListingAndDeletingProfiles) {
  fs::create_directories(base_ / "players" / "A");
  // Zed is saved first and gets id 1, Alpha id 2, so the listing below is ordered by name and not
  // by id.
  save("\"name\":\"Zed\",\"root_path\":" + quoted(player_.string()));
  save("\"name\":\"Alpha\",\"root_path\":" + quoted((base_ / "players" / "A").string()));
  auto list = ok_value(call(line("list_device_profiles")));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[1]["name"], "Zed");
  // Deleting is repeatable: the row, the same id once more and an id that never existed all answer
  // null.
  auto output = run({line("delete_device_profile", R"({"id":1})"), line("delete_device_profile", R"({"id":1})"),
                     line("delete_device_profile", R"({"id":42})")});
  EXPECT_EQ(output, std::vector<std::string>(3, ok("delete_device_profile", "null")));
  EXPECT_EQ(device_rows(), 1);
}

TEST_F(DeviceCommands, PresetsFromTheCatalogue) {
  auto presets = ok_value(call(line("list_dap_presets", R"({"ignored":1})")));
  ASSERT_EQ(presets.size(), 40u);
  const std::string first_id = presets[0]["id"];
  EXPECT_EQ(call(line("get_dap_preset", "{\"presetId\":" + quoted(first_id) + "}")),
            ok("get_dap_preset", json::dump(dap_presets::to_json(dap_presets::PRESETS[0]))));
  // Ids are matched with letter case: the test below finds fiio_m11_plus in lower case.
  EXPECT_EQ(call(line("get_dap_preset", R"({"presetId":"FIIO_M11_PLUS"})")),
            err("get_dap_preset", "Preset 'FIIO_M11_PLUS' not found"));
}

TEST_F(DeviceCommands, ApplyingAPresetPutsItsTargetFirstWithoutTestingTheRoot) {
  save_at(player_, R"(,"supported_formats":["wav"])");
  const auto preset = *dap_presets::get_preset("fiio_m11_plus");
  // These two checks pin the catalogue entry the rest relies on. With the target flac at index 1,
  // moving it to the front equals swapping the first two entries; at a later index the swap below
  // would be wrong.
  ASSERT_EQ(preset.transcode_target, "flac");
  ASSERT_EQ(preset.supported_formats[1], "flac");
  fs::remove_all(player_);  // the player need not be connected
  auto value = ok_value(call(line("apply_dap_preset_to_device", R"({"deviceId":1,"presetId":"fiio_m11_plus"})")));
  std::vector<std::string> expected = preset.supported_formats;
  std::swap(expected[0], expected[1]);
  EXPECT_EQ(value["id"], 1);
  EXPECT_EQ(value["name"], "Player");
  EXPECT_EQ(value["root_path"], player_.string());
  EXPECT_EQ(value["supported_formats"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(value["folder_template"], preset.folder_template);
  EXPECT_EQ(value["preset_id"], "fiio_m11_plus");
  EXPECT_EQ(device_rows(), 1);

  EXPECT_EQ(call(line("apply_dap_preset_to_device", R"({"deviceId":7,"presetId":"fiio_m11_plus"})")),
            err("apply_dap_preset_to_device", "Device not found"));
  // An unknown preset is answered before the (broken) database is asked.
  state_->database->mark_poisoned();
  EXPECT_EQ(call(line("apply_dap_preset_to_device", R"({"deviceId":1,"presetId":"nope"})")),
            err("apply_dap_preset_to_device", "Preset 'nope' not found"));
  // A known preset does reach the database and meets the poisoned lock, which gives the check
  // above its meaning.
  EXPECT_EQ(call(line("apply_dap_preset_to_device", R"({"deviceId":1,"presetId":"fiio_m11_plus"})")),
            err("apply_dap_preset_to_device", kPoisoned));
}

TEST(PresetFormats, TargetMovesOrIsAddedToTheFront) {
  using V = std::vector<std::string>;
  struct Case {
    V formats;
    std::string target;
    V expected;
  };
  // The others keep their order: for {flac, m4a, mp3, ogg} a swap would give {mp3, m4a, flac, ogg}
  // and fail. Of two equal targets only the first moves, and a missing one is added, so {flac,
  // wav} grows to three entries.
  const std::vector<Case> cases = {
      {{"flac", "mp3"}, "mp3", {"mp3", "flac"}},
      {{"flac", "m4a", "mp3", "ogg"}, "mp3", {"mp3", "flac", "m4a", "ogg"}},
      {{"mp3", "flac"}, "mp3", {"mp3", "flac"}},
      {{"flac", "wav"}, "mp3", {"mp3", "flac", "wav"}},
      {{"flac", "MP3"}, "mp3", {"mp3", "flac", "MP3"}},  // exact comparison
      {{"ogg", "mp3", "mp3"}, "mp3", {"mp3", "ogg", "mp3"}},
      {{}, "mp3", {"mp3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(support::formats_target_first(c.formats, c.target), c.expected);
}

// ---- volumes and FFmpeg ----

TEST_F(DeviceCommands, DetectedVolumesAreOnlyRemovableAndWritableOnes) {
  // A recorded mount table: a USB player, a read-only card on the same
  // reader and the internal disk.
  const fs::path sys = base_ / "sys";
  // Lays out a disk as sysfs does, with dev/block/8:17 or 8:1 linking to the partition's folder.
  // Both disks get removable 0, so that flag cannot tell the USB player from the internal disk;
  // the device path, through usb1 or ata1, is what differs.
  auto add_disk = [&](const std::string& disk_dir, const std::string& dev, const std::string& part) {
    write_file(sys / disk_dir / "removable", "0\n");
    write_file(sys / disk_dir / part / "partition", "1\n");
    fs::create_directories(sys / "dev" / "block");
    // The target is relative to dev/block, so "../.." leads back to sys.
    fs::create_directory_symlink(fs::path("../..") / disk_dir / part, sys / "dev" / "block" / dev);
  };
  add_disk("devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "8:17", "sdb1");
  add_disk("devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "8:1", "sda1");
  const fs::path media = base_ / "media" / "user";
  for (auto name : {"INTERNAL", "PLAYER", "LOCKED"}) fs::create_directories(media / name);
  // INTERNAL lies under the same mount root as PLAYER and is writable, but is on the ata disk.
  // LOCKED is on the same device 8:17 as PLAYER but mounted ro. The first row, /, is outside the
  // mount root.
  write_file(base_ / "mountinfo",
             "22 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
             "60 22 8:1 / " +
                 (media / "INTERNAL").string() +
                 " rw - ext4 /dev/sda1 rw\n"
                 "61 22 8:17 / " +
                 (media / "PLAYER").string() +
                 " rw,nosuid - vfat /dev/sdb1 rw\n"
                 "62 22 8:17 / " +
                 (media / "LOCKED").string() + " ro,nosuid - vfat /dev/sdb1 ro\n");
  volumes::LinuxSources sources;
  sources.mountinfo = base_ / "mountinfo";
  sources.sys_dev_block = sys / "dev" / "block";
  sources.mount_roots = {(base_ / "media").string() + "/"};
  // sources is captured by reference, so the change of mountinfo further down reaches this
  // detector. For the same reason the detector must be cleared before sources goes out of scope.
  state_->detect_volumes = [&] { return volumes::linux_detect(sources); };

  auto volumes = ok_value(call(line("list_detected_volumes")));
  ASSERT_EQ(volumes.size(), 1u) << volumes.dump();
  EXPECT_EQ(volumes[0]["name"], "PLAYER");
  EXPECT_EQ(volumes[0]["mount_point"], (media / "PLAYER").string());
  EXPECT_EQ(volumes[0]["filesystem"], "vfat");

  sources.mountinfo = base_ / "gone";
  // An unreadable mount table is an error with the path in it, not an empty list.
  EXPECT_EQ(call(line("list_detected_volumes")),
            err("list_detected_volumes", "Cannot read " + (base_ / "gone").string() + ": No such file or directory"));
  state_->detect_volumes = nullptr;
}

#if defined(VELQUIN_TEST_HOOKS)
// The hooks file's "volumes" stand in for the system's: the real window's
// journeys offer temporary folders as players this way.
TEST_F(DeviceCommands, HooksFileVolumesAreTheDetectedPlayers) {
  const fs::path other = base_ / "players" / "FAKEDAP";
  fs::create_directories(other);
  write_file(base_ / "hooks.json", "{\"volumes\":[" + quoted(player_.string()) +
                                       ",{\"path\":" + quoted(other.string()) + ",\"filesystem\":\"exfat\"}]}");
  setenv("VELQUIN_TEST_HOOKS_FILE", (base_ / "hooks.json").c_str(), 1);
  ASSERT_TRUE(test_hooks::apply_from_environment(state_->detect_volumes).has_value());

  auto volumes = ok_value(call(line("list_detected_volumes")));
  ASSERT_EQ(volumes.size(), 2u) << volumes.dump();
  // For a bare path the name is the last folder of the path and the file system is "unknown".
  EXPECT_EQ(volumes[0]["name"], "D");
  EXPECT_EQ(volumes[0]["mount_point"], player_.string());
  EXPECT_EQ(volumes[0]["filesystem"], "unknown");
  EXPECT_EQ(volumes[0]["is_removable"], true);
  EXPECT_GT(volumes[0]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(volumes[1]["name"], "FAKEDAP");
  EXPECT_EQ(volumes[1]["filesystem"], "exfat");

  // An entry without a path is an error that names the key, and the caller's detector stays as it
  // was, here empty.
  write_file(base_ / "hooks.json", R"({"volumes":[{"filesystem":"exfat"}]})");
  volumes::Detector untouched;
  auto bad = test_hooks::apply_from_environment(untouched);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("`volumes`"), std::string::npos) << bad.error();
  EXPECT_FALSE(untouched);
  unsetenv("VELQUIN_TEST_HOOKS_FILE");
}
#endif

TEST_F(DeviceCommands, FfmpegIsAvailableWhenItStartsWhateverItsExitStatus) {
  // Needs a real ffmpeg on the test machine, and has to come before PATH is replaced.
  EXPECT_EQ(call(line("check_ffmpeg_available")), ok("check_ffmpeg_available", "true"));  // the real one
  const fs::path bin = base_ / "bin";
  // The script names its shell by full path, so it still runs with a PATH that holds only this
  // folder.
  write_file(bin / "ffmpeg", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(call(line("check_ffmpeg_available")), ok("check_ffmpeg_available", "true"));
  setenv("PATH", (base_ / "empty").c_str(), 1);
  // The answer changes to false within one process, so a result remembered from the first call
  // would fail here.
  EXPECT_EQ(call(line("check_ffmpeg_available")), ok("check_ffmpeg_available", "false"));
  // Present but not executable: it cannot be started.
  fs::permissions(bin / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(call(line("check_ffmpeg_available")), ok("check_ffmpeg_available", "false"));
}

}  // namespace
}  // namespace velquin::commands
