#pragma once
// Drives the real command table through the harness protocol, in process:
// lines in, answer lines out, compared byte for byte. The state is a real
// library database under the test's own XDG_DATA_HOME and lives for the
// whole test, so several runs see each other's rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/invoke_protocol.h"
#include "app/lib.h"
#include "support/temp_env.h"

namespace velquin::testing {

class CommandHarness : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    commands::register_commands(table_);
    auto started = lib::start_backend();
    ASSERT_TRUE(started) << started.error();
    state_ = *started;
  }

  // Runs the lines (one command each) and answers every output line but the
  // ready line, events included, in order.
  std::vector<std::string> run(const std::vector<std::string>& lines,
                               std::chrono::milliseconds worker_wait = std::chrono::seconds(120)) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    std::istringstream in(input);
    std::ostringstream out, diagnostics;
    invoke::run_protocol(in, out, table_, state_, invoke::ProtocolOptions{worker_wait, &diagnostics});
    std::vector<std::string> output;
    std::istringstream answers(out.str());
    std::string line;
    std::getline(answers, line);  // the ready line
    while (std::getline(answers, line)) output.push_back(line);
    return output;
  }

  // One command's answer line.
  std::string call(const std::string& line) {
    auto output = run({line});
    return output.empty() ? std::string() : output.front();
  }

  // A {"cmd":..,"args":..} line.
  static std::string line(const std::string& cmd, const std::string& args = "{}") {
    return "{\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
  }

  // The expected answer lines.
  static std::string ok(const std::string& cmd, const std::string& value) {
    return "{\"cmd\":\"" + cmd + "\",\"ok\":" + value + "}";
  }
  static std::string err(const std::string& cmd, const std::string& text) {
    return "{\"cmd\":\"" + cmd + "\",\"err\":\"" + text + "\"}";
  }

  // SQLite's datetime('now') texts replaced by "<time>", so answers carrying
  // creation times still compare byte for byte.
  static std::string mask_times(const std::string& text) {
    static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    return std::regex_replace(text, time, "<time>");
  }

  // A JSON string literal of a path or other text (quotes and backslashes
  // escaped; the tests' paths hold nothing else that needs escaping).
  static std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // One tagged audio file made by ffmpeg from a sine tone: the format
  // follows the extension; tags as ffmpeg "-metadata key=value" pairs.
  static void make_audio(const std::filesystem::path& path,
                         const std::vector<std::pair<std::string, std::string>>& tags, double seconds = 0.3,
                         int frequency = 440) {
    std::filesystem::create_directories(path.parent_path());
    std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=" +
                          std::to_string(frequency) + ":duration=" + std::to_string(seconds) + "'";
    for (const auto& [key, value] : tags) command += " -metadata '" + key + "=" + value + "'";
    command += " '" + path.string() + "'";
    ASSERT_EQ(run_shell(command), 0) << command;
  }

  commands::CommandTable table_;
  std::shared_ptr<lib::AppState> state_;
};

}  // namespace velquin::testing
