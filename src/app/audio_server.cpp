#include "app/audio_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "app/media_request.h"
#include "common/file_name.h"
#include "common/file_system.h"
#include "common/guarded.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/utf8.h"
#include "library/album_art.h"
#include "library/art_cache_names.h"
#include "library/db.h"

#if !defined(MSG_NOSIGNAL)
// macOS: each socket carries SO_NOSIGPIPE instead (see handle_client).
#define MSG_NOSIGNAL 0
#endif
#if !defined(MSG_MORE)
#define MSG_MORE 0
#endif

namespace velquin::audio_server {
namespace {

using Clock = std::chrono::steady_clock;
using media_request::decode_target;
using media_request::has_dot_dot_segment;
using media_request::image_mime_for_ext;
using media_request::is_served_audio_extension;
using media_request::mime_for_ext;
using media_request::parse_range;

constexpr std::size_t kCopyChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 8 * 1024;
// After the answer the server reads what the client still sends (a request
// body, say) for a short while, so closing does not reset the connection
// and throw away the answer before the client has read it.
constexpr std::chrono::milliseconds kDrainTime{250};
constexpr std::size_t kDrainBytes = 256 * 1024;
// accept() out of descriptors: wait a little for connections to end.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// How long a connection thread with nothing to do waits at accept() before
// it ends (kSpareThreads always stay).
constexpr std::chrono::seconds kIdleThreadKeep{10};
// Threads kept waiting at accept(): a thread that takes a connection starts
// new ones below this many, so a burst of connections is taken by several
// threads at once instead of waiting for each new thread in turn.
constexpr int kSpareThreads = 4;
// The most one sendfile() call is asked to send.
constexpr uint64_t kSendfileMost = 1ull << 30;
// A silent connection wakes this often to see whether the server has reached
// its limit meanwhile (and its silence is then allowed less time).
constexpr std::chrono::milliseconds kSilenceCheck{200};
// At the limit, how long a new connection waits for the slot of the
// connection closed to make room for it.
constexpr std::chrono::milliseconds kRoomWait{500};
// How many waiting connections are closed at once to make room.
constexpr int kRoomBatch = 16;

// ------------------------------------------------------------- shared state

struct Shared {
  // The music folders, resolved between opens (see KeptFolders).
  file_system::KeptFolders folders{lock_rank::kMediaFolders};
  // The artwork cache folder, the same way.
  file_system::KeptFolders art_folder;
  std::atomic<int> active{0};
};

// Never destroyed: detached connection threads may still run while the
// process exits.
Shared& shared() {
  static Shared* state = new Shared();
  return *state;
}

// One listening socket with its connection threads. Every connection thread
// takes its own connections from accept() and answers each on the spot, so
// no request waits for a hand-over from one thread to another. A thread that
// takes a connection while fewer than kSpareThreads others wait at accept()
// first starts new ones; a thread left waiting there for kIdleThreadKeep
// ends unless that would leave fewer. So the threads number at most the
// connections being served plus kSpareThreads, and a burst of short
// requests (a player seeking) reuses them instead of paying for a new
// thread each time.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Limits limits;
  // "Access-Control-Allow-Origin: <page origin>\r\n", or empty when no page
  // may read across origins.
  std::string cors_line;
  // Connections admitted and not yet closed; changed under `mutex`, read
  // anywhere.
  std::atomic<int> active{0};

  std::mutex mutex;
  int threads = 0;           // connection threads alive
  int accepting = 0;         // of them, those at accept() (or on their way)
  // Connections whose request head has not fully arrived, by descriptor:
  // when each was accepted. An entry leaves (under `mutex`) before its
  // descriptor is closed, so a descriptor found here is still open.
  std::map<int, Clock::time_point> unread;
  std::condition_variable slot_freed;  // `active` went down

  bool crowded() const { return active.load() >= limits.max_connections; }
};

// --------------------------------------------------------------- answers

const char* const kExposeHeaders = "Access-Control-Expose-Headers: Content-Range, Accept-Ranges, Content-Length\r\n";
const char* const kConnectionClose = "Connection: close\r\n";

// `more`: a body follows at once, so the kernel holds a partial last
// segment back and the head leaves with the first body bytes.
bool send_all(int fd, const char* data, std::size_t size, bool more = false) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes, bool more = false) {
  return send_all(fd, bytes.data(), bytes.size(), more);
}

// The error answer, written in one piece; HEAD gets the body too.
void write_error(int fd, std::string_view cors, unsigned code, std::string_view text) {
  std::string answer = "HTTP/1.1 " + std::to_string(code) + " ";
  answer += text;
  answer += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) + "\r\n";
  answer += cors;
  answer += kConnectionClose;
  answer += "\r\n";
  answer += text;
  (void)send_all(fd, answer);
}

void write_preflight(int fd, std::string_view cors) {
  std::string answer = "HTTP/1.1 204 No Content\r\n";
  answer += cors;
  answer +=
      "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Range\r\n"
      "Access-Control-Max-Age: 86400\r\n";
  answer += kConnectionClose;
  answer += "\r\n";
  (void)send_all(fd, answer);
}

std::string whole_audio_header(std::string_view cors, std::string_view type, uint64_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n";
  out += cors;
  out += kExposeHeaders;
  out += kConnectionClose;
  out += "\r\n";
  return out;
}

std::string range_audio_header(std::string_view cors, std::string_view type, uint64_t start, uint64_t end,
                               uint64_t size) {
  std::string out = "HTTP/1.1 206 Partial Content\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(end - start + 1);
  out += "\r\nContent-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size) +
         "\r\nAccept-Ranges: bytes\r\n";
  out += cors;
  out += kExposeHeaders;
  out += kConnectionClose;
  out += "\r\n";
  return out;
}

std::string unsatisfiable_header(uint64_t size) {
  return "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
         "\r\nConnection: close\r\n\r\n";
}

std::string art_header(std::string_view cors, std::string_view type, uint64_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(size) + "\r\n";
  out += cors;
  out += "Cache-Control: public, max-age=86400\r\n";
  out += kConnectionClose;
  out += "\r\n";
  return out;
}

void forbidden(int fd, std::string_view cors) { write_error(fd, cors, 403, "Forbidden"); }
void not_found(int fd, std::string_view cors) { write_error(fd, cors, 404, "Not Found"); }
void server_error(int fd, std::string_view cors) { write_error(fd, cors, 500, "Internal Server Error"); }

// ---------------------------------------------------------------- copying

// Copies up to `count` bytes of `file` from `offset` to the connection by
// explicit offset (nothing depends on a file position). The end of the
// file, a read error or a write error ends the copy silently: the client
// sees a short body.
void stream_bytes(int file, int sock, uint64_t offset, uint64_t count) {
#if defined(__linux__)
  // Same bytes without copying them through this process, in as few calls
  // as the kernel allows; a file system that cannot do it falls back to
  // reading.
  bool first = true;
  while (count > 0) {
    off_t position = static_cast<off_t>(offset);
    const ssize_t sent = ::sendfile(sock, file, &position, static_cast<std::size_t>(std::min(count, kSendfileMost)));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (first && (errno == EINVAL || errno == ENOSYS)) break;
      return;
    }
    if (sent == 0) return;
    first = false;
    offset += static_cast<uint64_t>(sent);
    count -= static_cast<uint64_t>(sent);
  }
  if (count == 0) return;
#endif
  auto buffer = std::make_unique<char[]>(kCopyChunk);
  while (count > 0) {
    const ssize_t got = ::pread(file, buffer.get(), static_cast<std::size_t>(std::min<uint64_t>(count, kCopyChunk)),
                                static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    if (!send_all(sock, buffer.get(), static_cast<std::size_t>(got))) return;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<uint64_t>(got);
  }
}

// ------------------------------------------------------------ request reading

enum class ReadResult { Line, End, Timeout, Error, TooLong, Deadline };

// Reads lines (to LF, a CR before it dropped) from the connection with a
// per-read timeout and one deadline for the whole request head.
// How long the connection may stay silent, asked again while it waits.
using SilenceAllowance = std::function<std::chrono::milliseconds()>;

class LineReader {
 public:
  LineReader(int fd, const Limits& limits, SilenceAllowance silence)
      : fd_(fd), limits_(limits), silence_(std::move(silence)), deadline_(Clock::now() + limits.request_deadline) {}

  ReadResult read_line(std::string& line) {
    std::size_t scanned = 0;
    while (true) {
      const auto lf = pending_.find('\n', scanned);
      if (lf != std::string::npos) {
        line.assign(pending_, 0, lf);
        pending_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() > limits_.max_line ? ReadResult::TooLong : ReadResult::Line;
      }
      scanned = pending_.size();
      // Room for the CR of a line of the largest allowed length.
      if (pending_.size() > limits_.max_line + 1) return ReadResult::TooLong;
      if (at_end_) {
        if (pending_.empty()) return ReadResult::End;
        // A last line without LF still counts as a line.
        line = std::move(pending_);
        pending_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() > limits_.max_line ? ReadResult::TooLong : ReadResult::Line;
      }
      const ReadResult filled = fill();
      if (filled != ReadResult::Line) return filled;
    }
  }

 private:
  // Waits for bytes in short slices, so a silence allowance that shrinks
  // meanwhile (the server reached its limit) takes effect at once.
  ReadResult wait_readable() {
    const auto silent_since = Clock::now();
    while (true) {
      const auto now = Clock::now();
      if (now >= deadline_) return ReadResult::Deadline;
      const auto silence_end = silent_since + silence_();
      if (now >= silence_end) return ReadResult::Timeout;
      const auto wait = std::min(
          {deadline_ - now, silence_end - now, std::chrono::duration_cast<Clock::duration>(kSilenceCheck)});
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      if (ready < 0 && errno != EINTR) return ReadResult::Error;
      if (ready > 0) return ReadResult::Line;
    }
  }

  // Takes what has arrived, waiting only when nothing has: a request is
  // usually in by the time its connection is accepted.
  ReadResult fill() {
    char chunk[kReadChunk];
    while (true) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        pending_.append(chunk, static_cast<std::size_t>(got));
        return ReadResult::Line;
      }
      if (got == 0) {
        at_end_ = true;
        return ReadResult::Line;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::Error;
      const ReadResult readable = wait_readable();
      if (readable != ReadResult::Line) return readable;
    }
  }

  int fd_;
  const Limits& limits_;
  SilenceAllowance silence_;
  Clock::time_point deadline_;
  std::string pending_;
  bool at_end_ = false;
};

struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> range;
  int host_lines = 0;
  std::string host;  // the last Host value, trimmed
  int origin_lines = 0;
  std::string origin;  // the last Origin value, trimmed
};

// Splits at runs of White_Space, dropping empty pieces (valid UTF-8 in).
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto code_point = utf8::decode_next(text, pos);
    const bool blank = code_point && utf8::is_white_space(*code_point);
    if (blank) {
      if (start) pieces.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!start) {
      start = at;
    }
  }
  if (start) pieces.push_back(text.substr(*start));
  return pieces;
}

bool starts_with_lower(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  return utf8::ascii_lower(line.substr(0, prefix.size())) == prefix;
}

// Reads the request line and the header block. None: close without answer.
std::optional<Request> read_request(int fd, const Limits& limits, SilenceAllowance silence) {
  LineReader reader(fd, limits, std::move(silence));
  std::string line;
  if (reader.read_line(line) != ReadResult::Line) return std::nullopt;
  if (!utf8::is_valid(line)) return std::nullopt;
  const auto pieces = split_white_space(line);
  if (pieces.size() < 2) return std::nullopt;
  Request request;
  request.method = pieces[0];
  request.target = pieces[1];

  for (int count = 0;; ++count) {
    const ReadResult result = reader.read_line(line);
    if (result == ReadResult::TooLong || result == ReadResult::Deadline) return std::nullopt;
    // End of stream, a timeout or a read error just ends the header block.
    if (result != ReadResult::Line || line.empty() || !utf8::is_valid(line)) break;
    if (count >= limits.max_header_lines) return std::nullopt;
    if (starts_with_lower(line, "range:")) {
      request.range = std::string(utf8::trim(std::string_view(line).substr(6)));
    } else if (starts_with_lower(line, "host:")) {
      ++request.host_lines;
      request.host = std::string(utf8::trim(std::string_view(line).substr(5)));
    } else if (starts_with_lower(line, "origin:")) {
      ++request.origin_lines;
      request.origin = std::string(utf8::trim(std::string_view(line).substr(7)));
    }
  }
  return request;
}

// Exactly one Host header, naming this server on the loopback interface.
bool host_allowed(const Request& request, uint16_t port) {
  if (request.host_lines != 1) return false;
  const std::string suffix = ":" + std::to_string(port);
  const std::string host = utf8::ascii_lower(request.host);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

// No Origin header (a plain load, or a client outside any browser), or one
// naming the app's own page. Any other page, "null" included, may not read
// the library; with no page origin configured no page may.
bool origin_allowed(const Request& request, std::string_view page_origin) {
  if (request.origin_lines == 0) return true;
  return request.origin_lines == 1 && !page_origin.empty() && request.origin == page_origin;
}

// ----------------------------------------------------------------- routes

// The answer for a file that was not opened: a link or a place outside the
// folders is refused, a file that is not there (or not a regular file) is
// not found, and any other failure (no permission, out of descriptors) is
// the server's.
void write_refusal(int fd, std::string_view cors, const file_system::OpenRefusal& refusal) {
  switch (refusal.kind) {
    case file_system::OpenRefusal::Link:
    case file_system::OpenRefusal::Outside: return forbidden(fd, cors);
    case file_system::OpenRefusal::Missing:
    case file_system::OpenRefusal::NotRegular: return not_found(fd, cors);
    case file_system::OpenRefusal::Failed: break;
  }
  // A name the system cannot resolve (too long, a loop of folder links)
  // names no file.
  if (refusal.error == ENAMETOOLONG || refusal.error == ELOOP) return not_found(fd, cors);
  server_error(fd, cors);
}

// Opens the file to serve and decides on the opened file whether it may go
// out; the bytes come from that descriptor only. False when the answer for
// a file that was not opened has been written instead.
bool open_served_file(int fd, std::string_view cors, const std::string& path, file_system::KeptFolders& folders,
                      file_system::OpenFault open_fault, file_system::OpenedFile& file) {
  auto opened = folders.open_within(path, open_fault);
  if (!opened) {
    write_refusal(fd, cors, opened.error());
    return false;
  }
  file = std::move(*opened);
  return true;
}

void serve_art(int fd, std::string_view cors, const std::string& name, bool head, file_system::OpenFault open_fault) {
  if (!art_cache_names::parse(name)) {
    write_error(fd, cors, 400, "Invalid art filename");
    return;
  }
  const std::string cache = album_art::get_art_cache_dir().string();
  shared().art_folder.keep(std::span(&cache, 1));
  file_system::OpenedFile file;
  if (!open_served_file(fd, cors, file_system::join_name(cache, name), shared().art_folder, open_fault, file)) return;
  const auto type = image_mime_for_ext(file_name::extension(std::filesystem::path(name)));
  // A Range header is ignored here: art is always the whole file.
  if (!send_all(fd, art_header(cors, type, file.size()), !head && file.size() > 0)) return;
  if (!head) stream_bytes(file.fd(), fd, 0, file.size());
}

void serve_audio(int fd, std::string_view cors, const std::string& path, const std::optional<std::string>& range,
                 bool head, file_system::OpenFault open_fault) {
  // A NUL would cut the path short in every system call.
  if (path.find('\0') != std::string::npos) return not_found(fd, cors);
  file_system::OpenedFile file;
  if (!open_served_file(fd, cors, path, shared().folders, open_fault, file)) return;
  const std::string extension = file_name::extension(std::filesystem::path(path));
  if (!is_served_audio_extension(extension)) return forbidden(fd, cors);
  const auto type = mime_for_ext(extension);

  if (!range) {
    if (!send_all(fd, whole_audio_header(cors, type, file.size()), !head && file.size() > 0)) return;
    if (!head) stream_bytes(file.fd(), fd, 0, file.size());
    return;
  }
  const auto span = parse_range(*range, file.size());
  if (!span) {
    (void)send_all(fd, unsatisfiable_header(file.size()));
    return;
  }
  const auto [start, end] = *span;
  if (!send_all(fd, range_audio_header(cors, type, start, end, file.size()), !head)) return;
  if (!head) stream_bytes(file.fd(), fd, start, end - start + 1);
}

void answer(int fd, const Request& request, const Listener& listener) {
  const std::string_view cors = listener.cors_line;
  const bool head = request.method == "HEAD";
  if (!origin_allowed(request, listener.limits.page_origin)) return forbidden(fd, cors);
  if (request.method == "OPTIONS") return write_preflight(fd, cors);
  if (request.method != "GET" && !head) return write_error(fd, cors, 405, "Method Not Allowed");
  if (!host_allowed(request, listener.port)) return forbidden(fd, cors);

  std::string decoded = decode_target(request.target);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  if (decoded.empty()) return write_error(fd, cors, 400, "No path");
  std::string slash_form = decoded;
  std::replace(slash_form.begin(), slash_form.end(), '\\', '/');
  if (has_dot_dot_segment(slash_form)) return forbidden(fd, cors);
  const file_system::OpenFault open_fault = listener.limits.open_fault;
  if (slash_form.starts_with("art/")) return serve_art(fd, cors, slash_form.substr(4), head, open_fault);
  serve_audio(fd, cors, decoded, request.range, head, open_fault);
}

void set_timeout(int fd, int option, std::chrono::milliseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Half-closes, reads for a short bounded while, so unread request bytes do
// not turn the close into a reset that could discard the answer.
void finish_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kDrainTime;
  std::size_t drained = 0;
  char sink[kReadChunk];
  while (drained < kDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  ::close(fd);
}

// The connection's request head is in (or will never be): it can no longer
// be closed to make room.
void head_done(Listener& listener, int fd) {
  std::lock_guard<std::mutex> hold(listener.mutex);
  listener.unread.erase(fd);
}

// At the limit: ends the connections that have waited longest for their
// request heads (a few at once, so a flood of new connections does not wait
// for one closing thread each), and waits briefly until a slot is free.
// False when every connection is being answered (or no slot came free in
// time).
bool make_room(Listener& listener, std::unique_lock<std::mutex>& hold) {
  if (listener.unread.empty()) return false;
  for (int closed = 0; closed < kRoomBatch && !listener.unread.empty(); ++closed) {
    const auto oldest = std::min_element(listener.unread.begin(), listener.unread.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    // Its thread sees the end of the stream and closes the descriptor; it
    // is still open here, as its entry was.
    ::shutdown(oldest->first, SHUT_RDWR);
    listener.unread.erase(oldest);
  }
  return listener.slot_freed.wait_for(hold, kRoomWait, [&] { return !listener.crowded(); });
}

void handle_client(int fd, Listener& listener) {
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  // Reads wait in poll() with their own allowance; only writes need a
  // timeout of the socket's own.
  set_timeout(fd, SO_SNDTIMEO, listener.limits.write_timeout);
  // While the server is at its limit a silent connection is given less time.
  const SilenceAllowance silence = [&listener] {
    return listener.crowded() ? listener.limits.crowded_read_timeout : listener.limits.read_timeout;
  };
  std::optional<Request> request;
  try {
    request = read_request(fd, listener.limits, silence);
  } catch (...) {
    // Out of memory while reading: the connection just ends.
  }
  head_done(listener, fd);
  if (!request) {
    ::close(fd);
    return;
  }
  try {
    answer(fd, *request, listener);
  } catch (...) {
    // Out of memory while building an answer: the connection just ends.
  }
  finish_connection(fd);
}

bool spawn_detached(void* (*body)(void*), void* argument, std::size_t stack_size, int& error) {
  pthread_attr_t attr;
  error = ::pthread_attr_init(&attr);
  if (error != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) ::pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  error = ::pthread_create(&thread, &attr, body, argument);
  ::pthread_attr_destroy(&attr);
  return error == 0;
}

int accept_connection(int listen_fd) {
#if defined(__linux__)
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

int open_stream_socket() {
#if defined(__linux__)
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

void* connection_thread(void* raw);

// Starts a connection thread that goes to accept(); the caller has counted
// it in `threads` and `accepting`. False when no thread could be started.
bool start_connection_thread(Listener& listener, int& error) {
  return spawn_detached(connection_thread, &listener, listener.limits.thread_stack, error);
}

// Takes a slot for a connection just accepted by this thread, which leaves
// accept() to answer it: at the limit it makes room first. When fewer than
// kSpareThreads are left at accept(), new ones are started. False when there
// is no room: the connection is to be closed, and this thread stays at
// accept().
bool admit(Listener& listener, int fd) {
  int successors = 0;
  {
    std::unique_lock<std::mutex> hold(listener.mutex);
    if (listener.crowded() && !make_room(listener, hold)) return false;
    listener.active.fetch_add(1);
    shared().active.fetch_add(1);
    listener.unread.emplace(fd, Clock::now());
    --listener.accepting;
    // Never more threads than connections that can be served plus the spares.
    while (listener.accepting < kSpareThreads && listener.threads < listener.limits.max_connections + kSpareThreads) {
      ++listener.accepting;
      ++listener.threads;
      ++successors;
    }
  }
  for (; successors > 0; --successors) {
    int error = 0;
    if (!start_connection_thread(listener, error)) {
      // No thread for them: the threads there are go on taking connections.
      std::lock_guard<std::mutex> hold(listener.mutex);
      listener.accepting -= successors;
      listener.threads -= successors;
      break;
    }
  }
  return true;
}

void connection_done(Listener& listener) {
  // The process-wide count first: the slot may be taken again at once.
  shared().active.fetch_sub(1);
  {
    std::lock_guard<std::mutex> hold(listener.mutex);
    listener.active.fetch_sub(1);
    ++listener.accepting;
  }
  listener.slot_freed.notify_all();
}

// Whether this thread, idle at accept() for kIdleThreadKeep, ends: it does
// unless that would leave fewer than the spares there.
bool idle_thread_ends(Listener& listener) {
  std::lock_guard<std::mutex> hold(listener.mutex);
  if (listener.accepting <= kSpareThreads) return false;
  --listener.accepting;
  --listener.threads;
  return true;
}

void* connection_thread(void* raw) {
  Listener& listener = *static_cast<Listener*>(raw);
  while (true) {
    const int fd = accept_connection(listener.fd);
    if (fd < 0) {
      // The listener's receive timeout: nothing came for kIdleThreadKeep.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (idle_thread_ends(listener)) return nullptr;
      } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    if (!admit(listener, fd)) {
      ::close(fd);
      continue;
    }
    handle_client(fd, listener);
    connection_done(listener);
  }
}

}  // namespace

// ------------------------------------------------------------------ public

Result<uint16_t> start(const Limits& limits) {
  // sendfile() has no MSG_NOSIGNAL: a client that goes away mid-answer must
  // not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const int fd = open_stream_socket();
  if (fd < 0) return Err("Failed to bind audio server: " + last_os_error_text());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const std::string error = last_os_error_text();
    ::close(fd);
    return Err("Failed to bind audio server: " + error);
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const std::string error = last_os_error_text();
    ::close(fd);
    return Err("Failed to read audio server address: " + error);
  }
  // A thread waiting at accept() wakes after this long without a
  // connection, to end when it is not the last one there.
  set_timeout(fd, SO_RCVTIMEO, kIdleThreadKeep);
  // Lives as long as the process, like the threads that use it.
  auto* listener = new Listener();
  listener->fd = fd;
  listener->port = ntohs(address.sin_port);
  listener->limits = limits;
  if (!limits.page_origin.empty()) listener->cors_line = "Access-Control-Allow-Origin: " + limits.page_origin + "\r\n";
  listener->threads = 1;
  listener->accepting = 1;
  int error = 0;
  if (!start_connection_thread(*listener, error)) {
    ::close(fd);
    delete listener;
    return Err("failed to spawn thread: " + os_error_text(error));
  }
  return listener->port;
}

void set_allowed_folders(std::vector<std::string> folders) { shared().folders.replace(std::move(folders)); }

Status set_allowed_folders_from(db::Database& database) {
  auto folders = database.list_music_folders();
  if (!folders) return Err(folders.error());
  std::vector<std::string> paths;
  paths.reserve(folders->size());
  for (auto& folder : *folders) paths.push_back(std::move(folder.path));
  set_allowed_folders(std::move(paths));
  return Ok();
}

std::vector<std::string> allowed_folders() { return shared().folders.folders(); }

int active_connections() { return shared().active.load(); }

}  // namespace velquin::audio_server
