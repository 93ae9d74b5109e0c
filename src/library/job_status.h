#pragma once
// The statuses of jobs, of their items and of the steps reported in progress
// events. Code decides with these values; the words below are what the
// database rows and the page's JSON hold, and the only place where a status
// becomes text.
#include <string_view>

namespace velquin::job_status {

// A sync, transfer or art-fix job.
enum class JobStatus { Pending, Running, Paused, Completed, Cancelled, Failed };

// One item of a job: a sync action, a transferred track, an album or artist
// of an art-fix job.
enum class ItemStatus { Pending, Completed, Failed, Fixed, Skipped, NeedsReview };

// The step a "sync-progress" or "transfer-progress" event reports.
enum class ProgressStatus { InProgress, Completed, Failed, Cancelled };

// "pending", "running", "paused", "completed", "cancelled", "failed".
std::string_view word(JobStatus status);
// "pending", "completed", "failed", "fixed", "skipped", "needs_review".
std::string_view word(ItemStatus status);
// "in_progress", "completed", "failed", "cancelled".
std::string_view word(ProgressStatus status);

}  // namespace velquin::job_status
