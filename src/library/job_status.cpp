/*
 * Turns a status value into its fixed lower-case text through three overloads of word(), chosen by
 * the enum type of the argument. The views point at string literals, so callers may keep them for
 * the life of the program.
 */
#include "library/job_status.h"

namespace velquin::job_status {

std::string_view word(JobStatus status) {
  switch (status) {
    case JobStatus::Pending: return "pending";
    case JobStatus::Running: return "running";
    case JobStatus::Paused: return "paused";
    case JobStatus::Completed: return "completed";
    case JobStatus::Cancelled: return "cancelled";
    case JobStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the result
  // is then an empty view.
  return {};
}

std::string_view word(ItemStatus status) {
  switch (status) {
    case ItemStatus::Pending: return "pending";
    case ItemStatus::Completed: return "completed";
    case ItemStatus::Failed: return "failed";
    case ItemStatus::Fixed: return "fixed";
    case ItemStatus::Skipped: return "skipped";
    case ItemStatus::NeedsReview: return "needs_review";
  }
  return {};
}

std::string_view word(ProgressStatus status) {
  switch (status) {
    case ProgressStatus::InProgress: return "in_progress";
    case ProgressStatus::Completed: return "completed";
    case ProgressStatus::Failed: return "failed";
    case ProgressStatus::Cancelled: return "cancelled";
  }
  return {};
}

}  // namespace velquin::job_status
