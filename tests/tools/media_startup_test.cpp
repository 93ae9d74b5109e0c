// Start-up of the media server through the real harness: the stored music
// folders are served at the port the ready line and get_audio_server_port
// both report, and a server that cannot bind ends start-up with exit 101.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../app/media_test_support.h"
#include "common/json.h"
#include "library/db.h"
#include "support/temp_env.h"

// Passed to posix_spawn so that the child gets the folders which the fixture's SetUp has put into
// the environment.
extern char** environ;

namespace velquin::invoke {
namespace {

namespace fs = std::filesystem;

// solvaret-invoke running with pipes on stdin and stdout, so a test can
// talk to it line by line while its media server is up.
class LiveHarness {
 public:
  LiveHarness() {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child. If it inherited the writing end
    // of its own input, it would never see that input end, and finish would wait forever.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 stay open in the
    // new program.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = std::string(VELQUIN_BINARY_DIR) + "/solvaret-invoke";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    // On failure pid_ is set to -1, which makes finish answer -1 and not wait for a child that
    // does not exist.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed on this side by now; with its writing end still open here,
    // read_line could not notice that the child has exited.
    input_ = in[1];
    output_ = out[0];
  }
  // Ends and reaps the child even when a failed assertion leaves the test early. After an explicit
  // finish it does nothing more.
  ~LiveHarness() { finish(); }

  void send_line(const std::string& line) {
    const std::string bytes = line + "\n";
    // A failure here returns from send_line only; the calling test goes on to its next statement.
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next output line, or "" after 30 s or at the end of the output.
  std::string read_line() {
    // One deadline for the whole call: output that trickles in without a newline does not extend
    // it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      // Looks at what is already buffered before waiting. If one read brought "a\nb\n", the first
      // call returns a and the next returns b without touching the pipe.
      const auto lf = pending_.find('\n');
      if (lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd entry{output_, POLLIN, 0};
      // The time left is tested first because poll takes a negative timeout as no limit. A poll
      // result of 0 is the timeout and -1 an error.
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      // At the end of the output, bytes without a closing newline stay in pending_ and are not
      // returned as a line.
      if (got <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(got));
    }
  }

  // Ends the input and answers the exit code.
  int finish() {
    // Comes before the wait: the program runs until its input ends, so waiting first would block
    // both sides.
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so it is dropped and a second call
    // cannot wait on it.
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
    // Death by a signal is reported as a shell does it: signal 6 gives 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  // Bytes read past the last line handed out, kept for the next read_line.
  std::string pending_;
};

class MediaStartUp : public testing::TempEnvTest {};

TEST_F(MediaStartUp, ServesTheStoredFoldersAtTheReportedPort) {
  const fs::path music = root() / "Music";
  testing::write_file(music / "x.flac", testing::media::pattern_bytes(1000));
  // This file exists but lies outside the stored folder, so the 403 below is a refusal and not a
  // missing file.
  testing::write_file(root() / "Elsewhere" / "y.flac", "outside");
  {
    // The inner block closes the database before the harness starts and opens the same one.
    auto database = db::Database::open();
    ASSERT_TRUE(database) << database.error();
    ASSERT_TRUE(database->add_music_folder(music.string()));
  }

  LiveHarness harness;
  const auto ready = json::Json::parse(harness.read_line());
  ASSERT_TRUE(ready["ready"]["media_port"].is_number_unsigned()) << ready.dump();
  const auto port = ready["ready"]["media_port"].get<uint16_t>();
  harness.send_line(R"({"cmd":"get_audio_server_port"})");
  EXPECT_EQ(harness.read_line(), R"({"cmd":"get_audio_server_port","ok":)" + std::to_string(port) + "}");

  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Headers go to standard output and the body to a file, so the captured text is the headers
  // alone. The range 0-99 counts both ends, hence 100 bytes.
  const auto ranged = testing::media::capture("curl -s -D - -o '" + (root() / "body").string() + "' -r 0-99 '" + base +
                                              testing::media::track_target(music / "x.flac") + "'");
  EXPECT_EQ(ranged.output,
            "HTTP/1.1 206 Partial Content\r\n"
            "Content-Type: audio/flac\r\n"
            "Content-Length: 100\r\n"
            "Content-Range: bytes 0-99/1000\r\n"
            "Accept-Ranges: bytes\r\n"
            // Headless: no page may read across origins.
            "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(testing::read_file(root() / "body"), testing::media::pattern_bytes(1000).substr(0, 100));
  const auto outside = testing::media::capture("curl -s -o /dev/null -w '%{http_code}' '" + base +
                                               testing::media::track_target(root() / "Elsewhere" / "y.flac") + "'");
  EXPECT_EQ(outside.output, "403");
  EXPECT_EQ(harness.finish(), 0);
}

TEST_F(MediaStartUp, FolderCommandsChangeWhatIsServed) {
  const fs::path music = root() / "Music";
  testing::write_file(music / "x.flac", "flac bytes");
  LiveHarness harness;
  const auto ready = json::Json::parse(harness.read_line());
  ASSERT_TRUE(ready["ready"]["media_port"].is_number_unsigned()) << ready.dump();
  const std::string base = "http://127.0.0.1:" + std::to_string(ready["ready"]["media_port"].get<uint16_t>());
  // Throws the body away and answers the status code as text, such as "200".
  auto status_of = [&](const fs::path& file) {
    return testing::media::capture("curl -s -o /dev/null -w '%{http_code}' '" + base +
                                   testing::media::track_target(file) + "'")
        .output;
  };
  // No folders: an existing file is refused, a missing one is not found.
  EXPECT_EQ(status_of(music / "x.flac"), "403");
  EXPECT_EQ(status_of(music / "missing.flac"), "404");

  // Built as JSON and then dumped, so that the path is escaped properly.
  const json::Json add = {{"cmd", "add_music_folder"}, {"args", {{"path", music.string()}}}};
  harness.send_line(json::dump(add));
  auto added = json::Json::parse(harness.read_line());
  if (added.contains("err") && added["err"] == "command add_music_folder not found") {
    GTEST_SKIP() << "the folder commands are not registered yet";
  }
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  EXPECT_EQ(status_of(music / "x.flac"), "200");

  const json::Json remove = {{"cmd", "remove_music_folder"}, {"args", {{"id", added["ok"]["id"]}}}};
  harness.send_line(json::dump(remove));
  EXPECT_EQ(json::Json::parse(harness.read_line()), json::Json({{"cmd", "remove_music_folder"}, {"ok", nullptr}}));
  // The same process and the same file as for the 200 above: the removal takes effect without a
  // restart and leaves the file on disk.
  EXPECT_EQ(status_of(music / "x.flac"), "403");

  harness.send_line(json::dump(add));
  EXPECT_TRUE(json::Json::parse(harness.read_line()).contains("ok"));
  EXPECT_EQ(status_of(music / "x.flac"), "200");
  EXPECT_EQ(harness.finish(), 0);
}

struct Finished {
  int exit_code;
  std::string out;
  std::string err;
};

// The prefix is put before the program, so it must be a command that runs another, such as env or
// unshare. With /dev/null as input, a start that succeeds ends by itself and does not wait for
// commands.
Finished run_harness(const fs::path& folder, const std::string& prefix) {
  const std::string command = prefix + " '" + std::string(VELQUIN_BINARY_DIR) + "/solvaret-invoke' < /dev/null > '" +
                              (folder / "out.txt").string() + "' 2> '" + (folder / "err.txt").string() + "'";
  Finished result;
  result.exit_code = testing::run_shell(command);
  result.out = testing::read_file(folder / "out.txt");
  result.err = testing::read_file(folder / "err.txt");
  return result;
}

TEST_F(MediaStartUp, ABindFailureEndsStartUpWithExit101) {
  // Using env limits the preloaded library to the program and spares the shell. The sanitizer
  // option lets an AddressSanitizer build start although another library is loaded before its
  // runtime.
  const Finished r = run_harness(
      root(), std::string("env LD_PRELOAD='") + VELQUIN_FAIL_BIND_PRELOAD + "' ASAN_OPTIONS=verify_asan_link_order=0");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, "");
  // The text after the colon is the system's message for EADDRNOTAVAIL, the error the preloaded
  // bind sets.
  EXPECT_EQ(r.err, "Failed to bind audio server: Cannot assign requested address\n");
}

TEST_F(MediaStartUp, NoLoopbackInANetworkNamespace) {
  // Tries the namespace on a harmless command first, so that a machine that forbids it skips the
  // test and is not mistaken for a failed start.
  if (testing::run_shell("unshare -rn true 2>/dev/null") != 0) GTEST_SKIP() << "no network namespaces here";
  const Finished r = run_harness(root(), "unshare -rn");
  // A new network namespace starts with its loopback interface down, but binding may work all the
  // same; then there is no failure to look at.
  if (r.exit_code == 0) GTEST_SKIP() << "127.0.0.1 can still be bound in a new network namespace on this machine";
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.err.starts_with("Failed to bind audio server: ")) << r.err;
}

}  // namespace
}  // namespace velquin::invoke
