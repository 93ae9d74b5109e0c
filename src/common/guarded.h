#pragma once
// Guarded<T>: a value behind a mutex that remembers a failure. When an
// exception unwinds through a held guard, the lock is marked poisoned, and
// every later lock() answers "poisoned lock: another task failed inside"
// instead of handing out a value that may be half-changed.
//
// Lock ranks: a Guarded may carry a rank; in debug builds each thread keeps
// the ranks it holds and aborts when it takes a lock of a lower or equal rank
// than one it already holds, so a wrong lock order fails loudly in tests
// instead of deadlocking once in a while in the field.
//
// Hand-over: the lock is a ticket lock (FairMutex), granted in the order the
// threads asked for it. A job's worker that releases the database and takes
// it again for its next step therefore queues behind a command that was
// already waiting, instead of winning the race again and again while the
// command starves.
//
// Lock waits: a thread may install a lock_wait::Observer; every Guarded lock
// that this thread has to wait for (because another thread holds it) is
// reported to it once the thread has its place in line and after the wait. The command dispatcher uses this
// to know that the running command is blocked on a lock, so control commands
// that take no such lock may run meanwhile.
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velquin {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

namespace lock_rank {
// Documented lock order; a thread takes locks in increasing rank only.
inline constexpr int kNone = 0;
// The HTTP client's spacing lock sleeps while held: it ranks below every lock
// of the application state, so taking it with the database held aborts.
inline constexpr int kHttpSpacing = 5;
// The registry of running jobs (library/job_control.h).
inline constexpr int kJobs = 10;
inline constexpr int kDatabase = 30;
inline constexpr int kMediaFolders = 50;

#ifndef NDEBUG
inline std::vector<int>& held() {
  thread_local std::vector<int> ranks;
  return ranks;
}
inline void on_acquire(int rank) {
  if (rank == kNone) return;
  for (int r : held()) {
    if (r >= rank) {
      std::fprintf(stderr, "lock order violation: rank %d taken while holding %d\n", rank, r);
      std::abort();
    }
  }
  held().push_back(rank);
}
inline void on_release(int rank) {
  if (rank == kNone) return;
  auto& ranks = held();
  for (auto it = ranks.rbegin(); it != ranks.rend(); ++it) {
    if (*it == rank) {
      ranks.erase(std::next(it).base());
      return;
    }
  }
}
#else
inline void on_acquire(int) {}
inline void on_release(int) {}
#endif
}  // namespace lock_rank

// A mutex granted in arrival order: each locker draws a ticket and waits
// until that ticket is served. std::mutex lets a thread that unlocks and at
// once locks again barge ahead of the threads already waiting.
class FairMutex {
 public:
  void lock() {
    lock_reporting([](bool) noexcept {});
  }

  void unlock() {
    {
      std::lock_guard<std::mutex> hold(state_);
      ++serving_;
    }
    turn_.notify_all();
  }

  // lock(), calling waiting(true) when the lock is not free (the ticket is
  // drawn by then, so every later locker comes after this one) and
  // waiting(false) once it is this thread's turn.
  template <class Report>
  void lock_reporting(Report&& waiting) {
    std::unique_lock<std::mutex> hold(state_);
    const std::uint64_t ticket = next_++;
    if (ticket == serving_) return;
    hold.unlock();
    waiting(true);
    hold.lock();
    turn_.wait(hold, [&] { return serving_ == ticket; });
    hold.unlock();
    waiting(false);
  }

 private:
  std::mutex state_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket the next locker draws
  std::uint64_t serving_ = 0;  // the ticket that holds the lock (or may take it)
};

namespace lock_wait {

// Told when the installing thread starts (true) and ends (false) a wait for
// a lock held elsewhere. Called on that thread; must not take Guarded locks.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void on_lock_wait(bool waiting) noexcept = 0;
};

inline Observer*& current() {
  thread_local Observer* observer = nullptr;
  return observer;
}

// Installs an observer for the current thread for the scope's lifetime.
class ScopedObserver {
 public:
  explicit ScopedObserver(Observer* observer) : previous_(std::exchange(current(), observer)) {}
  ~ScopedObserver() { current() = previous_; }
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;

 private:
  Observer* previous_;
};

// Locks `mutex`, telling the thread's observer when it has to wait.
inline void lock_observed(FairMutex& mutex) {
  Observer* observer = current();
  if (observer == nullptr) {
    mutex.lock();
    return;
  }
  mutex.lock_reporting([observer](bool waiting) noexcept { observer->on_lock_wait(waiting); });
}

}  // namespace lock_wait

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases early; the guard is empty afterwards.
    void unlock() { release(); }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}

    void release() {
      if (owner_ == nullptr) return;
      // More exceptions in flight than when the guard was taken means one is
      // unwinding through this guard right now.
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
      lock_rank::on_release(owner_->rank_);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

    Guarded* owner_;
    int exceptions_at_entry_;
  };

  template <class... Args>
  explicit Guarded(int rank, Args&&... args) : rank_(rank), value_(std::forward<Args>(args)...) {}

  Guarded() : rank_(lock_rank::kNone), value_() {}

  Result<Guard> lock() {
    lock_rank::on_acquire(rank_);
    lock_wait::lock_observed(mutex_);
    if (poisoned_) {
      mutex_.unlock();
      lock_rank::on_release(rank_);
      return Err(kPoisonedLockText);
    }
    return Guard(this);
  }

  // Whether a failure has broken the lock (waits for the mutex).
  bool is_poisoned() {
    std::lock_guard<FairMutex> hold(mutex_);
    return poisoned_;
  }

  // For tests and the shutdown path only.
  void mark_poisoned() {
    std::lock_guard<FairMutex> hold(mutex_);
    poisoned_ = true;
  }

 private:
  int rank_;
  FairMutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace velquin
