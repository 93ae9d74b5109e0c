// The folder scanner on real folders, real audio and a real library.db.
#include "library/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "common/file_system.h"
#include "common/file_time.h"
#include "common/json.h"
#include "image_fixtures.h"
#include "library/folder_devices.h"
#include "library/metadata.h"
#include "library/tag_io.h"
#include "library_fixtures.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using scanner::ScanSummary;
using testing::make_mp3;
using testing::Mp3Tags;

class Scan : public testing::LibraryTest {
 public:
  ScanSummary scan(const scanner::ScanOptions& options = {}) {
    auto summary = scanner::scan_allowed_folders(db(), options);
    EXPECT_TRUE(summary.has_value()) << summary.error();
    if (!summary) return {};
    expect_counts_add_up(*summary);
    return *summary;
  }

  // found = indexed + skipped + "DB error for" lines, whatever happened.
  static void expect_counts_add_up(const ScanSummary& summary) {
    const auto db_errors = std::count_if(summary.error_lines.begin(), summary.error_lines.end(),
                                         [](const std::string& line) { return line.starts_with("DB error for "); });
    EXPECT_EQ(summary.found, summary.indexed + summary.skipped + db_errors);
  }

  static std::set<std::string> walk(const fs::path& dir, const std::vector<std::string>& roots) {
    scanner::WalkOutput output;
    scanner::collect_audio_files(dir, roots, output);
    EXPECT_TRUE(output.error_lines.empty()) << output.error_lines.front();
    std::set<std::string> collected(output.collected.begin(), output.collected.end());
    EXPECT_EQ(collected.size(), output.collected.size()) << "a file collected twice";
    return collected;
  }
};

TEST_F(Scan, WithoutFoldersFailsAndChangesNothing) {
  make_mp3(folder("m") / "a.mp3");
  auto summary = scanner::scan_allowed_folders(db());
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), "No music folders configured. Add a folder first.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM albums"), 0);
}

TEST_F(Scan, CollectsAudioNamesOnlyAndNeverFollowsLinks) {
  const fs::path music = folder("music");
  make_mp3(music / "01 Song.MP3");
  fs::copy_file(testing::corpus_file("tagged.flac"), music / "song.Flac");
  make_mp3(music / "real" / "inside.mp3");
  for (const char* name : {"song.mp3.part", "song", ".mp3", "x.m4b", "\xff\xfe.mp3"}) {
    fs::copy_file(testing::corpus_file("tagged.mp3"), music / name);
  }
  ASSERT_EQ(::mkfifo((music / "pipe.mp3").c_str(), 0644), 0);
  fs::create_symlink(music / "01 Song.MP3", music / "link.mp3");
  fs::create_directory_symlink(music / "real", music / "linked dir");
  fs::create_symlink(base() / "nowhere.mp3", music / "dangling.mp3");

  const std::set<std::string> expected = {(music / "01 Song.MP3").native(), (music / "song.Flac").native(),
                                          (music / "real" / "inside.mp3").native()};
  EXPECT_EQ(walk(music, {music.native()}), expected);

  add_folder(music);
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.found, 3u);
  EXPECT_EQ(summary.indexed, 3u);
  EXPECT_TRUE(summary.error_lines.empty()) << summary.error_lines.front();
  EXPECT_EQ(track_paths(), expected);
}

TEST_F(Scan, WalkEntersOnlyWhatLiesUnderARoot) {
  // The walk's start is not tested; what lies below it must lie under a root.
  const fs::path top = folder("top");
  make_mp3(top / "outside.mp3");
  make_mp3(top / "Music" / "in.mp3");
  make_mp3(top / "Music2" / "out.mp3");
  EXPECT_EQ(walk(top, {(top / "Music").native()}), std::set<std::string>{(top / "Music" / "in.mp3").native()});
  // A root given with a trailing separator holds the same files.
  EXPECT_EQ(walk(top / "Music", {(top / "Music").native() + "/"}),
            std::set<std::string>{(top / "Music" / "in.mp3").native()});
}

TEST_F(Scan, NestedFoldersCollectTwiceAndSkipTheSecondVisit) {
  const fs::path outer = folder("M");
  make_mp3(outer / "a" / "one.mp3");
  make_mp3(outer / "a" / "two.mp3");
  add_folder(outer);
  add_folder(outer / "a");
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.found, 4u);
  EXPECT_EQ(summary.indexed, 2u);
  EXPECT_EQ(summary.skipped, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 2);
}

TEST_F(Scan, RescanReadsOnlyFilesWhoseTimeChanged) {
  const fs::path music = folder("music");
  const fs::path song = music / "song.mp3";
  make_mp3(song);
  make_mp3(music / "other.mp3");
  add_folder(music);
  ASSERT_EQ(scan().indexed, 2u);
  const auto tracks_by_path = [&] {
    auto tracks = db().get_recently_added(10).value();
    std::sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return tracks;
  };
  const auto before = tracks_by_path();

  ScanSummary again = scan();
  EXPECT_EQ(again.indexed, 0u);
  EXPECT_EQ(again.skipped, 2u);
  EXPECT_EQ(tracks_by_path(), before);

  ASSERT_EQ(testing::run_shell("touch -d '2031-02-03 04:05:06.7 UTC' '" + song.native() + "'"), 0);
  again = scan();
  EXPECT_EQ(again.indexed, 1u);
  EXPECT_EQ(again.skipped, 1u);
  const auto after = tracks_by_path();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].added_at, before[i].added_at);
    if (after[i].path == song.native()) {
      EXPECT_EQ(after[i].mtime, "2031-02-03T04:05:06Z");
    }
  }

  // A time before 1970 is stored as the empty text, and the empty text then
  // counts as unchanged.
  ASSERT_EQ(testing::run_shell("touch -d '1969-07-20 20:17:00 UTC' '" + song.native() + "'"), 0);
  EXPECT_EQ(scan().indexed, 1u);
  EXPECT_EQ(db().get_track_mtime(song.native()).value(), std::optional<std::string>(""));
  EXPECT_EQ(scan().indexed, 0u);
}

// With many stored files the statuses are taken on several threads before
// the files' turns: a rescan still reads exactly the files that changed,
// whichever chunk of the look ahead they fall in, and drops a removed one.
TEST_F(Scan, RescanOfManyFilesReadsExactlyTheChangedOnes) {
  const fs::path music = folder("many");
  std::vector<fs::path> songs;
  for (int i = 0; i < 600; ++i) {
    songs.push_back(music / ("album " + std::to_string(i / 50)) / ("song " + std::to_string(i) + ".mp3"));
    if (i == 0) {
      make_mp3(songs.back());
    } else {
      fs::create_directories(songs.back().parent_path());
      fs::copy_file(songs.front(), songs.back());
    }
  }
  add_folder(music);
  ASSERT_EQ(scan().indexed, 600u);
  ASSERT_EQ(scan().indexed, 0u);

  const std::vector<std::size_t> changed = {0, 255, 256, 599};
  for (const std::size_t i : changed) {
    ASSERT_EQ(testing::run_shell("touch -d '2031-02-03 04:05:06 UTC' '" + songs[i].native() + "'"), 0);
  }
  fs::remove(songs[300]);
  const ScanSummary again = scan();
  EXPECT_EQ(again.found, 599u);
  EXPECT_EQ(again.indexed, changed.size());
  EXPECT_EQ(again.skipped, 599u - changed.size());
  EXPECT_EQ(again.removed, 1u);
  for (const std::size_t i : changed) {
    EXPECT_EQ(db().get_track_mtime(songs[i].native()).value(), std::optional<std::string>("2031-02-03T04:05:06Z"));
  }
}

// A file whose row cannot be stored yields one "DB error for" line per visit
// and is never counted; every other file of its batch is stored and counted
// once, whether the failure undoes one statement, the whole transaction, or
// only shows at COMMIT.
TEST_F(Scan, StoreFailuresKeepCountsTrue) {
  struct Case {
    const char* name;
    const char* setup;
    const char* message;
  };
  const Case cases[] = {
      {"abort",
       "CREATE TRIGGER fail_bad BEFORE INSERT ON tracks WHEN NEW.path LIKE '%bad%' "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END;",
       "boom"},
      {"rollback",
       "CREATE TRIGGER fail_bad BEFORE INSERT ON tracks WHEN NEW.path LIKE '%bad%' "
       "BEGIN SELECT RAISE(ROLLBACK, 'boom'); END;",
       "boom"},
      {"commit",
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER fail_bad AFTER INSERT ON tracks WHEN NEW.path LIKE '%bad%' "
       "BEGIN INSERT INTO child VALUES (42); END;",
       "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(
        "DROP TRIGGER IF EXISTS fail_bad; DROP TABLE IF EXISTS child; DROP TABLE IF EXISTS parent;"
        "DELETE FROM tracks; DELETE FROM music_folders; DELETE FROM artists; DELETE FROM albums;");
    const fs::path outer = folder(std::string("case_") + c.name);
    make_mp3(outer / "a.mp3");
    make_mp3(outer / "sub" / "bad.mp3");
    make_mp3(outer / "sub" / "c.mp3");
    add_folder(outer);
    add_folder(outer / "sub");
    exec(c.setup);

    const ScanSummary summary = scan();
    const std::string line = "DB error for " + (outer / "sub" / "bad.mp3").native() + ": " + c.message;
    EXPECT_EQ(summary.found, 5u);
    EXPECT_EQ(summary.indexed, 2u);
    EXPECT_EQ(summary.skipped, 1u);  // c.mp3's second visit
    EXPECT_EQ(summary.error_lines, (std::vector<std::string>{line, line}));
    EXPECT_EQ(track_paths(), (std::set<std::string>{(outer / "a.mp3").native(), (outer / "sub" / "c.mp3").native()}));
    // The artist and album rows of the stored files are there, also after a
    // transaction that took them with it was redone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM artists WHERE name IN ('Corpus Artist', 'Corpus Album Artist')"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM albums WHERE name = 'Corpus Album'"), 1);
  }
}

// What a scan may delete. Two folders A and B side by side under lib/, every
// track in a playlist, A's album with folder art.
TEST_F(Scan, RemovesOnlyTracksProvablyGone) {
  struct Case {
    const char* name;
    std::function<void(Scan&)> change;
    uint32_t removed;
    int64_t tracks_left;
    bool art_kept = false;  // A's album keeps its art untouched
  };
  const auto lib = [](Scan& t) { return t.base() / "lib"; };
  const Case cases[] = {
      {"folder renamed away", [&](Scan& t) { fs::rename(lib(t) / "A", lib(t) / "A gone"); }, 0, 3, true},
      {"folder made a file",
       [&](Scan& t) {
         fs::remove_all(lib(t) / "A");
         testing::write_file(lib(t) / "A", "x");
       },
       0, 3, true},
      {"folder emptied on its own file system",
       [&](Scan& t) {
         fs::remove(lib(t) / "A" / "a1.mp3");
         fs::remove(lib(t) / "A" / "a2.mp3");
       },
       2, 1},
      {"folder emptied with no record of where its files were",
       [&](Scan& t) {
         fs::remove(folder_devices::record_path());
         fs::remove(lib(t) / "A" / "a1.mp3");
         fs::remove(lib(t) / "A" / "a2.mp3");
       },
       0, 3, true},
      {"nested folder emptied inside a folder still read",
       [&](Scan& t) {
         t.add_folder(lib(t));
         fs::remove_all(lib(t) / "A");
         fs::create_directory(lib(t) / "A");
       },
       2, 1},
      {"parent made a link",
       [&](Scan& t) {
         fs::rename(lib(t), t.base() / "lib2");
         fs::create_directory_symlink(t.base() / "lib2", lib(t));
       },
       0, 3, true},
      {"every folder gone", [&](Scan& t) { fs::remove_all(lib(t)); }, 0, 3, true},
      {"one file deleted", [&](Scan& t) { fs::remove(lib(t) / "A" / "a2.mp3"); }, 1, 2},
      {"folder row deleted",
       [&](Scan& t) { t.exec("DELETE FROM music_folders WHERE path = '" + (lib(t) / "A").native() + "'"); }, 2, 1},
      {"folder row deleted while another folder fails",
       [&](Scan& t) {
         t.exec("DELETE FROM music_folders WHERE path = '" + (lib(t) / "A").native() + "'");
         fs::rename(lib(t) / "B", lib(t) / "B gone");
       },
       0, 3},
  };
  const std::string cover = testing::as_text(testing::solid_rgb_jpeg(8, 8, 200, 10, 10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base() / "lib");
    fs::remove_all(base() / "lib2");
    exec("DELETE FROM tracks; DELETE FROM music_folders; DELETE FROM playlists; DELETE FROM albums;");
    fs::remove(folder_devices::record_path());
    make_mp3(lib(*this) / "A" / "a1.mp3", testing::album_tags("Album A"));
    make_mp3(lib(*this) / "A" / "a2.mp3", testing::album_tags("Album A"));
    testing::write_file(lib(*this) / "A" / "cover.jpg", cover);
    make_mp3(lib(*this) / "B" / "b1.mp3", testing::album_tags("Album B"));
    add_folder(lib(*this) / "A");
    add_folder(lib(*this) / "B");
    ASSERT_EQ(scan().indexed, 3u);
    auto playlist = db().create_playlist("all");
    ASSERT_TRUE(playlist.has_value());
    const auto tracks = db().get_recently_added(10).value();
    for (const auto& track : tracks) {
      ASSERT_TRUE(db().add_track_to_playlist(playlist->id, track.id).has_value());
    }
    const auto art_before = album_named("Album A");
    ASSERT_TRUE(art_before.has_value());
    ASSERT_EQ(art_before->art_source, "folder");

    c.change(*this);
    const ScanSummary summary = scan();
    EXPECT_EQ(summary.removed, c.removed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), c.tracks_left);
    EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items"), c.tracks_left);
    if (c.art_kept) {
      // Nothing vanished as far as the library can tell: the art stays too.
      const auto art_after = album_named("Album A");
      ASSERT_TRUE(art_after.has_value());
      EXPECT_EQ(art_after, art_before);
      EXPECT_TRUE(fs::exists(cached_file(art_after->id, "_300")));
    }
  }
}

TEST_F(Scan, RemovesPastTheStatementParameterLimit) {
  // Durability is not what this case is about: spare it the disk flushes.
  exec("PRAGMA synchronous=OFF");
  const fs::path music = folder("many");
  constexpr int kFiles = 33'000;
  // Every file gets one fixed time, and the library holds each one as a scan
  // stores an unchanged file: path and file time text. Storing them through a
  // first scan would only read 33,000 empty files for tags.
  constexpr time_t kTime = 1'900'000'000;
  const timespec times[2] = {{kTime, 0}, {kTime, 0}};
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open((music / (std::to_string(i) + ".mp3")).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  add_folder(music);
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFiles - 1) +
       ") INSERT INTO tracks (path, title, mtime) SELECT '" + music.native() + "/' || i || '.mp3', i, '" +
       file_time::text_from_seconds(kTime) + "' FROM n");
  for (int i : {0, 7, 1000, 20'000, 32'999}) fs::remove(music / (std::to_string(i) + ".mp3"));
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.found, static_cast<uint32_t>(kFiles - 5));
  EXPECT_EQ(summary.skipped, static_cast<uint32_t>(kFiles - 5));
  EXPECT_EQ(summary.removed, 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), kFiles - 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks WHERE path GLOB '*/7.mp3' OR path GLOB '*/32999.mp3'"), 0);
}

// Lines come folder by folder from the walk, then per file, then from the
// removal, then from the art pass; a failed removal removes nothing.
TEST_F(Scan, ErrorLinesKeepTheirOrder) {
  const fs::path music = folder("music");
  make_mp3(music / "keep.mp3");
  make_mp3(music / "gone1.mp3");
  make_mp3(music / "gone2.mp3");
  add_folder(music);
  add_folder(base() / "absent");
  ASSERT_EQ(scan().indexed, 3u);

  fs::remove(music / "gone1.mp3");
  fs::remove(music / "gone2.mp3");
  make_mp3(music / "bad.mp3");
  exec(
      "CREATE TRIGGER fail_bad BEFORE INSERT ON tracks WHEN NEW.path LIKE '%bad%' "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END;"
      "CREATE TRIGGER keep_gone2 BEFORE DELETE ON tracks WHEN OLD.path LIKE '%gone2%' "
      "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  fs::remove_all(art_cache());
  testing::write_file(art_cache(), "not a folder");

  const ScanSummary summary = scan();
  EXPECT_EQ(summary.error_lines,
            (std::vector<std::string>{
                "Invalid folder " + (base() / "absent").native() + ": Invalid path: No such file or directory",
                "DB error for " + (music / "bad.mp3").native() + ": boom",
                "Removal error: kept",
                "Art processing error: Art cache path exists but is not a directory: " + art_cache().native(),
            }));
  EXPECT_EQ(summary.removed, 0u);
  EXPECT_EQ(summary.albums_with_art, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tracks"), 3);
}

// A zero-filled file of every collected extension, sparse as a preallocated
// download leaves it, is indexed from its name with no audio properties, and
// its tag read stops after a few megabytes instead of reading it to its end
// (a reader searching for its first frame used to read all of it). So is a
// tagged MP3 cut off while written: its tags are kept, and the search for its
// last frame never walks back through the zeros.
TEST_F(Scan, ZeroFilledFilesAreIndexedWithoutBeingReadToTheEnd) {
  constexpr uintmax_t kFileBytes = uintmax_t{256} << 20;
  constexpr uint64_t kReadBoundBytes = uint64_t{4} << 20;
  const fs::path music = folder("music");
  std::map<std::string, std::string> titles;  // path -> title expected
  for (const auto& entry : metadata::codec_table()) {
    const fs::path path = music / ("zero." + std::string(entry.extension));
    testing::write_file(path, "");
    titles[path.native()] = "zero";
  }
  const fs::path cut_off = music / "cut off.mp3";
  ASSERT_EQ(testing::run_shell("ffmpeg -v error -f lavfi -i sine=frequency=440 -t 1 -c:a libmp3lame -write_xing 0 "
                               "-metadata title=Partial -y '" +
                               cut_off.native() + "'"),
            0);
  titles[cut_off.native()] = "Partial";

  for (const auto& [path, title] : titles) {
    SCOPED_TRACE(path);
    fs::resize_file(path, kFileBytes);
    const uint64_t before = tag_io::ReadStream::total_bytes_read();
    const auto meta = metadata::parse_audio_file(path);
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_LT(tag_io::ReadStream::total_bytes_read() - before, kReadBoundBytes);
  }

  add_folder(music);
  const uint64_t before = tag_io::ReadStream::total_bytes_read();
  EXPECT_EQ(scan().indexed, titles.size());
  // The scan includes the album-art pass, which looks for embedded pictures.
  EXPECT_LT(tag_io::ReadStream::total_bytes_read() - before, titles.size() * kReadBoundBytes);
  const auto tracks = db().get_recently_added(100).value();
  ASSERT_EQ(tracks.size(), titles.size());
  for (const auto& track : tracks) {
    SCOPED_TRACE(track.path);
    ASSERT_TRUE(titles.contains(track.path));
    EXPECT_EQ(track.title, titles.at(track.path));
    EXPECT_EQ(track.duration_ms, 0);
    EXPECT_EQ(track.bitrate, std::nullopt);
    EXPECT_EQ(track.sample_rate, std::nullopt);
    EXPECT_EQ(track.file_size, static_cast<int64_t>(kFileBytes));
  }
}

TEST_F(Scan, FolderThatIsNotADirectory) {
  testing::write_file(base() / "file.mp3", "x");
  add_folder(base() / "file.mp3");
  const ScanSummary summary = scan();
  EXPECT_EQ(summary.error_lines, std::vector<std::string>{"Not a directory: " + (base() / "file.mp3").native()});
  EXPECT_EQ(summary.found, 0u);
}

// A directory entry that cannot be read, or a directory that cannot be
// listed, leaves the tracks below that directory alone; elsewhere in the
// same folder a deleted file's track still goes.
TEST_F(Scan, UnreadEntriesAndDirectoriesKeepTheirTracks) {
  const fs::path music = folder("music");
  const fs::path flaky = music / "flaky";
  const fs::path odd = music / "odd\xff";
  make_mp3(flaky / "f1.mp3");
  make_mp3(flaky / "f2.mp3");
  make_mp3(music / "ok" / "o1.mp3");
  make_mp3(music / "ok" / "o2.mp3");
  make_mp3(odd / "x.mp3");  // never collected: its path is not UTF-8
  add_folder(music);
  ASSERT_EQ(scan().indexed, 4u);

  fs::remove(flaky / "f2.mp3");
  fs::remove(music / "ok" / "o2.mp3");
  scanner::ScanOptions failing;
  failing.list_directory = [&](const fs::path& dir) -> Result<std::vector<file_system::ListedEntry>> {
    if (dir == odd) return Err("Permission denied");
    auto entries = file_system::read_directory(dir);
    if (entries && dir == flaky) entries->push_back({"", DT_UNKNOWN, "Input/output error"});
    return entries;
  };
  const ScanSummary summary = scan(failing);

  std::vector<std::string> lines = summary.error_lines;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"Cannot read " + music.native() + "/odd\xEF\xBF\xBD: Permission denied",
                                             "Entry error in " + flaky.native() + ": Input/output error"}));
  EXPECT_NO_FATAL_FAILURE((void)json::dump(json::Json(summary.error_lines)));
  EXPECT_EQ(summary.removed, 1u);
  EXPECT_EQ(track_paths(), (std::set<std::string>{(flaky / "f1.mp3").native(), (flaky / "f2.mp3").native(),
                                                  (music / "ok" / "o1.mp3").native()}));
}

// Permission bits do not stop root, so the scan runs in a child process
// that gives up root first.
TEST_F(Scan, UnlistableDirectoryKeepsItsTracks) {
  const fs::path music = folder("music");
  const fs::path locked = music / "locked";
  make_mp3(locked / "l.mp3");
  make_mp3(music / "open" / "o1.mp3");
  make_mp3(music / "open" / "o2.mp3");
  add_folder(music);
  ASSERT_EQ(scan().indexed, 3u);
  fs::remove(music / "open" / "o2.mp3");
  db_.reset();

  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(testing::run_shell("chmod -R a+rwX '" + data_home().native() + "'"), 0);
  }
  fs::permissions(locked, fs::perms::none);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string report;
    auto database = db::Database::open();
    if (!database) {
      report = "open failed: " + database.error();
    } else if (auto summary = scanner::scan_allowed_folders(*database); !summary) {
      report = "scan failed: " + summary.error();
    } else {
      report = "removed " + std::to_string(summary->removed) + "\n";
      for (const auto& line : summary->error_lines) report += line + "\n";
    }
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;

  EXPECT_EQ(report, "removed 1\nCannot read " + locked.native() + ": Permission denied\n");
  open_database();
  EXPECT_EQ(track_paths(), (std::set<std::string>{(locked / "l.mp3").native(), (music / "open" / "o1.mp3").native()}));
}

// A folder bind-mounted into its own subfolder makes a loop that no link
// test sees; each file is still collected once.
TEST_F(Scan, BindMountLoopYieldsEachFileOnce) {
  const fs::path music = folder("music");
  make_mp3(music / "a.mp3");
  fs::create_directory(music / "loop");
  if (testing::run_shell("mount --bind '" + music.native() + "' '" + (music / "loop").native() + "' 2>/dev/null") !=
      0) {
    GTEST_SKIP() << "bind mounts are not permitted here";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { testing::run_shell("umount '" + path.native() + "'"); }
  } unmount{music / "loop"};
  EXPECT_EQ(walk(music, {music.native()}), std::set<std::string>{(music / "a.mp3").native()});
}

// A music folder that is a mount point: its files live on a tmpfs mounted at
// "store" and bound onto the folder, so the same file system can be taken
// away and brought back. Needs root; without it the test skips itself.
class ScanMountedFolder : public Scan {
 protected:
  void SetUp() override {
    Scan::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    store_ = folder("store");
    music_ = folder("lib/music");
    if (::mount("tmpfs", store_.c_str(), "tmpfs", 0, "size=8m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    store_mounted_ = true;
    ASSERT_TRUE(bind());
  }
  void TearDown() override {
    while (::umount2(music_.c_str(), MNT_DETACH) == 0) {
    }
    if (store_mounted_) ::umount2(store_.c_str(), MNT_DETACH);
    Scan::TearDown();
  }
  bool bind() { return ::mount(store_.c_str(), music_.c_str(), nullptr, MS_BIND, nullptr) == 0; }
  bool unmount() { return ::umount2(music_.c_str(), MNT_DETACH) == 0; }

  fs::path store_;
  fs::path music_;
  bool store_mounted_ = false;
};

TEST_F(ScanMountedFolder, KeepsTracksUntilTheirOwnFileSystemIsEmptied) {
  make_mp3(music_ / "m1.mp3", testing::album_tags("Mounted"));
  make_mp3(music_ / "m2.mp3", testing::album_tags("Mounted"));
  const fs::path local = folder("local");
  make_mp3(local / "l1.mp3", testing::album_tags("Local"));
  add_folder(music_);
  add_folder(local);
  ASSERT_EQ(scan().indexed, 3u);
  auto playlist = db().create_playlist("all");
  ASSERT_TRUE(playlist.has_value());
  const auto tracks = db().get_recently_added(10).value();
  for (const auto& track : tracks) {
    ASSERT_TRUE(db().add_track_to_playlist(playlist->id, track.id).has_value());
  }
  const std::set<std::string> all = track_paths();

  SCOPED_TRACE("unmounted: a bare mount point on another file system");
  ASSERT_TRUE(unmount());
  ASSERT_TRUE(fs::is_empty(music_));
  EXPECT_EQ(scan().removed, 0u);
  EXPECT_EQ(track_paths(), all);

  SCOPED_TRACE("another, empty file system mounted there");
  ASSERT_EQ(::mount("tmpfs", music_.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  EXPECT_EQ(scan().removed, 0u);
  EXPECT_EQ(track_paths(), all);
  ASSERT_TRUE(unmount());

  SCOPED_TRACE("mounted again: nothing lost, nothing read again");
  ASSERT_TRUE(bind());
  const ScanSummary again = scan();
  EXPECT_EQ(again.removed, 0u);
  EXPECT_EQ(again.indexed, 0u);
  EXPECT_EQ(track_paths(), all);
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items"), 3);

  SCOPED_TRACE("emptied while mounted");
  fs::remove(music_ / "m1.mp3");
  fs::remove(music_ / "m2.mp3");
  EXPECT_EQ(scan().removed, 2u);
  EXPECT_EQ(track_paths(), std::set<std::string>{(local / "l1.mp3").native()});
  EXPECT_EQ(count("SELECT COUNT(*) FROM playlist_items"), 1);
}

}  // namespace
}  // namespace velquin
