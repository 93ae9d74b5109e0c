#pragma once
// One model for the sync, transfer and art-fix jobs: the handle a started
// job is steered through, the registry that keeps the handles, and the rule
// of who owns what until when. The three jobs follow it as written here.
//
// Start (a command's thread): the job's rows are written first, then its
// handle is registered, then its worker is started through a
// worker::ThreadStarter named "<kind>-<job id>". A registry that cannot be
// taken or a worker that cannot start leaves the job's row "failed" and its
// handle ended, and no worker runs.
//
// Running (the worker's thread): the worker alone owns the job's working
// state (its lists, its open player, its conversions) and writes its item
// rows, its progress and its end status, all through the job rows of the
// library database (db_jobs.cpp), under the database lock: a sync holds it
// for its whole run, a transfer and an art fix take it per step. Commands
// never touch the working state; they steer through the handle only. The
// rows a command writes for a running job are a transfer's "cancelled" and
// an art fix's "paused" and "running", each over a row that has not ended.
//
// Control: Run -> Paused -> Run (an art fix's pause and resume), Run or
// Paused -> CancelAsked (a cancel), and the worker's one exchange to Ended.
// Nothing leaves CancelAsked or Ended, so a job that has ended is never
// steered again. The worker reads the value before each item; a conversion
// under way reads the cancel flag set with CancelAsked, and is killed.
//
// End: the worker ends its handle once, by an exchange that also tells it
// whether a cancel came first: an art fix when it decides its end status,
// before its last row and event; a sync and a transfer as their last act,
// after them. An end status is written only over a row that has not ended,
// so no ended status is ever rewritten.
//
// Handles stay registered until the process exits: a late command finds an
// ended job, not a missing one, and answers as for a job that has ended.
//
// Window close: while a job runs, a close is first put to the user
// (shell/close_flow.h). When the application then ends, every live job is
// asked to cancel (lib::stop_running_jobs) and ends as a cancel ends it, and
// the process waits for the workers, within a bound, before it exits; the
// headless harness waits for them without cancelling. A process killed
// mid-job leaves its rows as they were; a later process has no handle for
// them, and only a transfer's cancel still marks such a row "cancelled".
//
// Locks: the registry is taken before the database, only to add or find
// handles, and never held across a database step: a command that waits for
// the database (held by a sync for its whole run) never keeps a cancel from
// reaching another job.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/result.h"

namespace velquin::job_control {

enum class JobKind : std::uint8_t { Sync, Transfer, ArtFix };

enum class Control : std::uint8_t { Run, Paused, CancelAsked, Ended };

class JobHandle {
 public:
  // `device_root` is the canonical root a sync or transfer writes under
  // (empty for an art fix), so that a command can tell a job writes there
  // without the database.
  JobHandle(JobKind kind, int64_t job_id, std::string device_root = {})
      : kind(kind), job_id(job_id), device_root(std::move(device_root)) {}

  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;

  // The command side. Each answers whether the job could still be steered:
  // pause and resume, a running or paused job (the value stays when it
  // already is what was asked); cancel, any job that has not ended (a
  // repeated cancel changes nothing).
  bool pause();
  bool resume();
  bool cancel();

  // The worker side. The one exchange to Ended; true when a cancel was asked
  // before it.
  bool end();
  bool cancel_asked() const { return control() == Control::CancelAsked; }

  Control control() const { return control_.load(); }
  bool ended() const { return control() == Control::Ended; }

  // What a conversion under way reads: set once a cancel has been asked.
  const std::atomic<bool>* cancel_flag() const { return &cancel_flag_; }

  const JobKind kind;
  const int64_t job_id;
  const std::string device_root;

 private:
  // The value moved from `from` to `to` only when it still is `from`.
  bool move(Control from, Control to) { return control_.compare_exchange_strong(from, to); }

  std::atomic<Control> control_{Control::Run};
  std::atomic<bool> cancel_flag_{false};
};

// The handles of the jobs started in this process, by kind and id.
class JobRegistry {
 public:
  void add(std::shared_ptr<JobHandle> handle);
  // None when no job of this kind and id was started here.
  std::shared_ptr<JobHandle> find(JobKind kind, int64_t job_id) const;
  // The handles not ended yet, by kind, then id.
  std::vector<std::shared_ptr<JobHandle>> live() const;
  std::vector<std::shared_ptr<JobHandle>> live(JobKind kind) const;
  bool empty() const { return handles_.empty(); }

 private:
  std::map<std::pair<JobKind, int64_t>, std::shared_ptr<JobHandle>> handles_;
};

using Registry = Guarded<JobRegistry>;

// The registry of a process's state, ranked before the database.
std::shared_ptr<Registry> make_registry();

// The registry's steps under its own hold, released before the caller goes
// on. Errors: the poisoned-lock text.
Status add(Registry& registry, std::shared_ptr<JobHandle> handle);
Result<std::shared_ptr<JobHandle>> find(Registry& registry, JobKind kind, int64_t job_id);
Result<std::vector<std::shared_ptr<JobHandle>>> live(Registry& registry);

}  // namespace velquin::job_control
