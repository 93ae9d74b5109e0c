// Hostile and broken clients: after each of them the server still answers a
// normal request, and the process (which is the server here) is still alive.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/audio_server.h"
#include "app/media_test_support.h"
#include "support/temp_env.h"

namespace velquin::audio_server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::media::connect_to;
using testing::media::parse_answer;
using testing::media::send_ignoring_errors;
using testing::media::track_target;

// The server runs inside the test process, so a crash there ends the whole run. Each test sends
// its own bad traffic and then calls expect_healthy, which asks for the small track written in
// SetUp.
class HostileClientsTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    music_ = root() / "Music";
    fs::create_directories(music_);
    testing::write_file(music_ / "ok.flac", "fine");
    auto port = start();
    // A fatal failure here leaves SetUp before the result is dereferenced, and GoogleTest then
    // skips the test body.
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
    set_allowed_folders({music_.string()});
  }

  // The port is part of the value because the server refuses a Host without it. The line carries
  // its own CRLF so it can be joined straight to other header lines.
  std::string host_line() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // `extra` must be empty or whole header lines that each end in CRLF. The last CRLF written here
  // is the empty line that ends the request head.
  std::string get_request(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\n" + host_line() + extra + "\r\n";
  }

  // Uses a connection of its own, so it shows that the server still accepts and not just that old
  // sockets work. The checks are non-fatal, which lets a table go on to its next row, and `after`
  // names the traffic that came before.
  void expect_healthy(const std::string& after) const {
    const auto answer = parse_answer(testing::media::exchange(port_, get_request(track_target(music_ / "ok.flac"))));
    EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK") << "after " << after;
    EXPECT_EQ(answer.body, "fine") << "after " << after;
  }

  // A file of `size` bytes that takes no disk space.
  fs::path sparse_file(const std::string& name, off_t size) const {
    const fs::path path = music_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    // Growing an empty file this way leaves a hole that reads back as zeros, so the server has
    // real bytes to send without the disk holding them.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  // Waits (bounded) until the server holds no connection.
  void wait_for_no_connections() const {
    // The server notices a client's hang-up on its own time, so the count is polled every 20 ms
    // instead of being checked once right after the close.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (active_connections() > 0 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(active_connections(), 0);
  }

  fs::path music_;
  uint16_t port_ = 0;
};

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, so substr(8) starts at the blank space before the number,
    // which stoi skips. For "Threads:\t12" the result is 12.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Raises the soft limit only, and only up to the hard limit, which an ordinary process cannot
// lift. The higher limit stays in force for the rest of the process. Client and server share that
// process, so both ends of a connection count against it.
bool raise_open_file_limit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST_F(HostileClientsTest, MalformedAndOversizedRequests) {
  const std::string forbidden = "HTTP/1.1 403 Forbidden";
  const std::string not_found = "HTTP/1.1 404 Not Found";
  const std::string unsatisfiable = "HTTP/1.1 416 Range Not Satisfiable";
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string closed = "<closed without answer>";

  // Host is the first line and the fillers run from 1 to 99, which makes exactly 100 header lines.
  std::string hundred_headers = host_line();
  for (int i = 1; i < 100; ++i) hundred_headers += "X-Filler-" + std::to_string(i) + ": y\r\n";
  std::string many_headers;
  for (int i = 0; i < 100'000; ++i) many_headers += "X: y\r\n";
  // "GET /aaa…a HTTP/1.1" of exactly 8 KiB, and one byte more.
  const std::string line_8k = "GET /" + std::string(8192 - 14, 'a') + " HTTP/1.1";
  // "GET /" is 5 characters and " HTTP/1.1" is 9, hence the 14 taken off: 5 + 8178 + 9 = 8192. The
  // check guards the rows below, which depend on hitting the limit exactly.
  ASSERT_EQ(line_8k.size(), 8192u);
  const std::string target = track_target(music_ / "ok.flac");

  struct Row {
    std::string name;
    std::string request;
    std::string expected_status;
  };
  // The one-byte-over rows are built from the same sums: "GET /a" puts back 6 characters for the 5
  // that substr(5) drops, giving 8193, and "X: " plus 8190 is 8193 too. The range row uses 2^64,
  // one more than a uint64_t holds. The 100 and 101 line rows are written out by hand because
  // get_request would add a second Host line and shift the count.
  const Row rows[] = {
      {"traversal", get_request("/" + testing::media::encode_component(music_.string()) + "%2F..%2F..%2Fetc%2Fpasswd"),
       forbidden},
      {"NUL byte", get_request(target + "%00"), not_found},
      {"overlong dots", get_request("/%C0%AE%C0%AE%2F%C0%AE%C0%AE%2Fetc%2Fpasswd"), not_found},
      {"overflowing range", get_request(target, "Range: bytes=18446744073709551616-\r\n"), unsatisfiable},
      {"negative range", get_request(target, "Range: bytes=--1\r\n"), unsatisfiable},
      {"request line of 8 KiB", line_8k + "\r\n" + host_line() + "\r\n", not_found},
      {"request line of 8 KiB + 1", "GET /a" + line_8k.substr(5) + "\r\n" + host_line() + "\r\n", closed},
      {"1 MiB request line without LF", "GET /" + std::string(1 << 20, 'a'), closed},
      {"header line of 8 KiB + 1", get_request(target, "X: " + std::string(8190, 'b') + "\r\n"), closed},
      {"100 header lines", "GET " + target + " HTTP/1.1\r\n" + hundred_headers + "\r\n", ok},
      {"101 header lines", "GET " + target + " HTTP/1.1\r\n" + hundred_headers + "X-One-More: y\r\n\r\n", closed},
      {"100,000 header lines", get_request(target, many_headers), closed},
      // A header line that is not UTF-8 ends the block: the Host after it is never seen.
      {"invalid UTF-8 header", "GET " + target + " HTTP/1.1\r\nX: \xFF\r\n" + host_line() + "\r\n", forbidden},
  };
  for (const auto& row : rows) {
    const std::string raw = testing::media::exchange(port_, row.request);
    const auto answer = parse_answer(raw);
    // An empty reply means the server closed without a word, which must be told apart from an
    // answer whose status line is merely unexpected.
    EXPECT_EQ(raw.empty() ? closed : answer.status_line, row.expected_status) << row.name;
    expect_healthy(row.name);
  }
}

TEST_F(HostileClientsTest, SlowClientsAreClosedByTheDeadline) {
  constexpr int kClients = 200;
  const std::string request = get_request(track_target(music_ / "ok.flac"));
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // The clock starts once all clients are connected, so the time spent on connecting does not
  // count towards the lower bound checked at the end.
  const auto started = Clock::now();
  std::vector<bool> open(kClients, true);
  size_t sent = 0;
  int still_open = kClients;
  std::string received;
  bool checked_health = false;
  // A byte every 4 s: never idle for the 5 s read timeout, so only the
  // deadline for the whole request head can end them.
  auto next_byte = started;
  // The 25 s bound keeps the test from hanging if the server never closes. At one byte per 4 s at
  // most 7 bytes go out by then, so `sent` stays well inside the request and no client ever
  // completes its head.
  while (still_open > 0 && Clock::now() - started < std::chrono::seconds(25)) {
    if (Clock::now() >= next_byte) {
      for (int i = 0; i < kClients; ++i) {
        if (open[i]) send_ignoring_errors(fds[i], request.substr(sent, 1));
      }
      ++sent;
      // Stepping from the planned time and not from now keeps the 4 s rhythm from drifting when a
      // round takes long.
      next_byte += std::chrono::seconds(4);
    }
    // After the second byte, about 4 s in, the clients are still connected, so the normal request
    // has to be served beside them.
    if (!checked_health && sent >= 2) {
      expect_healthy("slow clients are connected");
      checked_health = true;
    }
    // Closed sockets are left out of the poll set, so positions in `entries` no longer match
    // client numbers; `index` maps them back.
    std::vector<pollfd> entries;
    std::vector<int> index;
    for (int i = 0; i < kClients; ++i) {
      if (open[i]) {
        entries.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    // The poll sleeps until the next byte is due. The floor of 1 ms matters because a negative
    // timeout would make poll wait without end.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_byte - Clock::now());
    ::poll(entries.data(), entries.size(), static_cast<int>(std::max<int64_t>(1, wait.count())));
    for (size_t k = 0; k < entries.size(); ++k) {
      if (entries[k].revents == 0) continue;
      char buffer[4096];
      // Zero bytes and an error such as a reset both count as closed; only real data is kept, to
      // be reported as an unexpected answer.
      const ssize_t got = ::recv(fds[index[k]], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) {
        received.append(buffer, static_cast<size_t>(got));
        continue;
      }
      open[index[k]] = false;
      --still_open;
    }
  }
  const auto elapsed = Clock::now() - started;
  EXPECT_EQ(still_open, 0);
  EXPECT_EQ(received, "") << "a slow client got an answer";
  // The loop ends with the last client closed, so this says that at least one lasted 9 s, well
  // past the 5 s read timeout that the steady bytes hold off.
  EXPECT_GE(elapsed, std::chrono::seconds(9));
  EXPECT_TRUE(checked_health);
  for (int fd : fds) ::close(fd);
  expect_healthy("slow clients");
}

TEST_F(HostileClientsTest, IdleConnectionsStayWithinTheCap) {
  constexpr int kClients = 2000;
  if (!raise_open_file_limit(kClients + 1024))
    GTEST_SKIP() << "cannot raise the open-file limit to " << kClients + 1024;
  // Taken before the clients connect, so the later limit counts only the threads that this load
  // adds.
  const int threads_before = thread_count();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(port_);
    // Connecting must work even beyond the cap; being turned away shows up later, as an event on
    // the socket.
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  const auto started = Clock::now();
  std::vector<bool> open(kClients, true);
  int still_open = kClients;
  int closed_at_once = 0;
  int most_threads = 0;
  int most_connections = 0;
  while (still_open > 0 && Clock::now() - started < std::chrono::seconds(25)) {
    // Both peaks are samples taken once per round, at most about 100 ms apart while the poll is
    // waiting.
    most_threads = std::max(most_threads, thread_count());
    most_connections = std::max(most_connections, active_connections());
    std::vector<pollfd> entries;
    std::vector<int> index;
    for (int i = 0; i < kClients; ++i) {
      if (open[i]) {
        entries.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    ::poll(entries.data(), entries.size(), 100);
    for (size_t k = 0; k < entries.size(); ++k) {
      // These clients send nothing and so expect no answer: any event on the socket is taken as
      // its closing, without reading from it.
      if (entries[k].revents == 0) continue;
      open[index[k]] = false;
      --still_open;
      // 3 s lies below the 5 s read timeout, so a connection counted here was not closed for being
      // idle.
      if (Clock::now() - started < std::chrono::seconds(3)) ++closed_at_once;
    }
  }
  EXPECT_EQ(still_open, 0);
  EXPECT_LE(most_connections, 256);
  // One thread per connection up to the cap of 256, with 4 to spare for other threads in the
  // process.
  EXPECT_LE(most_threads, threads_before + 256 + 4);
  // Those beyond the cap are turned away at once, not after the timeout.
  EXPECT_GE(closed_at_once, kClients - 256);
  for (int fd : fds) ::close(fd);
  wait_for_no_connections();
  expect_healthy("idle connections");
}

// A flood of connections that never send a byte must not lock the page out:
// a real request on a new connection is answered while they stay open, and
// a download under way is never closed to make room.
TEST_F(HostileClientsTest, IdleFloodNeverLocksOutARequest) {
  constexpr int kClients = 2000;
  if (!raise_open_file_limit(kClients + 1024))
    GTEST_SKIP() << "cannot raise the open-file limit to " << kClients + 1024;
  // 64 MiB is far more than one read takes, so the transfer is still unfinished when the other
  // connections arrive.
  const fs::path big = sparse_file("big.flac", 64LL * 1024 * 1024);
  const int download = connect_to(port_);
  ASSERT_GE(download, 0);
  send_ignoring_errors(download, get_request(track_target(big)));
  char buffer[65536];
  // This blocking read returns once the answer has begun, so the download is known to be under way
  // before the flood starts. Nothing more is read from it until the flood requests are done.
  const ssize_t first = ::recv(download, buffer, sizeof buffer, 0);
  ASSERT_GT(first, 0);

  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // The idle sockets in `fds` stay open on the client side throughout, so each round has to find
  // room among them.
  for (int round = 0; round < 3; ++round) expect_healthy("an idle flood, request " + std::to_string(round + 1));

  size_t received = static_cast<size_t>(first);
  while (true) {
    const ssize_t got = ::recv(download, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received += static_cast<size_t>(got);
  }
  ::close(download);
  // The total includes the answer's head, hence a lower bound and not an equality.
  EXPECT_GE(received, 64u * 1024 * 1024) << "the download was cut short";
  for (int fd : fds) ::close(fd);
  wait_for_no_connections();
}

TEST_F(HostileClientsTest, DownloadsCutShortEndQuietly) {
  const fs::path big = sparse_file("big.flac", 200LL * 1024 * 1024);
  const std::string request = get_request(track_target(big));
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_ignoring_errors(fd, request);
    fds.push_back(fd);
  }
  // Read from all of them for a tenth of a second, then hang up mid-body.
  const auto until = Clock::now() + std::chrono::milliseconds(100);
  size_t received = 0;
  while (Clock::now() < until) {
    std::vector<pollfd> entries;
    for (int fd : fds) entries.push_back({fd, POLLIN, 0});
    ::poll(entries.data(), entries.size(), 10);
    for (auto& entry : entries) {
      if (entry.revents == 0) continue;
      char buffer[65536];
      // Without MSG_DONTWAIT one download with nothing ready could hold up the reading of the
      // others.
      const ssize_t got = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) received += static_cast<size_t>(got);
    }
  }
  EXPECT_GT(received, 0u);
  // Closing with unread data makes the kernel reset the connection, so the server's next send
  // fails. Unless SIGPIPE is ignored there, that would end the test process.
  for (int fd : fds) ::close(fd);
  wait_for_no_connections();
  expect_healthy("downloads cut short");
}

TEST_F(HostileClientsTest, FileTruncatedWhileStreamingGivesAShortBody) {
  constexpr off_t kSize = 64LL * 1024 * 1024;
  const fs::path file = sparse_file("shrinking.flac", kSize);
  const int fd = connect_to(port_);
  ASSERT_GE(fd, 0);
  send_ignoring_errors(fd, get_request(track_target(file)));
  std::string first;
  char buffer[65536];
  // A full MiB is read first so that the head is out and the body is flowing before the file
  // shrinks. The promised Content-Length is then still 64 MiB.
  while (first.size() < (1u << 20)) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    first.append(buffer, static_cast<size_t>(got));
  }
  ASSERT_EQ(parse_answer(first).status_line, "HTTP/1.1 200 OK");
  ASSERT_EQ(::truncate(file.c_str(), 2 * 1024 * 1024), 0);
  const std::string rest = testing::media::read_to_end(fd);
  ::close(fd);
  // The head lies entirely in `first`, so `rest` is all body and can be added as it is. The upper
  // bound proves that the missing part was not made up with filler.
  const size_t body = parse_answer(first).body.size() + rest.size();
  EXPECT_GE(body, 1u << 19);
  EXPECT_LT(body, static_cast<size_t>(kSize));
  expect_healthy("a truncated file");
}

#if defined(RENAME_EXCHANGE)
// A folder of the music folder exchanged with a link to a private folder,
// over and over, while the same track is requested: the check and the open
// see different folders unless the check is made on what was opened. No
// answer may carry the private file.
TEST_F(HostileClientsTest, FolderSwappedForALinkNeverServesWhereTheLinkLeads) {
  testing::write_file(music_ / "Album" / "song.flac", "inside");
  testing::write_file(root() / "private" / "song.flac", "SECRET");
  fs::create_directory_symlink(root() / "private", music_ / "Swap");
  const fs::path album = music_ / "Album";
  const fs::path swap = music_ / "Swap";
  // The exchange is atomic: both names exist at every moment, and only what they lead to changes.
  // Two exchanges in a row restore the starting state.
  auto exchange_once = [&] {
    return ::renameat2(AT_FDCWD, album.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0;
  };
  // Tried twice so that, when it works, Album is the real folder again before the race begins.
  if (!exchange_once() || !exchange_once()) GTEST_SKIP() << "no RENAME_EXCHANGE here: " << std::strerror(errno);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) (void)exchange_once();
  });
  const std::string request = get_request(track_target(album / "song.flac"));
  int inside = 0;
  std::size_t outside_bytes = 0;
  // No fatal assertion stands between the start of the thread and its join, since leaving the test
  // with a joinable thread would terminate the process.
  for (int k = 0; k < 3000; ++k) {
    const auto body = parse_answer(testing::media::exchange(port_, request)).body;
    if (body == "inside") ++inside;
    if (body.find("SECRET") != std::string::npos) outside_bytes += body.size();
  }
  stop.store(true);
  swapper.join();
  std::printf("swap race: %d answers with the track, %zu outside bytes served\n", inside, outside_bytes);
  EXPECT_EQ(outside_bytes, 0u);
  // Guards against an empty success: if each request were refused, no private byte would appear
  // either.
  EXPECT_GT(inside, 0) << "the track was never served while the folders swapped";
}
#endif

}  // namespace
}  // namespace velquin::audio_server
