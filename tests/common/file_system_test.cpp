#include "common/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

// What is opened decides: a final link, a FIFO, a device or a folder is
// refused with a text naming it, a file reached through a folder link that
// leads out of the allowed folders is refused, and a file inside is opened.
TEST(FileSystem, OpenWithinRefusesWhatIsNotARegularFileInsideTheFolders) {
  TempDir temp;
  const fs::path music = fs::canonical(temp.path()) / "music";
  const fs::path outside = fs::canonical(temp.path()) / "outside";
  testing::write_file(music / "in.flac", "inside");
  testing::write_file(outside / "out.flac", "outside");
  fs::create_symlink(outside / "out.flac", music / "file-link.flac");
  fs::create_directory_symlink(outside, music / "folder-link");
  fs::create_directory_symlink(music, outside / "back");
  fs::create_symlink("/dev/zero", music / "zero.flac");
  ASSERT_EQ(::mkfifo((music / "pipe.flac").c_str(), 0644), 0);
  const std::vector<std::string> folders{music.string()};

  auto inside = open_file_within((music / "in.flac").string(), folders);
  ASSERT_TRUE(inside) << inside.error().text;
  char bytes[16] = {};
  EXPECT_EQ(::read(inside->fd(), bytes, sizeof bytes), 6);
  EXPECT_EQ(inside->size(), 6u);
  // A way in through a link outside the folders is fine: the file lies inside.
  EXPECT_TRUE(open_file_within((outside / "back" / "in.flac").string(), folders));

  struct Case {
    fs::path path;
    OpenRefusal::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {music / "file-link.flac", OpenRefusal::Link,
       (music / "file-link.flac").string() + " is a symbolic link, not a regular file"},
      {music / "zero.flac", OpenRefusal::Link,
       (music / "zero.flac").string() + " is a symbolic link, not a regular file"},
      {music / "pipe.flac", OpenRefusal::NotRegular,
       (music / "pipe.flac").string() + " is a FIFO (named pipe), not a regular file"},
      {music, OpenRefusal::NotRegular, music.string() + " is a directory, not a regular file"},
      {music / "folder-link" / "out.flac", OpenRefusal::Outside,
       (music / "folder-link" / "out.flac").string() + " lies outside the allowed folders (it opens " +
           (outside / "out.flac").string() + ")"},
      {music / "gone.flac", OpenRefusal::Missing, (music / "gone.flac").string() + ": No such file or directory"},
  };
  // Folders resolved once answer as folders resolved on each open.
  const auto resolved = CanonicalFolders::resolve(folders);
  for (const auto& c : cases) {
    auto opened = open_file_within(c.path.string(), folders);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error().kind, c.kind) << c.path;
    EXPECT_EQ(opened.error().text, c.text);
    auto against_resolved = open_file_within(c.path.string(), resolved);
    ASSERT_FALSE(against_resolved) << c.path;
    EXPECT_EQ(against_resolved.error().text, c.text);
  }
  EXPECT_TRUE(open_file_within((outside / "back" / "in.flac").string(), resolved));
  EXPECT_EQ(open_file_within((music / "in.flac").string(), std::span<const std::string>{}).error().kind,
            OpenRefusal::Outside);
  EXPECT_EQ(open_file_within((music / "in.flac").string(), CanonicalFolders{}).error().kind, OpenRefusal::Outside);

  // Where the two differ: the music folder swapped for a link to another
  // place after it was resolved. Resolved once, it still names the old place.
  fs::rename(music, temp / "music-before");
  fs::create_directory_symlink(outside, music);
  const std::string swapped = (music / "out.flac").string();
  EXPECT_EQ(open_file_within(swapped, resolved).error().kind, OpenRefusal::Outside);
  EXPECT_TRUE(open_file_within(swapped, folders));
}

// Kept folders are resolved once and again only when an opened file falls
// outside them: a folder made after the list was set is found, a folder link
// pointed elsewhere serves its new place and no longer its old one.
TEST(FileSystem, KeptFoldersFollowFoldersThatAppearOrArePointedElsewhere) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  KeptFolders kept;
  kept.replace({(base / "late").string(), (base / "link").string()});
  EXPECT_EQ(kept.open_within((base / "late" / "a.flac").string()).error().kind, OpenRefusal::Missing);
  testing::write_file(base / "late" / "a.flac", "a");
  EXPECT_TRUE(kept.open_within((base / "late" / "a.flac").string()));

  testing::write_file(base / "one" / "x.flac", "x");
  testing::write_file(base / "two" / "y.flac", "y");
  fs::create_directory_symlink(base / "one", base / "link");
  EXPECT_TRUE(kept.open_within((base / "link" / "x.flac").string()));
  EXPECT_TRUE(kept.open_within((base / "one" / "x.flac").string()));
  fs::remove(base / "link");
  fs::create_directory_symlink(base / "two", base / "link");
  EXPECT_TRUE(kept.open_within((base / "link" / "y.flac").string()));
  EXPECT_EQ(kept.open_within((base / "one" / "x.flac").string()).error().kind, OpenRefusal::Outside);

  const std::vector<std::string> same{(base / "late").string(), (base / "link").string()};
  kept.keep(same);
  EXPECT_EQ(kept.folders(), same);
  kept.keep(std::vector<std::string>{(base / "one").string()});
  EXPECT_TRUE(kept.open_within((base / "one" / "x.flac").string()));
  EXPECT_EQ(kept.open_within((base / "late" / "a.flac").string()).error().kind, OpenRefusal::Outside);
}

// The open seam fails chosen opens with the error a test names, for the
// refusals a test run as root cannot provoke with permission bits.
TEST(FileSystem, OpenFaultFailsTheChosenOpensOnly) {
  TempDir temp;
  testing::write_file(temp / "denied.flac", "x");
  testing::write_file(temp / "fine.flac", "y");
  const OpenFault fault = [](const char* path) {
    return std::string_view(path).ends_with("/denied.flac") ? EACCES : 0;
  };
  auto denied = open_regular_file((temp / "denied.flac").string(), fault);
  auto fine = open_regular_file((temp / "fine.flac").string(), fault);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, OpenRefusal::Failed);
  EXPECT_EQ(denied.error().error, EACCES);
  EXPECT_EQ(denied.error().text, (temp / "denied.flac").string() + ": Permission denied");
  EXPECT_TRUE(fine);
  EXPECT_TRUE(open_regular_file((temp / "denied.flac").string()));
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

TEST(FileSystem, ListingGoesThroughTheListerItIsGivenAndNoOther) {
  TempDir temp;
  testing::write_file(temp / "x.mp3", "");
  testing::write_file(temp / "y.mp3", "");
  auto real = list_directory(nullptr, temp.path());
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(names_of(*real), (std::vector<std::string>{"x.mp3", "y.mp3"}));
  EXPECT_TRUE(std::all_of(real->begin(), real->end(), [](const ListedEntry& e) { return e.error.empty(); }));

  // A listing that breaks off after its first entry: the entries read before
  // the failure stay, and the failure is the last entry.
  const DirectoryLister breaking = [](const fs::path& directory) -> Result<std::vector<ListedEntry>> {
    auto entries = read_directory(directory);
    if (!entries) return entries;
    entries->resize(1);
    entries->push_back(ListedEntry{"", DT_UNKNOWN, "Input/output error"});
    return entries;
  };
  auto broken = list_directory(breaking, temp.path());
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->size(), 2u);
  EXPECT_TRUE(broken->front().error.empty());
  EXPECT_EQ(broken->back().error, "Input/output error");

  // The lister was this call's only: the next listing reads the folder.
  auto restored = list_directory(nullptr, temp.path());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->size(), 2u);
}

}  // namespace
}  // namespace velquin::file_system
