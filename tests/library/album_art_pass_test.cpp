// The album-art pass on real folders, real MP3s with TagLib-written
// pictures, images encoded by the test and a real library.db.
#include "library/album_art_pass.h"

#include <dirent.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "common/hash.h"
#include "image_fixtures.h"
#include "library/album_art.h"
#include "library/scanner.h"
#include "library_fixtures.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::as_text;
using testing::make_mp3;

// Runs the album-art pass over real folders and compares what it leaves in album rows, track
// flags, cache files and standard error. A test writes covers and MP3s under music_, calls scan()
// so that tracks and albums get rows and a first pass runs, then changes something and runs the
// pass again or processes a single album. The helpers share one database and music_, so scan() has
// to come before anything that looks up an album or a flag. ArtSkip builds on this fixture and
// compares whole snapshots of a rescan with those of a full pass.
class ArtPass : public testing::LibraryTest {
 public:
  // The base fixture has to be ready first, since folder() and add_folder() come from it. Both the
  // scan and the direct calls in the tests work on music_ as the allowed root.
  void SetUp() override {
    LibraryTest::SetUp();
    music_ = folder("music");
    add_folder(music_);
  }

  // Scans the music folder, which stores the tracks and runs the pass once.
  scanner::ScanSummary scan() {
    // A failed scan is a non-fatal failure: the test goes on with an empty summary, whose counts
    // then fail later checks too. The streamed error() is evaluated only when the expectation
    // fails, so it is not read from a successful result.
    auto summary = scanner::scan_allowed_folders(db());
    EXPECT_TRUE(summary.has_value()) << summary.error();
    return summary.value_or(scanner::ScanSummary{});
  }

  album_art::ArtProcessResult run_pass() {
    auto result = album_art::process_all_album_art(db());
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(album_art::ArtProcessResult{});
  }

  int64_t embedded_flag(const fs::path& track) {
    return count("SELECT embedded_art_present FROM tracks WHERE path = '" + track.native() + "'");
  }

  // The probe writes 0 or 1, so 9 serves as a mark. A track that still holds 9 after a pass was
  // not probed by it.
  void mark_all_tracks_unprobed() { exec("UPDATE tracks SET embedded_art_present = 9"); }

  models::Album album(const std::string& name) {
    // An unknown name fails the test without stopping it and gives a default Album, so later
    // comparisons of its fields are likely to fail as well.
    auto found = album_named(name);
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(models::Album{});
  }

  // source_bytes are the bytes of the original image, as found in the folder or the tag, not those
  // of an encoded cache file. The row stores the hash of that source and the cache directory
  // itself, while the three files are found by album id and suffix.
  void expect_cached(const models::Album& album, const std::string& source, const std::string& source_bytes) {
    EXPECT_EQ(album.art_source, source);
    EXPECT_EQ(album.art_cache_path, std::optional<std::string>(art_cache().native()));
    EXPECT_EQ(album.art_hash, std::optional<std::string>(hash::sha256_hex(source_bytes)));
    for (const char* suffix : {"", "_64", "_300"}) EXPECT_TRUE(fs::exists(cached_file(album.id, suffix))) << suffix;
  }

  // Tests count on the same red giving the same bytes. One writes jpeg(3) as the cover and later
  // hashes a fresh jpeg(3) to get the expected art_hash.
  static std::string jpeg(uint8_t red) { return as_text(testing::solid_rgb_jpeg(16, 16, red, 40, 40)); }

  fs::path music_;
};

// ---------------------------------------------------------------- choosing a folder image

// Names of a folder in the order the listing gives them.
std::vector<std::string> listing_order(const fs::path& dir) {
  // The names stay in the raw order of readdir, unsorted and with "." and ".." among them, because
  // the tie test needs the order the file system gives.
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  while (const dirent* entry = ::readdir(handle)) names.emplace_back(entry->d_name);
  ::closedir(handle);
  return names;
}

// Rank comes from the stem without regard to case, and size decides only within one rank.
// Cover.JPG with 1,000 bytes beats folder.png with 2,000,000. The stem of cover.back.jpg is
// "cover.back", which has no rank of its own, so it competes by size and loses with 10 bytes
// against 20.
TEST_F(ArtPass, FolderImageChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;  // name, size
    const char* chosen;                                     // "" for none
  };
  const Case cases[] = {
      {"rank beats size", {{"Cover.JPG", 1'000}, {"folder.png", 2'000'000}}, "Cover.JPG"},
      {"larger of equal rank", {{"a.jpg", 100'000}, {"b.png", 300'000}}, "b.png"},
      {"ranks in order", {{"artwork.jpeg", 50}, {"FRONT.webp", 5}, {"x.png", 500}}, "FRONT.webp"},
      {"stem is the name before the last dot", {{"cover.back.jpg", 10}, {"other.jpg", 20}}, "other.jpg"},
      {"only image extensions", {{"cover.gif", 10}, {"cover.bmp", 10}, {"cover.jpg.txt", 10}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own named after it, so images of one case cannot be chosen in
    // another. Case names must therefore be distinct and usable as folder names.
    const fs::path dir = folder(std::string("music/") + c.name);
    // The files hold only repeated letters, which is enough here: the choice rests on name and
    // size, and decoding comes later.
    for (const auto& [name, size] : c.files) testing::write_file(dir / name, std::string(size, 'x'));
    const auto chosen = album_art::find_folder_art(dir, std::vector<std::string>{music_.native()});
    if (*c.chosen == '\0') {
      EXPECT_FALSE(chosen.has_value()) << *chosen;
    } else {
      EXPECT_EQ(chosen, std::optional<fs::path>(dir / c.chosen));
    }
  }
}

// Two files with the same stem and the same size leave only the listing order to decide. The
// second half shows that a symbolic link is passed over even when it has the best name.
TEST_F(ArtPass, FolderImageTiesKeepListingOrderAndLinksNeverCount) {
  const fs::path tie = folder("music/tie");
  testing::write_file(tie / "cover.jpg", "same size");
  testing::write_file(tie / "cover.png", "same size");
  const auto order = listing_order(tie);
  // The expected winner is worked out at run time, because either cover.jpg or cover.png may be
  // listed first, depending on the file system.
  const auto first = std::find_if(order.begin(), order.end(), [](const auto& n) { return n.starts_with("cover"); });
  ASSERT_NE(first, order.end());
  EXPECT_EQ(album_art::find_folder_art(tie, std::vector<std::string>{music_.native()}), tie / *first);

  const fs::path linked = folder("music/linked");
  testing::write_file(music_ / "real.jpg", "picture");
  // The link target is a regular file inside the allowed root, so being a link is the only thing
  // that rules cover.jpg out.
  fs::create_symlink(music_ / "real.jpg", linked / "cover.jpg");
  EXPECT_EQ(album_art::find_folder_art(linked, std::vector<std::string>{music_.native()}), std::nullopt);

  // An image outside every allowed root, or a folder that cannot be listed.
  EXPECT_EQ(album_art::find_folder_art(tie, std::vector<std::string>{(base() / "elsewhere").native()}), std::nullopt);
  // Here the allowed root does contain the path, so the empty result comes from the folder that
  // cannot be listed and not from the root check.
  EXPECT_EQ(album_art::find_folder_art(base() / "missing", std::vector<std::string>{base().native()}), std::nullopt);
}

// ---------------------------------------------------------------- one album

TEST_F(ArtPass, FolderArtWinsAndOpensNoAudioFile) {
  const std::string cover = as_text(testing::solid_rgba_png(40, 20, 1, 2, 3, 128));
  testing::write_file(music_ / "cover.png", cover);
  make_mp3(music_ / "1.mp3", testing::track_tags(1, {jpeg(10)}));
  make_mp3(music_ / "2.mp3", testing::track_tags(2));
  scan();
  // The scan has already run the pass once and may have set the flags, so they are overwritten to
  // show what the second pass touches.
  mark_all_tracks_unprobed();
  const auto result = run_pass();
  EXPECT_TRUE(result.album_errors.empty());
  EXPECT_EQ(result.albums_cached, 1u);
  expect_cached(album("Corpus Album"), "folder", cover);
  // 1.mp3 does hold a picture, so a probe would have changed its flag to 1. The 9 shows that a
  // usable cover ends the search before any track is read.
  EXPECT_EQ(embedded_flag(music_ / "1.mp3"), 9);
  EXPECT_EQ(embedded_flag(music_ / "2.mp3"), 9);
}

// The cover is chosen by name but fails to decode, so the tracks are probed in order. Track 1 has
// no picture and gets 0, track 2 has one that can be cached and gets 1, and the search stops
// there, leaving track 3 at 9.
TEST_F(ArtPass, CorruptCoverFallsBackToTheFirstTrackWithAPicture) {
  testing::write_file(music_ / "cover.jpg", "this is no picture");
  const std::string picture = jpeg(200);
  make_mp3(music_ / "1.mp3", testing::track_tags(1));
  make_mp3(music_ / "2.mp3", testing::track_tags(2, {picture}));
  make_mp3(music_ / "3.mp3", testing::track_tags(3, {jpeg(90)}));
  scan();
  mark_all_tracks_unprobed();
  ::testing::internal::CaptureStderr();
  const auto result = run_pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.album_errors.empty());
  expect_cached(album("Corpus Album"), "embedded", picture);
  // A cover that fails is reported on standard error only. The album still ends with art, so
  // album_errors stays empty.
  EXPECT_NE(err.find("failed to cache folder art from " + (music_ / "cover.jpg").native() + ": Failed to load image"),
            std::string::npos)
      << err;
  EXPECT_EQ(embedded_flag(music_ / "1.mp3"), 0);
  EXPECT_EQ(embedded_flag(music_ / "2.mp3"), 1);
  EXPECT_EQ(embedded_flag(music_ / "3.mp3"), 9);  // never probed
}

TEST_F(ArtPass, PicturesThatNeverDecodeLeaveNoArtAndNoErrorLine) {
  make_mp3(music_ / "1.mp3", testing::track_tags(1, {"junk one"}));
  make_mp3(music_ / "2.mp3", testing::track_tags(2, {"junk two"}));
  scan();
  ::testing::internal::CaptureStderr();
  const auto result = run_pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result.album_errors.empty());
  EXPECT_EQ(result.albums_cached, 0u);
  const auto stored = album("Corpus Album");
  EXPECT_EQ(stored.art_source, "none");
  EXPECT_EQ(stored.art_cache_path, std::nullopt);
  EXPECT_EQ(stored.art_hash, std::nullopt);
  // The flag tells that a picture is present, not that it decodes, so both tracks have 1 although
  // the album ends with source "none".
  EXPECT_EQ(embedded_flag(music_ / "1.mp3"), 1);
  EXPECT_EQ(embedded_flag(music_ / "2.mp3"), 1);
  EXPECT_NE(err.find("art detected but caching failed: Embedded art (" + (music_ / "1.mp3").native()),
            std::string::npos)
      << err;
  // The summary line depends on album errors. Pictures that do not decode are no album error, so
  // it must be absent here, whereas the test with the refusing trigger expects it.
  EXPECT_EQ(err.find("Art processing complete"), std::string::npos) << "a summary without failures";
}

// Track 1 lies in CD1, which holds no image. The cover one level up is not looked at, so the pass
// goes on to the tracks and takes the picture from 2.mp3 in CD2.
TEST_F(ArtPass, OnlyTheFirstTracksOwnFolderIsSearched) {
  testing::write_file(music_ / "cover.jpg", jpeg(1));
  const std::string picture = jpeg(77);
  make_mp3(music_ / "CD1" / "1.mp3", testing::track_tags(1));
  make_mp3(music_ / "CD2" / "2.mp3", testing::track_tags(2, {picture}));
  scan();
  expect_cached(album("Corpus Album"), "embedded", picture);
}

TEST_F(ArtPass, AlbumsWithoutTracksAndMissingAlbums) {
  make_mp3(music_ / "1.mp3", testing::album_tags("Stays"));
  scan();
  // The row starts with art values that belong to no file, so the checks below can tell an album
  // without tracks being reset from one being passed over.
  exec(
      "INSERT INTO albums (name, album_artist, art_source, art_cache_path, art_hash) "
      "VALUES ('Emptied', 'X', 'folder', '/somewhere', 'abc')");
  EXPECT_EQ(run_pass().albums_cached, 0u);
  const auto emptied = album("Emptied");
  EXPECT_EQ(emptied.art_source, "none");
  EXPECT_EQ(emptied.art_cache_path, std::nullopt);
  EXPECT_EQ(emptied.art_hash, std::nullopt);

  // Asking for one album by id reports an unknown id as an error. The whole pass takes its albums
  // from the table, so an empty library is simply a success with nothing cached.
  const auto missing = album_art::process_album_art(db(), 999, std::vector<std::string>{music_.native()});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Album 999 not found");

  exec("DELETE FROM tracks; DELETE FROM albums;");
  const auto nothing = run_pass();
  EXPECT_TRUE(nothing.album_errors.empty());
  EXPECT_EQ(nothing.albums_cached, 0u);
}

TEST_F(ArtPass, FailingAlbumGivesItsLineAndASummary) {
  testing::write_file(music_ / "good" / "cover.jpg", jpeg(5));
  make_mp3(music_ / "good" / "1.mp3", testing::album_tags("Good"));
  make_mp3(music_ / "broken" / "1.mp3", testing::album_tags("Broken"));
  scan();
  // The trigger is made after the scan, so the album is stored first and only the later pass is
  // refused. It fires although the album has no art before or after, which shows that the pass
  // still updates such a row.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON albums WHEN OLD.name = 'Broken' BEGIN SELECT RAISE(ABORT, 'nope'); END;");
  ::testing::internal::CaptureStderr();
  const auto result = run_pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.album_errors, std::vector<std::string>{"Art error for 'Broken': nope"});
  EXPECT_EQ(result.albums_cached, 1u);
  EXPECT_NE(err.find("[art] Art error for 'Broken': nope\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[art] Art processing complete: 1 cached, 1 errors out of 2 albums\n"), std::string::npos) << err;
}

// ---------------------------------------------------------------- what the pass keeps

TEST_F(ArtPass, ChosenAndFetchedArtSurviveWhileTheirFilesExist) {
  for (const std::string source : {"manual", "online:coverartarchive"}) {
    SCOPED_TRACE(source);
    // Each source starts from an empty folder and empty tables, so the art of the first round
    // cannot affect the second.
    fs::remove_all(music_);
    exec("DELETE FROM tracks; DELETE FROM albums;");
    testing::write_file(music_ / "cover.jpg", jpeg(3));
    make_mp3(music_ / "1.mp3");
    scan();
    const auto scanned = album("Corpus Album");
    const std::string chosen = jpeg(250);
    // The cache files must exist before the pass runs, because chosen art is kept only while they
    // do. Writing the row alone would not be a full setup.
    ASSERT_TRUE(album_art::cache_art_from_bytes(testing::as_bytes(chosen), scanned.id).has_value());
    // The text "chosen-hash" is no real digest. If the pass had computed a hash again, the stored
    // value would differ from it.
    ASSERT_TRUE(db().update_album_art(scanned.id, source, art_cache().native(), "chosen-hash").has_value());
    // Encoding replaces a cache file with a new one, so an unchanged inode shows that the file was
    // left alone even where the new bytes would be equal.
    const ino_t chosen_file = testing::inode_of(cached_file(scanned.id, "_300"));

    const auto result = run_pass();
    // Art that is kept counts as cached too: albums_cached tells how many albums have art, not how
    // many were encoded in this pass.
    EXPECT_EQ(result.albums_cached, 1u);
    EXPECT_EQ(album("Corpus Album").art_source, source);
    EXPECT_EQ(album("Corpus Album").art_hash, std::optional<std::string>("chosen-hash"));
    EXPECT_EQ(testing::inode_of(cached_file(scanned.id, "_300")), chosen_file);

    // Once its files are gone the album takes local art again.
    ASSERT_TRUE(album_art::remove_cached_art(scanned.id).has_value());
    run_pass();
    expect_cached(album("Corpus Album"), "folder", jpeg(3));
  }
}

// The scan has already put cache files in place, so the whole pass would keep this "manual" art.
// Processing the album by its id does not make that exception and takes the folder cover again.
TEST_F(ArtPass, RescanOfOneAlbumMayReplaceChosenArt) {
  testing::write_file(music_ / "cover.jpg", jpeg(3));
  make_mp3(music_ / "1.mp3");
  scan();
  const auto scanned = album("Corpus Album");
  ASSERT_TRUE(db().update_album_art(scanned.id, "manual", art_cache().native(), "chosen-hash").has_value());
  ASSERT_TRUE(album_art::process_album_art(db(), scanned.id, std::vector<std::string>{music_.native()}).has_value());
  expect_cached(album("Corpus Album"), "folder", jpeg(3));
}

TEST_F(ArtPass, UnchangedArtIsNotEncodedAgain) {
  const std::string first_cover = jpeg(10);
  testing::write_file(music_ / "f" / "cover.jpg", first_cover);
  make_mp3(music_ / "f" / "1.mp3", testing::album_tags("Folder"));
  const std::string picture = jpeg(20);
  make_mp3(music_ / "e" / "1.mp3", testing::album_tags("Embedded", {picture}));
  scan();
  const auto folder_album = album("Folder");
  const auto embedded_album = album("Embedded");
  expect_cached(folder_album, "folder", first_cover);
  expect_cached(embedded_album, "embedded", picture);
  // Inodes are stored in the order folder album, embedded album, each with the suffixes "", "_64"
  // and "_300". Index 2 is thus the 300 file of the folder album, which is used further down.
  std::vector<ino_t> before;
  for (int64_t id : {folder_album.id, embedded_album.id}) {
    for (const char* suffix : {"", "_64", "_300"}) before.push_back(testing::inode_of(cached_file(id, suffix)));
  }

  // Both albums are counted although neither is encoded again, which the equal inodes below
  // confirm.
  EXPECT_EQ(scan().albums_with_art, 2u);
  std::vector<ino_t> after;
  for (int64_t id : {folder_album.id, embedded_album.id}) {
    for (const char* suffix : {"", "_64", "_300"}) after.push_back(testing::inode_of(cached_file(id, suffix)));
  }
  EXPECT_EQ(after, before);

  // A new cover is a new source: encoded and recorded.
  const std::string second_cover = jpeg(99);
  testing::write_file(music_ / "f" / "cover.jpg", second_cover);
  scan();
  expect_cached(album("Folder"), "folder", second_cover);
  EXPECT_NE(testing::inode_of(cached_file(folder_album.id, "_300")), before[2]);

  // So is a missing cache file, even with the same source.
  fs::remove(cached_file(embedded_album.id, "_64"));
  scan();
  expect_cached(album("Embedded"), "embedded", picture);
}

TEST_F(ArtPass, PictureFlagsAreWrittenOnlyWhenTheyChange) {
  const std::string picture = jpeg(30);
  make_mp3(music_ / "e" / "1.mp3", testing::album_tags("Embedded", {picture}));
  make_mp3(music_ / "n" / "1.mp3", [] {
    auto t = testing::album_tags("Nothing");
    t.track = 1;
    return t;
  }());
  make_mp3(music_ / "n" / "2.mp3", [] {
    auto t = testing::album_tags("Nothing");
    t.track = 2;
    return t;
  }());
  scan();
  // SQLite fires an UPDATE OF trigger whenever a statement sets the column, even to the value it
  // already has. An empty log therefore proves that no such update ran, not merely that the values
  // stayed equal. The trigger is made after the scan so that the scan's own writes are not logged.
  exec(
      "CREATE TABLE flag_writes(track_id INTEGER);"
      "CREATE TRIGGER log_flag AFTER UPDATE OF embedded_art_present ON tracks "
      "BEGIN INSERT INTO flag_writes VALUES (NEW.id); END;");
  const auto flags = [&] {
    return std::vector<int64_t>{embedded_flag(music_ / "e" / "1.mp3"), embedded_flag(music_ / "n" / "1.mp3"),
                                embedded_flag(music_ / "n" / "2.mp3")};
  };
  EXPECT_EQ(flags(), (std::vector<int64_t>{1, 0, 0}));

  // Nothing changed: every track is probed again, no flag is written.
  EXPECT_EQ(run_pass().albums_cached, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM flag_writes"), 0);
  EXPECT_EQ(flags(), (std::vector<int64_t>{1, 0, 0}));

  // Flags that differ from what the probe finds are all rewritten.
  mark_all_tracks_unprobed();
  // Marking the tracks fires the trigger as well and logs three rows, so the log has to be emptied
  // between the marking and the pass.
  exec("DELETE FROM flag_writes");
  run_pass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM flag_writes"), 3);
  EXPECT_EQ(flags(), (std::vector<int64_t>{1, 0, 0}));

  // One album on its own writes its flags whatever they hold.
  exec("DELETE FROM flag_writes");
  ASSERT_TRUE(album_art::process_album_art(db(), album("Nothing").id, std::vector<std::string>{music_.native()}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM flag_writes"), 2);
}

// A folder that cannot be listed is no proof that its art is gone. After the rename the track rows
// still point to the old path, yet the call succeeds, the row stays equal in all compared fields,
// and the album still counts as cached.
TEST_F(ArtPass, AlbumOnAnUnlistableFolderIsLeftAlone) {
  testing::write_file(music_ / "drive" / "cover.jpg", jpeg(40));
  make_mp3(music_ / "drive" / "1.mp3");
  scan();
  const auto before = album("Corpus Album");
  ASSERT_EQ(before.art_source, "folder");
  fs::rename(music_ / "drive", base() / "unmounted");
  ASSERT_TRUE(album_art::process_album_art(db(), before.id, std::vector<std::string>{music_.native()}).has_value());
  EXPECT_EQ(album("Corpus Album"), before);
  EXPECT_EQ(run_pass().albums_cached, 1u);
  EXPECT_EQ(album("Corpus Album"), before);
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// The art pass encodes on several threads; what it stores, answers and
// writes to standard error must not depend on how many.
TEST_F(ArtPass, OneAndSeveralThreadsGiveTheSameRowsAndLines) {
  // Twelve albums give three of each kind: 0, 4 and 8 have a cover, 1, 5 and 9 a picture in track
  // 2, 2, 6 and 10 only broken images, and 3, 7 and 11 nothing. Mixing them makes cheap and costly
  // albums alternate, so several threads can finish out of order.
  for (int i = 0; i < 12; ++i) {
    const std::string album = "Album " + std::to_string(i);
    const fs::path dir = music_ / album;
    switch (i % 4) {
      case 0:  // folder art
        testing::write_file(dir / "cover.jpg", jpeg(static_cast<uint8_t>(i)));
        make_mp3(dir / "1.mp3", testing::album_tags(album));
        break;
      case 1:  // embedded art on the second track
        make_mp3(dir / "1.mp3", [&] {
          auto t = testing::album_tags(album);
          t.track = 1;
          return t;
        }());
        make_mp3(dir / "2.mp3", [&] {
          auto t = testing::album_tags(album, {jpeg(static_cast<uint8_t>(i))});
          t.track = 2;
          return t;
        }());
        break;
      case 2:  // a corrupt cover, then pictures that fail too
        testing::write_file(dir / "cover.jpg", "corrupt");
        make_mp3(dir / "1.mp3", testing::album_tags(album, {"junk"}));
        break;
      default:  // 3: nothing at all
        make_mp3(dir / "1.mp3", testing::album_tags(album));
        break;
    }
  }
  scan();
  // Album 5 has embedded art, so its failure comes while storing a real result. The trigger is
  // made after the scan, which leaves the row as the first pass wrote it.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON albums WHEN OLD.name = 'Album 5' BEGIN SELECT RAISE(ABORT, 'nope'); END;");

  struct Outcome {
    std::vector<std::string> lines;
    uint32_t cached = 0;
    std::string stderr_text;
    std::string rows;
    std::map<std::string, std::string> files;
  };
  // Puts rows, flags and cache files back to the same starting point before each run, so that the
  // number of threads is the only difference between the two outcomes.
  const auto run_with = [&](unsigned threads) {
    // Album 5 must be left out of the reset, since the trigger would abort the whole UPDATE
    // statement and leave the other albums unreset.
    exec(
        "UPDATE albums SET art_source = 'none', art_cache_path = NULL, art_hash = NULL WHERE name != 'Album 5';"
        "UPDATE tracks SET embedded_art_present = 9;");
    // Without this the second run would find the files of the first and could keep them instead of
    // encoding.
    fs::remove_all(art_cache());
    Outcome outcome;
    ::testing::internal::CaptureStderr();
    auto result = album_art::process_all_album_art(db(), threads);
    outcome.stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(result.has_value());
    outcome.lines = result->album_errors;
    outcome.cached = result->albums_cached;
    auto rows = sql().prepare(
        "SELECT a.name || '|' || a.art_source || '|' || IFNULL(a.art_hash, '-') || '|' || "
        "IFNULL((SELECT group_concat(t.embedded_art_present) FROM tracks t WHERE t.album = a.name), '') "
        "FROM albums a ORDER BY a.name");
    while (rows->step().value_or(false)) outcome.rows += rows->read_text(0).value_or("?") + "\n";
    for (const auto& entry : fs::directory_iterator(art_cache())) {
      outcome.files[entry.path().filename()] = testing::read_file(entry.path());
    }
    return outcome;
  };

  const Outcome one = run_with(1);
  const Outcome several = run_with(4);
  EXPECT_EQ(one.cached, 5u);  // folder: albums 0, 4, 8; embedded: 1, 9 (5 fails)
  EXPECT_EQ(one.lines, std::vector<std::string>{"Art error for 'Album 5': nope"});
  EXPECT_EQ(several.lines, one.lines);
  EXPECT_EQ(several.cached, one.cached);
  EXPECT_EQ(several.stderr_text, one.stderr_text);
  EXPECT_EQ(several.rows, one.rows);
  // The five cached albums account for 15 files, three each. The other three belong to Album 5,
  // whose files are written although its row update is refused.
  EXPECT_EQ(several.files.size(), 18u);
  // The maps are compared inside EXPECT_TRUE, so a mismatch prints the short message and not the
  // image bytes.
  EXPECT_TRUE(several.files == one.files) << "cached files differ";
}

}  // namespace
}  // namespace velquin

namespace velquin {
namespace {

// A rescan skips the art of albums whose files and rows are as a previous
// pass left them. Whatever changed since, and wherever an earlier scan was
// killed, its rows, cached files, count and standard error must be those of
// a pass that looks at every album again (the same pass with the
// application's cache folder emptied).
class ArtSkip : public ArtPass {
 public:
  // Holds all that a scan and a full pass must agree on. The values are copies, so a later pass
  // that changes the database or the cache does not alter a snapshot already taken.
  struct Snapshot {
    std::string rows;
    std::map<std::string, std::string> files;
    uint32_t cached = 0;
    std::string stderr_text;
  };

  static void expect_same(const Snapshot& got, const Snapshot& wanted) {
    EXPECT_EQ(got.rows, wanted.rows);
    EXPECT_TRUE(got.files == wanted.files) << "cached files differ";
    EXPECT_EQ(got.cached, wanted.cached);
    EXPECT_EQ(got.stderr_text, wanted.stderr_text);
  }

  Snapshot snapshot(uint32_t cached, std::string stderr_text) {
    Snapshot shot{"", {}, cached, std::move(stderr_text)};
    // In SQL a NULL joined with || makes the whole text NULL, and group_concat skips NULLs. The
    // IFNULL calls keep albums without art and tracks without a flag visible in the text.
    auto rows = sql().prepare(
        "SELECT a.name || '|' || a.art_source || '|' || IFNULL(a.art_cache_path, '-') || '|' || "
        "IFNULL(a.art_hash, '-') || '|' || IFNULL((SELECT group_concat(t.path || '=' || "
        "IFNULL(t.embedded_art_present, 'null'), ' ') FROM tracks t WHERE t.album = a.name), '') "
        "FROM albums a ORDER BY a.name");
    while (rows->step().value_or(false)) shot.rows += rows->read_text(0).value_or("?") + "\n";
    // Iterating a directory that does not exist throws, and before any art is cached there may be
    // none, so an absent folder counts as no files.
    if (fs::exists(art_cache())) {
      for (const auto& entry : fs::directory_iterator(art_cache())) {
        shot.files[entry.path().filename()] = testing::read_file(entry.path());
      }
    }
    return shot;
  }

  Snapshot scan_snapshot() {
    ::testing::internal::CaptureStderr();
    // The scan's albums_with_art takes the place of the pass's albums_cached, which lets
    // expect_same compare a scan with a direct pass.
    const auto summary = scan();
    std::string text = ::testing::internal::GetCapturedStderr();
    return snapshot(summary.albums_with_art, std::move(text));
  }

  Snapshot full_pass_snapshot() {
    // This has to happen after the scan under test has been captured, because it discards what the
    // scan would use to skip albums.
    fs::remove_all(cache_home());
    ::testing::internal::CaptureStderr();
    const auto result = run_pass();
    std::string text = ::testing::internal::GetCapturedStderr();
    return snapshot(result.albums_cached, std::move(text));
  }

  // The number gives both the file name and the track tag. Calling it again with the same number
  // writes to the same path, which is how "picture added" puts a picture into an existing 2.mp3.
  static void track(const fs::path& dir, const std::string& album, unsigned number,
                    std::vector<std::string> pictures = {}) {
    auto tags = testing::album_tags(album, std::move(pictures));
    tags.track = number;
    make_mp3(dir / (std::to_string(number) + ".mp3"), tags);
  }
};

// Each round builds one album per case, lets two scans settle them, changes the files, optionally
// imitates an interrupted scan, and then scans normally. The result must differ from the settled
// state and match a full pass over the same files.
TEST_F(ArtSkip, RescanSeesEveryChangeWhereverAScanWasKilled) {
  // make builds the album before the settling scans, and change alters it afterwards. An empty
  // change means that the case needs no edit here, and source_after is the art source expected in
  // the end.
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const std::string& album)> make;
    std::function<void(const fs::path& dir, const std::string& album)> change;
    const char* source_after;
  };
  const auto none = [](const fs::path& dir, const std::string& album) { track(dir, album, 1); };
  const std::vector<Case> cases = {
      {"picture added",
       [](const fs::path& d, const std::string& a) {
         track(d, a, 1);
         track(d, a, 2);
       },
       [](const fs::path& d, const std::string& a) { track(d, a, 2, {jpeg(1)}); }, "embedded"},
      {"cover added", none,
       [](const fs::path& d, const std::string&) { testing::write_file(d / "cover.jpg", jpeg(2)); }, "folder"},
      {"cover changed in place",
       [](const fs::path& d, const std::string& a) {
         testing::write_file(d / "cover.jpg", jpeg(3));
         track(d, a, 1);
       },
       [](const fs::path& d, const std::string&) { testing::write_file(d / "cover.jpg", jpeg(4)); }, "folder"},
      {"cover removed",
       [](const fs::path& d, const std::string& a) {
         testing::write_file(d / "cover.jpg", jpeg(5));
         track(d, a, 1);
       },
       [](const fs::path& d, const std::string&) { fs::remove(d / "cover.jpg"); }, "none"},
      {"track with a picture added", none, [](const fs::path& d, const std::string& a) { track(d, a, 2, {jpeg(6)}); },
       "embedded"},
      {"track with the picture removed",
       [](const fs::path& d, const std::string& a) {
         track(d, a, 1);
         track(d, a, 2, {jpeg(7)});
       },
       [](const fs::path& d, const std::string&) { fs::remove(d / "2.mp3"); }, "none"},
      {"album moved",
       [](const fs::path& d, const std::string& a) {
         testing::write_file(d / "cover.jpg", jpeg(8));
         track(d, a, 1);
       },
       [](const fs::path& d, const std::string&) { fs::rename(d, d.parent_path() / "moved here"); }, "folder"},
      {"cache file lost",
       [](const fs::path& d, const std::string& a) {
         testing::write_file(d / "cover.jpg", jpeg(9));
         track(d, a, 1);
       },
       {},
       "folder"},
      {"nothing", [](const fs::path& d, const std::string& a) { track(d, a, 1, {jpeg(10)}); }, {}, "embedded"},
  };
  // How the scan after the changes was cut short, before the full one.
  enum class Kill { kNone, kBetweenPhases, kDuringThePass };
  // Albums of earlier rounds stay in the library and are part of later snapshots. The round name
  // goes into folders and album names so that the rounds do not collide.
  for (const Kill kill : {Kill::kNone, Kill::kBetweenPhases, Kill::kDuringThePass}) {
    const std::string round = "round " + std::to_string(static_cast<int>(kill));
    SCOPED_TRACE(round);
    const fs::path drive = folder(round + " drive");
    add_folder(drive);
    for (const auto& c : cases) c.make(folder("music/" + round + "/" + c.name), round + " " + c.name);
    // An album on a second music folder that goes away (a drive unmounted).
    testing::write_file(drive / "cover.jpg", jpeg(11));
    track(drive, round + " unmounted", 1);
    // Files younger than the pass's trust window are never skipped.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    scan();
    // The second scan runs over files and rows the first one left unchanged, so it gives the state
    // against which the later changes must show.
    const Snapshot settled = scan_snapshot();

    for (const auto& c : cases) {
      // Calling an empty std::function throws, so the cases without a change have to be passed
      // over.
      if (c.change) c.change(music_ / round / c.name, round + " " + c.name);
    }
    // This is the change for "cache file lost". It is made here because it needs the album's id,
    // and it removes one size of the three, since a partial loss must be noticed too.
    fs::remove(cached_file(album(round + " cache file lost").id, "_64"));
    fs::rename(drive, base() / (round + " away"));
    if (kill != Kill::kNone) {
      // Only the track phase runs, so the track rows already match the changed files while the
      // album art does not. A later scan could take those rows as unchanged and must still notice
      // the art.
      ASSERT_TRUE(scanner::scan_tracks(db()).has_value());
    }
    if (kill == Kill::kDuringThePass) {
      // The pass had written one album's art and another's flag, then died.
      ASSERT_TRUE(album_art::process_album_art(db(), album(round + " cover added").id,
                                               std::vector<std::string>{music_.native()}));
      // The flag now holds what a probe would have written, but the album row still lacks the art.
      // A skip that trusted the flag alone would leave this album at "none".
      exec("UPDATE tracks SET embedded_art_present = 1 WHERE path = '" +
           (music_ / round / "picture added" / "2.mp3").native() + "'");
    }
    const Snapshot rescanned = scan_snapshot();
    // Guards the comparison below, which would also hold if none of the changes had reached the
    // rows.
    EXPECT_NE(rescanned.rows, settled.rows);
    expect_same(rescanned, full_pass_snapshot());
    for (const auto& c : cases) EXPECT_EQ(album(round + " " + c.name).art_source, c.source_after) << c.name;
    // The renamed drive cannot be listed, so this album keeps its folder art both in the rescan
    // and in the full pass.
    EXPECT_EQ(album(round + " unmounted").art_source, "folder");
  }
}

// The pass takes each album folder as the track phase's walk saw it. A folder
// image added after that walk, and even gone again after the pass read it,
// is seen at the latest by the next scan.
TEST_F(ArtSkip, FolderChangedAfterTheWalkIsSeenByTheNextScan) {
  struct Case {
    std::string name;
    bool cached_before;   // the album had this image as its art once: its cache files exist
    bool skip_file_lost;  // the pass then processes the album and reads the image
    bool removed_after_the_pass;
    const char* source_after;
  };
  const Case cases[] = {
      {"added", false, false, false, "folder"},
      {"added and read by the pass", false, true, false, "folder"},
      {"added, read by the pass, then removed", true, true, true, "none"},
  };
  for (const auto& c : cases) {
    track(music_ / c.name, c.name, 1);
    if (c.cached_before) testing::write_file(music_ / c.name / "cover.jpg", jpeg(20));
  }
  scan();
  // Removes the covers only after a scan has cached them, which leaves the third case with a past
  // use of the image. fs::remove just returns false for the cases that have no cover.
  for (const auto& c : cases) fs::remove(music_ / c.name / "cover.jpg");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scan();
    // The walk is done by hand so that the cover can be written between it and the pass. The start
    // time is taken before the walk, and seen then holds the folder as it was without the cover.
    album_art_skip::SeenFiles seen;
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    seen.since_ns = album_art_skip::nanoseconds(now);
    scanner::WalkOutput walk;
    walk.seen = &seen;
    scanner::collect_audio_files(music_, std::vector<std::string>{music_.native()}, walk);
    testing::write_file(music_ / c.name / "cover.jpg", jpeg(20));
    // Emptying the cache folder takes away the basis for skipping, so the pass processes the album
    // and reads the new cover although the walk did not see it.
    if (c.skip_file_lost) fs::remove_all(cache_home());
    ASSERT_TRUE(album_art::process_all_album_art(db(), 1, &seen).has_value());
    if (c.skip_file_lost) {
      EXPECT_EQ(album(c.name).art_source, "folder");
    }
    // In the third case the folder now looks as it did at the walk, with no cover, while the row
    // says "folder". The next scan must not take that likeness as a reason to skip, and has to end
    // at "none".
    if (c.removed_after_the_pass) fs::remove(music_ / c.name / "cover.jpg");

    const Snapshot rescanned = scan_snapshot();
    EXPECT_EQ(album(c.name).art_source, c.source_after);
    expect_same(rescanned, full_pass_snapshot());
  }
}

}  // namespace
}  // namespace velquin
