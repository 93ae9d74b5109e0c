#pragma once
// The loopback media server: HTTP/1.1 on 127.0.0.1 at a port the system
// picks, one request per connection, from which the page streams library
// audio (with a single byte range, so it can seek) and loads cached art.
//
//   GET|HEAD /art/<name>.jpg        a file of the artwork cache (whole file)
//   GET|HEAD /<percent-encoded path> a library audio file inside a music folder
//   OPTIONS <anything>              the CORS preflight
//
// Only the app's own page may read answers across origins: they carry
// "Access-Control-Allow-Origin: <page_origin>" (no such header when no page
// origin is set), and a request whose Origin header names anything else
// (any other web page the user has open, "null", two Origin headers) is
// refused with 403 "Forbidden", the preflight included. A request without an
// Origin header (the page's <audio>/<img> loads, command-line clients) is
// served as before.
//
// The answers are fixed to the byte (see the writers in audio_server.cpp):
// CRLF line ends, headers in a fixed order, no Date or Server header, and
// "Connection: close" on every answer.
//
// Limits against local abuse: at most `max_connections` connections at once
// (at the limit a new connection takes the place of the one that has waited
// longest for its request head, which is closed; when every connection is
// being answered the new one is closed at once), a silent connection is
// closed after `read_timeout` (`crowded_read_timeout` while at the limit),
// the request line and headers must arrive within `request_deadline`, lines are at most `max_line` bytes and a
// request has at most `max_header_lines` header lines; beyond any of these
// the connection is closed without an answer. A GET or HEAD must carry
// exactly one Host header naming the loopback address or "localhost" with
// the server's port, so a web page reached through a rebound DNS name
// cannot read the library.
//
// The server keeps its own copy of the music-folder list behind its own lock
// (rank lock_rank::kMediaFolders). It never takes the database lock; code
// that changes the folders holds the database, then this list.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"

namespace velquin::db {
class Database;
}

namespace velquin::audio_server {

struct Limits {
  int max_connections = 256;
  std::chrono::milliseconds request_deadline{10'000};
  std::chrono::milliseconds read_timeout{5'000};
  // The read timeout while `max_connections` are open.
  std::chrono::milliseconds crowded_read_timeout{1'000};
  std::chrono::milliseconds write_timeout{30'000};
  std::size_t max_line = 8 * 1024;
  int max_header_lines = 100;
  std::size_t thread_stack = 256 * 1024;
  // The origin the app's page is served from ("scheme://host"); empty: no
  // page may read across origins.
  std::string page_origin;
  // The opens of this listener's files go through it (see
  // file_system::OpenFault); tests fail chosen opens here. Null: plain opens.
  file_system::OpenFault open_fault = nullptr;
};

// Binds 127.0.0.1:0, starts the accept thread (never joined) and answers the
// port. Errors: "Failed to bind audio server: <system error>", "Failed to read
// audio server address: ...", "failed to spawn thread: ...". Also makes the
// process ignore SIGPIPE: a client that goes away must end one answer, never
// the process (programs started through common/process get the default back).
Result<uint16_t> start(const Limits& limits = {});

// Replaces the list of music folders whose files the audio route serves.
void set_allowed_folders(std::vector<std::string> folders);

// Reads the music folders from the database and makes them the served list;
// the caller holds the database lock. When the read fails the list stays as
// it was (empty at start-up) and the error is answered. The folder commands
// call this after every successful change, while they still hold the
// database, and answer as they would have whatever it says.
Status set_allowed_folders_from(db::Database& database);

// A copy of the current list.
std::vector<std::string> allowed_folders();

// Connections being served right now, over every started listener.
int active_connections();

}  // namespace velquin::audio_server
