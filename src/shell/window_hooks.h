#pragma once
// The window's keys of the test hooks object (test builds only read one; see
// app/test_hooks.h for the file and the back end's keys):
//   "automation": true lets WebDriver drive the window (the view is built
//     controlled by automation and handed to the automation session);
//   "dialog_answers": a list of paths or nulls that stand in for the open
//     dialog, one per request in order, and null once used up; each request
//     logs "[test-hooks] dialog OPTIONS" on stderr;
//   "release_base_url": the release service's base address, in place of the
//     built-in one (policy and "__config" alike);
//   "large_reply_bytes": the size above which replies go through the
//     channel's answer store, in place of the built-in one;
//   "large_reply_encoding": "gzip" (the built-in way) or "identity", how
//     the answer store sends those replies' bodies (to compare the two).
// A key that neither the window nor the back end reads, or a value of the
// wrong kind, is an error naming it, so a typo in a test never passes
// silently. Nothing here reads the environment.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_fields.h"
#include "common/result.h"

namespace velquin::window_hooks {

struct WindowHooks {
  bool automation = false;
  // Absent: the real dialog opens.
  std::optional<std::deque<std::optional<std::string>>> dialog_answers;
  std::optional<std::string> release_base_url;
  std::optional<uint32_t> large_reply_bytes;
  // "gzip" or "identity".
  std::optional<std::string> large_reply_encoding;
};

// Reads the window's keys of `hooks`; `back_end_keys` are the keys that other
// parts of the program read, which are let through unread.
Result<WindowHooks> read(const json_fields::Value& hooks, std::span<const std::string_view> back_end_keys);

// The answer to one dialog request when dialog answers are set: logs the
// request's options and takes the next answer (null once none is left).
std::optional<std::string> next_dialog_answer(WindowHooks& hooks, const json_fields::Value& options);

}  // namespace velquin::window_hooks
