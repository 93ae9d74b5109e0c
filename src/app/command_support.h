#pragma once
// Pieces shared by the command groups: the name rule for user-given names,
// the database frame every state command runs in, and turning results into
// answers.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/json.h"
#include "common/result.h"
#include "library/db.h"

namespace velquin::commands::support {

// Names and templates keep at most this many bytes before they are cut.
inline constexpr std::size_t kMaxNameBytes = 200;

// The rule for playlist names, device names and folder templates: Unicode
// White_Space trimmed from both ends; a result longer than 200 bytes keeps its
// first 200 code points (never a cut inside a character). Text that is not
// valid UTF-8 has its bad bytes replaced first.
std::string normalize_name(std::string_view text);

// Runs body(database) under the database lock. A poisoned lock answers its
// text; body's own error is answered unchanged.
template <class Answer = json::Json, class Body>
Result<Answer> with_database(const CommandContext& context, Body&& body) {
  auto guard = context.state->database->lock();
  if (!guard) return Err(guard.error());
  return std::forward<Body>(body)(**guard);
}

// A command row of the ordinary lane, where every command that takes the
// database lock runs.
CommandSpec state_row(std::string name, std::vector<ParamSpec> params, Handler handler);

// A value as its JSON answer, or the error unchanged.
template <class T>
Result<json::Json> answer(Result<T> result) {
  if (!result) return Err(std::move(result.error()));
  return json::Json(std::move(*result));
}

// Nothing (JSON null), or the error unchanged.
inline Result<json::Json> answer(Status status) {
  if (!status) return Err(std::move(status.error()));
  return json::Json(nullptr);
}

// A preset's formats with its transcode target first: its first exact
// (case-sensitive) occurrence moved to the front, or the target added there
// when the list lacks it; the others keep their order. The planner and the
// transfers transcode to a device's first format.
std::vector<std::string> formats_target_first(std::vector<std::string> formats, const std::string& target);

// The stored music folder paths, in their stored order.
Result<std::vector<std::string>> music_folder_paths(db::Database& database);

}  // namespace velquin::commands::support
