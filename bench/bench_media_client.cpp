// A small HTTP client that measures media servers the way the page's audio
// element uses them: many short range requests (seeking), each on a fresh
// connection, and whole-file downloads. bench/media_server.sh runs it against
// this project's server and a reference server in one run; the requests to
// the servers alternate (same offsets, one after the other), so a change in
// the machine's load falls on both alike.
//
//   bench_media_client --size BYTES [--ranges 2000] [--runs 5]
//                      NAME PORT TARGET [NAME PORT TARGET ...]
//
// Prints one line per server: "NAME range_p50_us=… range_p99_us=…
// whole_median_mib_s=… first_byte_p50_us=… first_byte_p99_us=…" (the time to
// the first answer byte tells a server's own delay from the transfer).
// Exits 1 when an answer is not what was asked for (status or length).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Server {
  std::string name;
  uint16_t port = 0;
  std::string target;
  std::vector<double> latencies;
  std::vector<double> first_bytes;
  std::vector<double> throughputs;
};

struct Options {
  uint64_t size = 0;
  int ranges = 2000;
  int runs = 5;
  uint64_t range_length = 64 * 1024;
};

// A loopback connection without Nagle's delay, so small requests go out at once.
int connect_no_delay(uint16_t port) {
  const int fd = velquin::testing::connect_loopback(port);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

struct Fetch {
  int status = 0;
  uint64_t body_bytes = 0;
  Clock::time_point first_byte;
};

// Sends one GET and reads the answer: the head, then Content-Length bytes.
std::optional<Fetch> fetch(const Server& server, const std::string& range) {
  const int fd = connect_no_delay(server.port);
  if (fd < 0) return std::nullopt;
  std::string request = "GET " + server.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                        "\r\nConnection: close\r\n";
  if (!range.empty()) request += "Range: " + range + "\r\n";
  request += "\r\n";
  if (!send_all(fd, request)) {
    ::close(fd);
    return std::nullopt;
  }
  static thread_local std::vector<char> buffer(1 << 20);
  std::string head;
  Fetch result;
  std::optional<uint64_t> length;
  while (true) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    if (head.empty() && !length) result.first_byte = Clock::now();
    if (!length) {
      head.append(buffer.data(), static_cast<size_t>(got));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      result.status = std::atoi(head.c_str() + 9);
      std::string lower = head.substr(0, end);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto at = lower.find("content-length:");
      length = at == std::string::npos ? UINT64_MAX : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      result.body_bytes = head.size() - (end + 4);
    } else {
      result.body_bytes += static_cast<uint64_t>(got);
    }
    if (result.body_bytes >= *length) break;
  }
  ::close(fd);
  return result;
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())));
  return values[index];
}

int usage() {
  std::fprintf(stderr, "usage: bench_media_client --size BYTES [--ranges N] [--runs N] NAME PORT TARGET...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<Server> servers;
  for (int i = 1; i < argc;) {
    const std::string_view key = argv[i];
    if (key.starts_with("--")) {
      if (i + 1 >= argc) return usage();
      const char* value = argv[i + 1];
      if (key == "--size") options.size = std::strtoull(value, nullptr, 10);
      else if (key == "--ranges") options.ranges = std::atoi(value);
      else if (key == "--runs") options.runs = std::atoi(value);
      else return usage();
      i += 2;
      continue;
    }
    if (i + 2 >= argc) return usage();
    Server server;
    server.name = argv[i];
    server.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    server.target = argv[i + 2];
    if (server.port == 0) return usage();
    servers.push_back(std::move(server));
    i += 3;
  }
  if (servers.empty() || options.size <= options.range_length) return usage();

  // The same offsets for every server, requested in turn.
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<uint64_t> offsets(0, options.size - options.range_length);
  for (int i = 0; i < options.ranges; ++i) {
    const uint64_t start = offsets(random);
    const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(start + options.range_length - 1);
    for (auto& server : servers) {
      const auto began = Clock::now();
      const auto answer = fetch(server, range);
      const auto took = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
      if (!answer || answer->status != 206 || answer->body_bytes != options.range_length) {
        std::fprintf(stderr, "%s: range %s: bad answer (status %d, %llu bytes)\n", server.name.c_str(), range.c_str(),
                     answer ? answer->status : 0, answer ? static_cast<unsigned long long>(answer->body_bytes) : 0ull);
        return 1;
      }
      server.latencies.push_back(took);
      server.first_bytes.push_back(std::chrono::duration<double, std::micro>(answer->first_byte - began).count());
    }
  }

  for (int run = 0; run < options.runs; ++run) {
    for (auto& server : servers) {
      const auto began = Clock::now();
      const auto answer = fetch(server, "");
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (!answer || answer->status != 200 || answer->body_bytes != options.size) {
        std::fprintf(stderr, "%s: whole file: bad answer (status %d, %llu bytes)\n", server.name.c_str(),
                     answer ? answer->status : 0, answer ? static_cast<unsigned long long>(answer->body_bytes) : 0ull);
        return 1;
      }
      server.throughputs.push_back(static_cast<double>(options.size) / (1024.0 * 1024.0) / seconds);
    }
  }

  for (const auto& server : servers) {
    std::printf(
        "%s range_p50_us=%.1f range_p99_us=%.1f whole_median_mib_s=%.1f first_byte_p50_us=%.1f "
        "first_byte_p99_us=%.1f\n",
        server.name.c_str(), percentile(server.latencies, 0.50), percentile(server.latencies, 0.99),
        percentile(server.throughputs, 0.5), percentile(server.first_bytes, 0.50),
        percentile(server.first_bytes, 0.99));
  }
  return 0;
}
