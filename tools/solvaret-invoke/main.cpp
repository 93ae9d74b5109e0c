// solvaret-invoke: the headless harness. Starts the back end as the app does
// (same per-user data folder), then runs the line protocol on stdin/stdout;
// see app/invoke_protocol.h or --help.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/invoke_protocol.h"
#include "app/lib.h"
#include "common/worker.h"

namespace {

bool parse_seconds(const char* text, long& seconds) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  seconds = std::strtol(text, &end, 10);
  return *end == '\0' && seconds >= 0;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "solvaret-invoke: %s\n%s", message.c_str(), velquin::invoke::kProtocolHelp);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velquin::invoke::ProtocolOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(velquin::invoke::kProtocolHelp, stdout);
      return 0;
    }
    if (arg == "--wait-seconds") {
      long seconds = 0;
      if (i + 1 >= argc || !parse_seconds(argv[i + 1], seconds)) {
        return usage_error("--wait-seconds needs a whole number of seconds");
      }
      // Saturate: a bound beyond what milliseconds hold means "wait as long as it takes".
      constexpr long kMaxSeconds = std::chrono::milliseconds::max().count() / 1000;
      options.worker_wait = seconds > kMaxSeconds ? std::chrono::milliseconds::max()
                                                  : std::chrono::milliseconds(std::chrono::seconds(seconds));
      ++i;
      continue;
    }
    return usage_error("unknown argument " + std::string(arg));
  }

  // A reader that goes away ends the output, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto state = velquin::lib::start_backend_or_exit();
  velquin::commands::CommandTable table;
  velquin::commands::register_commands(table);

  std::ios::sync_with_stdio(false);
  const int code = velquin::invoke::run_protocol(
      std::cin, [](std::string_view bytes) { return velquin::events::write_all(1, bytes); }, table, state, options);
  // Workers that outlived the wait are never joined: leave without running
  // static destructors under them.
  velquin::worker::exit_after_flush(code);
}
