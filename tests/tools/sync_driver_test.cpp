// The sync driver killed with SIGKILL in the middle of a large copy, or
// while conversions run ahead on several threads: the player, the manifest
// and the library must come through intact, and a fresh run must complete.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/process.h"
#include "common/sqlite.h"
#include "common/staged_write.h"
#include "support/temp_env.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Eight bytes per draw: 24 MB stay quick in an unoptimised sanitizer build.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const uint64_t word = generator();
    std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

// The driver as a child process whose stdout we read line by line.
class Driver {
 public:
  // `environment`: extra "NAME=value" entries for the driver.
  explicit Driver(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> entries = environment;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      std::vector<char*> argv;
      const std::string program = std::string(VELQUIN_BINARY_DIR) + "/sync-driver";
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_ = ::fdopen(pipe_fds[0], "r");
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_) std::fclose(out_);
  }

  // The next event's payload; null at the end of the output.
  json::Json next_payload() {
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t length = ::getline(&line, &capacity, out_);
    json::Json payload;
    if (length > 0) payload = json::Json::parse(std::string(line, static_cast<std::size_t>(length)))["payload"];
    std::free(line);
    return payload;
  }

  void kill_hard() { ::kill(pid_, SIGKILL); }

  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class SyncDriverTest : public testing::TempEnvTest {
 protected:
  std::vector<std::string> args(bool slow) {
    std::vector<std::string> list = {"--data",   (root() / "data").string(),  "--music", (root() / "music").string(),
                                     "--player", (root() / "player").string()};
    if (slow) list.insert(list.end(), {"--slow-copy-ms", "40"});
    return list;
  }

  // Runs to the end; the last payload.
  json::Json run_to_end(const std::vector<std::string>& extra = {}, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> list = args(false);
    list.insert(list.end(), extra.begin(), extra.end());
    Driver driver(list, environment);
    json::Json last, payload;
    while (!(payload = driver.next_payload()).is_null()) last = payload;
    EXPECT_EQ(driver.wait(), 0);
    return last;
  }

  std::map<std::string, std::string> player_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "player")) {
      if (entry.is_regular_file())
        files[fs::relative(entry.path(), root() / "player").string()] = read_file(entry.path());
    }
    return files;
  }
};

TEST_F(SyncDriverTest, KilledMidCopyLeavesPlayerManifestAndLibraryIntact) {
  const fs::path music = root() / "music" / "Album";
  write_file(music / "a.mp3", random_bytes(1000, 1));
  // The large file is named .wav: its missing RIFF header fails the tag read
  // at once, where an MPEG reader would search all 24 MB for a frame.
  write_file(music / "b.wav", random_bytes(24 << 20, 2));
  write_file(music / "c.mp3", random_bytes(2000, 3));
  fs::create_directories(root() / "player");
  ASSERT_EQ(run_to_end()["current_action"], "DONE");
  const auto previous = player_files();
  const std::string manifest_before = read_file(root() / "player" / ".velquin" / "manifest.json");

  // New versions of every source, then a run killed inside the large copy.
  write_file(music / "a.mp3", random_bytes(1500, 4));
  write_file(music / "b.wav", random_bytes(24 << 20, 5));
  write_file(music / "c.mp3", random_bytes(2500, 6));
  // The scan re-reads a file only when its time (whole seconds) changed: date
  // the new versions later, as a real edit after a sync would be.
  for (const char* name : {"a.mp3", "b.wav", "c.mp3"}) {
    fs::last_write_time(music / name, fs::last_write_time(music / name) + std::chrono::seconds(10));
  }
  {
    Driver driver(args(true));
    for (;;) {
      json::Json payload = driver.next_payload();
      ASSERT_FALSE(payload.is_null()) << "the run ended before the large copy";
      if (payload["status"] == "in_progress" && payload["current_file"].get<std::string>().ends_with("/b.wav")) break;
    }
    // The copy is under way once its temporary file exists.
    auto has_part = [&] {
      for (const auto& entry : fs::recursive_directory_iterator(root() / "player" / "Music")) {
        if (is_staged_temp_name(entry.path().filename().string()) && fs::file_size(entry.path()) > 0) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_part() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(has_part());
    driver.kill_hard();
    const int status = driver.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  for (const auto& [name, bytes] : player_files()) {
    if (is_staged_temp_name(fs::path(name).filename().string())) continue;  // young leftovers stay for now
    if (name.starts_with(".velquin")) continue;
    const bool is_current = bytes == read_file(music / fs::path(name).filename());  // untagged: named by its title
    const bool is_previous = previous.count(name) && previous.at(name) == bytes;
    EXPECT_TRUE(is_current || is_previous) << name;
  }
  EXPECT_EQ(read_file(root() / "player" / ".velquin" / "manifest.json"), manifest_before);

  {
    auto connection = sqlite::Connection::open((root() / "data" / "velquin" / "library.db").string(),
                                               SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    EXPECT_EQ(sqlite::query_value<std::string>(*connection, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite::query_value<std::string>(*connection, "SELECT status FROM sync_jobs WHERE id = 2"), "running");
  }

  ASSERT_EQ(run_to_end()["current_action"], "DONE");
  for (const auto& [name, bytes] : player_files()) {
    if (name.starts_with(".velquin") || is_staged_temp_name(fs::path(name).filename().string())) continue;
    EXPECT_EQ(bytes, read_file(music / fs::path(name).filename())) << name;
  }
}

// Killed while four conversions run ahead: no partial file under a final
// name on the player, the manifest as it was, and the next run completes.
// FFmpegs left running by the killed driver are reaped here (this process
// stands in as their subreaper) before the test's folder goes.
TEST_F(SyncDriverTest, KilledMidConversionLeavesPlayerManifestAndLibraryIntact) {
  const fs::path music = root() / "music" / "Album";
  fs::create_directories(music);
  for (int i = 0; i < 8; ++i) {
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "'sine=frequency=" +
        std::to_string(300 + 50 * i) +
        ":sample_rate=44100:duration=20' "
        "-ac 2 '" +
        (music / ("t" + std::to_string(i) + ".flac")).string() + "'";
    ASSERT_EQ(testing::run_shell(command), 0) << command;
  }
  fs::create_directories(root() / "player");
  const std::vector<std::string> to_mp3 = {"--transcode", "mp3"};
  const std::vector<std::string> four = {"VELQUIN_CONVERT_THREADS=4"};
  ASSERT_EQ(run_to_end(to_mp3, four)["current_action"], "DONE");
  const auto previous = player_files();
  ASSERT_EQ(previous.size(), 9u);  // eight tracks and the manifest
  const std::string manifest_before = read_file(root() / "player" / ".velquin" / "manifest.json");

  // Converted tracks are planned again on every run.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  {
    Driver driver(
        [&] {
          auto list = args(false);
          list.insert(list.end(), to_mp3.begin(), to_mp3.end());
          return list;
        }(),
        four);
    ASSERT_EQ(driver.next_payload()["status"], "in_progress");
    const fs::path temp = root() / "cache" / "velquin" / "transcode-tmp";
    auto converting = [&] {
      std::error_code error;
      int count = 0;
      for (fs::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) ++count;
      return count >= 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!converting() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(converting());
    driver.kill_hard();
    ASSERT_TRUE(WIFSIGNALED(driver.wait()));
  }
  for (;;) {
    const auto orphans = process::running_children("ffmpeg");
    if (orphans.empty()) break;
    for (pid_t orphan : orphans) ::waitpid(orphan, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  for (const auto& [name, bytes] : player_files()) {
    if (is_staged_temp_name(fs::path(name).filename().string())) continue;  // young leftovers stay for now
    ASSERT_TRUE(previous.count(name)) << name;
    EXPECT_EQ(bytes, previous.at(name)) << name;  // FFmpeg's output of an unchanged source is the same
  }
  EXPECT_EQ(read_file(root() / "player" / ".velquin" / "manifest.json"), manifest_before);
  {
    auto connection = sqlite::Connection::open((root() / "data" / "velquin" / "library.db").string(),
                                               SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    EXPECT_EQ(sqlite::query_value<std::string>(*connection, "PRAGMA integrity_check"), "ok");
  }

  ASSERT_EQ(run_to_end(to_mp3, four)["current_action"], "DONE");
  const auto after = player_files();
  EXPECT_EQ(after.size(), 9u);
  for (const auto& [name, bytes] : previous) {
    if (!name.starts_with(".velquin")) {
      EXPECT_EQ(after.at(name), bytes) << name;
    }
  }
}

}  // namespace
}  // namespace velquin
