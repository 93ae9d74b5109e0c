#include "library/plan_action.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace velquin::plan_action {
namespace {

// Every kind has its own word and reads back from it; the wire words are
// exact, upper case and nothing else.
TEST(PlanAction, EachKindRoundTripsThroughItsWord) {
  const std::pair<PlanAction, std::string_view> table[] = {
      {PlanAction::Copy, "COPY"},
      {PlanAction::TranscodeCopy, "TRANSCODE_COPY"},
      {PlanAction::Skip, "SKIP"},
      {PlanAction::Delete, "DELETE"},
      {PlanAction::CreatePlaylistM3u, "CREATE_PLAYLIST_M3U"},
      {PlanAction::CopyArt, "COPY_ART"},
  };
  for (const auto& [kind, word] : table) {
    EXPECT_EQ(word_of(kind), word);
    EXPECT_EQ(from_word(word), kind) << word;
  }
  for (std::string_view unknown : {"", "RENAME", "copy", "COPY ", "TRANSCODE", "COPY_ART\n"}) {
    EXPECT_EQ(from_word(unknown), std::nullopt) << '"' << unknown << '"';
  }
}

}  // namespace
}  // namespace velquin::plan_action
