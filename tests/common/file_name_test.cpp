#include "common/file_name.h"

#include <gtest/gtest.h>

namespace velquin::file_name {
namespace {

struct SplitCase {
  std::string name;
  std::string stem;
  std::string extension;
};

TEST(FileName, SplitsAtTheLastDot) {
  const SplitCase cases[] = {
      {"01 Song.mp3", "01 Song", "mp3"},
      {"a.b.FLAC", "a.b", "flac"},
      {"Track.Mp3", "Track", "mp3"},
      {"no extension", "no extension", ""},
      {".flac", ".flac", ""},      // hidden file: its only dot is the first
      {"..flac", ".", "flac"},     // the last dot is not the first character
      {"a.", "a", ""},             // a trailing dot gives the empty extension
      {"", "Unknown", ""},
      {".", "Unknown", ""},
      {"..", "Unknown", ""},
      // ASCII lower-casing only: U+212A KELVIN SIGN must not become "k".
      {"x.m4\xE2\x84\xAA", "x", "m4\xE2\x84\xAA"},
      {"caf\xC3\xA9.OGG", "caf\xC3\xA9", "ogg"},
      {"bad\xFF stem.mp3", "Unknown", "mp3"},
      {"song.mp\xFF", "song", ""},  // an extension that is not UTF-8 counts as none
  };
  for (const auto& c : cases) {
    const Parts parts = split(std::string_view(c.name));
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.extension) << c.name;
  }
}

TEST(FileName, UsesOnlyTheLastPathComponent) {
  EXPECT_EQ(stem(std::filesystem::path("/music/v1.2/07 Track.ogg")), "07 Track");
  EXPECT_EQ(extension(std::filesystem::path("/music/v1.2/README")), "");
  EXPECT_EQ(stem(std::filesystem::path("/music/album/")), "Unknown");
}

}  // namespace
}  // namespace velquin::file_name
