#pragma once
// The headless harness protocol: drives the command table from lines of JSON,
// for tests, benchmarks and use by hand. One compact JSON object per line:
//
//   first:        {"ready":{"media_port":N}}      (null while no media server runs)
//   input:        {"cmd":NAME,"args":{...}}       ("args" missing = {}; blank lines skipped)
//   per command:  {"cmd":NAME,"ok":ANSWER}  or  {"cmd":NAME,"err":"TEXT"}
//   per event:    {"event":NAME,"payload":PAYLOAD}
//   bad line:     {"cmd":null,"err":"invalid input line: ..."}
//
// At the end of input it waits for every call to be answered and for the
// worker threads (sync, transfer, art fix) to end, bounded by a wait limit,
// prints the remaining events and returns 0. When the limit passes first it
// writes "workers still running: N" to the diagnostics stream.
#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/events.h"

namespace velquin::lib {
struct AppState;
}
namespace velquin::commands {
class CommandTable;
struct Outcome;
}  // namespace velquin::commands

namespace velquin::invoke {

struct ProtocolOptions {
  std::chrono::milliseconds worker_wait{std::chrono::seconds(600)};
  std::ostream* diagnostics = nullptr;  // stderr when null
};

extern const char* const kProtocolHelp;

// The line answering one command: {"cmd":NAME,"ok":ANSWER} or
// {"cmd":NAME,"err":TEXT}.
std::string answer_line(const std::string& name, commands::Outcome outcome);

int run_protocol(std::istream& input, events::LineWriter::WriteFn output, const commands::CommandTable& table,
                 const std::shared_ptr<lib::AppState>& state, const ProtocolOptions& options);

// The same, writing lines to a stream.
int run_protocol(std::istream& input, std::ostream& output, const commands::CommandTable& table,
                 const std::shared_ptr<lib::AppState>& state, const ProtocolOptions& options);

}  // namespace velquin::invoke
