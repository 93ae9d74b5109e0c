#pragma once
// Running external programs (FFmpeg, the disk tools, a file manager).
//
// Programs are started with posix_spawnp: no shell, the arguments as a list,
// found through PATH unless the name holds a slash. The child starts with
// stdin on /dev/null, default signal dispositions, an empty signal mask, its
// own process group and no descriptor but 0, 1 and 2 (and 3 when the caller
// passes one open file on, see Options::pass_fd). stdout is discarded or
// captured; stderr is discarded or captured and drained with poll() while the
// child runs, so a chatty child never blocks on a full pipe. Captures are
// capped: stdout keeps its first bytes, stderr its last ones (where a failing
// program prints its reason). An optional time limit and cancel flag end the
// child with SIGTERM, then SIGKILL after a grace period. The child is always
// reaped before run() returns.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velquin::process {

enum class Stream { Discard, Capture };

// The number a passed descriptor has in the child; the child opens
// "/dev/fd/3" to read it (on Linux that opens the same file anew, on macOS
// it duplicates the descriptor).
inline constexpr int kPassedFd = 3;

struct Options {
  Stream stdout_mode = Stream::Discard;
  Stream stderr_mode = Stream::Capture;
  // stdout keeps its first stdout_limit bytes, stderr its last stderr_limit.
  std::size_t stdout_limit = 16 * 1024 * 1024;
  std::size_t stderr_limit = 64 * 1024;
  // Ends the child when it runs longer than this.
  std::optional<std::chrono::milliseconds> time_limit;
  // Ends the child once this flag reads true (checked every few milliseconds).
  const std::atomic<bool>* cancel = nullptr;
  // A second flag with the same effect, for a caller that has its own reason
  // to drop the work besides a cancel it shares with others.
  const std::atomic<bool>* dropped = nullptr;
  // Time between SIGTERM and SIGKILL.
  std::chrono::milliseconds kill_grace{2000};
  // An open descriptor of the caller (close-on-exec, as all of ours) that
  // the child alone gets, as kPassedFd; every other one stays closed in the
  // child. -1: none. 0, 1 and 2 cannot be passed (EBADF).
  int pass_fd = -1;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when signaled

  bool success() const { return !signaled && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)".
  std::string text() const;
};

struct Outcome {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stderr_truncated = false;  // stderr_bytes holds only the last bytes
  bool timed_out = false;         // ended by the time limit
  bool cancelled = false;         // ended by the cancel flag
};

// Why a program could not be started. error_number is the errno value
// (ENOENT when the program file does not exist).
struct StartError {
  int error_number = 0;
  std::string message;  // the system's text for error_number
};

// Runs argv[0] with argv[1..] and waits for it (see the top of this file).
std::expected<Outcome, StartError> run(const std::vector<std::string>& argv, const Options& options = {});

// Starts a program with all three standard streams on /dev/null and returns
// at once; a background thread reaps exactly that child (waitpid on its pid),
// so it never lingers as a zombie. For programs whose outcome nobody awaits,
// such as opening a folder in the file manager.
std::expected<pid_t, StartError> start_detached(const std::vector<std::string>& argv);

// The processes that this process started and that still run (an ended child
// not yet reaped does not count) whose name begins with `name_prefix`: the
// kernel's short name, that is the program's file name cut to 15 bytes. Read
// from /proc; none where there is no /proc.
std::vector<pid_t> running_children(std::string_view name_prefix);

// "exit status: N" / "signal: N (SIGNAME)" for a raw waitpid status.
std::string wait_status_text(int wait_status);

}  // namespace velquin::process
