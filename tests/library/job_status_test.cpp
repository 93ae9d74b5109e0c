/*
 * Checks the stored spelling of job, item and progress states, each a separate enum with its own
 * overload of word. The argument's type picks the overload, so equal spellings such as "completed"
 * are checked once per enum.
 */
#include "library/job_status.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace velquin::job_status {
namespace {

// The words are what rows and events hold; a changed spelling would break
// stored databases and the page.
TEST(JobStatusWords, EachValueHasItsWord) {
  const std::pair<JobStatus, std::string_view> jobs[] = {
      {JobStatus::Pending, "pending"},     {JobStatus::Running, "running"},     {JobStatus::Paused, "paused"},
      {JobStatus::Completed, "completed"}, {JobStatus::Cancelled, "cancelled"}, {JobStatus::Failed, "failed"},
  };
  for (const auto& [status, text] : jobs) EXPECT_EQ(word(status), text);

  // NeedsReview is the one item word with an underscore; a space or hyphen there would no longer
  // match stored rows.
  const std::pair<ItemStatus, std::string_view> items[] = {
      {ItemStatus::Pending, "pending"}, {ItemStatus::Completed, "completed"}, {ItemStatus::Failed, "failed"},
      {ItemStatus::Fixed, "fixed"},     {ItemStatus::Skipped, "skipped"},     {ItemStatus::NeedsReview, "needs_review"},
  };
  for (const auto& [status, text] : items) EXPECT_EQ(word(status), text);

  // A step under way is "in_progress", whereas a job under way is "running".
  const std::pair<ProgressStatus, std::string_view> steps[] = {
      {ProgressStatus::InProgress, "in_progress"},
      {ProgressStatus::Completed, "completed"},
      {ProgressStatus::Failed, "failed"},
      {ProgressStatus::Cancelled, "cancelled"},
  };
  for (const auto& [status, text] : steps) EXPECT_EQ(word(status), text);
}

}  // namespace
}  // namespace velquin::job_status
