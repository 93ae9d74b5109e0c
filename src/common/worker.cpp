/*
 * Runs each body on a detached thread and keeps a shared count and name table of those still
 * running, so that others can list them or wait for them to end. spawn() registers a worker before
 * its thread exists, and finish() removes it and wakes the waiters. All this state is guarded by
 * the one count_mutex().
 */
#include "common/worker.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace velquin::worker {
namespace {

std::mutex& count_mutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& count_changed() {
  static std::condition_variable cv;
  return cv;
}
int& count() {
  static int n = 0;
  return n;
}
// The running workers' names by a number of their own, so that one ends
// without touching the others'.
std::map<uint64_t, std::string>& names() {
  static std::map<uint64_t, std::string> running;
  return running;
}
uint64_t& next_key() {
  static uint64_t key = 0;
  return key;
}
std::string& spawn_failure() {
  static std::string message;
  return message;
}

// Must be called exactly once per registered key, without count_mutex() held, as it takes that
// lock itself.
void finish(uint64_t key) {
  std::lock_guard<std::mutex> hold(count_mutex());
  names().erase(key);
  --count();
  count_changed().notify_all();
}

}  // namespace

Status spawn(std::string name, std::function<void()> body) {
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> hold(count_mutex());
    if (!spawn_failure().empty()) return Err("failed to spawn thread: " + spawn_failure());
    // Counted before the thread starts, so a wait_idle() that follows spawn() cannot miss a worker
    // that has yet to run.
    ++count();
    key = next_key()++;
    names().emplace(key, name);
  }
  try {
    std::thread thread([key, name = std::move(name), body = std::move(body)]() {
      // An exception leaving a thread's function would terminate the process, so it is reported
      // here and the worker still gets counted out.
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[worker] %s failed: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "[worker] %s failed\n", name.c_str());
      }
      finish(key);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // No thread will run the lambda, so its registration is undone here; otherwise wait_idle()
    // would wait for it.
    finish(key);
    return Err(std::string("failed to spawn thread: ") + e.code().message());
  }
  return Ok();
}

int running_count() {
  std::lock_guard<std::mutex> hold(count_mutex());
  return count();
}

std::vector<std::string> running_names() {
  std::lock_guard<std::mutex> hold(count_mutex());
  std::vector<std::string> list;
  list.reserve(names().size());
  for (const auto& [key, name] : names()) list.push_back(name);
  return list;
}

bool wait_idle(std::chrono::milliseconds timeout) {
  // wait_for adds the timeout to the clock's now(); past this the sum would
  // overflow into a time already passed, so longer bounds wait without one.
  constexpr auto kLongestBound = std::chrono::hours(24 * 365 * 100);
  const auto idle = [] { return count() == 0; };
  std::unique_lock<std::mutex> hold(count_mutex());
  if (timeout >= kLongestBound) {
    count_changed().wait(hold, idle);
    return true;
  }
  // False means the time ran out with workers still running.
  return count_changed().wait_for(hold, timeout, idle);
}

void exit_after_flush(int code) {
  std::cout.flush();
  std::cerr.flush();
  // _exit() skips static destructors and stdio flushing, so buffered output must be written first.
  std::fflush(nullptr);
  ::_exit(code);
}

void set_spawn_failure_for_testing(std::string system_message) {
  std::lock_guard<std::mutex> hold(count_mutex());
  spawn_failure() = std::move(system_message);
}

}  // namespace velquin::worker
