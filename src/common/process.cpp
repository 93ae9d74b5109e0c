#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "common/file_read.h"
#include "common/os_error.h"

extern char** environ;

namespace velquin::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 64 * 1024;
// How often a running child is looked at when nothing else wakes the wait:
// the cancel flag is a plain atomic, and without a process descriptor the
// child's exit is only seen by asking.
constexpr std::chrono::milliseconds kPollSlice{20};

StartError start_error(int error_number) { return StartError{error_number, os_error_text(error_number)}; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
#else
  // No pipe2 on macOS; the window is closed by POSIX_SPAWN_CLOEXEC_DEFAULT in
  // our own children, and other code here opens its descriptors with CLOEXEC.
  if (::pipe(fds) != 0) return std::unexpected(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// How one standard stream of the child is wired: to /dev/null or to the
// write end of a pipe that the parent reads.
struct StreamPlan {
  int child_fd;
  Stream mode;
  Pipe pipe;
};

int set_up_attributes(SpawnAttributes& attr) {
  // Signals the parent ignores or handles (a GUI toolkit, a test harness) must
  // not leak into the child: reset all to default and unblock everything.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) return rc;
  // Its own process group, so that ending it also ends what it started
  // (a shell script's children, for instance).
  if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0); rc != 0) return rc;
  return ::posix_spawnattr_setflags(attr.get(), flags);
}

// `pass_fd` (above 3, or -1) becomes the child's kPassedFd: dup2 makes a
// copy without close-on-exec in the child only, after the standard streams
// are wired, so nothing set up before can take its number.
int set_up_file_actions(SpawnFileActions& actions, std::vector<StreamPlan>& streams, int pass_fd) {
  if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
  for (auto& stream : streams) {
    int rc = stream.mode == Stream::Capture
                 ? ::posix_spawn_file_actions_adddup2(actions.get(), stream.pipe.write_end.get(), stream.child_fd)
                 : ::posix_spawn_file_actions_addopen(actions.get(), stream.child_fd, "/dev/null", O_WRONLY, 0);
    if (rc != 0) return rc;
  }
  if (pass_fd >= 0) {
    if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), pass_fd, kPassedFd); rc != 0) return rc;
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened without O_CLOEXEC by any library in this process stay
  // out of the child as well.
  const int first_closed = pass_fd >= 0 ? kPassedFd + 1 : 3;
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed); rc != 0) return rc;
#endif
  return 0;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, std::vector<StreamPlan>& streams,
                                int pass_fd = -1) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(ENOENT);
  if (pass_fd >= 0 && pass_fd < 3) return std::unexpected(EBADF);
  // A descriptor that already is kPassedFd would be dup2'd onto itself, which
  // not every posix_spawn turns into an inherited copy: pass a duplicate.
  Fd duplicate;
  if (pass_fd == kPassedFd) {
    duplicate = Fd(::fcntl(pass_fd, F_DUPFD_CLOEXEC, kPassedFd + 1));
    if (!duplicate.valid()) return std::unexpected(errno);
    pass_fd = duplicate.get();
  }
  SpawnFileActions actions;
  SpawnAttributes attr;
  if (!actions.ok() || !attr.ok()) return std::unexpected(ENOMEM);
  if (int rc = set_up_attributes(attr); rc != 0) return std::unexpected(rc);
  if (int rc = set_up_file_actions(actions, streams, pass_fd); rc != 0) return std::unexpected(rc);
  auto args = c_argv(argv);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

void signal_child(pid_t pid, int signal_number) {
  // The child leads its own group; signal the group, and the child itself in
  // case it has moved to another group.
  ::kill(-pid, signal_number);
  ::kill(pid, signal_number);
}

// A descriptor that becomes readable when the child exits (Linux 5.3+), so
// the wait wakes at once instead of at the next poll slice.
Fd open_process_fd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  return Fd();
}

// Collects what the child writes, within the caps.
class Collector {
 public:
  Collector(const Options& options) : options_(options) {}

  void add(int child_fd, const char* data, std::size_t size) {
    if (child_fd == 1) {
      const std::size_t room = options_.stdout_limit - std::min(options_.stdout_limit, out_.size());
      out_.append(data, std::min(room, size));
      return;
    }
    err_.append(data, size);
    // Trim in batches: keep at most twice the cap while running.
    if (err_.size() > 2 * options_.stderr_limit + kReadChunk) trim_err();
  }

  void finish(Outcome& outcome) {
    trim_err();
    outcome.stdout_bytes = std::move(out_);
    outcome.stderr_bytes = std::move(err_);
    outcome.stderr_truncated = err_truncated_;
  }

 private:
  void trim_err() {
    if (err_.size() <= options_.stderr_limit) return;
    err_.erase(0, err_.size() - options_.stderr_limit);
    err_truncated_ = true;
  }

  const Options& options_;
  std::string out_;
  std::string err_;
  bool err_truncated_ = false;
};

// Reads what is available on a non-blocking pipe. Returns false at end of
// file or on a read error (the pipe is then done).
bool drain(StreamPlan& stream, Collector& collector) {
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = ::read(stream.pipe.read_end.get(), buffer, sizeof buffer);
    if (n > 0) {
      collector.add(stream.child_fd, buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    stream.pipe.read_end.reset();
    return false;
  }
}

std::optional<ExitStatus> try_reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) {
      if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
      return ExitStatus{false, WEXITSTATUS(status)};
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD set to SIG_IGN, or a stray
    // waitpid(-1)); its status is lost.
    return ExitStatus{false, -1};
  }
}

int poll_timeout_ms(Clock::time_point now, const std::optional<Clock::time_point>& next_event, bool needs_slices) {
  std::optional<std::chrono::milliseconds> wait;
  if (next_event) {
    auto until = std::chrono::ceil<std::chrono::milliseconds>(*next_event - now);
    wait = std::max(until, std::chrono::milliseconds(0));
  }
  if (needs_slices) wait = wait ? std::min(*wait, kPollSlice) : kPollSlice;
  return wait ? static_cast<int>(wait->count()) : -1;
}

}  // namespace

std::string wait_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) return ExitStatus{true, WTERMSIG(wait_status)}.text();
  return ExitStatus{false, WEXITSTATUS(wait_status)}.text();
}

std::string ExitStatus::text() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(code);
#if defined(__GLIBC__)
  if (const char* abbrev = ::sigabbrev_np(code)) out += std::string(" (SIG") + abbrev + ")";
#elif defined(__APPLE__)
  if (code > 0 && code < NSIG) {
    std::string name = sys_signame[code];
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += " (SIG" + name + ")";
  }
#endif
  return out;
}

std::expected<Outcome, StartError> run(const std::vector<std::string>& argv, const Options& options) {
  std::vector<StreamPlan> streams;
  streams.push_back(StreamPlan{1, options.stdout_mode, {}});
  streams.push_back(StreamPlan{2, options.stderr_mode, {}});
  for (auto& stream : streams) {
    if (stream.mode != Stream::Capture) continue;
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(start_error(pipe.error()));
    stream.pipe = std::move(*pipe);
  }

  auto spawned = spawn(argv, streams, options.pass_fd);
  if (!spawned) return std::unexpected(start_error(spawned.error()));
  const pid_t pid = *spawned;

  // Only the child holds the write ends now, so end of file means it (and
  // whatever it started) closed them.
  for (auto& stream : streams) {
    stream.pipe.write_end.reset();
    if (stream.pipe.read_end.valid()) {
      int flags = ::fcntl(stream.pipe.read_end.get(), F_GETFL);
      ::fcntl(stream.pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK);
    }
  }
  Fd process_fd = open_process_fd(pid);

  Outcome outcome;
  Collector collector(options);
  const auto started = Clock::now();
  const std::optional<Clock::time_point> deadline = options.time_limit ? std::optional(started + *options.time_limit)
                                                                       : std::nullopt;
  std::optional<Clock::time_point> kill_at;
  bool killed = false;
  std::optional<ExitStatus> status;

  for (;;) {
    status = try_reap(pid, false);
    if (status) break;

    const auto now = Clock::now();
    if (!kill_at) {
      const bool cancel = (options.cancel != nullptr && options.cancel->load()) ||
                          (options.dropped != nullptr && options.dropped->load());
      const bool expired = deadline && now >= *deadline;
      if (cancel || expired) {
        outcome.cancelled = cancel;
        outcome.timed_out = !cancel;
        signal_child(pid, SIGTERM);
        kill_at = now + options.kill_grace;
      }
    } else if (!killed && now >= *kill_at) {
      signal_child(pid, SIGKILL);
      killed = true;
    }

    std::vector<pollfd> fds;
    std::vector<StreamPlan*> owners;
    for (auto& stream : streams) {
      if (!stream.pipe.read_end.valid()) continue;
      fds.push_back(pollfd{stream.pipe.read_end.get(), POLLIN, 0});
      owners.push_back(&stream);
    }
    if (process_fd.valid()) fds.push_back(pollfd{process_fd.get(), POLLIN, 0});

    std::optional<Clock::time_point> next_event = kill_at ? (killed ? std::nullopt : kill_at) : deadline;
    const bool watches_flags = options.cancel != nullptr || options.dropped != nullptr;
    const bool needs_slices = !process_fd.valid() || (watches_flags && !kill_at) || killed;
    const int timeout = poll_timeout_ms(now, next_event, needs_slices);
    if (fds.empty()) {
      // Nothing to read and no process descriptor: look again shortly.
      ::poll(nullptr, 0, timeout < 0 ? static_cast<int>(kPollSlice.count()) : timeout);
      continue;
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // poll itself failed (no memory): fall back to a blocking reap so the
      // child is never left behind.
      signal_child(pid, SIGKILL);
      status = try_reap(pid, true);
      break;
    }
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (fds[i].revents != 0) drain(*owners[i], collector);
    }
  }

  // What the child wrote before it ended is in the pipes; take it without
  // waiting for descendants that may still hold the write ends.
  for (auto& stream : streams) {
    if (stream.pipe.read_end.valid()) drain(stream, collector);
    stream.pipe.read_end.reset();
  }
  outcome.status = *status;
  collector.finish(outcome);
  return outcome;
}

std::expected<pid_t, StartError> start_detached(const std::vector<std::string>& argv) {
  std::vector<StreamPlan> streams;
  streams.push_back(StreamPlan{1, Stream::Discard, {}});
  streams.push_back(StreamPlan{2, Stream::Discard, {}});
  auto spawned = spawn(argv, streams);
  if (!spawned) return std::unexpected(start_error(spawned.error()));
  const pid_t pid = *spawned;
  try {
    std::thread([pid] { try_reap(pid, true); }).detach();
  } catch (...) {
    // No thread for the reaper: wait here rather than leave a zombie.
    try_reap(pid, true);
  }
  return pid;
}

std::vector<pid_t> running_children(std::string_view name_prefix) {
  std::vector<pid_t> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(entry.data(), entry.data() + entry.size(), pid).ptr != entry.data() + entry.size()) continue;
    auto stat = file_read::read_whole_file(it->path() / "stat");
    if (!stat) continue;  // ended meanwhile
    // "pid (name) state parent ...": the name may itself hold spaces and
    // parentheses, so it ends at the last ')'.
    const size_t open = stat->find('(');
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat->size()) continue;
    const std::string_view name = std::string_view(*stat).substr(open + 1, close - open - 1);
    const char state = (*stat)[close + 2];
    pid_t parent = 0;
    std::from_chars(stat->data() + close + 4, stat->data() + stat->size(), parent);
    if (parent == ::getpid() && state != 'Z' && state != 'X' && name.starts_with(name_prefix)) found.push_back(pid);
  }
  return found;
}

}  // namespace velquin::process
