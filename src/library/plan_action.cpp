/*
 * Translates action kinds to words and back by a linear search of one shared table, so the two
 * directions cannot drift apart.
 */
#include "library/plan_action.h"

#include <array>
#include <utility>

namespace velquin::plan_action {
namespace {

// A new kind needs a row here and a larger count.
constexpr std::array<std::pair<PlanAction, std::string_view>, 6> kWords = {{
    {PlanAction::Copy, "COPY"},
    {PlanAction::TranscodeCopy, "TRANSCODE_COPY"},
    {PlanAction::Skip, "SKIP"},
    {PlanAction::Delete, "DELETE"},
    {PlanAction::CreatePlaylistM3u, "CREATE_PLAYLIST_M3U"},
    {PlanAction::CopyArt, "COPY_ART"},
}};

}  // namespace

std::string_view word_of(PlanAction action) {
  for (const auto& [kind, word] : kWords) {
    if (kind == action) return word;
  }
  // Reached only by a kind without a row.
  return {};
}

std::optional<PlanAction> from_word(std::string_view word) {
  for (const auto& [kind, known] : kWords) {
    // Exact, case-sensitive match: "COPY" gives Copy, "copy" gives nullopt.
    if (known == word) return kind;
  }
  return std::nullopt;
}

}  // namespace velquin::plan_action
