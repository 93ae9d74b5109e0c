#pragma once
// The command dispatcher: every call of the page (or of the harness) names a
// command and carries a JSON argument object; the dispatcher finds the
// command's row, reads its arguments strictly and in the row's order, runs
// it, and answers exactly once: a JSON value, an error text, or "not found".
//
// Lanes: ordinary commands run one at a time in arrival order. Control
// commands (they take no database lock: cancelling a sync or an art fix,
// the media port) run in that same order, except that while the running
// ordinary command is blocked waiting for a lock they run at once, so a
// cancel never waits behind a command that waits for a sync run to end.
#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/result.h"

namespace velquin::lib {
struct AppState;
}
namespace velquin::events {
class EventSink;
}

namespace velquin::commands {

using json::Json;
// Arguments come from outside and are read strictly (common/json_fields.h).
using Payload = json_fields::Value;

enum class ArgType { Int64, UInt32, Text, Int64List, Record };
enum class Lane { Ordinary, Control };

// A record argument's value, of the record's own type. Not a bare std::any
// inside a Result: a type that converts from anything sends clang's check of
// std::expected's constructors round in a loop.
class RecordValue {
 public:
  template <class T>
  static RecordValue of(T value) {
    RecordValue held;
    held.value_ = std::move(value);
    return held;
  }
  template <class T>
  const T& as() const {
    return std::any_cast<const T&>(value_);
  }

 private:
  std::any value_;
};

// Reads a record argument (object or array form).
using RecordReader = std::function<Result<RecordValue>(const Payload& value)>;

struct ParamSpec {
  std::string key;
  ArgType type = ArgType::Int64;
  bool optional = false;
  std::string record_name;  // for ArgType::Record: the record's type name
  RecordReader read_record;
};

ParamSpec int64_param(std::string key);
ParamSpec uint32_param(std::string key);
ParamSpec text_param(std::string key);
ParamSpec int64_list_param(std::string key);
ParamSpec optional(ParamSpec param);

// A record argument read by `reader`, a function Result<T>(const Payload&).
template <class T, class Reader>
ParamSpec record_param(std::string key, std::string record_name, Reader reader) {
  ParamSpec spec;
  spec.key = std::move(key);
  spec.type = ArgType::Record;
  spec.record_name = std::move(record_name);
  spec.read_record = [reader = std::move(reader)](const Payload& value) -> Result<RecordValue> {
    Result<T> read = reader(value);
    if (!read) return Err(read.error());
    return RecordValue::of(std::move(*read));
  };
  return spec;
}

// The arguments of one call, in the row's order. An optional argument that
// was missing or null holds nothing.
class Args {
 public:
  using Value = std::variant<std::monostate, int64_t, uint32_t, std::string, std::vector<int64_t>, RecordValue>;

  int64_t int64(size_t i) const { return std::get<int64_t>(values_.at(i)); }
  uint32_t uint32(size_t i) const { return std::get<uint32_t>(values_.at(i)); }
  const std::string& text(size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::vector<int64_t>& int64_list(size_t i) const { return std::get<std::vector<int64_t>>(values_.at(i)); }
  template <class T>
  const T& record(size_t i) const {
    return std::get<RecordValue>(values_.at(i)).as<T>();
  }
  // False for an optional argument that was missing or null.
  bool has(size_t i) const { return !std::holds_alternative<std::monostate>(values_.at(i)); }

  template <class T>
  std::optional<T> optional_value(size_t i) const {
    if (!has(i)) return std::nullopt;
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, std::string> ||
                  std::is_same_v<T, std::vector<int64_t>>) {
      return std::get<T>(values_.at(i));
    } else {
      return record<T>(i);
    }
  }

  std::vector<Value>& values() { return values_; }

 private:
  std::vector<Value> values_;
};

// What a command receives besides its arguments: the application state and
// the application handle through which workers emit events. Each is shared,
// so a command can hand clones to the worker it starts.
struct CommandContext {
  std::shared_ptr<lib::AppState> state;
  std::shared_ptr<events::EventSink> app;
};

// What a command answers: a value, or, where the answer can run to tens of
// thousands of records (the track lists), its JSON text written directly,
// the bytes json::dump of the value would give.
struct Answer {
  Answer(Json value) : value(std::move(value)) {}  // a handler's value answers as it is
  static Answer from_text(std::string json_text) {
    Answer answer(nullptr);
    answer.text = std::move(json_text);
    return answer;
  }

  Json value;
  std::string text;  // when not empty, the answer (`value` is then null)
};

using Handler = std::function<Result<Answer>(const CommandContext& context, const Args& args)>;

struct CommandSpec {
  std::string name;
  std::vector<ParamSpec> params;  // payload keys in the order they are read
  Lane lane = Lane::Ordinary;
  Handler handler;
};

class CommandTable {
 public:
  // Adds a row; a second row of the same name is a programming error and
  // throws std::logic_error.
  void add(CommandSpec spec);
  // Exact, case-sensitive lookup; nullptr when no row has that name.
  const CommandSpec* find(std::string_view name) const;
  const std::vector<CommandSpec>& rows() const { return rows_; }

 private:
  std::vector<CommandSpec> rows_;
  std::unordered_map<std::string, size_t> index_;
};

// The table as data, for the page's own list of commands to be checked
// against: [{"name":..,"params":[{"key":..,"type":..,"optional":..}]}] in
// row order; "type" is "int64", "uint32", "text", "int64_list" or the
// record's name.
Json describe(const CommandTable& table);

// The shell's own texts.
std::string not_found_text(std::string_view name);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key_text(std::string_view key, std::string_view command);

struct Outcome {
  enum class Kind { Ok, Error, NotFound };
  Kind kind = Kind::Ok;
  Json value;         // the answer, for Ok
  std::string error;  // the error text, for Error and NotFound
  // For Ok from a command that writes its answer as JSON text: that text
  // (`value` is then null). Empty otherwise.
  std::string text;

  static Outcome ok(Json value) { return {Kind::Ok, std::move(value), {}, {}}; }
  static Outcome ok(Answer answer) { return {Kind::Ok, std::move(answer.value), {}, std::move(answer.text)}; }
  static Outcome failed(std::string error) { return {Kind::Error, nullptr, std::move(error), {}}; }
  static Outcome not_found(std::string_view name) { return {Kind::NotFound, nullptr, not_found_text(name), {}}; }

  // The answer of an Ok outcome as JSON text, however the command gave it.
  std::string answer_text() && { return text.empty() ? json::dump(value) : std::move(text); }
};

// Reads the row's arguments from `payload` in order; the first that fails
// ends the reading with the shell's argument-error text. A payload that is
// not an object counts as {}.
Result<Args> read_args(const CommandSpec& spec, const Payload& payload);

// Runs one call on the calling thread: lookup, arguments, operation. An
// exception thrown by the operation is answered with its text.
Outcome invoke(const CommandTable& table, const CommandContext& context, std::string_view name, const Payload& payload);

// Runs calls on the two lanes described above and answers each through its
// reply function, on a dispatcher thread.
class Dispatcher {
 public:
  using Reply = std::function<void(Outcome)>;

  Dispatcher(const CommandTable& table, CommandContext context);
  // Answers every call submitted so far, then stops its threads.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues one call. A name that matches no row is answered "not found" in
  // its turn on the ordinary lane, so answers keep the order of the calls.
  void submit(const std::string& name, Payload payload, Reply reply);

  // Queues an answer that is already known (a call that could not even be
  // read), delivered in its turn on the ordinary lane.
  void post(Outcome outcome, Reply reply);

  // Waits until every call submitted so far has been answered.
  void drain();

 private:
  struct Call {
    const CommandSpec* spec;  // null: `ready` is the answer
    Payload payload;
    Reply reply;
    Outcome ready;
  };
  class WaitObserver;

  void run_ordinary_lane();
  void run_control_lane();
  void answer(Call& call);
  bool control_call_waiting() const;

  const CommandTable& table_;
  CommandContext context_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Call> queue_;
  size_t unanswered_ = 0;
  bool ordinary_blocked_ = false;
  bool control_running_ = false;
  bool stopping_ = false;
  std::thread ordinary_thread_;
  std::thread control_thread_;
};

}  // namespace velquin::commands
