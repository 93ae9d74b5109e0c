#pragma once
// Helpers for the media server tests: raw-socket exchanges, answer parsing,
// percent-encoding as the page does it, and running command-line clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/audio_server.h"
#include "support/loopback.h"

namespace velquin::testing::media {

// The origin WebKit names for the app's page in its requests.
inline constexpr std::string_view kPageOrigin = "solvaret://localhost";

// The server's limits with the app's page as the one cross-origin reader.
inline audio_server::Limits page_limits() {
  audio_server::Limits limits;
  limits.page_origin = std::string(kPageOrigin);
  return limits;
}

inline int connect_to(uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline void send_ignoring_errors(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Everything the server sends until it closes (or a reset, or 30 s).
inline std::string read_to_end(int fd) {
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// Sends `request` on a fresh connection and answers every byte received.
// With `half_close` the sending side is shut after the request.
inline std::string exchange(uint16_t port, std::string_view request, bool half_close = false) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  send_ignoring_errors(fd, request);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

struct Answer {
  std::string status_line;
  std::string head;  // the header block, without the status line and the empty line
  std::string body;
  bool complete = false;  // a header block ending in an empty line arrived
};

inline Answer parse_answer(const std::string& bytes) {
  Answer answer;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.complete = true;
  const std::string block = bytes.substr(0, end + 2);
  const auto first = block.find("\r\n");
  answer.status_line = block.substr(0, first);
  answer.head = block.substr(first + 2);
  answer.body = bytes.substr(end + 4);
  return answer;
}

// encodeURIComponent: letters, digits and - _ . ! ~ * ' ( ) stay.
inline std::string encode_component(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The page's track URL target for an absolute path.
inline std::string track_target(const std::filesystem::path& path) { return "/" + encode_component(path.string()); }

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and captures its standard output.
inline CommandResult capture(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A deterministic, non-repeating byte pattern.
inline std::string pattern_bytes(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 12345u;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

}  // namespace velquin::testing::media
