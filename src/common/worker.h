#pragma once
// The one launcher for worker threads (sync runs, transfers, art fixes).
// Workers are detached and never joined; the body runs inside a catch-all so
// a failing worker writes one stderr line and leaves the process alive. The
// launcher counts running workers so the harness can wait for them at exit.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velquin::worker {

// Starts body on a new detached thread. A thread that cannot be started
// answers "failed to spawn thread: " + the system's message.
Status spawn(std::string name, std::function<void()> body);

// How a job starts its named worker thread: spawn in the application, a
// starter of their own in tests (one that runs the body inline, or keeps it).
using ThreadStarter = std::function<Status(std::string name, std::function<void()> body)>;

// Workers started and not yet finished.
int running_count();

// The names of the workers started and not yet finished, in start order.
std::vector<std::string> running_names();

// Waits until no worker runs or the timeout passes; true when none runs.
bool wait_idle(std::chrono::milliseconds timeout);

// Ends the process with `code` after flushing stdout and stderr, without
// running static destructors: detached workers may still be using them.
[[noreturn]] void exit_after_flush(int code);

// Test seam: when set, spawn fails with this system message instead of
// starting a thread. Empty string clears it.
//
// Process-wide on purpose, unlike the other file and system seams, which
// are passed to the instance that uses them: this launcher is the process's
// one list of running workers (exit, live_jobs() and wait_idle() read it),
// and a thread that cannot start is a condition of the process (its thread
// limit), not of one job. A test that fails one job's start hands that job
// a ThreadStarter of its own instead.
void set_spawn_failure_for_testing(std::string system_message);

}  // namespace velquin::worker
