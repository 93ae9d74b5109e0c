/*
 * Tests the conversion of a library track into a player's format, from the small helpers (formats,
 * path screening, temporary names, finding FFmpeg) up to whole conversions. Most tests of a whole
 * conversion give it a shell script in FFmpeg's place, then compare the error text, the
 * destination and what is left in the temporary folder. The last group runs the real ffmpeg and
 * reads the results back with ffprobe, and is skipped where ffmpeg cannot be started. Fixtures
 * build on each other: the environment first, then the library and player folders, then a real
 * tagged source. Each conversion needs a source inside a library folder and a destination under
 * the device root.
 */
#include "device/transcode.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/process.h"
#include "common/task_pool.h"
#include "common/utf8.h"
#include "support/temp_env.h"

namespace velquin::sync::transcode {
namespace {

namespace fs = std::filesystem;
using velquin::testing::read_file;
using velquin::testing::TempDir;
using velquin::testing::TempEnvTest;
using velquin::testing::write_file;
using namespace std::chrono_literals;

// Resolves the library folders the way the conversion expects them. An empty list is valid input
// and yields no folder that could contain a source, which the "no folders" case below relies on.
file_system::CanonicalFolders folders_of(const std::vector<fs::path>& folders) {
  std::vector<std::string> texts;
  for (const auto& folder : folders) texts.push_back(folder.native());
  return file_system::CanonicalFolders::resolve(texts);
}

// Input and output formats are separate sets: "opus" may be read but is not a format to write, so
// it maps to nullopt here and still counts as transcodable below. The match is on the whole text,
// so "mp3 " with a trailing space fails.
TEST(OutputFormats, ExtensionsMapIgnoringCase) {
  struct Case {
    std::string extension;
    std::optional<OutputFormat> format;
  };
  const Case cases[] = {
      {"mp3", OutputFormat::Mp3},   {"Mp3", OutputFormat::Mp3}, {"M4A", OutputFormat::Aac}, {"AAC", OutputFormat::Aac},
      {"flac", OutputFormat::Flac}, {"OGG", OutputFormat::Ogg}, {"opus", std::nullopt},     {"wav", std::nullopt},
      {"", std::nullopt},           {"mp3 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputFormat::from_extension(c.extension), c.format) << c.extension;

  // The temporary file's extension need not be the one asked for: both "AAC" and "M4A" map to Aac,
  // and its temporary file ends in m4a. FFmpeg picks the container from that name, which is why a
  // destination called a.aac holds MP4 in the real conversions below.
  EXPECT_EQ(OutputFormat(OutputFormat::Aac).temp_extension(), "m4a");
  for (auto yes : {"AIFF", "Opus", "flac", "wv", "M4R"}) EXPECT_TRUE(is_transcodable_input(yes)) << yes;
  for (auto no : {"mp4", "dsf", "", "flac2"}) EXPECT_FALSE(is_transcodable_input(no)) << no;
}

// A dash is refused only at the start of a segment, so "a-b.flac" passes while "-x/a.mp3" inside a
// longer path does not. A path that itself begins with a dash, such as "-i", gets its own message.
// Single-dot segments are accepted, double-dot ones are not.
TEST(PathScreening, RefusesWhatFfmpegCouldMisread) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The null byte case needs the explicit length 14, that is 8 bytes for "/music/a", one for the
  // null and 5 for ".flac". Built from the bare literal, the string would end at the null and be a
  // harmless "/music/a".
  const Case cases[] = {
      {"/music/a.flac", ""},
      {"./music/a-b.flac", ""},
      {"/music/./a.flac", ""},
      {std::string("/music/a\0.flac", 14), "Path contains null bytes"},
      {"-i", "Path must not start with a dash"},
      {"/music/../etc/passwd", "Path traversal (..) not allowed"},
      {"/player/Music/-x/a.mp3", "Path segment starts with a dash (potential argument injection)"},
      {"/player/Music/x/-a.mp3", "Path segment starts with a dash (potential argument injection)"},
  };
  for (const auto& c : cases) {
    auto status = validate_path_safe(c.path);
    // An accepted path has no error to read, so success is turned into an empty string first. That
    // lets one comparison serve both the accepted and the refused cases.
    EXPECT_EQ(status ? std::string() : status.error(), c.error) << c.path;
  }
}

// The inputs have 1, 3, 8 and 17 bytes: less than a block, exactly one block, and two blocks with
// one byte over. The last part checks the shape of the name: regex_match covers the whole string,
// so the hash must be padded to 16 lower-case hex digits.
TEST(TempNames, SipHashOneThreeWithZeroKeys) {
  // Known answers of SipHash-1-3 with a zero key (as CPython 3.11 computes
  // them with PYTHONHASHSEED=0), across the 8-byte block edge: OpenSSL's
  // default of 2-4 rounds would give other values.
  EXPECT_EQ(siphash13_zero_key("a"), 0x407448d2b89b1813ULL);
  EXPECT_EQ(siphash13_zero_key("abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13_zero_key("abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(siphash13_zero_key("abcdefghijklmnopq"), 0x61c47e6da27eacccULL);
  EXPECT_TRUE(std::regex_match(temp_file_stem("/music/a.flac"), std::regex("dap_transcode_[0-9a-f]{16}")));
}

// The search goes from the most specific name to the plain one. The test builds the folder up step
// by step: nothing, then a plain "ffmpeg" link beside an unusable triple name, then both usable.
// The diagnostic text is compared as well, so a change of its wording must be made here too.
TEST(Sidecar, LooksBesideTheExecutableTripleFirst) {
  TempDir temp;
  const fs::path exe = temp / "solvaret";
  write_file(exe, "");
  auto none = find_sidecar_ffmpeg(exe);
  EXPECT_FALSE(none.path.has_value());
  EXPECT_EQ(none.diagnostic, "[ffmpeg-sidecar] no bundled ffmpeg found next to executable (" + temp.path().string() +
                                 "), will use system PATH");

  fs::create_directories(temp / ("ffmpeg-" + std::string(target_triple())));  // a folder does not count
  write_file(temp / "real-ffmpeg", "");
  fs::create_symlink(temp / "real-ffmpeg", temp / "ffmpeg");  // links are followed
  EXPECT_EQ(find_sidecar_ffmpeg(exe).path, temp / "ffmpeg");

  // The folder has to go before a file can take the same name. The plain "ffmpeg" link stays in
  // place, so the next lookup really has two candidates to choose between.
  fs::remove(temp / ("ffmpeg-" + std::string(target_triple())));
  write_file(temp / ("ffmpeg-" + std::string(target_triple())), "");
  auto both = find_sidecar_ffmpeg(exe);
  EXPECT_EQ(both.path, temp / ("ffmpeg-" + std::string(target_triple())));
  EXPECT_EQ(both.diagnostic, "[ffmpeg-sidecar] found bundled ffmpeg at: " + both.path->string());
  // A bare program name has no folder part to look in, so it must give no sidecar, even though a
  // matching file exists in the temporary folder used above.
  EXPECT_FALSE(find_sidecar_ffmpeg("solvaret").path.has_value());
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(target_triple(), "x86_64-unknown-linux-gnu");
#endif
}

// A library folder, a player and a cache of their own, plus fake programs.
class TranscodeTest : public TempEnvTest {
 protected:
  // The base SetUp has to run first, since root() is used right after it. The root is made
  // canonical so that a link somewhere above the temporary folder cannot trip the symlink checks
  // under test. The destination's folder is left uncreated: the conversion has to make it. The
  // source's contents are not audio, which is enough for scripts that do not read it.
  void SetUp() override {
    TempEnvTest::SetUp();
    music_ = fs::canonical(root()) / "music";
    player_ = fs::canonical(root()) / "player";
    fs::create_directories(music_ / "Artist" / "Album");
    fs::create_directories(player_);
    source_ = music_ / "Artist" / "Album" / "01 Tone.flac";
    write_file(source_, "not really flac");
    destination_ = player_ / "Music" / "Artist" / "Album" / "01 - Tone.mp3";
  }

  // Spelled out here rather than asked of the code under test, so the tests also pin where the
  // temporary files go: below the cache home, in a folder of their own.
  fs::path temp_folder() const { return cache_home() / "velquin" / "transcode-tmp"; }

  // With the error code overload a folder that cannot be opened gives an end iterator instead of
  // an exception. The list is therefore empty both when the folder was cleaned and when a
  // conversion stopped before creating it.
  std::vector<std::string> temp_leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_folder(), ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // A fake FFmpeg: a shell script whose body sees the output path as $out.
  std::string fake_ffmpeg(const std::string& body) {
    const fs::path script = root() / "fake-ffmpeg";
    // The loop without a list walks over "$@" and leaves the last argument in $out, which is where
    // the command line puts the output path. Each call writes the same script file, so a later
    // body replaces an earlier one and only one fake program exists at a time.
    write_file(script, "#!/bin/sh\nfor out; do :; done\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  // Fixes the format, the device root and the library folder, so that a test varies only the
  // program, the two paths and the cancel flag. Tests that need another format or other folders
  // call transcode_with_program directly.
  Status convert(const std::string& program, const fs::path& source, const fs::path& destination,
                 const std::atomic<bool>* cancel = nullptr) {
    return transcode_with_program(program, source, destination, OutputFormat::Mp3, player_, folders_of({music_}),
                                  cancel);
  }

  fs::path music_;
  fs::path player_;
  fs::path source_;
  fs::path destination_;
};

// The program does not exist, so every case would fail at its start at the latest. An error about
// a path therefore shows that the check came before the program was tried, and the "ffmpeg not
// found." hint shows that all path checks were passed.
TEST_F(TranscodeTest, PathChecksInStepOrder) {
  // "music2" and "player2" begin with the text of an allowed folder. A plain prefix comparison
  // would accept /…/music2/x.flac as lying in /…/music; the containment check has to stop at a
  // segment border.
  fs::create_directories(fs::canonical(root()) / "music2");
  write_file(fs::canonical(root()) / "music2" / "x.flac", "x");
  // Links are treated differently by position. A source that is itself a link is refused, but one
  // reached through a linked parent is accepted as long as it resolves into the library. On the
  // destination side a link on the way or at the end is refused.
  fs::create_symlink(source_, music_ / "link.flac");
  fs::create_directory_symlink(music_ / "Artist", music_ / "LinkedArtist");
  fs::create_directories(player_ / "Music" / "Real");
  fs::create_directory_symlink(player_ / "Music" / "Real", player_ / "Music" / "Linked");
  // The target does not exist, so a test that follows links would report nothing at this path and
  // let the copy create a file outside the player. The check must look at the link itself.
  fs::create_symlink(root() / "nowhere.mp3", player_ / "Music" / "dangling.mp3");
  const std::string missing_program = "velquin-no-such-ffmpeg";
  const std::string hint_start = "ffmpeg not found.";

  struct Case {
    std::string name;
    fs::path source;
    fs::path destination;
    std::vector<fs::path> folders;
    std::string error_start;
  };
  const fs::path base = fs::canonical(root());
  const Case cases[] = {
      {"dash in source", music_ / "-x" / "a.flac", destination_, {music_}, "Path segment starts with a dash"},
      {"dot-dot in source",
       music_ / ".." / "music" / "Artist" / "Album" / "01 Tone.flac",
       destination_,
       {music_},
       "Path traversal (..) not allowed"},
      {"missing source",
       music_ / "gone.flac",
       destination_,
       {music_},
       "Source file does not exist: " + (music_ / "gone.flac").string()},
      {"source is a link", music_ / "link.flac", destination_, {music_}, "Source is a symlink, refusing to transcode"},
      {"sibling folder",
       base / "music2" / "x.flac",
       destination_,
       {music_},
       "Source file is not within any library music folder"},
      {"no folders", source_, destination_, {}, "Source file is not within any library music folder"},
      {"linked parent of source",
       music_ / "LinkedArtist" / "Album" / "01 Tone.flac",
       destination_,
       {music_},
       hint_start},
      {"dash in destination", source_, player_ / "Music" / "-x" / "a.mp3", {music_}, "Path segment starts with a dash"},
      {"dot-dot in destination",
       source_,
       player_ / ".." / "player" / "a.mp3",
       {music_},
       "Path traversal (..) not allowed"},
      {"outside the root", source_, base / "elsewhere" / "a.mp3", {music_}, "Destination is not within device root"},
      {"root-like sibling", source_, base / "player2" / "a.mp3", {music_}, "Destination is not within device root"},
      {"dangling link at destination",
       source_,
       player_ / "Music" / "dangling.mp3",
       {music_},
       "Destination path contains a symlink component"},
      {"linked folder on the way",
       source_,
       player_ / "Music" / "Linked" / "a.mp3",
       {music_},
       "Destination path contains a symlink component"},
  };
  for (const auto& c : cases) {
    auto status = transcode_with_program(missing_program, c.source, c.destination, OutputFormat::Mp3, player_,
                                         folders_of(c.folders));
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_TRUE(status.error().starts_with(c.error_start)) << c.name << ": " << status.error();
  }
  // No refusal may leave a trace: neither a temporary file nor a file made through the dangling
  // link.
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_FALSE(fs::exists(root() / "nowhere.mp3"));
}

TEST_F(TranscodeTest, FfmpegGetsTheExactCommandLine) {
  const fs::path log = root() / "argv.log";
  // Writes the script's own path and each argument on a line of its own, then produces an output
  // file so that the conversion succeeds. The check on the arguments would otherwise stop at the
  // earlier status check.
  const auto program = fake_ffmpeg("printf '%s\\n' \"$0\" \"$@\" > '" + log.string() +
                                   "'\nprintf converted > \"$out\"");
  write_file(destination_, "old contents");

  auto status = convert(program, source_, destination_);
  ASSERT_TRUE(status.has_value()) << status.error();

  const auto lines = [&] {
    std::vector<std::string> out;
    std::string text = read_file(log);
    // Cuts at each newline and moves on to the byte after it, so "a\nb\n" gives "a" and "b". The
    // assignment to nl sits inside the condition: the loop ends once no newline is left.
    for (std::size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(text.substr(pos, nl - pos));
    return out;
  }();
  // The 14 lines are the program, 12 fixed arguments and the output path. The path holds a hash,
  // so it is matched by pattern apart from the 13 exact ones.
  ASSERT_EQ(lines.size(), 14u);
  // The input is an open descriptor, /dev/fd/3, and not the source path. FFmpeg so reads the very
  // file that was checked, which the swap test further down depends on. -vn drops the cover
  // picture and -map_metadata 0 carries the tags over.
  const std::vector<std::string> expected_head{program,      "-y",   "-i",   "/dev/fd/3",     "-vn", "-codec:a",
                                               "libmp3lame", "-b:a", "320k", "-map_metadata", "0",   "-id3v2_version",
                                               "3"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end() - 1), expected_head);
  // The folder is put into a regular expression, so its special characters are escaped first: "$&"
  // stands for the match, and "." becomes "\.". Unescaped, a dot in the folder's path would match
  // any character, and a "+" could make the match fail.
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex(std::regex_replace(temp_folder().string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                 "/dap_transcode_[0-9a-f]{16}\\.mp3")))
      << lines.back();
  EXPECT_EQ(read_file(destination_), "converted");
  EXPECT_TRUE(temp_leftovers().empty());
}

// Covers the ways a run can end badly: a non-zero exit, a signal, and success without an output
// file. In each case the error must carry the cause, the temporary folder must be empty and the
// destination must not exist.
TEST_F(TranscodeTest, FailuresLeaveNoTemporaryFileAndNoDestination) {
  std::string banner;
  while (banner.size() < 2400) banner += "  configuration: --enable-gpl --enable-libmp3lame --enable-libvorbis\n";
  write_file(root() / "banner.txt", banner);
  std::string long_tail;
  for (int i = 0; i < 5000; ++i) long_tail += i % 2 ? "x" : "\xC3\xA9";  // 10,000 characters, half of them two bytes
  write_file(root() / "long.txt", long_tail);
  // Gives the clean-up something to remove: the script writes part of its output before it fails.
  // Without this line the check for leftovers would pass even if nothing were ever deleted.
  const std::string partial = "printf partial > \"$out\"\n";

  struct Case {
    std::string name;
    std::string body;
    std::string error;  // exact, or the start when error_is_prefix
    bool error_is_prefix = false;
  };
  // "$$" is the shell's own process number, so the "killed" script dies by signal 9 and has no
  // exit status to report. Its expected text ends in "dying" although echo adds a newline: the end
  // of stderr is trimmed before it goes into the message.
  const Case cases[] = {
      {"banner then cause",
       partial + "cat '" + (root() / "banner.txt").string() + "' >&2\necho 'Conversion failed!' >&2\nexit 1",
       "ffmpeg exited with exit status: 1: ", true},
      {"exit 0 without output", "exit 0", "ffmpeg completed but output file was not created"},
      {"killed", partial + "echo dying >&2\nkill -9 $$", "ffmpeg exited with signal: 9 (SIGKILL): dying"},
      {"long stderr", "cat '" + (root() / "long.txt").string() + "' >&2\nexit 2",
       "ffmpeg exited with exit status: 2: ", true},
  };
  for (const auto& c : cases) {
    auto status = convert(fake_ffmpeg(c.body), source_, destination_);
    ASSERT_FALSE(status.has_value()) << c.name;
    if (c.error_is_prefix) {
      EXPECT_TRUE(status.error().starts_with(c.error)) << c.name << ": " << status.error();
    } else {
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
    EXPECT_TRUE(temp_leftovers().empty()) << c.name;
    EXPECT_FALSE(fs::exists(destination_)) << c.name;
    if (c.name == "banner then cause") {
      // FFmpeg prints its banner first and the cause last, so a message cut from the start of
      // stderr would hold only build options. The end of the text has to survive.
      EXPECT_TRUE(status.error().ends_with("--enable-libvorbis\nConversion failed!")) << status.error();
    }
    if (c.name == "long stderr") {
      const std::string tail = status.error().substr(std::string("ffmpeg exited with exit status: 2: ").size());
      // The limit counts characters, not bytes. The last 500 here are 250 of one byte and 250 of
      // two, 750 bytes together; a cut at 500 bytes would give fewer characters and could split
      // one in half.
      EXPECT_EQ(utf8::code_point_count(tail), 500u);
      EXPECT_TRUE(long_tail.ends_with(tail));
    }
  }
}

// Files a killed process left in the temporary folder go at the first
// conversion there: only our own names, only regular files, only old ones
// (a conversion of a running job keeps its file young).
TEST_F(TranscodeTest, FirstConversionRemovesOldLeftoversOfAKilledRun) {
  const fs::path old_leftover = temp_folder() / "dap_transcode_00000000000000aa.mp3";
  const fs::path young = temp_folder() / "dap_transcode_00000000000000bb.mp3";
  const fs::path foreign = temp_folder() / "notes.txt";
  const fs::path old_folder = temp_folder() / "dap_transcode_00000000000000cc.mp3.d";
  for (const auto& file : {old_leftover, young, foreign}) write_file(file, "left");
  fs::create_directories(old_folder);
  // Eleven minutes must be past the age limit, while a file written just now must be below it. The
  // times are set after all files and the folder are made, because writing would make them young
  // again. Changing the limit in the code means checking this number.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  for (const auto& path : {old_leftover, foreign, old_folder}) fs::last_write_time(path, long_ago);

  ASSERT_TRUE(convert(fake_ffmpeg("printf converted > \"$out\""), source_, destination_));
  EXPECT_FALSE(fs::exists(old_leftover));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(old_folder));
  EXPECT_EQ(read_file(destination_), "converted");
}

// Each part blocks one step of the conversion with a file or folder of the wrong kind, then clears
// it for the next part. The order matters: the cache settings are put back before the parts about
// the destination, which would otherwise fail too early.
TEST_F(TranscodeTest, FolderProblemsAroundTheConversion) {
  const auto program = fake_ffmpeg("printf converted > \"$out\"");

  // Nowhere to put the temporary file.
  write_file(root() / "cache-file", "x");
  // A regular file stands where the cache folder should be, so creating anything below it fails
  // with "Not a directory".
  setenv("XDG_CACHE_HOME", (root() / "cache-file").c_str(), 1);
  auto blocked_cache = convert(program, source_, destination_);
  ASSERT_FALSE(blocked_cache.has_value());
  EXPECT_EQ(blocked_cache.error(), "Failed to create temp directory: Not a directory");
  // HOME has to go as well, since the cache folder can be derived from it when XDG_CACHE_HOME is
  // unset.
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  auto no_cache = convert(program, source_, destination_);
  ASSERT_FALSE(no_cache.has_value());
  EXPECT_EQ(no_cache.error(), "Cannot determine app cache directory");
  setenv("XDG_CACHE_HOME", cache_home().c_str(), 1);

  // A file where the destination's folder should be.
  write_file(player_ / "Music" / "Artist", "a file");
  // "Artist" is a file, so the folder "Artist/Album" cannot be made. It is removed afterwards, or
  // the next part would stop at this same error.
  auto blocked_folder = convert(program, source_, destination_);
  ASSERT_FALSE(blocked_folder.has_value());
  EXPECT_TRUE(blocked_folder.error().starts_with("Failed to create destination directory: ")) << blocked_folder.error();
  EXPECT_TRUE(temp_leftovers().empty());
  fs::remove(player_ / "Music" / "Artist");

  // A folder where the destination file should be: the copy cannot replace it.
  fs::create_directories(destination_ / "keep");
  // The destination is a folder that is not empty, which a file can neither be renamed onto nor
  // replace by a simple removal. The conversion itself succeeds here, so its finished temporary
  // file must still be deleted.
  auto blocked_copy = convert(program, source_, destination_);
  ASSERT_FALSE(blocked_copy.has_value());
  EXPECT_TRUE(blocked_copy.error().starts_with("Failed to move transcoded file to destination: "))
      << blocked_copy.error();
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_TRUE(fs::is_directory(destination_ / "keep"));
}

TEST_F(TranscodeTest, MissingFfmpegGivesTheInstallationHint) {
  // The bare name "ffmpeg" is looked up through PATH, so pointing PATH at a place without it makes
  // the start fail even on a machine that has FFmpeg installed. The availability check at the end
  // uses the same PATH.
  setenv("PATH", (root() / "empty-bin").c_str(), 1);
  auto status = convert("ffmpeg", source_, destination_);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            "ffmpeg not found. It should be bundled with this app. If missing, you can install it manually "
            "\u2014 on macOS: brew install ffmpeg \u2014 on Windows: download from https://ffmpeg.org/download.html "
            "and add it to your PATH.");
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_FALSE(ffmpeg_available());
}

TEST_F(TranscodeTest, CancelEndsAHungFfmpegQuickly) {
  const fs::path started = root() / "started";
  // The marker is touched after the partial output, so once it exists there is a temporary file to
  // clean up. exec puts sleep in the shell's place; otherwise killing the shell could leave sleep
  // running with the stderr pipe still open.
  const auto program = fake_ffmpeg("printf partial > \"$out\"\ntouch '" + started.string() + "'\nexec sleep 600");
  std::atomic<bool> cancel{false};
  // Cancels once the script is known to run. The deadline lets this thread finish even if the
  // script never starts, so that join cannot hang.
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  auto status = convert(program, source_, destination_, &cancel);
  // Joined before the checks, since the thread uses cancel and started by reference and destroying
  // a joinable std::thread ends the program.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(is_cancelled(status));
  EXPECT_TRUE(temp_leftovers().empty());
  EXPECT_FALSE(fs::exists(destination_));
}

// Being able to start the program is what counts. The fake one exits with 1 and is still reported
// as available.
TEST_F(TranscodeTest, FfmpegAvailabilityIgnoresTheExitStatus) {
  const fs::path bin = root() / "bin";
  write_file(bin / "ffmpeg", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  setenv("PATH", bin.c_str(), 1);
  EXPECT_TRUE(ffmpeg_available());
}

// ---------------------------------------------------------------------------
// Real conversions.

json::Json probe(const fs::path& file) {
  // Gives ffprobe's JSON for a file. If ffprobe fails the result is null, and output that does not
  // parse gives a discarded value instead of an exception. Both answer false to contains(), so
  // callers check that before they index.
  process::Options options;
  options.stdout_mode = process::Stream::Capture;
  auto outcome = process::run({"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()},
                              options);
  if (!outcome || !outcome->status.success()) return {};
  return json::Json::parse(outcome->stdout_bytes, nullptr, false);
}

class RealFfmpeg : public TranscodeTest {
 protected:
  void SetUp() override {
    TranscodeTest::SetUp();
    if (!process::run({"ffmpeg", "-version"}).has_value()) GTEST_SKIP() << "ffmpeg is not installed";
    // One second of tone, tagged, with an attached cover picture.
    const fs::path cover = root() / "cover.jpg";
    // ffmpeg runs here without -y and would not overwrite the placeholder the base fixture wrote.
    // The cover is made before the track because it is the track's second input.
    fs::remove(source_);
    process::Options quiet;
    quiet.stderr_mode = process::Stream::Discard;
    ASSERT_TRUE(process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1",
                              cover.string()},
                             quiet)
                    ->status.success());
    ASSERT_TRUE(process::run({"ffmpeg",
                              "-v",
                              "error",
                              "-f",
                              "lavfi",
                              "-i",
                              "sine=frequency=440:duration=1",
                              "-i",
                              cover.string(),
                              "-map",
                              "0:a",
                              "-map",
                              "1:v",
                              "-c:a",
                              "flac",
                              "-c:v",
                              "copy",
                              "-disposition:v",
                              "attached_pic",
                              "-metadata",
                              "title=Tone \xC3\xA9",
                              "-metadata",
                              "artist=Test Artist",
                              "-metadata",
                              "album=Fixtures",
                              source_.string()},
                             quiet)
                    ->status.success());
  }
};

TEST_F(RealFfmpeg, ConvertsIntoEveryPlayerFormat) {
  struct Case {
    std::string file;
    OutputFormat format;
    std::string codec;
    std::string container;  // a word of ffprobe's format_name
    bool tags_on_stream;    // Vorbis comments sit on the stream
  };
  // The flag tells where ffprobe reports the tags: Ogg has them on the stream, the other
  // containers on the format. "a.aac" and "a.m4a" both expect MP4, since the format and not the
  // destination's name decides the container.
  const Case cases[] = {
      {"a.mp3", OutputFormat::Mp3, "mp3", "mp3", false},     {"a.m4a", OutputFormat::Aac, "aac", "mp4", false},
      {"a.aac", OutputFormat::Aac, "aac", "mp4", false},     {"a.ogg", OutputFormat::Ogg, "vorbis", "ogg", true},
      {"a.flac", OutputFormat::Flac, "flac", "flac", false},
  };
  for (const auto& c : cases) {
    const fs::path destination = player_ / "Music" / "Test Artist" / "Fixtures" / c.file;
    write_file(destination, "an older file");  // replaced, not appended to
    auto status = transcode_with_program("ffmpeg", source_, destination, c.format, player_, folders_of({music_}));
    ASSERT_TRUE(status.has_value()) << c.file << ": " << status.error();

    const json::Json info = probe(destination);
    ASSERT_TRUE(info.contains("streams")) << c.file;
    ASSERT_EQ(info["streams"].size(), 1u) << c.file << ": the cover must be dropped";
    const auto& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_type"], "audio") << c.file;
    EXPECT_EQ(stream["codec_name"], c.codec) << c.file;
    // format_name can be a comma-separated list of names for one demuxer, so the expected word is
    // searched for rather than compared.
    EXPECT_NE(info["format"]["format_name"].get<std::string>().find(c.container), std::string::npos) << c.file;
    const json::Json& tags = c.tags_on_stream ? stream["tags"] : info["format"]["tags"];
    EXPECT_EQ(tags.value("title", ""), "Tone \xC3\xA9") << c.file;
    EXPECT_EQ(tags.value("artist", ""), "Test Artist") << c.file;
    if (c.format == OutputFormat::Mp3) {
      EXPECT_EQ(stream["bit_rate"], "320000");
      // The byte after "ID3" is the tag's major version, 3, as set by -id3v2_version 3. The length
      // 4 is given to compare exactly these four bytes.
      EXPECT_EQ(read_file(destination).substr(0, 4), std::string("ID3\x03", 4));
    }
  }
  EXPECT_TRUE(temp_leftovers().empty());
  // Only the converted files: no staging leftovers on the player.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(player_ / "Music" / "Test Artist" / "Fixtures"), fs::directory_iterator()),
      5);
}

// The source is swapped between the check and FFmpeg's start (the wrapper
// does it before it runs FFmpeg): what is converted is the checked file,
// never what now lies at the path, be it another file renamed over the
// checked one or a link to a private file.
TEST_F(RealFfmpeg, ASourceSwappedAfterTheCheckIsNotWhatIsConverted) {
  const fs::path other = root() / "other.flac";
  const fs::path secret = root() / "private" / "secret.flac";
  fs::create_directories(secret.parent_path());
  // Both decoys last 3 seconds and are titled "Swapped", while the checked source lasts 1 second
  // and is titled "Tone é". The title and the 2.0 second bound below can each tell which file was
  // converted.
  for (const fs::path& file : {other, secret}) {
    process::Options quiet;
    quiet.stderr_mode = process::Stream::Discard;
    ASSERT_TRUE(process::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=880:duration=3",
                              "-metadata", "title=Swapped", file.string()},
                             quiet)
                    ->status.success());
  }
  const std::string source = source_.string();
  struct Case {
    std::string name;
    std::string swap;  // shell commands run between the check and FFmpeg
  };
  const Case cases[] = {
      {"another file renamed over it",
       "cp '" + other.string() + "' '" + source + ".new' && mv '" + source + ".new' '" + source + "'"},
      {"a link to a private file", "rm '" + source + "' && ln -s '" + secret.string() + "' '" + source + "'"},
  };
  const fs::path checked = root() / "checked.flac";
  fs::copy_file(source_, checked);
  for (const auto& c : cases) {
    // The earlier swap may have left a link here. Removing it first deletes the link and not its
    // target, and copy_file would refuse an existing file anyway. The untouched copy in checked
    // restores the source for each case.
    fs::remove(source_);
    fs::copy_file(checked, source_);
    const fs::path wrapper = root() / "swap-then-ffmpeg";
    // If any step of the swap fails the wrapper exits with 99 and the conversion fails, so the
    // test cannot pass without a swap. exec hands over the arguments and the open descriptor 3 to
    // the real ffmpeg.
    write_file(wrapper, "#!/bin/sh\n" + c.swap + " || exit 99\nexec ffmpeg \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    const fs::path destination = player_ / "Music" / "Swap" / (c.name + ".mp3");

    auto status = transcode_with_program(wrapper.string(), source_, destination, OutputFormat::Mp3, player_,
                                         folders_of({music_}));
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
    const json::Json info = probe(destination);
    ASSERT_TRUE(info.contains("format")) << c.name;
    EXPECT_EQ(info["format"]["tags"].value("title", ""), "Tone \xC3\xA9") << c.name;
    EXPECT_LT(std::stod(info["format"]["duration"].get<std::string>()), 2.0) << c.name;
  }
  EXPECT_TRUE(temp_leftovers().empty());
}

// Every sample rate a library holds, in mono, stereo and 5.1, converts into
// every format a player is given, and the result plays for as long as its
// source. Vorbis at 192 kbit/s is refused by the encoder at many of these.
TEST_F(RealFfmpeg, EveryRateAndLayoutConvertsIntoEveryFormat) {
  // Ten rates and three layouts make 30 sources, and four formats make 120 conversions. MP3 goes
  // no higher than 48000 Hz, so the upper rates also test that the sound is resampled rather than
  // refused.
  const int rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
  const char* layouts[] = {"mono", "stereo", "5.1"};
  struct Format {
    const char* extension;
    OutputFormat format;
    const char* codec;
  };
  const Format formats[] = {{"mp3", OutputFormat::Mp3, "mp3"},
                            {"m4a", OutputFormat::Aac, "aac"},
                            {"flac", OutputFormat::Flac, "flac"},
                            {"ogg", OutputFormat::Ogg, "vorbis"}};
  struct Conversion {
    fs::path source;
    fs::path destination;
    const Format* format;
  };
  // Every source from one FFmpeg run: one tone input per rate, one output
  // per rate and layout.
  std::vector<std::string> make{"ffmpeg", "-v", "error"};
  for (const int rate : rates) {
    for (const char* arg : {"-f", "lavfi", "-i"}) make.emplace_back(arg);
    make.push_back("sine=frequency=440:duration=1:sample_rate=" + std::to_string(rate));
  }
  std::vector<fs::path> sources;
  // The loop index doubles as FFmpeg's input number: inputs were added in the order of rates, so
  // "2:a" is the 16000 Hz tone. The options in front of an output file apply to that file alone.
  for (std::size_t r = 0; r < std::size(rates); ++r) {
    for (const char* layout : layouts) {
      sources.push_back(music_ / (std::to_string(rates[r]) + "-" + layout + ".flac"));
      make.insert(make.end(),
                  {"-map", std::to_string(r) + ":a", "-af", "aformat=channel_layouts=" + std::string(layout), "-c:a",
                   "flac", sources.back().string()});
    }
  }
  process::Options quiet;
  quiet.stderr_mode = process::Stream::Discard;
  auto made = process::run(make, quiet);
  ASSERT_TRUE(made && made->status.success());

  task_pool::TaskPool pool(3);
  std::vector<Conversion> conversions;
  for (const auto& source : sources) {
    for (const auto& format : formats) {
      conversions.push_back({source, player_ / "Music" / (source.stem().string() + "." + format.extension), &format});
    }
  }
  // Each conversion and its probe, three at a time.
  std::vector<std::future<std::pair<Status, json::Json>>> done;
  // The task copies c, but c.format still points into formats, which is declared before the pool
  // and so outlives it. Conversions of one source can run side by side, so their temporary files
  // must not collide.
  for (const auto& c : conversions) {
    done.push_back(pool.submit([this, c] {
      Status status = transcode_with_program("ffmpeg", c.source, c.destination, c.format->format, player_,
                                             folders_of({music_}));
      return std::make_pair(status, status ? probe(c.destination) : json::Json());
    }));
  }
  // Results are read in the order of submission, which keeps done[i] paired with conversions[i].
  // The assertions stay out of the tasks, and get() passes on an exception thrown in one.
  for (std::size_t i = 0; i < conversions.size(); ++i) {
    const auto& c = conversions[i];
    SCOPED_TRACE(c.destination.filename().string());
    const auto [status, info] = done[i].get();
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(info.contains("streams") && info["streams"].size() == 1u);
    EXPECT_EQ(info["streams"][0]["codec_name"], c.format->codec);
    const double seconds = std::stod(info["format"].value("duration", "0"));
    // Encoders work in whole frames and may pad the ends, so the length is not exact. One AAC
    // frame of 1024 samples at 8000 Hz would alone last 0.128 seconds. A missing duration reads as
    // 0 and fails here.
    EXPECT_LE(std::fabs(seconds - 1.0), 0.2) << seconds;
    if (c.format->format == OutputFormat::Ogg && c.source.stem() == "44100-stereo") {
      // Where the encoder takes the managed 192 kbit/s, that is what is used.
      EXPECT_EQ(info["streams"][0].value("bit_rate", ""), "192000");
    }
  }
  EXPECT_TRUE(temp_leftovers().empty());
}

}  // namespace
}  // namespace velquin::sync::transcode
