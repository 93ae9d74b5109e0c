// The sync driver killed with SIGKILL in the middle of a large copy: the
// player, the manifest and the library must come through intact, and a
// fresh run must complete.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/sqlite.h"
#include "common/staged_write.h"
#include "support/temp_env.h"

namespace velquin {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// The driver as a child process whose stdout we read line by line.
class Driver {
 public:
  Driver(const std::vector<std::string>& args) {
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
      ::execv(program.c_str(), argv.data());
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
    std::vector<std::string> list = {"--data",   (root() / "data").string(), "--music", (root() / "music").string(),
                                     "--player", (root() / "player").string()};
    if (slow) list.insert(list.end(), {"--slow-copy-ms", "40"});
    return list;
  }

  // Runs to the end; the last payload.
  json::Json run_to_end() {
    Driver driver(args(false));
    json::Json last, payload;
    while (!(payload = driver.next_payload()).is_null()) last = payload;
    EXPECT_EQ(driver.wait(), 0);
    return last;
  }

  std::map<std::string, std::string> player_files() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root() / "player")) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), root() / "player").string()] = read_file(entry.path());
    }
    return files;
  }
};

TEST_F(SyncDriverTest, KilledMidCopyLeavesPlayerManifestAndLibraryIntact) {
  const fs::path music = root() / "music" / "Album";
  write_file(music / "a.mp3", random_bytes(1000, 1));
  write_file(music / "b.mp3", random_bytes(24 << 20, 2));
  write_file(music / "c.mp3", random_bytes(2000, 3));
  fs::create_directories(root() / "player");
  ASSERT_EQ(run_to_end()["current_action"], "DONE");
  const auto previous = player_files();
  const std::string manifest_before = read_file(root() / "player" / ".velquin" / "manifest.json");

  // New versions of every source, then a run killed inside the large copy.
  write_file(music / "a.mp3", random_bytes(1500, 4));
  write_file(music / "b.mp3", random_bytes(24 << 20, 5));
  write_file(music / "c.mp3", random_bytes(2500, 6));
  {
    Driver driver(args(true));
    for (;;) {
      json::Json payload = driver.next_payload();
      ASSERT_FALSE(payload.is_null()) << "the run ended before the large copy";
      if (payload["action_index"] == 1 && payload["status"] == "in_progress") break;
    }
    // The copy is under way once its temporary file exists.
    const fs::path folder = root() / "player" / "Music" / "Driver" / "Album";
    auto has_part = [&] {
      for (const auto& entry : fs::directory_iterator(folder)) {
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
    const auto source_name = fs::path(name).filename().string().substr(5);  // "01 - a.mp3" -> "a.mp3"
    if (name.starts_with(".velquin")) continue;
    const bool is_current = bytes == read_file(music / source_name);
    const bool is_previous = previous.count(name) && previous.at(name) == bytes;
    EXPECT_TRUE(is_current || is_previous) << name;
  }
  EXPECT_EQ(read_file(root() / "player" / ".velquin" / "manifest.json"), manifest_before);

  {
    auto connection = sqlite::Connection::open((root() / "data" / "velquin" / "library.db").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    EXPECT_EQ(sqlite::query_value<std::string>(*connection, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite::query_value<std::string>(*connection, "SELECT status FROM sync_jobs WHERE id = 2"), "running");
  }

  ASSERT_EQ(run_to_end()["current_action"], "DONE");
  for (const auto& [name, bytes] : player_files()) {
    if (name.starts_with(".velquin") || is_staged_temp_name(fs::path(name).filename().string())) continue;
    EXPECT_EQ(bytes, read_file(music / fs::path(name).filename().string().substr(5))) << name;
  }
}

}  // namespace
}  // namespace velquin
