// The record of which file system each music folder's files were last on.
#include "library/folder_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_env.h"

namespace velquin::folder_devices {
namespace {

using FolderDevicesTest = testing::TempEnvTest;

TEST_F(FolderDevicesTest, KeepsAnyFolderTextAcrossASaveAndDropsWhatIsNoLongerConfigured) {
  // A space, a line break and 0xFF, a byte that never occurs in valid UTF-8, must all survive the
  // save and come back as the same folder text.
  const std::string odd = "/music/with space\nand newline \xff";
  auto devices = FolderDevices::load();
  EXPECT_EQ(devices.recorded(odd), std::nullopt);
  devices.record(odd, {7, 42});
  devices.record("/music/gone", {1, 2});
  const std::vector<std::string> configured{odd, "/music/new"};
  // "/music/gone" is dropped because it is absent from the list; the listed "/music/new" was never
  // recorded and needs no entry.
  devices.keep_only(configured);
  devices.save();

  const auto loaded = FolderDevices::load();
  EXPECT_EQ(loaded.recorded(odd), (FileSystemId{7, 42}));
  EXPECT_EQ(loaded.recorded("/music/gone"), std::nullopt);
}

TEST_F(FolderDevicesTest, AnUnreadableRecordIsNoRecord) {
  // None of these texts may yield an entry for the root folder, and loading them must not throw.
  for (const char* text : {"", "another format\n1 2 2f\n", "music folder devices 1\nx y zz\n1 2 2\n"}) {
    testing::write_file(record_path(), text);
    EXPECT_EQ(FolderDevices::load().recorded("/"), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace velquin::folder_devices
