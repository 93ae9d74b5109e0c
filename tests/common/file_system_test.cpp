#include "common/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/temp_env.h"

namespace velquin::file_system {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_of(const std::vector<ListedEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSystem, CanonicalPathResolvesLinksAndDotsAndGivesTheSystemText) {
  TempDir temp;
  fs::create_directories(temp / "real" / "inner");
  fs::create_directory_symlink(temp / "real", temp / "link");
  const std::string canonical_temp = fs::canonical(temp.path()).native();
  EXPECT_EQ(canonical_path((temp / "link" / "inner" / ".." / "inner").native()), canonical_temp + "/real/inner");
  EXPECT_EQ(canonical_path((temp / "missing").native()), Result<std::string>(Err("No such file or directory")));
}

TEST(FileSystem, SymlinkTestLooksAtTheEntryItself) {
  TempDir temp;
  testing::write_file(temp / "file", "x");
  fs::create_symlink(temp / "file", temp / "to-file");
  fs::create_symlink(temp / "gone", temp / "dangling");
  EXPECT_TRUE(is_symlink((temp / "to-file").native()));
  EXPECT_TRUE(is_symlink((temp / "dangling").native()));
  EXPECT_FALSE(is_symlink((temp / "file").native()));
  EXPECT_FALSE(is_symlink((temp / "missing").native()));
}

TEST(FileSystem, DisplayTextReplacesInvalidBytes) {
  EXPECT_EQ(display_text("/music/a.flac"), "/music/a.flac");
  EXPECT_EQ(display_text("/music/\xff.flac"), "/music/\xEF\xBF\xBD.flac");
  EXPECT_EQ(display_text("/m\xC3\xBCsic"), "/m\xC3\xBCsic");
}

TEST(FileSystem, ReaderListsEveryEntryOnceThenTellsTheEnd) {
  TempDir temp;
  testing::write_file(temp / "a", "");
  fs::create_directory(temp / "b");
  auto reader = DirectoryReader::open(temp.path().native());
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::string> names;
  for (;;) {
    auto entry = reader->next();
    ASSERT_TRUE(entry) << entry.error();
    if (!*entry) break;
    names.push_back((*entry)->name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  auto after_end = reader->next();
  ASSERT_TRUE(after_end);
  EXPECT_FALSE(*after_end);
  EXPECT_EQ(DirectoryReader::open((temp / "missing").native()).error(), "No such file or directory");
}

TEST(FileSystem, ListingGoesThroughTheSeamUntilItIsCleared) {
  TempDir temp;
  testing::write_file(temp / "x.mp3", "");
  testing::write_file(temp / "y.mp3", "");
  auto real = list_directory(temp.path());
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(names_of(*real), (std::vector<std::string>{"x.mp3", "y.mp3"}));
  EXPECT_TRUE(std::all_of(real->begin(), real->end(), [](const ListedEntry& e) { return e.error.empty(); }));

  // A listing that breaks off after its first entry: the entries read before
  // the failure stay, and the failure is the last entry.
  set_directory_lister_for_testing([](const fs::path& directory) -> Result<std::vector<ListedEntry>> {
    auto entries = read_directory(directory);
    if (!entries) return entries;
    entries->resize(1);
    entries->push_back(ListedEntry{"", DT_UNKNOWN, "Input/output error"});
    return entries;
  });
  auto broken = list_directory(temp.path());
  set_directory_lister_for_testing(nullptr);
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->size(), 2u);
  EXPECT_TRUE(broken->front().error.empty());
  EXPECT_EQ(broken->back().error, "Input/output error");

  auto restored = list_directory(temp.path());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->size(), 2u);
}

}  // namespace
}  // namespace velquin::file_system
