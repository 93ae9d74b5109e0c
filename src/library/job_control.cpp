/*
 * Steers each job through one atomic value in its handle, so commands and the worker can race
 * without a lock there. The registry's map has its own lock, taken by the free functions, whose
 * returned shared pointers outlive the hold.
 */
#include "library/job_control.h"

namespace velquin::job_control {

bool JobHandle::pause() { return move(Control::Run, Control::Paused) || control() == Control::Paused; }

bool JobHandle::resume() { return move(Control::Paused, Control::Run) || control() == Control::Run; }

bool JobHandle::cancel() {
  for (Control value = control();;) {
    if (value == Control::Ended) return false;
    if (value == Control::CancelAsked) return true;
    // A failed exchange loads the current value into `value`, so the next round tests it afresh:
    // if the worker has ended the job meanwhile, the answer is false and this call leaves the flag
    // alone.
    if (control_.compare_exchange_weak(value, Control::CancelAsked)) {
      cancel_flag_.store(true, std::memory_order_relaxed);
      return true;
    }
  }
}

// A second call would find Ended as the old value and return false, even after a cancel.
bool JobHandle::end() { return control_.exchange(Control::Ended) == Control::CancelAsked; }

void JobRegistry::add(std::shared_ptr<JobHandle> handle) {
  // The key is built before the move empties `handle`.
  const auto key = std::make_pair(handle->kind, handle->job_id);
  handles_[key] = std::move(handle);
}

std::shared_ptr<JobHandle> JobRegistry::find(JobKind kind, int64_t job_id) const {
  auto found = handles_.find({kind, job_id});
  return found == handles_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<JobHandle>> JobRegistry::live() const {
  std::vector<std::shared_ptr<JobHandle>> running;
  for (const auto& [key, handle] : handles_) {
    if (!handle->ended()) running.push_back(handle);
  }
  return running;
}

std::vector<std::shared_ptr<JobHandle>> JobRegistry::live(JobKind kind) const {
  std::vector<std::shared_ptr<JobHandle>> running;
  for (auto& handle : live()) {
    if (handle->kind == kind) running.push_back(std::move(handle));
  }
  return running;
}

std::shared_ptr<Registry> make_registry() { return std::make_shared<Registry>(lock_rank::kJobs); }

Status add(Registry& registry, std::shared_ptr<JobHandle> handle) {
  auto held = registry.lock();
  if (!held) return Err(held.error());
  (*held)->add(std::move(handle));
  return Ok();
}

Result<std::shared_ptr<JobHandle>> find(Registry& registry, JobKind kind, int64_t job_id) {
  auto held = registry.lock();
  if (!held) return Err(held.error());
  // An unknown job is a success holding null, so callers must test the pointer as well as the
  // result.
  return (*held)->find(kind, job_id);
}

Result<std::vector<std::shared_ptr<JobHandle>>> live(Registry& registry) {
  auto held = registry.lock();
  if (!held) return Err(held.error());
  return (*held)->live();
}

}  // namespace velquin::job_control
