/*
 * Turns the parsed hooks object into a WindowHooks and hands out its prepared dialog answers. read
 * first refuses an object with an unknown key, then takes the window's keys one by one and returns
 * at the first error, so its caller gets a whole result or a message. next_dialog_answer later
 * consumes the queue that read filled, front first, and changes the object it is given.
 */
#include "shell/window_hooks.h"

#include <algorithm>
#include <cstdio>

namespace velquin::window_hooks {
namespace {

constexpr std::string_view kWindowKeys[] = {"automation", "dialog_answers", "release_base_url", "large_reply_bytes",
                                            "large_reply_encoding"};

Result<std::optional<std::string>> read_answer(const json_fields::Value& value) {
  return json_fields::read_optional<std::string, json_fields::read_text>(value);
}

// Keys from either list pass, but only those in kWindowKeys belong to read; a new window key must
// be added there too, or it is refused as unknown.
bool known(std::string_view key, std::span<const std::string_view> back_end_keys) {
  return std::ranges::find(kWindowKeys, key) != std::end(kWindowKeys) ||
         std::ranges::find(back_end_keys, key) != back_end_keys.end();
}

}  // namespace

Result<WindowHooks> read(const json_fields::Value& hooks, std::span<const std::string_view> back_end_keys) {
  if (!hooks.is_object()) return Err("expected an object, found " + json_fields::describe(hooks));
  for (const auto& [key, value] : hooks.items()) {
    if (!known(key, back_end_keys)) return Err("unknown key `" + key + "`");
  }
  WindowHooks result;
  auto automation = json_fields::read_optional_key<bool, json_fields::read_bool>(hooks, "automation");
  if (!automation) return Err(automation.error());
  result.automation = automation->value_or(false);

  if (const json_fields::Value* answers = json_fields::find_key(hooks, "dialog_answers");
      answers && !answers->is_null()) {
    auto list = json_fields::read_list<std::optional<std::string>, read_answer>(*answers);
    if (!list) return Err("field `dialog_answers`: " + list.error());
    // An empty list still sets the optional, so dialogs are answered with null; a missing key or
    // null leaves it unset.
    result.dialog_answers.emplace(list->begin(), list->end());
  }

  auto release = json_fields::read_optional_key<std::string, json_fields::read_text>(hooks, "release_base_url");
  if (!release) return Err(release.error());
  result.release_base_url = std::move(*release);

  auto limit = json_fields::read_optional_key<uint32_t, json_fields::read_uint32>(hooks, "large_reply_bytes");
  if (!limit) return Err(limit.error());
  result.large_reply_bytes = *limit;

  auto encoding = json_fields::read_optional_key<std::string, json_fields::read_text>(hooks, "large_reply_encoding");
  if (!encoding) return Err(encoding.error());
  if (*encoding && **encoding != "gzip" && **encoding != "identity") {
    return Err("field `large_reply_encoding`: expected \"gzip\" or \"identity\"");
  }
  result.large_reply_encoding = std::move(*encoding);
  return result;
}

std::optional<std::string> next_dialog_answer(WindowHooks& hooks, const json_fields::Value& options) {
  // The replace handler turns invalid UTF-8 into U+FFFD where the default one throws; indent -1
  // keeps the log to one line.
  const std::string logged = options.dump(-1, ' ', false, json_fields::Value::error_handler_t::replace);
  std::fprintf(stderr, "[test-hooks] dialog %s\n", logged.c_str());
  std::fflush(stderr);
  // With ["/a", null] the calls give "/a", null and then null again, so the caller cannot tell a
  // null entry from a used-up list.
  if (!hooks.dialog_answers || hooks.dialog_answers->empty()) return std::nullopt;
  auto answer = std::move(hooks.dialog_answers->front());
  hooks.dialog_answers->pop_front();
  return answer;
}

}  // namespace velquin::window_hooks
