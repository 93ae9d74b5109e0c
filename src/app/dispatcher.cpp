/*
 * Turns a named call with a JSON payload into an Outcome, either on the calling thread through
 * invoke or on one of the Dispatcher's two threads. submit and post feed a single queue; the
 * ordinary lane takes from its front, while the control lane may lift a control call out of the
 * middle when the ordinary one is blocked on a lock. The queue, the count of unanswered calls and
 * the lane flags share one mutex and one condition variable, so each change that a waiter depends
 * on is followed by a notify to all.
 */
#include "app/dispatcher.h"

#include <exception>
#include <stdexcept>

#include "common/guarded.h"

namespace velquin::commands {
namespace {

// ---- Arguments ----

Result<Args::Value> read_param(const ParamSpec& param, const Payload& value) {
  // Lifts a reader's result, whatever its type, into the common argument variant and passes an
  // error through unchanged.
  auto widen = [](auto result) -> Result<Args::Value> {
    if (!result) return Err(result.error());
    return Args::Value(std::move(*result));
  };
  switch (param.type) {
    case ArgType::Int64: return widen(json_fields::read_int64(value));
    case ArgType::UInt32: return widen(json_fields::read_uint32(value));
    case ArgType::Text: return widen(json_fields::read_text(value));
    case ArgType::Int64List: return widen(json_fields::read_list<int64_t, json_fields::read_int64>(value));
    case ArgType::Record: return widen(param.read_record(value));
  }
  return Err("unknown argument type");
}

std::string exception_text(const std::exception_ptr& error) {
  // Throwing the stored exception again is how its type is found; one not derived from
  // std::exception gets the fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "command failed with an unknown exception";
  }
}

Outcome run_spec(const CommandSpec& spec, const CommandContext& context, const Payload& payload) {
  // Covers both reading the arguments and running the handler. An exception that left a lane's
  // thread function would end the whole process.
  try {
    auto args = read_args(spec, payload);
    if (!args) return Outcome::failed(args.error());
    Result<Answer> answer = spec.handler(context, *args);
    if (!answer) return Outcome::failed(answer.error());
    return Outcome::ok(std::move(*answer));
  } catch (...) {
    return Outcome::failed(exception_text(std::current_exception()));
  }
}

}  // namespace

ParamSpec int64_param(std::string key) { return ParamSpec{std::move(key), ArgType::Int64, false, {}, {}}; }
ParamSpec uint32_param(std::string key) { return ParamSpec{std::move(key), ArgType::UInt32, false, {}, {}}; }
ParamSpec text_param(std::string key) { return ParamSpec{std::move(key), ArgType::Text, false, {}, {}}; }
ParamSpec int64_list_param(std::string key) { return ParamSpec{std::move(key), ArgType::Int64List, false, {}, {}}; }
ParamSpec optional(ParamSpec param) {
  param.optional = true;
  return param;
}

void CommandTable::add(CommandSpec spec) {
  if (index_.contains(spec.name)) throw std::logic_error("command registered twice: " + spec.name);
  // The index stores positions, and the size before the push is the new row's position.
  index_.emplace(spec.name, rows_.size());
  rows_.push_back(std::move(spec));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  // Points into the vector, and a later add may move the rows. Register everything before calls
  // are queued, since a queued call keeps this pointer.
  return it == index_.end() ? nullptr : &rows_[it->second];
}

Json describe(const CommandTable& table) {
  auto type_name = [](const ParamSpec& param) -> std::string {
    switch (param.type) {
      case ArgType::Int64: return "int64";
      case ArgType::UInt32: return "uint32";
      case ArgType::Text: return "text";
      case ArgType::Int64List: return "int64_list";
      case ArgType::Record: return param.record_name;
    }
    return "unknown";
  };
  Json rows = Json::array();
  for (const CommandSpec& spec : table.rows()) {
    Json params = Json::array();
    for (const ParamSpec& param : spec.params) {
      Json entry = Json::object();
      entry["key"] = param.key;
      entry["type"] = type_name(param);
      entry["optional"] = param.optional;
      params.push_back(std::move(entry));
    }
    Json row = Json::object();
    row["name"] = spec.name;
    row["params"] = std::move(params);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string missing_key_text(std::string_view key, std::string_view command) {
  return invalid_args_text(key, command, "missing required key " + std::string(key));
}

Result<Args> read_args(const CommandSpec& spec, const Payload& payload) {
  static const Payload kEmptyObject = Payload::object();
  // The static empty object gives the reference something that outlives this statement. With such
  // a payload the first required parameter is reported as missing.
  const Payload& object = payload.is_object() ? payload : kEmptyObject;
  Args args;
  args.values().reserve(spec.params.size());
  for (const ParamSpec& param : spec.params) {
    auto it = object.find(param.key);
    if (it == object.end() && !param.optional) return Err(missing_key_text(param.key, spec.name));
    // Null counts as missing only for optional parameters; a required one goes on to its reader.
    // The empty placeholder keeps later arguments at their row positions.
    if (param.optional && (it == object.end() || it->is_null())) {
      args.values().emplace_back(std::monostate{});
      continue;
    }
    auto value = read_param(param, *it);
    if (!value) return Err(invalid_args_text(param.key, spec.name, value.error()));
    args.values().push_back(std::move(*value));
  }
  return args;
}

Outcome invoke(const CommandTable& table, const CommandContext& context, std::string_view name,
               const Payload& payload) {
  const CommandSpec* spec = table.find(name);
  if (spec == nullptr) return Outcome::not_found(name);
  return run_spec(*spec, context, payload);
}

// Tells the dispatcher when the ordinary lane waits for a lock.
class Dispatcher::WaitObserver final : public lock_wait::Observer {
 public:
  explicit WaitObserver(Dispatcher& owner) : owner_(owner) {}
  void on_lock_wait(bool waiting) noexcept override {
    {
      // Needs the mutex to be free on this thread, which holds because run_ordinary_lane unlocks
      // it before running a command.
      std::lock_guard<std::mutex> hold(owner_.mutex_);
      owner_.ordinary_blocked_ = waiting;
    }
    owner_.changed_.notify_all();
  }

 private:
  Dispatcher& owner_;
};

Dispatcher::Dispatcher(const CommandTable& table, CommandContext context)
    : table_(table), context_(std::move(context)) {
  ordinary_thread_ = std::thread([this] { run_ordinary_lane(); });
  control_thread_ = std::thread([this] { run_control_lane(); });
}

Dispatcher::~Dispatcher() {
  // Must come before stopping: the control lane leaves as soon as it sees the flag, even with
  // calls queued.
  drain();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  ordinary_thread_.join();
  control_thread_.join();
}

void Dispatcher::submit(const std::string& name, Payload payload, Reply reply) {
  const CommandSpec* spec = table_.find(name);
  if (spec == nullptr) {
    post(Outcome::not_found(name), std::move(reply));
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(Call{spec, std::move(payload), std::move(reply), {}});
    // Counted under the same lock as the push, so drain cannot see zero while a call is queued.
    ++unanswered_;
  }
  changed_.notify_all();
}

void Dispatcher::post(Outcome outcome, Reply reply) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    queue_.push_back(Call{nullptr, Payload(), std::move(reply), std::move(outcome)});
    ++unanswered_;
  }
  changed_.notify_all();
}

void Dispatcher::drain() {
  std::unique_lock<std::mutex> hold(mutex_);
  // Calls added during the wait are waited for as well. A command or reply must not call this,
  // because its own call still counts and the wait would never end.
  changed_.wait(hold, [&] { return unanswered_ == 0; });
}

void Dispatcher::answer(Call& call) {
  Outcome outcome = call.spec != nullptr ? run_spec(*call.spec, context_, call.payload) : std::move(call.ready);
  // The count drops only after the reply has returned or thrown, so drain also waits for replies.
  try {
    call.reply(std::move(outcome));
  } catch (...) {
    // A reply channel that fails loses this answer only.
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    --unanswered_;
  }
  changed_.notify_all();
}

bool Dispatcher::control_call_waiting() const {
  // The caller must hold the mutex. Ready answers have no spec and are passed over, which leaves
  // them to the ordinary lane.
  for (const Call& call : queue_) {
    if (call.spec != nullptr && call.spec->lane == Lane::Control) return true;
  }
  return false;
}

void Dispatcher::run_ordinary_lane() {
  WaitObserver observer(*this);
  lock_wait::ScopedObserver installed(&observer);
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    // A control call taken early finishes before the next call starts, so
    // calls never run out of turn beyond what the lanes allow.
    changed_.wait(hold, [&] { return (stopping_ || !queue_.empty()) && !control_running_; });
    // The queue can be empty here only when stopping; calls still queued at that point are
    // answered first.
    if (queue_.empty()) return;
    Call call = std::move(queue_.front());
    queue_.pop_front();
    hold.unlock();
    answer(call);
    hold.lock();
    // Clears the flag between commands, so a wait that belonged to the last one does not let
    // control calls jump ahead.
    ordinary_blocked_ = false;
  }
}

void Dispatcher::run_control_lane() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [&] { return stopping_ || (ordinary_blocked_ && control_call_waiting()); });
    if (stopping_) return;
    // The wait has just found a control call and the mutex is still held, so the search needs no
    // end check. From B, cancel, D it takes the cancel and leaves B, D.
    auto it = queue_.begin();
    while (it->spec == nullptr || it->spec->lane != Lane::Control) ++it;
    Call call = std::move(*it);
    queue_.erase(it);
    // Set before unlocking, so the ordinary lane cannot slip in its next call.
    control_running_ = true;
    hold.unlock();
    answer(call);
    hold.lock();
    control_running_ = false;
    // The notify inside answer came while control_running_ was still true, so without this one the
    // ordinary lane could sleep on.
    changed_.notify_all();
  }
}

}  // namespace velquin::commands
