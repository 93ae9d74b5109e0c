/*
 * Checks the line protocol at two levels: run_protocol called directly on string streams, and the
 * built program run through the shell. The direct tests use a small command table whose handlers
 * echo, fail or start workers, and the workers send events through the context's app. Once the
 * input ends, run_protocol waits for running workers up to a given bound and then closes the
 * output, so the tests compare both the lines and the time taken. A gate shared with the longest
 * worker lets a test release it early. The program tests look at exit code, both output streams
 * and the library file created.
 */
#include "app/invoke_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/dispatcher.h"
#include "app/events.h"
#include "app/lib.h"
#include "common/worker.h"
#include "support/gate.h"
#include "support/temp_env.h"

namespace velquin::invoke {
namespace {

using commands::Args;
using commands::CommandContext;
using commands::CommandTable;
using commands::Lane;
using json::Json;
using testing::Gate;

// Keeps empty lines, so a stray blank line in the output would show up in a comparison. A missing
// newline at the very end would not.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The gate is shared because the handler and its worker each keep a copy: the worker may still be
// waiting on it after run_protocol has returned.
CommandTable test_table(const std::shared_ptr<Gate>& gate) {
  CommandTable table;
  // Arguments are read by their position in the declared list, so index 0 is "id". A missing or
  // wrongly typed id is answered with an error and no handler result.
  table.add({"echo_id",
             {commands::int64_param("id")},
             Lane::Ordinary,
             [](const CommandContext&, const Args& a) -> Result<Json> { return Json(a.int64(0)); }});
  table.add({"fail", {}, Lane::Ordinary, [](const CommandContext&, const Args&) -> Result<Json> {
               return Err("Device not found");
             }});
  // Starts a worker that works for 2 s and then reports once.
  table.add({"start_two_second_worker", {}, Lane::Ordinary, [](const CommandContext& c, const Args&) -> Result<Json> {
               // The worker outlives this call, so it captures its own copy of app and not the
               // context reference.
               auto app = c.app;
               auto started = worker::spawn("slow", [app] {
                 std::this_thread::sleep_for(std::chrono::seconds(2));
                 app->emit(events::kSyncProgress, Json::object({{"status", "completed"}}));
               });
               // A thread that could not be started becomes an "err" answer; a plain null would
               // promise an event that never comes.
               if (!started) return Err(started.error());
               return Json(nullptr);
             }});
  // Starts a worker that runs up to 5 s, or until the test opens the gate.
  table.add(
      {"start_five_second_worker", {}, Lane::Ordinary, [gate](const CommandContext& c, const Args&) -> Result<Json> {
         auto app = c.app;
         auto started = worker::spawn("long", [app, gate] {
           // Returns early once the gate opens, so a test need not sit out the full 5 s.
           gate->wait_for(std::chrono::seconds(5));
           app->emit(events::kTransferProgress, Json::object({{"phase", "all_done"}}));
         });
         if (!started) return Err(started.error());
         return Json(nullptr);
       }});
  return table;
}

// Ten lines go in, two of them blank. The blank ones get no answer, so eight answers follow the
// ready line. "fail" is sent a list as its args and still runs, as it declares no parameters.
TEST(InvokeProtocol, AnswersEachLineInOrder) {
  std::istringstream input(
      "{\"cmd\":\"echo_id\",\"args\":{\"id\":5}}\n"
      "\n"
      "   \n"
      "{\"cmd\":\"echo_id\",\"args\":{\"id\":1.5}}\n"
      "{\"cmd\":\"echo_id\"}\n"
      "{\"cmd\":\"fail\",\"args\":[]}\n"
      "{\"cmd\":\"no_such_command\"}\n"
      "not json\n"
      "[\"echo_id\"]\n"
      "{\"args\":{}}\n");
  std::ostringstream output, diagnostics;
  CommandTable table = test_table(std::make_shared<Gate>());
  // The result is 0 although most of the lines fail: a refused command is part of the protocol,
  // not a failure of the run.
  EXPECT_EQ(run_protocol(input, output, table, nullptr, ProtocolOptions{std::chrono::seconds(5), &diagnostics}), 0);
  const std::vector<std::string> expected = {
      R"({"ready":{"media_port":null}})",
      R"({"cmd":"echo_id","ok":5})",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one expected line, split to fit
      R"({"cmd":"echo_id","err":"invalid args `id` for command `echo_id`: expected a 64-bit signed integer )"
      R"((-9223372036854775808 to 9223372036854775807), found the floating-point number 1.5"})",
      R"({"cmd":"echo_id","err":"invalid args `id` for command `echo_id`: missing required key id"})",
      R"({"cmd":"fail","err":"Device not found"})",
      R"({"cmd":"no_such_command","err":"command no_such_command not found"})",
      R"({"cmd":null,"err":"invalid input line: parse error at line 1, column 2: syntax error while parsing value )"
      R"(- invalid literal; last read: 'no'"})",
      R"({"cmd":null,"err":"invalid input line: expected a JSON object"})",
      R"({"cmd":null,"err":"invalid input line: expected \"cmd\" to be a string"})",
  };
  EXPECT_EQ(lines_of(output.str()), expected);
  // Bad input is answered in the output itself, so the diagnostics stay empty.
  EXPECT_EQ(diagnostics.str(), "");
}

TEST(InvokeProtocol, WaitsForARunningWorkerAndPrintsItsLastEvent) {
  std::istringstream input("{\"cmd\":\"start_two_second_worker\"}\n");
  std::ostringstream output, diagnostics;
  CommandTable table = test_table(std::make_shared<Gate>());
  // The input ends at once while the worker needs 2 s. The bound of 60 s is far above that, so the
  // wait ends because the worker does.
  run_protocol(input, output, table, nullptr, ProtocolOptions{std::chrono::seconds(60), &diagnostics});
  EXPECT_EQ(
      lines_of(output.str()),
      (std::vector<std::string>{R"({"ready":{"media_port":null}})", R"({"cmd":"start_two_second_worker","ok":null})",
                                R"({"event":"sync-progress","payload":{"status":"completed"}})"}));
  EXPECT_EQ(diagnostics.str(), "");
  // The count covers the whole process, so zero also means that nothing is left over to disturb a
  // later test.
  EXPECT_EQ(worker::running_count(), 0);
}

TEST(InvokeProtocol, StopsWaitingAtTheBoundAndSaysHowManyWorkersRun) {
  auto gate = std::make_shared<Gate>();
  std::istringstream input("{\"cmd\":\"start_five_second_worker\"}\n");
  std::ostringstream output, diagnostics;
  CommandTable table = test_table(gate);
  const auto start = std::chrono::steady_clock::now();
  run_protocol(input, output, table, nullptr, ProtocolOptions{std::chrono::seconds(1), &diagnostics});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower limit leaves 100 ms of slack below the bound of 1 s. The upper one stays below the
  // worker's 5 s, so passing it shows that the bound ended the wait, not the worker.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  EXPECT_EQ(diagnostics.str(), "workers still running: 1\n");
  // The worker's late event goes nowhere: the output has ended.
  gate->open();
  // The output is read only after the worker has ended; read earlier, it would miss a late event
  // and prove nothing. This also keeps the worker from running on into the next test.
  ASSERT_TRUE(worker::wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(lines_of(output.str()), (std::vector<std::string>{R"({"ready":{"media_port":null}})",
                                                              R"({"cmd":"start_five_second_worker","ok":null})"}));
}

// ---- the real binary ----

struct Finished {
  int exit_code;
  std::string out;
  std::string err;
};

// Has no SetUp of its own: the environment is given per run, since the tests differ in just that.
class InvokeBinary : public testing::TempEnvTest {
 protected:
  // Runs build/solvaret-invoke with `env` prepended, feeding `input`.
  Finished run(const std::string& env, const std::string& input, const std::string& args = "") {
    // Input and output go through files, so the program can write any amount without waiting for a
    // reader, and both streams can be read after it has ended.
    testing::write_file(root() / "in.txt", input);
    const std::string command = env + " " + std::string(VELQUIN_BINARY_DIR) + "/solvaret-invoke " + args + " < '" +
                                (root() / "in.txt").string() + "' > '" + (root() / "out.txt").string() + "' 2> '" +
                                (root() / "err.txt").string() + "'";
    Finished result;
    result.exit_code = testing::run_shell(command);
    result.out = testing::read_file(root() / "out.txt");
    result.err = testing::read_file(root() / "err.txt");
    return result;
  }
};

TEST_F(InvokeBinary, FreshDataFolderGivesReadyLineAndLibrary) {
  Finished r = run("XDG_DATA_HOME='" + data_home().string() + "'", "{\"cmd\":\"no_such_command\"}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The port pattern starts with 1-9, so a reported port of 0 would fail.
  EXPECT_THAT(r.out, ::testing::MatchesRegex(
                         "\\{\"ready\":\\{\"media_port\":[1-9][0-9]*\\}\\}\n"
                         "\\{\"cmd\":\"no_such_command\",\"err\":\"command no_such_command not found\"\\}\n"));
  EXPECT_TRUE(std::filesystem::exists(data_home() / "velquin" / "library.db"));
}

TEST_F(InvokeBinary, WithoutXdgDataHomeTheLibraryLivesUnderHome) {
  // The fixture has set XDG_DATA_HOME and a child would inherit it, so it is removed with env -u;
  // giving HOME alone would not reach the fallback.
  Finished r = run("env -u XDG_DATA_HOME HOME='" + home().string() + "'", "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::MatchesRegex("\\{\"ready\":\\{\"media_port\":[1-9][0-9]*\\}\\}\n"));
  EXPECT_TRUE(std::filesystem::exists(home() / ".local" / "share" / "velquin" / "library.db"));
}

TEST_F(InvokeBinary, AnUnusableDataFolderExits101BeforeAnyOutput) {
  // A plain file where a folder is needed makes creation below it fail for every user, root
  // included, which a folder without write permission would not.
  testing::write_file(root() / "plain-file", "x");
  Finished r = run("XDG_DATA_HOME='" + (root() / "plain-file").string() + "'", "{\"cmd\":\"no_such_command\"}\n");
  EXPECT_EQ(r.exit_code, 101);
  // Not even the ready line is printed, and the command waiting on the input gets no answer.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Failed to initialize database: ")) << r.err;
}

TEST_F(InvokeBinary, HelpPrintsTheProtocol) {
  Finished r = run("", "", "--help");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kProtocolHelp);
  // A value that is not a number is a usage error with its own exit code, 2, apart from the 101 of
  // a failed start.
  Finished bad = run("", "", "--wait-seconds soon");
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("--wait-seconds"), std::string::npos);
}

}  // namespace
}  // namespace velquin::invoke
