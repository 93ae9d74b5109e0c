// fake_services: the fake online services as a program of their own, for
// tests that drive the real application in another process.
//
//   fake_services [--tls] [--routes FILE]
//
// Listens on 127.0.0.1 at a port the system chooses, prints one line
// {"port":N} (with --tls also "ca_file") on stdout, logs each request as one
// JSON line on stderr, and stops when stdin closes. FILE holds a JSON array
// of routes: {"host", "path_prefix", "tls", "status", "content_type" (null: none),
// "headers" ([[name, value], ...]), "body", "body_file", "generated_jpeg",
// "gzip", "content_length", "delay_ms", "cut_after", "stall_after",
// "no_answer"}; unrouted requests answer 404.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/file_read.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "support/fake_services.h"

namespace {

using velquin::json_fields::Value;
using velquin::testing::FakeRoute;

FakeRoute route_of(const Value& entry) {
  FakeRoute route;
  route.host = entry.value("host", "");
  route.path_prefix = entry.value("path_prefix", "/");
  if (entry.contains("tls")) route.tls = entry["tls"].get<bool>();
  route.status = entry.value("status", 200);
  if (entry.contains("content_type")) {
    const Value& type = entry["content_type"];
    route.content_type = type.is_null() ? std::nullopt : std::optional<std::string>(type.get<std::string>());
  }
  for (const auto& header : entry.value("headers", Value::array())) {
    route.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
  }
  route.body = entry.value("body", "");
  route.body_file = entry.value("body_file", "");
  if (entry.contains("generated_jpeg")) route.generated_jpeg = entry["generated_jpeg"].get<std::size_t>();
  route.gzip = entry.value("gzip", false);
  if (entry.contains("content_length")) route.content_length = entry["content_length"].get<std::uint64_t>();
  route.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  if (entry.contains("cut_after")) route.cut_after = entry["cut_after"].get<std::size_t>();
  if (entry.contains("stall_after")) route.stall_after = entry["stall_after"].get<std::size_t>();
  route.no_answer = entry.value("no_answer", false);
  return route;
}

void log_request(const velquin::testing::FakeRequest& request) {
  velquin::json::Json line = {{"connection", request.connection},
                              {"tls", request.tls},
                              {"method", request.method},
                              {"target", request.target},
                              {"host", request.hosts},
                              {"user_agent", request.user_agents},
                              {"accept", request.accepts},
                              {"accept_encoding", request.accept_encodings}};
  const std::string text = velquin::json::dump(line) + "\n";
  std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  velquin::testing::FakeServicesOptions options;
  std::string routes_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--routes" && i + 1 < argc) {
      routes_file = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake_services [--tls] [--routes FILE]\n");
      return 2;
    }
  }
  try {
    velquin::testing::FakeServices services(options);
    if (!routes_file.empty()) {
      auto text = velquin::file_read::read_whole_file(routes_file);
      if (!text) throw std::runtime_error(routes_file + ": " + text.error());
      for (const auto& entry : Value::parse(*text)) services.add_route(route_of(entry));
    }
    services.on_request(log_request);
    velquin::json::Json ready = {{"port", services.port()}};
    if (options.tls) ready["ca_file"] = services.ca_file().string();
    std::printf("%s\n", velquin::json::dump(ready).c_str());
    std::fflush(stdout);
    // Runs until whoever started it closes stdin.
    for (std::string line; std::getline(std::cin, line);) {
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fake_services: %s\n", error.what());
    return 1;
  }
  return 0;
}
