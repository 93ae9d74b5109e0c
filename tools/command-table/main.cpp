// command-table: writes the dispatcher's command table and the event names as
// JSON, for the page's own list of commands and events to be checked against.
//   command-table [OUT]   (standard output without OUT)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "common/event_sink.h"
#include "common/json.h"

int main(int argc, char** argv) {
  using namespace velquin;
  commands::CommandTable table;
  commands::register_commands(table);
  json::Json document = json::Json::object();
  document["commands"] = commands::describe(table);
  document["events"] = json::Json::array({std::string(events::kSyncProgress), std::string(events::kTransferProgress),
                                          std::string(events::kArtFixProgress)});
  const std::string text = json::dump_pretty(document) + "\n";
  if (argc < 2) {
    std::cout << text;
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "command-table: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
