/*
 * Covers the manifest kept in .velquin/manifest.json under a player's folder: loading, saving, the
 * two lighter readers ManifestIndex and ManifestListing, and the check whether a copied file is
 * still current. Most tests write raw JSON into a temporary folder and read it back through the
 * code under test, or save a manifest and compare the bytes on disk. The lighter readers are held
 * to the results of the full one over a shared set of good and damaged texts. Save failures are
 * produced by symbolic links, by a file standing where a folder is needed, and by file operations
 * that fail on demand.
 */
#include "device/manifest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/staged_write.h"
#include "support/temp_env.h"

namespace velquin::sync::manifest {
namespace {

namespace fs = std::filesystem;
using velquin::testing::read_file;
using velquin::testing::TempDir;
using velquin::testing::write_file;

// Builds a manifest for device 7 around a raw value for `tracks`. Nothing is checked, so callers
// can pass broken text on purpose. `extra` lands directly before the `tracks` key and must
// therefore end with a comma when it is not empty.
std::string with_tracks(std::string_view tracks, std::string_view extra = "") {
  return std::string(R"({"version": 1, "device_id": 7, )") + std::string(extra) + R"("tracks": )" +
         std::string(tracks) + R"(, "playlists": []})";
}

// One entry with the required members and no hash. `members` is appended after `mtime`, so it must
// start with a comma. Callers search this text for the first \"10\" or \"5\" to swap a value;
// adding members in front could make them hit the wrong place.
std::string entry_text(std::string_view members) {
  return R"({"track_id": 5, "src_path": "/m/a.flac", "dest_path": "/P/a.flac", "file_size": 10, )"
         R"("mtime": "2024-01-02T03:04:05Z")" +
         std::string(members) + "}";
}

// Gives each test its own temporary folder. The player's root is the subfolder P rather than the
// folder itself, which leaves room beside it for link targets and other things that lie outside
// the player.
class ManifestFiles : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path root() const { return temp_.path() / "P"; }
  fs::path file() const { return root() / ".velquin" / "manifest.json"; }
  // Only the root is created, not .velquin, so tests can see whether the code under test makes
  // that folder.
  void SetUp() override { fs::create_directories(root()); }
  Result<SyncManifest> load_text(std::string_view text) {
    write_file(file(), text);
    return SyncManifest::load(root());
  }
  // Counts the direct children only. A default-built directory_iterator is the end marker.
  std::size_t entries_in(const fs::path& folder) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

TEST_F(ManifestFiles, MissingFileGivesAnEmptyManifestAndCreatesNothing) {
  auto manifest = SyncManifest::load(root());
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, SyncManifest{});
  // Version 0 tells this empty manifest from one made by create(), which is saved with version 1.
  EXPECT_EQ(manifest->version, 0u);
  // Loading must not leave an empty .velquin folder behind on the player.
  EXPECT_EQ(entries_in(root()), 0u);
  // A dangling link is a missing file too (status is read following links).
  fs::create_directories(file().parent_path());
  // The link itself exists but its target does not, so a check that looked at the link alone would
  // go on to a failing read.
  fs::create_symlink(temp_.path() / "nowhere", file());
  EXPECT_TRUE(SyncManifest::load(root()));
}

TEST_F(ManifestFiles, LoadAcceptsTable) {
  struct Case {
    const char* name;
    std::string text;
    // Runs only after the load has succeeded, so it can use the manifest freely.
    std::function<void(const SyncManifest&)> check;
  };
  const Case cases[] = {
      {"no last_sync, entry without hash", with_tracks("{\"/P/a.flac\": " + entry_text("") + "}"),
       [](const SyncManifest& m) {
         EXPECT_FALSE(m.last_sync);
         ASSERT_EQ(m.tracks.size(), 1u);
         EXPECT_FALSE(m.tracks.at("/P/a.flac").hash);
         EXPECT_EQ(m.tracks.at("/P/a.flac").mtime, "2024-01-02T03:04:05Z");
       }},
      {"null last_sync and hash",
       with_tracks("{\"k\": " + entry_text(", \"hash\": null") + "}", "\"last_sync\": null, "),
       [](const SyncManifest& m) {
         EXPECT_FALSE(m.last_sync);
         EXPECT_FALSE(m.tracks.at("k").hash);
       }},
      {"unknown keys skipped everywhere",
       with_tracks("{\"k\": " + entry_text(", \"extra\": {\"track_id\": [1, 2]}") + "}",
                   "\"note\": [{\"version\": 1}], "),
       [](const SyncManifest& m) { EXPECT_EQ(m.tracks.at("k").track_id, 5); }},
      {"doubled tracks key keeps the last",
       with_tracks("{\"k\": " + entry_text("") + ", \"k\": " +
                   entry_text("").replace(entry_text("").find("\"file_size\": 10"), 15, "\"file_size\": 99") + "}"),
       [](const SyncManifest& m) {
         // Both entries use the key k. In the second, the 15 characters `"file_size": 10` are
         // replaced to give 99, so the surviving size tells which one was kept. Doubled keys are
         // accepted only in this map; a doubled member of a struct is refused, as the next test
         // shows.
         ASSERT_EQ(m.tracks.size(), 1u);
         EXPECT_EQ(m.tracks.at("k").file_size, 99);
       }},
      {"negative file size", with_tracks("{\"k\": " + entry_text("").replace(entry_text("").find("10"), 2, "-5") + "}"),
       [](const SyncManifest& m) { EXPECT_EQ(m.tracks.at("k").file_size, -5); }},
      {"largest version and extreme ids",
       R"({"version": 4294967295, "device_id": -9223372036854775808, "tracks": {},
           "playlists": [{"playlist_id": 9223372036854775807, "name": "N", "dest_path": "/P/Playlists/N.m3u",
                          "track_count": 18446744073709551615}]})",
       [](const SyncManifest& m) {
         // The limits of each integer type: 4294967295 is 2^32 - 1 for the version, the device id
         // takes the lowest signed 64-bit value, and the track count the highest unsigned one. A
         // reader going through double or a signed type would lose or refuse some of these.
         EXPECT_EQ(m.version, 4294967295u);
         EXPECT_EQ(m.device_id, INT64_MIN);
         ASSERT_EQ(m.playlists.size(), 1u);
         EXPECT_EQ(m.playlists[0].track_count, UINT64_MAX);
       }},
  };
  for (const auto& c : cases) {
    auto manifest = load_text(c.text);
    ASSERT_TRUE(manifest) << c.name << ": " << manifest.error();
    c.check(*manifest);
  }
}

TEST_F(ManifestFiles, LoadRefusesTable) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // the whole message, or its start when it ends in "..."
  };
  // Well formed except for the negative count, so the refusal can only come from the unsigned
  // range of `track_count`.
  const std::string playlist_with_count = R"({"version": 1, "device_id": 7, "tracks": {}, "playlists": [)"
                                          R"({"playlist_id": 1, "name": "N", "dest_path": "d", "track_count": -1}]})";
  // Columns count from 1 and point at the last character read when the fault was noticed. In
  // `{"version": 1, "version"` the second key ends at column 24, and in `{"version": -1` the digit
  // is column 14. Whole-valued forms such as 1.0 and 1e3 are still refused as floating point.
  // Invalid UTF-8 is reported as a read failure, not a parse failure, so its prefix differs from
  // the rest.
  const Case cases[] = {
      {"empty object", "{}", "Failed to parse manifest: missing field `version` at line 1, column 2"},
      {"doubled version", R"({"version": 1, "version": 1, "device_id": 7, "tracks": {}, "playlists": []})",
       "Failed to parse manifest: duplicate field `version` at line 1, column 24"},
      {"doubled member in an entry", with_tracks("{\"k\": " + entry_text(", \"mtime\": \"x\"") + "}"),
       "Failed to parse manifest: duplicate field `mtime` at line 1..."},
      {"missing member in an entry", with_tracks(R"({"k": {"track_id": 1}})"),
       "Failed to parse manifest: missing field `src_path`..."},
      {"missing playlists", R"({"version": 1, "device_id": 7, "tracks": {}})",
       "Failed to parse manifest: missing field `playlists`..."},
      {"negative version", R"({"version": -1})",
       "Failed to parse manifest: invalid value: integer `-1`, expected a 32-bit unsigned integer at line 1, column 14"},
      {"version 2^32", R"({"version": 4294967296})",
       "Failed to parse manifest: invalid value: integer `4294967296`..."},
      {"version 1e3", R"({"version": 1e3})", "Failed to parse manifest: invalid type: floating point `1e3`..."},
      {"version 1.0", R"({"version": 1.0})", "Failed to parse manifest: invalid type: floating point `1.0`..."},
      {"file size 1.5", with_tracks("{\"k\": " + entry_text("").replace(entry_text("").find("10"), 2, "1.5") + "}"),
       "Failed to parse manifest: invalid type: floating point `1.5`..."},
      {"device id 2^63", R"({"version": 1, "device_id": 9223372036854775808})",
       "Failed to parse manifest: invalid value: integer `9223372036854775808`..."},
      {"negative track count", playlist_with_count, "Failed to parse manifest: invalid value: integer `-1`..."},
      {"string for an integer", R"({"version": "1"})", "Failed to parse manifest: invalid type: string \"1\"..."},
      {"tracks as a list", R"({"version": 1, "device_id": 7, "tracks": []})",
       "Failed to parse manifest: invalid type: sequence, expected a map of manifest entries..."},
      {"top level list", "[]", "Failed to parse manifest: invalid type: sequence, expected struct SyncManifest..."},
      {"trailing text", with_tracks("{}") + "\nx", "Failed to parse manifest: parse error at line 2, column 1..."},
      {"truncated file", "{\n  \"version\": 1,\n  \"device_id\": 7,\n  \"trac",
       "Failed to parse manifest: parse error at line 4, column..."},
      {"empty file", "", "Failed to parse manifest: parse error at line 1, column 1..."},
      {"invalid UTF-8", "{\"version\": 1, \"x\": \"\xFF\"}", "Failed to read manifest: ..."},
  };
  for (const auto& c : cases) {
    auto manifest = load_text(c.text);
    ASSERT_FALSE(manifest) << c.name;
    std::string_view expected = c.error;
    // The three dots are a marker in the table and not part of the message, so they are cut off
    // before comparing the start. Without them the message must match in full.
    if (expected.ends_with("...")) {
      expected.remove_suffix(3);
      EXPECT_TRUE(manifest.error().starts_with(expected)) << c.name << ": " << manifest.error();
    } else {
      EXPECT_EQ(manifest.error(), expected) << c.name;
    }
  }
}

// Manifests of every kind, damaged ones included, for the readers that go
// their own way through well-formed files.
std::vector<std::pair<std::string, std::string>> varied_manifests() {
  std::string many = "{";  // several read windows long
  for (int i = 0; i < 3000; ++i) {
    // The first key goes without a leading comma, which keeps the text valid JSON.
    many += (i ? ", \"/P/Music/" : "\"/P/Music/") + std::to_string(i) + ".flac\": " + entry_text("");
  }
  many += "}";
  // Starts at the `tracks` key and includes the closing brace of the whole object, so a case only
  // has to put the version and, if wanted, the device id in front. The case with the device id
  // last strips that brace and adds its own.
  const std::string tail = R"("tracks": {"k": )" + entry_text("") +
                           R"(}, "playlists": [{"playlist_id": 3, )"
                           R"("name": "N", "dest_path": "/P/Playlists/N.m3u", "track_count": 2}]})";
  // Cut near the middle of the 3000 entries, so a reader working in pieces has already collected
  // many of them before it finds the damage.
  const std::string truncated = with_tracks(many).substr(0, many.size() / 2);
  // Names are only for failure messages, except \"many entries\", which the index test looks for
  // by name.
  const std::pair<const char*, std::string> cases[] = {
      {"one entry", with_tracks("{\"/P/a.flac\": " + entry_text("") + "}")},
      {"many entries", with_tracks(many)},
      {"playlists, device id after them",
       R"({"version": 1, )" + tail.substr(0, tail.size() - 1) + R"(, "device_id": 7})"},
      {"another device", R"({"version": 1, "device_id": 8, )" + tail},
      {"device id 0", R"({"version": 1, "device_id": 0, )" + tail},
      {"doubled key keeps the later", with_tracks("{\"k\": " + entry_text("") + ", \"k\": " +
                                                  entry_text("").replace(entry_text("").find("10"), 2, "99") + "}")},
      {"unknown keys, fractions in them, and a hash",
       with_tracks("{\"k\": " + entry_text(", \"hash\": \"h\", \"x\": [1.5, {}]") + "}", "\"note\": null, ")},
      {"escaped key", with_tracks("{\"/P/caf\\u00e9.flac\": " + entry_text("") + "}")},
      {"missing member", with_tracks(R"({"k": {"track_id": 1}})")},
      {"doubled member", with_tracks("{\"k\": " + entry_text(", \"mtime\": \"x\"") + "}")},
      {"string for an integer", R"({"version": "1", "device_id": 7, "tracks": {}, "playlists": []})"},
      {"invalid UTF-8", with_tracks("{\"/P/\xFF.flac\": " + entry_text("") + "}")},
      {"truncated", truncated},
      {"trailing text", with_tracks("{}") + "\nx"},
      {"empty file", ""},
  };
  // Building from the iterators converts each C string name into the std::string that the return
  // type asks for.
  return {std::begin(cases), std::end(cases)};
}

// A plan's index is read from the file in pieces, and by the whole
// manifest's reading whenever that gives up: on every kind of manifest,
// damaged ones included, it must hold what the working manifest holds.
TEST_F(ManifestFiles, IndexHoldsWhatTheWorkingManifestHolds) {
  for (const auto& [name, text] : varied_manifests()) {
    write_file(file(), text);
    // Asks for device 7, while some texts name device 8 or 0. Both sides get the same id, so the
    // two must agree on how another device's manifest is treated.
    const ManifestIndex index = working_manifest_index(root(), 7);
    EXPECT_TRUE(index == ManifestIndex::of(working_manifest(root(), 7))) << name;
    // Equality alone would also hold if both sides were empty. The count and the last key show
    // that a large file is really read through to its end.
    if (name == "many entries") {
      EXPECT_EQ(index.size(), 3000u);
      ASSERT_NE(index.find("/P/Music/2999.flac"), nullptr);
      EXPECT_EQ(index.find("/P/Music/2999.flac")->mtime, "2024-01-02T03:04:05Z");
    }
  }
  fs::remove(file());
  // Neither a missing file nor an unreadable one is an error here: the index has no error to
  // return and comes back empty.
  EXPECT_EQ(working_manifest_index(root(), 7).size(), 0u);
  fs::create_directories(file());  // a folder where the file belongs
  EXPECT_EQ(working_manifest_index(root(), 7).size(), 0u);
}

// A player's listing is read the same way: it must hold what the loaded
// manifest holds, and fail with its error text.
TEST_F(ManifestFiles, ListingHoldsWhatTheLoadedManifestHolds) {
  auto cases = varied_manifests();
  // The first entry's track id 5 becomes -1, and its key differs from its `dest_path`, as does the
  // key k. A listing that filtered by id or keyed on the destination would part from the manifest
  // here.
  cases.emplace_back("a cover, and a key that is not its destination",
                     with_tracks("{\"/P/cover.jpg\": " + entry_text("").replace(entry_text("").find('5'), 1, "-1") +
                                 ", \"k\": " + entry_text("") + "}"));
  for (const auto& [name, text] : cases) {
    // Adds the case name to every failure in this pass of the loop, so the checks below need no
    // message of their own.
    SCOPED_TRACE(name);
    write_file(file(), text);
    auto listing = ManifestListing::load(root());
    auto manifest = SyncManifest::load(root());
    // Must stop the test on a mismatch, because the lines below read the value or the error of
    // both results on the strength of this one check.
    ASSERT_EQ(listing.has_value(), manifest.has_value());
    if (!manifest) {
      EXPECT_EQ(listing.error(), manifest.error());
      continue;
    }
    EXPECT_TRUE(*listing == ManifestListing::of(*manifest));
    // One listing entry for each track, so nothing may be dropped, not even the entry with id -1.
    EXPECT_EQ(listing->entries().size(), manifest->tracks.size());
  }
  fs::remove(file());
  auto none = ManifestListing::load(root());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->entries().empty());
  // Unlike the index above, the listing passes the read failure on, with the same text as a full
  // load gives.
  fs::create_directories(file());  // a folder where the file belongs
  auto folder = ManifestListing::load(root());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read manifest: Is a directory");
}

TEST_F(ManifestFiles, UnreadableFileIsAReadError) {
  fs::create_directories(file());  // a folder where the file belongs
  // The path exists, so this must not be taken for the missing file that loads as an empty
  // manifest.
  auto manifest = SyncManifest::load(root());
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error(), "Failed to read manifest: Is a directory");
}

TEST_F(ManifestFiles, SavesTheSevenLineLayoutAndCreatesTheFolder) {
  ASSERT_TRUE(SyncManifest::create(7).save(root()));
  // The text ends at the closing brace with no newline, empty containers stay on one line, and an
  // unset `last_sync` is written as null rather than left out.
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"device_id\": 7,\n"
            "  \"last_sync\": null,\n"
            "  \"tracks\": {},\n"
            "  \"playlists\": []\n"
            "}");
  // Counts the files beside the manifest, since a staged file left there would stay on the player.
  EXPECT_EQ(entries_in(file().parent_path()), 1u) << "no temporary file left";
}

TEST_F(ManifestFiles, SavesEntriesInKeyOrderWithNullHash) {
  SyncManifest manifest = SyncManifest::create(3);
  manifest.last_sync = "2024-05-06T07:08:09+00:00";
  // Added in the order b, a, while the expected text has a first: the order comes from the keys,
  // not from insertion. The values are track id, source, destination, size, mtime and hash, by
  // position.
  manifest.set_entry("/P/b", ManifestEntry{2, "/m/b", "/P/b", 20, "t2", std::nullopt});
  manifest.set_entry("/P/a", ManifestEntry{-1, "/m/a", "/P/a", 10, "t1", "h"});
  manifest.playlists.push_back({4, "Road", "/P/Playlists/Road.m3u", 2});
  ASSERT_TRUE(manifest.save(root()));
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"device_id\": 3,\n"
            "  \"last_sync\": \"2024-05-06T07:08:09+00:00\",\n"
            "  \"tracks\": {\n"
            "    \"/P/a\": {\n"
            "      \"track_id\": -1,\n"
            "      \"src_path\": \"/m/a\",\n"
            "      \"dest_path\": \"/P/a\",\n"
            "      \"file_size\": 10,\n"
            "      \"mtime\": \"t1\",\n"
            "      \"hash\": \"h\"\n"
            "    },\n"
            "    \"/P/b\": {\n"
            "      \"track_id\": 2,\n"
            "      \"src_path\": \"/m/b\",\n"
            "      \"dest_path\": \"/P/b\",\n"
            "      \"file_size\": 20,\n"
            "      \"mtime\": \"t2\",\n"
            "      \"hash\": null\n"
            "    }\n"
            "  },\n"
            "  \"playlists\": [\n"
            "    {\n"
            "      \"playlist_id\": 4,\n"
            "      \"name\": \"Road\",\n"
            "      \"dest_path\": \"/P/Playlists/Road.m3u\",\n"
            "      \"track_count\": 2\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(ManifestFiles, RoundTripKeepsNonAsciiAndControlCharacters) {
  SyncManifest manifest = SyncManifest::create(-4);
  // Holds UTF-8 sequences of two, three and four bytes, and also double quotes and a backslash,
  // which JSON has to escape even inside a key.
  const std::string key = root().string() + "/Music/Bj\xC3\xB6rk/\xE6\xBC\xA2\xF0\x9F\x8E\xB5/01 - \"a\\b\".flac";
  manifest.set_entry(key, ManifestEntry{9, "/m/tab\there\nnew\x01\x7F", key, 1, "2024-01-02T03:04:05Z", std::nullopt});
  manifest.playlists.push_back({1, "Caf\xC3\xA9\r\n", "/P/x.m3u", 0});
  ASSERT_TRUE(manifest.save(root()));
  const std::string text = read_file(file());
  EXPECT_NE(text.find("Bj\xC3\xB6rk"), std::string::npos) << "non-ASCII written as UTF-8";
  EXPECT_NE(text.find("tab\\there\\nnew\\u0001\x7F"), std::string::npos) << text;
  auto loaded = SyncManifest::load(root());
  ASSERT_TRUE(loaded) << loaded.error();
  // Comparing whole manifests also covers the playlist name with its CR and LF, which the text
  // checks above do not look at.
  EXPECT_EQ(*loaded, manifest);
}

// A save that followed a link would write outside the player's folder. The four cases put the link
// at the folder or at the file, with a target that exists or one that does not.
TEST_F(ManifestFiles, RefusesToSaveThroughSymbolicLinks) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"linked folder", [&] { fs::create_directory_symlink(outside, root() / ".velquin"); }},
      {"dangling linked folder", [&] { fs::create_directory_symlink(temp_.path() / "none", root() / ".velquin"); }},
      {"linked file",
       [&] {
         fs::create_directories(root() / ".velquin");
         fs::create_symlink(outside / "manifest.json", file());
       }},
      {"dangling linked file",
       [&] {
         fs::create_directories(root() / ".velquin");
         fs::create_symlink(temp_.path() / "none" / "manifest.json", file());
       }},
  };
  for (const auto& c : cases) {
    // Each case leaves its link in place, so the root is rebuilt. remove_all deletes links
    // themselves and not what they point to, so `outside` survives from case to case.
    fs::remove_all(root());
    fs::create_directories(root());
    c.arrange();
    auto saved = SyncManifest::create(1).save(root());
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().starts_with("Failed to write manifest: ")) << c.name;
    EXPECT_EQ(entries_in(outside), 0u) << c.name;
    // The dangling cases must not bring their target into being by creating the folder or file the
    // link names.
    EXPECT_FALSE(fs::exists(temp_.path() / "none")) << c.name;
    // The link must still be there: a refused save may not remove it or replace it with a real
    // file. symlink_status looks at the link itself, and the inner test picks whichever of the two
    // paths this case has linked.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fs::is_symlink(root() / ".velquin") ? root() / ".velquin" : file())))
        << c.name;
  }
}

TEST_F(ManifestFiles, FolderThatCannotBeCreatedIsReported) {
  // A regular file in the middle of the path makes creating folders below it fail with ENOTDIR,
  // whatever user runs the test.
  write_file(temp_.path() / "file", "x");
  auto saved = SyncManifest::create(1).save(temp_.path() / "file" / "P");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to create manifest dir: Not a directory");
}

// Fails the manifest's temporary file at a chosen point.
class FailingOps : public StagedFileOps {
 public:
  // Total bytes accepted over all writes before the disk counts as full; unset means no limit.
  std::optional<std::size_t> no_space_at;
  bool fsync_fails = false;
  bool rename_fails = false;
  // Running total that `no_space_at` is measured against. It lasts as long as the object, so an
  // object should serve one save only.
  std::size_t written = 0;
  ssize_t write(int fd, const void* buffer, std::size_t count) override {
    if (no_space_at) {
      // Shortens the write to what still fits. With a limit of 100, a first write of 4096 bytes is
      // passed on as 100, and the next one has 0 left and fails with ENOSPC. That is how a real
      // disk fills up, so the caller's handling of short writes is exercised too. The inner min
      // keeps the unsigned subtraction from wrapping.
      count = std::min(count, *no_space_at - std::min(written, *no_space_at));
      if (count == 0) return fail(ENOSPC);
    }
    const ssize_t n = StagedFileOps::write(fd, buffer, count);
    // A failed write returns -1, which would turn into a huge number if it were added to the
    // unsigned total.
    if (n > 0) written += static_cast<std::size_t>(n);
    return n;
  }
  int fsync(int fd) override { return fsync_fails ? fail(EIO) : StagedFileOps::fsync(fd); }
  int rename(int dir_fd, const char* from, const char* to) override {
    return rename_fails ? fail(EIO) : StagedFileOps::rename(dir_fd, from, to);
  }

 private:
  // Follows the system call convention: -1 as the result and the reason in errno, from which the
  // expected message texts come.
  static int fail(int error) {
    errno = error;
    return -1;
  }
};

TEST_F(ManifestFiles, AtomicSaveFaultsKeepThePreviousFile) {
  SyncManifest previous = SyncManifest::create(7);
  previous.set_entry("/P/a", ManifestEntry{1, "/m/a", "/P/a", 10, "t", std::nullopt});
  ASSERT_TRUE(previous.save(root()));
  // The bytes are kept rather than the parsed manifest, so even a change in layout would count as
  // damage.
  const std::string before = read_file(file());

  SyncManifest next = SyncManifest::create(8);
  // With 200 entries the new text is far longer than 100 bytes, so the limit strikes in the middle
  // of writing it.
  for (int i = 0; i < 200; ++i) {
    next.set_entry("/P/" + std::to_string(i), ManifestEntry{i, "/m", "/P", i, "t", std::nullopt});
  }
  struct Case {
    const char* name;
    // The lambdas capture nothing, so a plain function pointer can hold them.
    void (*arrange)(FailingOps&);
    const char* error_part;
  };
  const Case cases[] = {
      {"disk full at byte 100", [](FailingOps& o) { o.no_space_at = 100; }, "No space left on device"},
      {"disk full at byte 0", [](FailingOps& o) { o.no_space_at = 0; }, "No space left on device"},
      {"fsync fails", [](FailingOps& o) { o.fsync_fails = true; }, "Input/output error"},
      {"rename fails", [](FailingOps& o) { o.rename_fails = true; }, "Input/output error"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so neither the byte count nor a fault carries over.
    FailingOps ops;
    c.arrange(ops);
    auto saved = next.save(root(), &ops);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().starts_with("Failed to write manifest: ")) << c.name;
    EXPECT_NE(saved.error().find(c.error_part), std::string::npos) << c.name << ": " << saved.error();
    // The old manifest must stay whole at whichever step the save fails: writing, syncing or
    // renaming. A half-written one would lose the record of what is on the player.
    EXPECT_EQ(read_file(file()), before) << c.name;
    EXPECT_EQ(entries_in(file().parent_path()), 1u) << c.name << ": no temporary file left";
  }
  ASSERT_TRUE(next.save(root()));
  // After all the failures an ordinary save still works, and it replaces the old content instead
  // of merging with it: the earlier entry /P/a is gone.
  EXPECT_EQ(*SyncManifest::load(root()), next);
}

TEST(SyncManifestEntries, LookupIsExactAndSetReplaces) {
  SyncManifest manifest = SyncManifest::create(1);
  manifest.set_entry("/P/Music/a.mp3", ManifestEntry{1, "s", "d", 1, "t", std::nullopt});
  manifest.set_entry("/P/Music/a.mp3", ManifestEntry{2, "s", "d", 1, "t", std::nullopt});
  ASSERT_NE(manifest.get_entry("/P/Music/a.mp3"), nullptr);
  // The second call under the same key replaces the entry, so the id is 2 and not 1.
  EXPECT_EQ(manifest.get_entry("/P/Music/a.mp3")->track_id, 2);
  // A different letter case or a trailing space makes another key, and an unknown key gives a null
  // pointer rather than an empty entry.
  EXPECT_EQ(manifest.get_entry("/P/Music/A.mp3"), nullptr);
  EXPECT_EQ(manifest.get_entry("/P/Music/a.mp3 "), nullptr);
}

TEST(IsFileUpToDate, CodesInStepOrder) {
  TempDir temp;
  const fs::path device_file = temp.path() / "01 - T.flac";
  write_file(device_file, std::string(10, 'x'));
  // The record of the last copy: source size 10 and this mtime. Each case varies the current
  // source, the device path or the size of the file on the device against it.
  const ManifestEntry entry{1, "/m/t.flac", device_file.string(), 10, "2024-01-02T03:04:05Z", std::nullopt};
  struct Case {
    const char* name;
    std::int64_t size;
    std::string mtime;
    fs::path file;
    std::size_t device_size;
    int code;
  };
  // In the second case the size and mtime differ as well, yet the missing file decides the code,
  // so that check comes first. The mtime is compared as text: one changed character is enough,
  // even with a device file of the right size. In the last case the source matches, and only the 7
  // bytes on the device against the recorded 10 give the code.
  const Case cases[] = {
      {"up to date", 10, "2024-01-02T03:04:05Z", device_file, 10, kUpToDate},
      {"missing device file, entry differs too", 99, "x", temp.path() / "missing.flac", 10, kDeviceFileMissing},
      {"source size changed", 11, "2024-01-02T03:04:05Z", device_file, 10, kSourceChanged},
      {"mtime differs by one character, device file right size", 10, "2024-01-02T03:04:06Z", device_file, 10,
       kSourceChanged},
      {"device file of another size", 10, "2024-01-02T03:04:05Z", device_file, 7, kDeviceSizeDiffers},
  };
  for (const auto& c : cases) {
    // Rewritten for every case, because the sizes differ and the previous one would otherwise
    // remain. The case with the missing file is not affected, as it asks about another path.
    write_file(device_file, std::string(c.device_size, 'x'));
    EXPECT_EQ(is_file_up_to_date(c.size, c.mtime, entry, c.file), c.code) << c.name;
  }
}

}  // namespace
}  // namespace velquin::sync::manifest
