/*
 * Checks how a command table turns a name and a JSON payload into an outcome, and in which order a
 * dispatcher runs submitted commands. The table tests call invoke directly, so argument reading,
 * error texts and name lookup are seen without lanes. The state tests start a real backend and use
 * small probe commands that take its database or job lock, which shows how a throw or a held lock
 * affects other commands. The lane tests submit through a Dispatcher and compare the order of
 * answers. Outcomes are mostly compared as the short strings made by render.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/lib.h"
#include "library/job_models.h"
#include "support/temp_env.h"

namespace velquin::commands {
namespace {

// "ok:<answer>" or "err:<text>" or "not found:<text>", for compact checks.
std::string render(const Outcome& outcome) {
  // The value is dumped as JSON, so a string answer keeps its quotes: Json("first") renders as
  // ok:"first", while a number renders bare, as in ok:42.
  switch (outcome.kind) {
    case Outcome::Kind::Ok: return "ok:" + json::dump(outcome.value);
    case Outcome::Kind::Error: return "err:" + outcome.error;
    case Outcome::Kind::NotFound: return "not found:" + outcome.error;
  }
  return "?";
}

// Commands that answer what they read, one per argument type.
CommandTable argument_table() {
  // Handlers fetch arguments by position in the declared parameter list, so an index in a lambda
  // must match the order in the braces beside it.
  CommandTable table;
  table.add(
      {"take_int64", {int64_param("id")}, Lane::Ordinary, [](const CommandContext&, const Args& a) -> Result<Json> {
         return Json(a.int64(0));
       }});
  table.add({"take_uint32",
             {optional(uint32_param("limit"))},
             Lane::Ordinary,
             [](const CommandContext&, const Args& a) -> Result<Json> {
               // An absent key and an explicit null both make has(0) false, so {} and
               // {"limit":null} each answer null; a present 0 still counts as given and answers 0.
               return a.has(0) ? Json(a.uint32(0)) : Json(nullptr);
             }});
  table.add(
      {"take_text", {text_param("name")}, Lane::Ordinary, [](const CommandContext&, const Args& a) -> Result<Json> {
         return Json(a.text(0));
       }});
  table.add({"take_ids",
             {int64_list_param("trackIds")},
             Lane::Ordinary,
             [](const CommandContext&, const Args& a) -> Result<Json> { return Json(a.int64_list(0)); }});
  table.add({"take_status",
             {optional(text_param("status"))},
             Lane::Ordinary,
             [](const CommandContext&, const Args& a) -> Result<Json> {
               // Reads the same kind of optional argument through std::optional instead of has(),
               // so null arrives as an empty optional while a wrong type is refused before the
               // handler runs.
               auto status = a.optional_value<std::string>(0);
               return status ? Json(*status) : Json(nullptr);
             }});
  // The second string is the type name quoted when the argument has the wrong shape, as in
  // "expected struct SyncOptions"; errors inside the record name the field instead.
  table.add({"take_options",
             {record_param<models::SyncOptions>("options", "SyncOptions", models::read_sync_options)},
             Lane::Ordinary,
             [](const CommandContext&, const Args& a) -> Result<Json> {
               const auto& o = a.record<models::SyncOptions>(0);
               // Answering the three flags as an array shows defaults too: a payload without
               // include_album_art gives true in the third place.
               return Json::array({o.delete_extras, o.transcode_if_needed, o.include_album_art});
             }});
  // Two required arguments of one type show that reading follows the declaration, not the payload:
  // with trackId written first and both values bad, the error still names playlistId.
  table.add(
      {"take_two",
       {int64_param("playlistId"), int64_param("trackId")},
       Lane::Ordinary,
       [](const CommandContext&, const Args& a) -> Result<Json> { return Json::array({a.int64(0), a.int64(1)}); }});
  table.add({"no_args", {}, Lane::Ordinary, [](const CommandContext&, const Args&) -> Result<Json> {
               return Json(nullptr);
             }});
  return table;
}

TEST(Dispatcher, ReadsArgumentsStrictlyAndInOrder) {
  // Shared middle part of the integer errors. Each row puts the command and key before it and the
  // offending value after it.
  const std::string kI64 = "expected a 64-bit signed integer (-9223372036854775808 to 9223372036854775807), found ";
  const std::string kU32 = "expected a 32-bit unsigned integer (0 to 4294967295), found ";
  struct Case {
    const char* command;
    const char* payload;
    std::string expected;
  };
  // The integer rows sit on the edges of each range: 9223372036854775807 and 4294967295 pass, and
  // one more is out of range. A floating-point literal is refused even when its value is whole, so
  // 3.0 fails, and 1e3 is reported as 1000.0. The name rows differ from a real command by one
  // capital, one trailing space, or by being empty, so no trimming or case folding may creep into
  // the lookup.
  const Case cases[] = {
      // int64
      {"take_int64", R"({"id":3})", "ok:3"},
      {"take_int64", R"({"id":-9223372036854775808})", "ok:-9223372036854775808"},
      {"take_int64", R"({"id":9223372036854775807})", "ok:9223372036854775807"},
      {"take_int64", R"({"id":9223372036854775808})",
       "err:invalid args `id` for command `take_int64`: " + kI64 + "the integer 9223372036854775808, out of range"},
      {"take_int64", R"({"id":3.0})",
       "err:invalid args `id` for command `take_int64`: " + kI64 + "the floating-point number 3.0"},
      {"take_int64", R"({"id":1e3})",
       "err:invalid args `id` for command `take_int64`: " + kI64 + "the floating-point number 1000.0"},
      {"take_int64", R"({"id":"3"})", "err:invalid args `id` for command `take_int64`: " + kI64 + "the string \"3\""},
      {"take_int64", R"({"id":null})", "err:invalid args `id` for command `take_int64`: " + kI64 + "null"},
      {"take_int64", R"({})", "err:invalid args `id` for command `take_int64`: missing required key id"},
      // a payload that is not an object counts as {}
      {"take_int64", R"([3])", "err:invalid args `id` for command `take_int64`: missing required key id"},
      {"take_int64", R"(null)", "err:invalid args `id` for command `take_int64`: missing required key id"},
      // uint32, optional
      {"take_uint32", R"({"limit":4294967295})", "ok:4294967295"},
      {"take_uint32", R"({"limit":0})", "ok:0"},
      {"take_uint32", R"({})", "ok:null"},
      {"take_uint32", R"({"limit":null})", "ok:null"},
      {"take_uint32", R"({"limit":-1})",
       "err:invalid args `limit` for command `take_uint32`: " + kU32 + "the integer -1, out of range"},
      {"take_uint32", R"({"limit":4294967296})",
       "err:invalid args `limit` for command `take_uint32`: " + kU32 + "the integer 4294967296, out of range"},
      {"take_uint32", R"({"limit":"5"})",
       "err:invalid args `limit` for command `take_uint32`: " + kU32 + "the string \"5\""},
      // text
      {"take_text", R"({"name":""})", "ok:\"\""},
      {"take_text", R"({"name":"Ünïcode","other":[1,2]})", "ok:\"Ünïcode\""},
      {"take_text", R"({"name":5})",
       "err:invalid args `name` for command `take_text`: expected a string, found the integer 5"},
      {"take_status", R"({"status":null})", "ok:null"},
      {"take_status", R"({"status":"failed"})", "ok:\"failed\""},
      {"take_status", R"({"status":false})",
       "err:invalid args `status` for command `take_status`: expected a string, found the boolean false"},
      // list of int64
      {"take_ids", R"({"trackIds":[]})", "ok:[]"},
      {"take_ids", R"({"trackIds":[1,-2,3]})", "ok:[1,-2,3]"},
      {"take_ids", R"({"trackIds":[1,2.5]})",
       "err:invalid args `trackIds` for command `take_ids`: element 1: " + kI64 + "the floating-point number 2.5"},
      {"take_ids", R"({"trackIds":7})",
       "err:invalid args `trackIds` for command `take_ids`: expected an array, found the integer 7"},
      // record: object form, array form, refused field
      {"take_options", R"({"options":{"delete_extras":true,"transcode_if_needed":false}})", "ok:[true,false,true]"},
      {"take_options", R"({"options":[false,true,false]})", "ok:[false,true,false]"},
      {"take_options", R"({"options":{"delete_extras":1,"transcode_if_needed":false}})",
       "err:invalid args `options` for command `take_options`: field `delete_extras`: expected a boolean, found "
       "the integer 1"},
      {"take_options", R"({"options":"x"})",
       "err:invalid args `options` for command `take_options`: invalid type: expected struct SyncOptions, found "
       "the string \"x\""},
      // both arguments bad: the first key is named
      {"take_two", R"({"trackId":"a","playlistId":"b"})",
       "err:invalid args `playlistId` for command `take_two`: " + kI64 + "the string \"b\""},
      {"take_two", R"({"trackId":2})",
       "err:invalid args `playlistId` for command `take_two`: missing required key playlistId"},
      {"take_two", R"({"playlistId":1,"trackId":2})", "ok:[1,2]"},
      // a command without arguments ignores every key
      {"no_args", R"({"id":"anything","x":null})", "ok:null"},
      // names are matched exactly
      {"Take_int64", R"({"id":1})", "not found:command Take_int64 not found"},
      {"take_int64 ", R"({"id":1})", "not found:command take_int64  not found"},
      {"", R"({})", "not found:command  not found"},
  };
  const CommandTable table = argument_table();
  for (const auto& c : cases) {
    // An empty context is enough because the handlers of argument_table ignore it; a command that
    // reads c.state could not be added to these cases.
    Outcome outcome = invoke(table, CommandContext{}, c.command, Payload::parse(c.payload));
    EXPECT_EQ(render(outcome), c.expected) << c.command << " " << c.payload;
  }
}

TEST(Dispatcher, RefusesADuplicateRow) {
  CommandTable table = argument_table();
  // The new row has no parameters and an empty handler, so it shares just the name with the
  // existing one; the name alone must trigger the exception.
  EXPECT_THROW(table.add({"take_int64", {}, Lane::Ordinary, {}}), std::logic_error);
}

// A real state on a real database in a temporary data folder.
class StateTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    // The base class has to prepare the temporary environment first, since start_backend opens its
    // database in the data folder found there.
    TempEnvTest::SetUp();
    auto started = lib::start_backend();
    // A fatal failure in SetUp makes the test framework skip the test body, so the tests can use
    // state_ without checking it.
    ASSERT_TRUE(started) << started.error();
    state_ = *started;
    table_.add({"throw_in_db", {}, Lane::Ordinary, [](const CommandContext& c, const Args&) -> Result<Json> {
                  auto db = c.state->database->lock();
                  if (!db) return Err(db.error());
                  // Thrown while db is still in scope, so the guard is destroyed during unwinding;
                  // that is what leaves the lock poisoned for later callers.
                  throw std::runtime_error("disk on fire");
                }});
    table_.add({"db_query", {}, Lane::Ordinary, [](const CommandContext& c, const Args&) -> Result<Json> {
                  auto db = c.state->database->lock();
                  // A poisoned lock comes back as an error value, not as an exception, and is
                  // passed on as the command's answer.
                  if (!db) return Err(db.error());
                  // Needs no table or row, so the answer 42 depends just on a usable connection
                  // and lock.
                  auto value = sqlite::query_value<int64_t>((*db)->connection(), "SELECT 41 + 1");
                  if (!value) return Err(value.error());
                  return Json(*value);
                }});
    table_.add({"cancel_probe",
                {int64_param("jobId")},
                Lane::Control,
                [](const CommandContext& c, const Args& a) -> Result<Json> {
                  // Takes the job lock and leaves the database alone. That is what lets this
                  // command answer while another one is stuck waiting for the database.
                  auto jobs = c.state->jobs->lock();
                  if (!jobs) return Err(jobs.error());
                  if (!(*jobs)->find(job_control::JobKind::Sync, a.int64(0))) {
                    return Err("Job not found or already completed");
                  }
                  return Json(nullptr);
                }});
  }
  CommandContext context() const { return CommandContext{state_, nullptr}; }

  std::shared_ptr<lib::AppState> state_;
  CommandTable table_;
};

// The order of the four calls matters. The first shows the database works, the second throws and
// must come back as an error carrying the exception's text, the third meets the poisoned lock, and
// the fourth shows that the separate job lock is unaffected.
TEST_F(StateTest, AThrowingCommandPoisonsTheDatabaseButNotTheRest) {
  EXPECT_EQ(render(invoke(table_, context(), "db_query", Payload::object())), "ok:42");
  EXPECT_EQ(render(invoke(table_, context(), "throw_in_db", Payload::object())), "err:disk on fire");
  EXPECT_EQ(render(invoke(table_, context(), "db_query", Payload::object())),
            "err:poisoned lock: another task failed inside");
  EXPECT_EQ(render(invoke(table_, context(), "cancel_probe", Payload::parse(R"({"jobId":7})"))),
            "err:Job not found or already completed");
}

TEST_F(StateTest, ControlCommandAnswersWhileTheRunningCommandWaitsForTheDatabase) {
  Dispatcher dispatcher(table_, context());
  std::promise<Outcome> query_answer, cancel_answer;
  // Taken before anything is submitted, so db_query is certain to block on it.
  auto held = state_->database->lock();  // as a sync run holds it
  ASSERT_TRUE(held);

  dispatcher.submit("db_query", Payload::object(), [&](Outcome o) { query_answer.set_value(std::move(o)); });
  dispatcher.submit("cancel_probe", Payload::parse(R"({"jobId":1})"),
                    [&](Outcome o) { cancel_answer.set_value(std::move(o)); });

  // Fetching the futures after submitting is fine: a promise keeps its value whether it was set
  // before or after get_future.
  auto cancel = cancel_answer.get_future();
  auto query = query_answer.get_future();
  // Waiting for the control answer first fixes the moment of the next check: at that point the
  // query, submitted earlier, must still be unanswered. A zero wait polls without blocking.
  EXPECT_EQ(render(cancel.get()), "err:Job not found or already completed");
  EXPECT_EQ(query.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Lets the waiting query go on; without it the get below would block forever.
  held->unlock();
  EXPECT_EQ(render(query.get()), "ok:42");
}

// The counterpart of the test above: a control command may pass one that waits for a lock, but
// here the running command holds up the queue without waiting for one, so submission order must be
// kept.
TEST(DispatcherLanes, ControlNeverOvertakesACommandRunningUnblocked) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex order_mutex;
  std::vector<std::string> order;
  CommandTable table;
  table.add({"busy", {}, Lane::Ordinary, [&](const CommandContext&, const Args&) -> Result<Json> {
               released.wait();  // works without taking any lock
               return Json("busy");
             }});
  table.add(
      {"next", {}, Lane::Ordinary, [](const CommandContext&, const Args&) -> Result<Json> { return Json("next"); }});
  table.add({"control", {}, Lane::Control, [](const CommandContext&, const Args&) -> Result<Json> {
               return Json("control");
             }});
  {
    Dispatcher dispatcher(table, CommandContext{});
    // Reads the value as a string, which holds because the three commands here all answer strings.
    // The mutex guards order in case callbacks come from different threads.
    auto record = [&](const Outcome& o) {
      std::lock_guard<std::mutex> hold(order_mutex);
      order.push_back(o.value.get<std::string>());
    };
    dispatcher.submit("busy", Payload::object(), record);
    dispatcher.submit("control", Payload::object(), record);
    dispatcher.submit("next", Payload::object(), record);
    dispatcher.submit("control", Payload::object(), record);
    // Released after all four submissions, so "busy" cannot have finished while the control
    // commands were being queued and they had a real chance to overtake it.
    release.set_value();
    // Waits for the queued commands, so that order is complete when it is compared below without
    // the mutex.
    dispatcher.drain();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"busy", "control", "next", "control"}));
}

// An unknown name must not be answered at once on submission: its error has to come after the
// answer of the command queued before it.
TEST(DispatcherLanes, UnknownNameIsAnsweredNotFoundInItsTurn) {
  CommandTable table;
  table.add(
      {"first", {}, Lane::Ordinary, [](const CommandContext&, const Args&) -> Result<Json> { return Json("first"); }});
  std::vector<std::string> answers;
  {
    Dispatcher dispatcher(table, CommandContext{});
    dispatcher.submit("first", Payload::object(), [&](const Outcome& o) { answers.push_back(render(o)); });
    dispatcher.submit("get_album_list", Payload::object(), [&](const Outcome& o) { answers.push_back(render(o)); });
    dispatcher.drain();
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"ok:\"first\"", "not found:command get_album_list not found"}));
}

}  // namespace
}  // namespace velquin::commands
