/*
 * Checks how names from a library become file names and paths on a player. Single components come
 * first, with their forbidden characters, reserved names and two length limits, one in characters
 * and one in bytes. Paths for tracks and playlists are then built from such components, and
 * playlists that end up with one file name are told apart by number. The later tests cover the
 * check that a path stays below the player's root without passing through a link, and the exact
 * text of an M3U list. Tests of links and long names work in a temporary folder, because a real
 * file system has to answer there.
 */
#include "device/sanitize.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "support/temp_env.h"

namespace velquin::sanitize {
namespace {

namespace fs = std::filesystem;
using velquin::testing::TempDir;

std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// One character of two, three and four bytes, so that a cut by bytes is tried against each length
// of multi-byte UTF-8 sequence. Escapes keep the bytes independent of the encoding of the source
// file.
const std::string kTwoByte = "\xC3\xA9";        // U+00E9
const std::string kCjk = "\xE6\xBC\xA2";        // U+6F22
const std::string kEmoji = "\xF0\x9F\x8E\xB5";  // U+1F3B5

// The name is printed on failure: the rows share one test, so the message has to say which of them
// broke.
struct NameCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SanitizeFilename, Table) {
  // Literals such as "a\x7F" "b" are split because a hex escape takes in the hex digits that
  // follow it, and b is one. The rows also pin the order of the steps. "..." gives "_" because the
  // leading dot is replaced before the trailing ones are trimmed, and "NUL. ." is found to be
  // reserved after its trim. With 84 CJK characters and three dots, 252 + 3 = 255 bytes survive
  // the cut, then the dots go.
  const NameCase cases[] = {
      {"slash", "Ash/Elm", "Ash_Elm"},
      {"question mark", "What?", "What_"},
      {"all nine forbidden", "a\"*/:<>?\\|b", "a_________b"},
      {"empty", "", "Unknown"},
      {"three spaces", "   ", "Unknown"},
      {"three dots", "...", "_"},
      {"leading dot", ".hidden", "_hidden"},
      {"trailing dot and space", "Live. ", "Live"},
      {"leading space stays", " Intro", " Intro"},
      {"tab dropped", "a\tb", "ab"},
      {"DEL dropped",
       "a\x7F"
       "b",
       "ab"},
      {"only control characters", "\x01\x02\x1F", "Unknown"},
      {"dot after dropped controls counts as first", "\x01.x", "_x"},
      {"dot after a character stays", "a.b", "a.b"},
      {"trailing white space other than space stays", "a\xC2\xA0", "a\xC2\xA0"},
      {"no-break space alone", "\xC2\xA0", "Unknown"},
      {"figure space and narrow no-break space", "\xE2\x80\x87\xE2\x80\xAF", "Unknown"},
      {"next line alone", "\xC2\x85", "Unknown"},
      {"reserved con", "con", "_con"},
      {"reserved keeps case", "Con.mp3", "_Con.mp3"},
      {"reserved lpt9", "lpt9.txt", "_lpt9.txt"},
      {"reserved after trailing trim", "NUL. .", "_NUL"},
      {"COM0 not reserved", "COM0", "COM0"},
      {"CONSOLE not reserved", "CONSOLE", "CONSOLE"},
      {"CON space not reserved", "CON .mp3", "CON .mp3"},
      {"non-ASCII kept", "Bj\xC3\xB6rk", "Bj\xC3\xB6rk"},
      {"invalid UTF-8 replaced",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"250 letters", repeat("a", 250), repeat("a", 200)},
      {"200 letters unchanged", repeat("a", 200), repeat("a", 200)},
      {"cut leaves trailing space", repeat("a", 199) + " bbbbb", repeat("a", 199)},
      {"201 spaces then x", repeat(" ", 201) + "x", "Unknown"},
      // Within 255 bytes the 200-character rule alone applies.
      {"127 two-byte characters unchanged", repeat(kTwoByte, 127), repeat(kTwoByte, 127)},
      {"85 CJK characters unchanged", repeat(kCjk, 85), repeat(kCjk, 85)},
      // Over 255 bytes: cut on a character boundary.
      {"150 two-byte characters", repeat(kTwoByte, 150), repeat(kTwoByte, 127)},
      {"200 CJK characters", repeat(kCjk, 200), repeat(kCjk, 85)},
      {"100 emoji", repeat(kEmoji, 100), repeat(kEmoji, 63)},
      {"byte cut leaves trailing dots", repeat(kCjk, 84) + "..." + repeat(kCjk, 10), repeat(kCjk, 84)},
  };
  // Size and validity are checked apart from the expected text, so a new row with a wrong
  // expectation still can't let through a name that is too long or cut inside a character.
  for (const auto& c : cases) {
    const std::string result = sanitize_filename(c.input);
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_LE(result.size(), kMaxComponentBytes) << c.name;
    EXPECT_TRUE(utf8::is_valid(result)) << c.name;
  }
}

// Reserved names are compared with ASCII upper-casing. That equals Unicode
// upper-casing here only if no non-ASCII character upper-cases into a letter
// or digit of those names (dotless i gives I and long s gives S, neither used;
// the multi-letter mappings such as "\u00DF" -> "SS" give no such letter either).
TEST(SanitizeFilename, NoNonAsciiCharacterUpperCasesIntoAReservedName) {
  // The plain "C" locale upper-cases ASCII letters alone, which would make the scan pass without
  // testing anything. A separate locale object leaves the locale of the process as it is.
  const locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8_locale == nullptr) GTEST_SKIP() << "no C.UTF-8 locale to upper-case with";
  // The letters of CON, PRN, AUX, NUL, COM and LPT with the digits 1 to 9. There is no 0, as COM0
  // is an ordinary name in the table above.
  const std::string_view reserved_letters = "CONPRAUXLMT123456789";
  std::vector<std::uint32_t> offenders;
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates are halves of UTF-16 pairs, not characters, and can't occur in valid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const wint_t upper = ::towupper_l(static_cast<wint_t>(cp), utf8_locale);
    // The range test has to come first: the cast to char drops the high bits, so U+0141 would turn
    // into 0x41, the letter A, and be reported wrongly.
    if (upper < 0x80 && reserved_letters.find(static_cast<char>(upper)) != std::string_view::npos) {
      offenders.push_back(cp);
    }
  }
  ::freelocale(utf8_locale);
  // The message is built on failure alone, so front() is reached with at least one offender in the
  // list.
  EXPECT_TRUE(offenders.empty()) << "first: U+" << std::hex << offenders.front();
}

struct TrackCase {
  const char* name;
  std::optional<std::int32_t> number;
  std::string title;
  std::string extension;
  std::string file_name;
};

// Pins the whole path first, then varies number, title and extension under a fixed artist and
// album. A slash in an artist name must not add a folder level, and empty names still fill their
// level with "Unknown".
TEST(BuildDeviceTrackPath, FullPathAndFileNameTable) {
  EXPECT_EQ(build_device_track_path("/Volumes/P", "Ash/Elm", "Quiet Harbour", 1, "Night Train", "flac"),
            fs::path("/Volumes/P/Music/Ash_Elm/Quiet Harbour/01 - Night Train.flac"));
  EXPECT_EQ(build_device_track_path("/Volumes/P", "", "", 1, "T", "mp3"),
            fs::path("/Volumes/P/Music/Unknown/Unknown/01 - T.mp3"));

  // Removing the extension from the title takes out ".mp3" wherever it stands, so "a.mp3b.mp3"
  // leaves "ab". The byte limit counts number and extension too: 5 bytes of "01 - ", 81 characters
  // of 3 bytes and 5 of ".flac" make 253, and an 82nd character would give 256.
  const TrackCase cases[] = {
      {"two digits", 12, "Night Train", "flac", "12 - Night Train.flac"},
      {"three digits", 123, "Night Train", "flac", "123 - Night Train.flac"},
      {"zero", 0, "Night Train", "flac", "00 - Night Train.flac"},
      {"negative keeps no zeros", -3, "Night Train", "flac", "-3 - Night Train.flac"},
      {"no number", std::nullopt, "Night Train", "flac", "Night Train.flac"},
      {"extension in title removed", 2, "Intro.mp3", "mp3", "02 - Intro.mp3"},
      {"extension compared case-sensitively", 2, "Intro.MP3", "mp3", "02 - Intro.MP3.mp3"},
      {"every occurrence removed", 2, "a.mp3b.mp3", "mp3", "02 - ab.mp3"},
      {"empty title", 2, "", "mp3", "02 - Unknown.mp3"},
      {"dot-only title", std::nullopt, "...", "mp3", "_.mp3"},
      {"extension appended as given", 1, "T", "FLAC", "01 - T.FLAC"},
      {"trailing space before extension trimmed", 1, "T ", "ogg", "01 - T.ogg"},
      {"CJK title cut with the number", 1, repeat(kCjk, 200), "flac", "01 - " + repeat(kCjk, 81) + ".flac"},
  };
  for (const auto& c : cases) {
    const fs::path path = build_device_track_path("/Volumes/P", "A", "B", c.number, c.title, c.extension);
    EXPECT_EQ(path.filename().string(), c.file_name) << c.name;
    // Whatever the title holds, the folder has to stay the same.
    EXPECT_EQ(path.parent_path(), fs::path("/Volumes/P/Music/A/B")) << c.name;
  }
}

// Real files are created because the file system applies its own limit to a component, and that
// limit is the reason for the cut.
TEST(BuildDeviceTrackPath, LongNonAsciiNamesFitAndAreCreatedOnDisk) {
  TempDir temp;
  const fs::path root = temp.path() / "player";
  struct Case {
    const char* name;
    std::string unit;
  };
  const Case cases[] = {{"two-byte", kTwoByte}, {"CJK", kCjk}, {"emoji", kEmoji}};
  for (const auto& c : cases) {
    // 200 characters are 400, 600 or 800 bytes here, so the byte limit decides in each case.
    const std::string long_text = repeat(c.unit, 200);
    for (const char* extension : {"flac", "mp3"}) {
      const fs::path track = build_device_track_path(root, long_text, long_text, 7, long_text, extension);
      const fs::path playlist = build_playlist_path(root, long_text);
      for (const fs::path& path : {track, playlist}) {
        // Taking the root off leaves just the components built by the code under test, not those
        // of the temporary folder.
        for (const fs::path& part : path.lexically_relative(root)) {
          EXPECT_LE(part.native().size(), kMaxComponentBytes) << c.name;
          EXPECT_TRUE(utf8::is_valid(part.native())) << c.name;
        }
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
        ASSERT_FALSE(error) << c.name << ": " << error.message();
        // The stream is a temporary and closes at the end of the statement, so the file is there
        // for the next check.
        std::ofstream(path) << "x";
        EXPECT_TRUE(fs::is_regular_file(path)) << c.name << " " << path;
      }
      // The name uses the room it has: one more character would not fit.
      const std::size_t stem_bytes = track.filename().native().size() - std::string(extension).size() - 1;
      // For emoji and flac: 5 bytes of number, 61 characters of 4 bytes and 5 of extension make
      // 254. One more character gives 258.
      EXPECT_GT(stem_bytes + c.unit.size() + std::string(extension).size() + 1, kMaxComponentBytes) << c.name;
    }
  }
}

// The 200-character limit applies to the name before ".m3u" is added, while the byte limit
// includes it: 83 CJK characters and the extension are 253 bytes, 84 would be 256.
TEST(BuildPlaylistPath, SanitizesTheName) {
  EXPECT_EQ(build_playlist_path("/Volumes/P", "Road: Trip"), fs::path("/Volumes/P/Playlists/Road_ Trip.m3u"));
  EXPECT_EQ(build_playlist_path("/Volumes/P", "nul"), fs::path("/Volumes/P/Playlists/_nul.m3u"));
  EXPECT_EQ(build_playlist_path("/Volumes/P", repeat("a", 300)).filename().string(), repeat("a", 200) + ".m3u");
  EXPECT_EQ(build_playlist_path("/Volumes/P", repeat(kCjk, 200)).filename().string(), repeat(kCjk, 83) + ".m3u");
}

TEST(AssignPlaylistPaths, LaterIdsOfOneFileNameGetACopyNumber) {
  // Results are keyed by id, so the order in which the assigned paths come back plays no part in
  // the comparison.
  auto names_of = [](std::vector<PlaylistName> playlists) {
    std::map<std::int64_t, std::string> names;
    for (const auto& [id, path] : assign_playlist_paths("/P", playlists)) names[id] = path.filename().string();
    return names;
  };
  using Names = std::map<std::int64_t, std::string>;
  // The clash is decided by id, not by the order of the selection.
  EXPECT_EQ(names_of({{9, ".."}, {4, "."}}), (Names{{4, "_.m3u"}, {9, "_ (2).m3u"}}));
  // FAT and exFAT compare names without case.
  EXPECT_EQ(names_of({{1, "Rock"}, {2, "rock"}, {3, "ROCK"}}),
            (Names{{1, "Rock.m3u"}, {2, "rock (2).m3u"}, {3, "ROCK (3).m3u"}}));
  // A name that is itself "_ (2)" takes the next free number.
  EXPECT_EQ(names_of({{1, "."}, {2, ".."}, {3, "_ (2)"}}),
            (Names{{1, "_.m3u"}, {2, "_ (2).m3u"}, {3, "_ (2) (2).m3u"}}));
  // One playlist listed twice is no clash.
  EXPECT_EQ(names_of({{5, "Mix"}, {5, "Mix"}}), (Names{{5, "Mix.m3u"}}));
  // A long name is cut so that its copy number still fits one component.
  const auto long_names = names_of({{1, repeat(kCjk, 200)}, {2, repeat(kCjk, 200)}});
  // 82 characters of 3 bytes, 4 bytes of " (2)" and 4 of ".m3u" make 254. Without a copy number 83
  // characters fit, so the cut has to be made again for the numbered name.
  EXPECT_EQ(long_names.at(2), repeat(kCjk, 82) + " (2).m3u");
  EXPECT_LE(long_names.at(2).size(), kMaxComponentBytes);
}

// None of these paths has to exist. "/Volumes/PX" shows that whole components are compared, since
// as plain text it begins with the root.
TEST(IsSafeDevicePath, LexicalRules) {
  EXPECT_TRUE(is_safe_device_path("/Volumes/P/Music/a.mp3", "/Volumes/P"));
  EXPECT_TRUE(is_safe_device_path("/Volumes/P/Music/a.mp3", "/Volumes/P/"));
  EXPECT_FALSE(is_safe_device_path("/Volumes/P/Music/../x", "/Volumes/P"));
  EXPECT_FALSE(is_safe_device_path("/Volumes/PX/Music/a.mp3", "/Volumes/P"));
  EXPECT_FALSE(is_safe_device_path("/Volumes", "/Volumes/P"));
  EXPECT_FALSE(is_safe_device_path("Volumes/P/Music/a.mp3", "/Volumes/P"));
  // The length of 20 keeps the NUL and the "b" behind it. Built from the bare literal, the string
  // would end after "/Music/a" and pass as an ordinary path.
  EXPECT_FALSE(is_safe_device_path(fs::path(std::string("/Volumes/P/Music/a\0b", 20)), "/Volumes/P"));
}

// The player is one level below the temporary folder, which leaves room beside it for link targets
// that are outside the root.
class DeviceTree : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path root() const { return temp_.path() / "P"; }
  fs::path track() const { return root() / "Music" / "A" / "B" / "01 - T.mp3"; }
  void SetUp() override { fs::create_directories(root()); }
};

// A path has to pass before its folders exist, once they exist and once the file itself does,
// since a copy may meet it in each of these states.
TEST_F(DeviceTree, PlainFoldersAndNotYetExistingPathsPass) {
  EXPECT_TRUE(is_safe_device_path(track(), root()));
  fs::create_directories(track().parent_path());
  EXPECT_TRUE(is_safe_device_path(track(), root()));
  std::ofstream(track()) << "x";
  EXPECT_TRUE(is_safe_device_path(track(), root()));
}

TEST_F(DeviceTree, LinkedOrDanglingMusicFolderFails) {
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", root() / "Music");
  EXPECT_FALSE(is_safe_device_path(track(), root()));
  // With its target gone, a test that follows links would report that nothing is there. The link
  // itself has to be seen, or folders would later be created through it.
  fs::remove(temp_.path() / "elsewhere");
  EXPECT_FALSE(is_safe_device_path(track(), root()));
}

TEST_F(DeviceTree, TrailingSeparatorDoesNotHideALinkedFolder) {
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_directory_symlink(temp_.path() / "elsewhere", root() / "Music");
  // A trailing slash makes lstat follow a link to a folder, so the check has to drop empty last
  // components before it looks.
  EXPECT_FALSE(is_safe_device_path(root().native() + "/Music/", root()));
  EXPECT_FALSE(is_safe_device_path(root().native() + "/Music//", root()));
}

TEST_F(DeviceTree, LinkedFileFails) {
  fs::create_directories(track().parent_path());
  fs::create_symlink("/etc/passwd", track());
  EXPECT_FALSE(is_safe_device_path(track(), root()));
}

TEST_F(DeviceTree, LinkAboveTheRootFails) {
  // "alias/P" is the very folder that passes as root() in the other tests. It is refused because
  // of the link on the way to it, even when the path asked about is the root itself.
  fs::create_directory_symlink(temp_.path(), temp_.path() / "alias");
  const fs::path linked_root = temp_.path() / "alias" / "P";
  EXPECT_FALSE(is_safe_device_path(linked_root / "Music" / "a.mp3", linked_root));
  EXPECT_FALSE(is_safe_device_path(linked_root, linked_root));
}

// Paths are worked out by text alone, as none of these folders exist. A path relative to itself is
// empty, not ".", and backslashes come out as slashes.
TEST(MakeRelativePath, Table) {
  const fs::path folder = "/Volumes/P/Playlists";
  EXPECT_EQ(make_relative_path(folder, "/Volumes/P/Music/A/B/01 - T.mp3"), "../Music/A/B/01 - T.mp3");
  EXPECT_EQ(make_relative_path(folder, "/Volumes/P/Playlists/sub/x.mp3"), "sub/x.mp3");
  EXPECT_EQ(make_relative_path(folder, "/Other/x.mp3"), "../../../Other/x.mp3");
  EXPECT_EQ(make_relative_path(folder, folder), "");
  EXPECT_EQ(make_relative_path(folder, "/Volumes/P/Playlists/a\\b.mp3"), "a/b.mp3");
}

// The header line is written even for an empty list, and the last entry ends with a newline too.
// Commas and quotes in a title stay as they are.
TEST(GenerateM3uContent, ExactBytes) {
  EXPECT_EQ(generate_m3u_content({}), "#EXTM3U\n");
  const std::vector<M3uEntry> entries = {
      {"Song", "../Music/A/B/01 - Song.mp3"},
      {"Caf\xC3\xA9, \"live\"", "../Music/A/B/02 - x.mp3"},
  };
  EXPECT_EQ(generate_m3u_content(entries),
            "#EXTM3U\n"
            "#EXTINF:-1,Song\n../Music/A/B/01 - Song.mp3\n"
            "#EXTINF:-1,Caf\xC3\xA9, \"live\"\n../Music/A/B/02 - x.mp3\n");
}

// A line break in a title would end the #EXTINF line early, and the rest would be read as a file
// path. CR and LF are replaced one for one, so CR LF gives two spaces and the last CR leaves one
// at the end.
TEST(GenerateM3uContent, LineBreaksInTitlesBecomeSpaces) {
  const std::vector<M3uEntry> entries = {{"Two\r\nLines\nHere\r", "../Music/a.mp3"}};
  EXPECT_EQ(generate_m3u_content(entries), "#EXTM3U\n#EXTINF:-1,Two  Lines Here \n../Music/a.mp3\n");
}

}  // namespace
}  // namespace velquin::sanitize
