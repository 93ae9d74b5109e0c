/*
 * Turns lines of JSON input into command calls and writes answers, events and the ready line
 * through one LineWriter, so each line comes out whole. parse_request checks a line, the
 * dispatcher runs the command, and answer_line builds the text that its callback pushes; events
 * reach the same writer through a LineEventSink. The shutdown order matters: drain the dispatcher,
 * wait for the workers, close the sink, then flush. The writer is declared first because the
 * callbacks and the sink refer to it without owning it.
 */
#include "app/invoke_protocol.h"

#include <iostream>
#include <optional>
#include <string_view>

#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/worker.h"

namespace velquin::invoke {

// The default of 600 seconds quoted here repeats ProtocolOptions::worker_wait; change the two
// together.
const char* const kProtocolHelp =
    "usage: solvaret-invoke [--wait-seconds N]\n"
    "\n"
    "Runs Solvaret's commands headlessly on the user's library database\n"
    "($XDG_DATA_HOME/velquin, else ~/.local/share/velquin). One compact JSON\n"
    "object per line:\n"
    "\n"
    "  stdout first:  {\"ready\":{\"media_port\":N}}        (null until the media server runs)\n"
    "  stdin:         {\"cmd\":NAME,\"args\":{...}}          (\"args\" missing = {}; blank lines skipped)\n"
    "  per command:   {\"cmd\":NAME,\"ok\":ANSWER}  or  {\"cmd\":NAME,\"err\":\"TEXT\"}\n"
    "  per event:     {\"event\":NAME,\"payload\":PAYLOAD}\n"
    "  bad line:      {\"cmd\":null,\"err\":\"invalid input line: ...\"}\n"
    "\n"
    "An unknown command name answers err \"command NAME not found\".\n"
    "At end of input it waits until no sync, transfer or art-fix worker runs\n"
    "(at most --wait-seconds, default 600), prints the remaining events and\n"
    "exits 0; when the bound passes first it writes \"workers still running: N\"\n"
    "to stderr and exits 0 as well.\n";

namespace {

using json::Json;

struct Request {
  std::string name;
  commands::Payload args;
};

// Strips nlohmann's "[json.exception.parse_error.101] " tag from a message.
std::string plain_message(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// Gives either a request with a string name or the error text that ends up in the "bad line"
// answer; a parse exception does not leave this function.
Result<Request> parse_request(const std::string& line) {
  commands::Payload value;
  try {
    value = commands::Payload::parse(line);
  } catch (const commands::Payload::exception& e) {
    return Err(plain_message(e.what()));
  }
  if (!value.is_object()) return Err("expected a JSON object");
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return Err("expected \"cmd\" to be a string");
  Request request{cmd->get<std::string>(), commands::Payload::object()};
  // Only a missing "args" becomes {}. A value that is present is handed on as it stands, so
  // "args":null reaches the command as null.
  if (auto args = value.find("args"); args != value.end()) request.args = std::move(*args);
  return request;
}

// An empty line counts as blank, and so does the lone '\r' that getline leaves of an empty line
// with CRLF ending.
bool is_blank(const std::string& line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

std::string answer_line(const std::string& name, commands::Outcome outcome) {
  // {"cmd":NAME,"ok":ANSWER} or {"cmd":NAME,"err":TEXT}, the answer spliced
  // in as text (it may come written already).
  std::string line = "{\"cmd\":";
  json::append_quoted(line, name);
  if (outcome.kind == commands::Outcome::Kind::Ok) {
    line += ",\"ok\":";
    // The answer is already JSON, so it goes in unquoted: name "x" with answer [1] gives
    // {"cmd":"x","ok":[1]}. The outcome is used up here; the error branch is the only one that
    // reads it afterwards.
    line += std::move(outcome).answer_text();
  } else {
    line += ",\"err\":";
    json::append_quoted(line, outcome.error);
  }
  line += '}';
  return line;
}

int run_protocol(std::istream& input, events::LineWriter::WriteFn output, const commands::CommandTable& table,
                 const std::shared_ptr<lib::AppState>& state, const ProtocolOptions& options) {
  std::ostream& diagnostics = options.diagnostics != nullptr ? *options.diagnostics : std::cerr;
  events::LineWriter writer(std::move(output));

  Json ready = Json::object();
  ready["ready"]["media_port"] = state && state->audio_server_port ? Json(*state->audio_server_port) : Json(nullptr);
  // Pushed before the sink and the dispatcher exist, so no event or answer can come ahead of the
  // ready line.
  writer.push(json::dump(ready));

  auto sink = std::make_shared<events::LineEventSink>(writer);
  {
    // The inner block ends the dispatcher before the wait for workers begins.
    commands::Dispatcher dispatcher(table, commands::CommandContext{state, sink});
    std::string line;
    while (std::getline(input, line)) {
      if (is_blank(line)) continue;
      auto request = parse_request(line);
      if (!request) {
        dispatcher.post(commands::Outcome::failed("invalid input line: " + request.error()),
                        [&writer](const commands::Outcome& outcome) {
                          Json bad = Json::object();
                          bad["cmd"] = nullptr;
                          bad["err"] = outcome.error;
                          writer.push(json::dump(bad));
                        });
        continue;
      }
      // The callback keeps its own copy of the name, since the request ends with this turn of the
      // loop and the answer may come later.
      dispatcher.submit(request->name, std::move(request->args),
                        [&writer, name = request->name](commands::Outcome outcome) {
                          writer.push(answer_line(name, std::move(outcome)));
                        });
    }
    // Must come before wait_idle: a command still pending could start a worker after the wait had
    // already found none.
    dispatcher.drain();
  }

  if (!worker::wait_idle(options.worker_wait)) {
    // Puts the lines queued so far in the output before the diagnostic appears. The count is read
    // afresh afterwards, so it can be lower than when the limit passed.
    writer.flush();
    diagnostics << "workers still running: " << worker::running_count() << '\n';
    diagnostics.flush();
  }
  // Workers still running keep their clone of the sink; from here on their
  // events go nowhere instead of to a writer that is about to end.
  sink->close();
  writer.flush();
  return 0;
}

int run_protocol(std::istream& input, std::ostream& output, const commands::CommandTable& table,
                 const std::shared_ptr<lib::AppState>& state, const ProtocolOptions& options) {
  return run_protocol(
      input,
      [&output](std::string_view bytes) {
        // Runs on the writer's thread. Flushing after each line lets a reader at the other end of
        // a pipe see an answer at once, and a failed stream returns false, which makes the
        // LineWriter drop the later lines.
        output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        output.flush();
        return static_cast<bool>(output);
      },
      table, state, options);
}

}  // namespace velquin::invoke
