#include "library/job_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquin::job_control {
namespace {

// Every steer from every value: what it answers, where the value lands, and
// whether a conversion under way would now be told to stop.
TEST(JobHandle, Transitions) {
  using C = Control;
  struct Case {
    C from;
    const char* action;
    bool answer;
    C to;
  };
  const std::vector<Case> cases = {
      {C::Run, "pause", true, C::Paused},
      {C::Run, "resume", true, C::Run},
      {C::Run, "cancel", true, C::CancelAsked},
      {C::Paused, "pause", true, C::Paused},
      {C::Paused, "resume", true, C::Run},
      {C::Paused, "cancel", true, C::CancelAsked},
      {C::CancelAsked, "pause", false, C::CancelAsked},
      {C::CancelAsked, "resume", false, C::CancelAsked},
      {C::CancelAsked, "cancel", true, C::CancelAsked},
      {C::Ended, "pause", false, C::Ended},
      {C::Ended, "resume", false, C::Ended},
      {C::Ended, "cancel", false, C::Ended},
  };
  for (const auto& c : cases) {
    JobHandle handle(JobKind::ArtFix, 1);
    // Reach the starting value through the handle's own steps.
    if (c.from == C::Paused) (void)handle.pause();
    if (c.from == C::CancelAsked) (void)handle.cancel();
    if (c.from == C::Ended) (void)handle.end();
    ASSERT_EQ(handle.control(), c.from);

    const std::string action = c.action;
    const bool answer = action == "pause" ? handle.pause() : action == "resume" ? handle.resume() : handle.cancel();
    EXPECT_EQ(answer, c.answer) << int(c.from) << " " << action;
    EXPECT_EQ(handle.control(), c.to) << int(c.from) << " " << action;
    EXPECT_EQ(handle.cancel_flag()->load(), c.to == C::CancelAsked) << int(c.from) << " " << action;
  }
}

// The worker's end tells it whether a cancel came first, once: a cancel
// after the end is refused and changes nothing.
TEST(JobHandle, EndSaysWhetherACancelCameFirst) {
  JobHandle plain(JobKind::Sync, 1);
  EXPECT_FALSE(plain.end());
  EXPECT_FALSE(plain.cancel());
  EXPECT_TRUE(plain.ended());
  EXPECT_FALSE(plain.cancel_flag()->load());

  JobHandle cancelled(JobKind::Transfer, 1);
  ASSERT_TRUE(cancelled.cancel());
  EXPECT_TRUE(cancelled.cancel_asked());
  EXPECT_TRUE(cancelled.end());
  EXPECT_FALSE(cancelled.cancel_asked());
  EXPECT_TRUE(cancelled.ended());
}

// Job ids are per table: the same id of two kinds names two jobs, and an
// ended job is still found but no longer live.
TEST(JobRegistry, FindsByKindAndIdAndListsOnlyLiveJobs) {
  auto registry = make_registry();
  auto sync = std::make_shared<JobHandle>(JobKind::Sync, 7, "/media/player");
  auto transfer = std::make_shared<JobHandle>(JobKind::Transfer, 7);
  auto art_fix = std::make_shared<JobHandle>(JobKind::ArtFix, 3);
  for (const auto& handle : {art_fix, transfer, sync}) ASSERT_TRUE(add(*registry, handle));

  EXPECT_EQ(*find(*registry, JobKind::Sync, 7), sync);
  EXPECT_EQ(*find(*registry, JobKind::Transfer, 7), transfer);
  EXPECT_EQ(*find(*registry, JobKind::ArtFix, 7), nullptr);
  EXPECT_EQ(*live(*registry), (std::vector<std::shared_ptr<JobHandle>>{sync, transfer, art_fix}));

  transfer->end();
  EXPECT_EQ(*find(*registry, JobKind::Transfer, 7), transfer);
  EXPECT_EQ(*live(*registry), (std::vector<std::shared_ptr<JobHandle>>{sync, art_fix}));
  EXPECT_EQ((*registry->lock())->live(JobKind::Sync), std::vector<std::shared_ptr<JobHandle>>{sync});

  registry->mark_poisoned();
  EXPECT_FALSE(find(*registry, JobKind::Sync, 7));
  EXPECT_FALSE(add(*registry, std::make_shared<JobHandle>(JobKind::Sync, 8)));
}

}  // namespace
}  // namespace velquin::job_control
