#include "library/album_art_skip.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::album_art_skip {
namespace {

// The digests live in the file their owner names and nowhere else: what one
// pass keeps, the next pass given the same file finds, and a pass given
// another file starts from nothing.
TEST(SkipDigests, AreKeptInTheFileTheyAreGiven) {
  testing::TempDir temp;
  const auto file = temp / "cache" / "digests";
  SkipDigests first(file);
  first.load();
  EXPECT_FALSE(first.matches(7, "d7"));
  first.keep(7, "d7");
  first.keep(9, "d9");
  first.save();

  SkipDigests again(file);
  again.load();
  EXPECT_TRUE(again.matches(7, "d7"));
  EXPECT_TRUE(again.matches(9, "d9"));
  EXPECT_FALSE(again.matches(7, "d9"));

  SkipDigests elsewhere(temp / "other");
  elsewhere.load();
  EXPECT_FALSE(elsewhere.matches(7, "d7"));
}

// A file that is not ours (another format line, broken lines) offers no
// digest that could skip an album wrongly.
TEST(SkipDigests, AFileOfAnotherFormatMatchesNothing) {
  testing::TempDir temp;
  testing::write_file(temp / "old", "album-art-pass skip digests 2\n7 d7\n");
  SkipDigests old(temp / "old");
  old.load();
  EXPECT_FALSE(old.matches(7, "d7"));

  SkipDigests kept(temp / "kept");
  kept.keep(7, "d7");
  kept.save();
  std::string text = testing::read_file(temp / "kept");
  text += "x7 d7\n8\n";
  testing::write_file(temp / "kept", text);
  SkipDigests read(temp / "kept");
  read.load();
  EXPECT_TRUE(read.matches(7, "d7"));
  EXPECT_FALSE(read.matches(8, ""));
}

}  // namespace
}  // namespace velquin::album_art_skip
