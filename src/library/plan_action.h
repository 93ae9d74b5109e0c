#pragma once
// The kinds of action a sync plan holds. Plans travel and are stored as
// records whose action is its word ("COPY", "TRANSCODE_COPY", ...): the
// planner makes the word from the kind, and the engine and the totals read
// the kind back from the word. A word of no known kind (a plan sent from
// outside) has no kind; the engine fails that action with the word.
#include <optional>
#include <string>
#include <string_view>

namespace velquin::plan_action {

enum class PlanAction { Copy, TranscodeCopy, Skip, Delete, CreatePlaylistM3u, CopyArt };

// The word on the wire and in the job rows.
std::string_view word_of(PlanAction action);

// The kind a word names, or nullopt for a word of no known kind.
std::optional<PlanAction> from_word(std::string_view word);

}  // namespace velquin::plan_action
