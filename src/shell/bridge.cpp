/*
 * Checks what the page sends and builds the texts it gets back. parse_message yields a command
 * name and an arguments object; is_reserved then separates the shell's names from table commands,
 * and the reply functions wrap the outcome. Navigation is decided separately, from the address and
 * its trigger alone.
 */
#include "shell/bridge.h"

#include "common/event_sink.h"

namespace velquin::bridge {

Result<Message> parse_message(std::string_view json_text) {
  auto value = json_fields::parse(json_text);
  if (!value) return Err("invalid message: " + value.error());
  if (!value->is_object()) return Err("invalid message: expected an object, found " + json_fields::describe(*value));
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Err("invalid message: expected \"cmd\" to be a command name");
  }
  Message message{cmd->get<std::string>(), json_fields::Value::object()};
  // Missing or null arguments keep the empty object set above, so callers can search args without
  // checking its type.
  if (auto args = value->find("args"); args != value->end() && !args->is_null()) {
    if (!args->is_object()) {
      return Err("invalid message: expected \"args\" to be an object, found " + json_fields::describe(*args));
    }
    message.args = std::move(*args);
  }
  return message;
}

bool is_reserved(std::string_view cmd) { return cmd.starts_with("__"); }

Result<std::string> event_argument(const json_fields::Value& args) {
  auto event = args.find("event");
  if (event == args.end() || !event->is_string()) return Err("expected \"event\" to be an event name");
  const std::string& name = event->get_ref<const std::string&>();
  if (!events::is_valid_event_name(name)) return Err("invalid event name: " + name);
  return name;
}

bool is_app_page(std::string_view uri) { return uri.starts_with("solvaret://localhost/"); }

std::string ok_reply(const json::Json& answer) { return ok_reply_text(json::dump(answer)); }

// The text is inserted unchecked, so it must be one complete JSON value. This avoids parsing and
// dumping a large answer again.
std::string ok_reply_text(std::string_view answer_json) {
  std::string reply;
  // Six characters for the opening and one for the closing brace.
  reply.reserve(answer_json.size() + 7);
  reply += "{\"ok\":";
  reply += answer_json;
  reply += '}';
  return reply;
}

// Dumping through JSON escapes quotes and line breaks in the error text.
std::string err_reply(std::string_view text) {
  json::Json reply = json::Json::object();
  reply["err"] = std::string(text);
  return json::dump(reply);
}

Navigation decide_navigation(std::string_view uri, Trigger trigger) {
  if (is_app_page(uri)) return trigger == Trigger::NewWindow ? Navigation::Drop : Navigation::Allow;
  const bool https = uri.starts_with("https://") && uri.size() > 8;
  if (https && (trigger == Trigger::LinkClicked || trigger == Trigger::NewWindow)) return Navigation::External;
  return Navigation::Drop;
}

}  // namespace velquin::bridge
