#include "shell/channel.h"

#include <random>

#include "app/commands.h"
#include "app/lib.h"
#include "shell/bridge.h"

namespace velquin::channel {
namespace {

// 128 random bits as hex: the address is the only key to the reply.
std::string random_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device source;
  std::string id;
  id.reserve(32);
  for (int word = 0; word < 4; ++word) {
    uint32_t bits = source();
    for (int i = 0; i < 8; ++i, bits >>= 4) id.push_back(kHex[bits & 0xF]);
  }
  return id;
}

}  // namespace

std::string AnswerStore::put(std::string reply_text) {
  std::string id = random_id();
  while (replies_.contains(id)) id = random_id();
  std::string address = std::string(kAddressPrefix) + id;
  replies_.emplace(std::move(id), std::move(reply_text));
  return address;
}

bool AnswerStore::owns(std::string_view uri) { return uri.starts_with(kAddressPrefix); }

std::optional<std::string> AnswerStore::take(std::string_view uri) {
  if (!owns(uri)) return std::nullopt;
  uri.remove_prefix(kAddressPrefix.size());
  auto entry = replies_.find(std::string(uri));
  if (entry == replies_.end()) return std::nullopt;
  std::string text = std::move(entry->second);
  replies_.erase(entry);
  return text;
}

std::string deliverable_reply(std::string reply_text, AnswerStore& store, std::size_t limit) {
  if (reply_text.size() <= limit) return reply_text;
  json::Json reply = json::Json::object();
  reply["at"] = store.put(std::move(reply_text));
  return json::dump(reply);
}

CommandChannel::CommandChannel(std::shared_ptr<lib::AppState> state, std::string config_json,
                               DialogOpener open_dialog, EventSender send_event)
    : page_(std::make_shared<Page>()),
      config_json_(std::move(config_json)),
      open_dialog_(std::move(open_dialog)),
      send_event_(std::move(send_event)),
      sink_(std::make_shared<main_loop::MainLoopEventSink>()) {
  commands::register_commands(table_);
  dispatcher_ = std::make_unique<commands::Dispatcher>(table_, commands::CommandContext{std::move(state), sink_});
  sink_->set_target([this](const std::string& name, const std::string& payload) { deliver_event(name, payload); });
}

CommandChannel::~CommandChannel() {
  sink_->set_target({});
  dispatcher_.reset();
}

void CommandChannel::page_loaded() {
  ++page_->generation;
  page_->answers.clear();
  listened_.clear();
}

void CommandChannel::deliver_event(const std::string& name, const std::string& payload) {
  if (send_event_ && listened_.contains(name)) send_event_(name, payload);
}

bool CommandChannel::send_to_page(const std::string& name, const std::string& payload) {
  if (!send_event_ || !listened_.contains(name)) return false;
  send_event_(name, payload);
  return true;
}

void CommandChannel::handle(std::string_view message_json, Reply reply) {
  auto message = bridge::parse_message(message_json);
  if (!message) {
    reply(bridge::err_reply(message.error()));
    return;
  }
  if (bridge::is_reserved(message->cmd)) {
    handle_reserved(message->cmd, message->args, std::move(reply));
    return;
  }
  // The answer is made on a dispatcher thread; the page is answered on the
  // main thread, and only when it is still the page that asked.
  dispatcher_->submit(std::move(message->cmd), std::move(message->args),
                      [page = page_, generation = page_->generation, reply = std::move(reply)](
                          commands::Outcome outcome) mutable {
                        std::string text = outcome.kind == commands::Outcome::Kind::Ok
                                               ? bridge::ok_reply_text(std::move(outcome).answer_text())
                                               : bridge::err_reply(outcome.error);
                        main_loop::invoke_on_main(
                            [page, generation, reply = std::move(reply), text = std::move(text)]() mutable {
                              if (page->generation != generation) return;
                              reply(deliverable_reply(std::move(text), page->answers, page->large_reply_bytes));
                            });
                      });
}

void CommandChannel::handle_reserved(const std::string& cmd, const json_fields::Value& args, Reply reply) {
  if (cmd == bridge::kListen || cmd == bridge::kUnlisten) {
    auto event = bridge::event_argument(args);
    if (!event) {
      reply(bridge::err_reply(commands::invalid_args_text("event", cmd, event.error())));
      return;
    }
    if (cmd == bridge::kListen) {
      listened_.insert(*event);
    } else {
      listened_.erase(*event);
    }
    reply(bridge::ok_reply(nullptr));
    return;
  }
  if (cmd == bridge::kConfig) {
    reply(bridge::ok_reply_text(config_json_));
    return;
  }
  if (cmd == bridge::kLiveJobs) {
    // Lock-free: answered at once, whatever holds the database.
    reply(bridge::ok_reply(lib::to_json(lib::live_jobs())));
    return;
  }
  if (cmd == bridge::kClose) {
    auto answer = args.find("answer");
    if (answer == args.end() || !answer->is_string()) {
      reply(bridge::err_reply(commands::invalid_args_text("answer", cmd, "expected a text")));
      return;
    }
    if (!close_answer_) {
      reply(bridge::err_reply("No window to close"));
      return;
    }
    auto taken = close_answer_(answer->get_ref<const std::string&>());
    reply(taken ? bridge::ok_reply(nullptr) : bridge::err_reply(commands::invalid_args_text("answer", cmd, taken.error())));
    return;
  }
  if (cmd == bridge::kDialog) {
    auto options = args.find("options");
    if (options == args.end() || !options->is_object()) {
      reply(bridge::err_reply(commands::invalid_args_text("options", cmd, "expected an object")));
      return;
    }
    if (!open_dialog_) {
      reply(bridge::err_reply("No dialog is available"));
      return;
    }
    // A dialog that closes after the page was replaced answers nobody.
    open_dialog_(*options, [page = page_, generation = page_->generation, reply = std::move(reply)](
                               std::string text) mutable {
      if (page->generation == generation) reply(std::move(text));
    });
    return;
  }
  reply(bridge::err_reply(commands::not_found_text(cmd)));
}

}  // namespace velquin::channel
