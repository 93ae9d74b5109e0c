#include "common/path_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquin::path_prefix {
namespace {

// Every containment test in the system goes through these two predicates:
// music folders (scan, album art, audio server), device roots and the
// player's own folders.
TEST(PathPrefix, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
    bool strictly_below;
  };
  const Case cases[] = {
      {"/Music", "/Music", true, false},
      {"/Music/A/x.mp3", "/Music", true, true},
      {"/Music2/x.mp3", "/Music", false, false},
      {"/Mus", "/Music", false, false},
      {"/Music/x", "/Music/", true, true},
      {"/Music", "/Music/", true, false},
      {"/Music/x", "/Music//", true, true},
      {"/Music//x", "/Music", true, true},
      {"/Music/./x", "/Music", true, true},
      {"/Music/x", "/Music/.", true, true},
      // ".." is a name like any other: no resolution without the file system.
      {"/Music/../etc", "/Music", true, true},
      {"/etc", "/Music/..", false, false},
      // The root holds every absolute path; the audio server's folder "/".
      {"/anything", "/", true, true},
      {"/", "/", true, false},
      {"relative", "/", false, false},
      // An empty folder text holds nothing, not even a relative path.
      {"/Music/x", "", false, false},
      {"relative", "", false, false},
      {"", "", false, false},
      // Relative folders hold relative paths only.
      {"a/b", "a", true, true},
      {"/a/b", "a", false, false},
      // Bytes compare as they are: case and Unicode forms are not folded.
      {"/music/x", "/Music", false, false},
      {"/p/Musical/x", "/p/Music", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within(c.path, c.folder), c.within) << c.path << " within " << c.folder;
    EXPECT_EQ(is_strictly_below(c.path, c.folder), c.strictly_below) << c.path << " strictly below " << c.folder;
  }
}

TEST(PathPrefix, WithinAnyFolder) {
  const std::vector<std::string> folders{"/Music", "", "/Other/"};
  EXPECT_TRUE(is_within_any("/Other/x", folders));
  EXPECT_TRUE(is_within_any("/Music", folders));
  EXPECT_FALSE(is_within_any("/Musical", folders));
  EXPECT_FALSE(is_within_any("/Music/x", std::vector<std::string>{}));
}

}  // namespace
}  // namespace velquin::path_prefix
