#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::process {
namespace {

using namespace std::chrono_literals;

Outcome run_ok(const std::vector<std::string>& argv, const Options& options = {}) {
  auto outcome = run(argv, options);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().message);
  return outcome ? *outcome : Outcome{};
}

Options capture_both() {
  Options options;
  options.stdout_mode = Stream::Capture;
  options.stderr_mode = Stream::Capture;
  return options;
}

TEST(ProcessStatusText, ExitCodesAndSignals) {
  EXPECT_EQ((ExitStatus{false, 0}).text(), "exit status: 0");
  EXPECT_EQ((ExitStatus{false, 3}).text(), "exit status: 3");
  EXPECT_EQ((ExitStatus{true, 9}).text(), "signal: 9 (SIGKILL)");
  EXPECT_EQ((ExitStatus{true, 15}).text(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(wait_status_text(3 << 8), "exit status: 3");
}

TEST(ProcessRun, CapturesStreamsSeparatelyAndReportsExitCode) {
  auto outcome = run_ok({"sh", "-c", "printf out; printf err >&2; exit 3"}, capture_both());
  EXPECT_EQ(outcome.stdout_bytes, "out");
  EXPECT_EQ(outcome.stderr_bytes, "err");
  EXPECT_EQ(outcome.status.text(), "exit status: 3");
  EXPECT_FALSE(outcome.status.success());
}

TEST(ProcessRun, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // Quotes, spaces, semicolons and globs are plain bytes in an argument list.
  const std::string tricky = "a b; echo injected * $HOME '\"";
  auto outcome = run_ok({"printf", "%s|", tricky, "-y"}, capture_both());
  EXPECT_EQ(outcome.stdout_bytes, tricky + "|-y|");
}

TEST(ProcessRun, StdinIsTheNullDevice) {
  // cat would wait for ever on an inherited terminal or pipe.
  auto outcome = run_ok({"sh", "-c", "cat; echo done"}, capture_both());
  EXPECT_EQ(outcome.stdout_bytes, "done\n");
}

TEST(ProcessRun, TenMegabytesOnStderrKeepsTheLastBytesWithoutHanging) {
  // The child fills the pipe long before it exits: reading only after
  // waitpid would deadlock here.
  auto outcome = run_ok({"sh", "-c", "head -c 10000000 /dev/zero | tr '\\0' x >&2; printf 'the cause' >&2"});
  ASSERT_TRUE(outcome.status.success());
  EXPECT_EQ(outcome.stderr_bytes.size(), 64u * 1024);
  EXPECT_TRUE(outcome.stderr_truncated);
  EXPECT_TRUE(outcome.stderr_bytes.ends_with("xxthe cause"));
}

TEST(ProcessRun, StdoutKeepsItsFirstBytesUpToTheCap) {
  Options options = capture_both();
  options.stdout_limit = 10;
  auto outcome = run_ok({"sh", "-c", "printf 0123456789abcdef; printf e >&2"}, options);
  EXPECT_EQ(outcome.stdout_bytes, "0123456789");
  EXPECT_EQ(outcome.stderr_bytes, "e");
}

TEST(ProcessRun, DiscardedStreamsAreNotCollected) {
  Options options;
  options.stdout_mode = Stream::Discard;
  options.stderr_mode = Stream::Discard;
  auto outcome = run_ok({"sh", "-c", "echo out; echo err >&2"}, options);
  EXPECT_TRUE(outcome.status.success());
  EXPECT_TRUE(outcome.stdout_bytes.empty());
  EXPECT_TRUE(outcome.stderr_bytes.empty());
}

TEST(ProcessRun, OnlyStandardDescriptorsReachTheChild) {
#if !defined(__linux__)
  GTEST_SKIP() << "lists descriptors through /proc";
#endif
  // One descriptor opened the careless way (no O_CLOEXEC) and one pipe.
  const int leaked = ::fcntl(STDOUT_FILENO, F_DUPFD, 40);
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  ASSERT_GE(leaked, 40);
  auto outcome = run_ok({"sh", "-c", "ls /proc/$$/fd"}, capture_both());
  EXPECT_EQ(outcome.stdout_bytes, "0\n1\n2\n");
  ::close(leaked);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

// A passed descriptor reaches the child as descriptor 3, whatever its number
// here (3 itself included), and only there: it stays close-on-exec in this
// process and no other descriptor follows it.
TEST(ProcessRun, APassedDescriptorIsTheChildsOnlyExtraOne) {
#if !defined(__linux__)
  GTEST_SKIP() << "lists descriptors through /proc";
#endif
  testing::TempDir temp;
  testing::write_file(temp / "passed.txt", "passed bytes");
  const int leaked = ::fcntl(STDOUT_FILENO, F_DUPFD, 40);
  ASSERT_GE(leaked, 40);
  const int opened = ::open((temp / "passed.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  std::vector<int> numbers{::fcntl(opened, F_DUPFD_CLOEXEC, 50)};
  const bool three_free = ::fcntl(3, F_GETFD) < 0;
  if (three_free) numbers.push_back(::dup3(opened, 3, O_CLOEXEC));
  for (const int fd : numbers) {
    ASSERT_GE(fd, 3);
    Options options = capture_both();
    options.pass_fd = fd;
    auto outcome = run_ok({"sh", "-c", "ls /proc/$$/fd; cat /dev/fd/3"}, options);
    EXPECT_EQ(outcome.stdout_bytes, "0\n1\n2\n3\npassed bytes") << fd;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    ::close(fd);
  }
  ::close(opened);
  ::close(leaked);

  Options standard = capture_both();
  standard.pass_fd = STDERR_FILENO;
  auto refused = run({"true"}, standard);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_number, EBADF);
}

TEST(ProcessRun, ChildStartsWithDefaultSignalDispositionsAndMask) {
  // The parent ignores and blocks SIGTERM; the child must still die of it.
  ::signal(SIGTERM, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &block, nullptr);
  Options options;
  options.time_limit = 50ms;
  options.kill_grace = 60s;  // a SIGKILL fallback would make the test hang
  auto outcome = run_ok({"sleep", "600"}, options);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.status.text(), "signal: 15 (SIGTERM)");
}

TEST(ProcessRun, TimeLimitEndsTheChildAndItsDescendants) {
  // The shell's own child keeps the stderr pipe open; the whole group goes.
  Options options;
  options.time_limit = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_ok({"sh", "-c", "sleep 600; echo never"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.status.text(), "signal: 15 (SIGTERM)");
}

TEST(ProcessRun, CancelOrDroppedFlagSetWhileRunningEndsTheChild) {
  for (bool use_dropped : {false, true}) {
    std::atomic<bool> cancel{false};
    std::atomic<bool> dropped{false};
    Options options;
    options.stdout_mode = Stream::Capture;
    options.cancel = &cancel;
    options.dropped = &dropped;
    std::thread canceller([&] { (use_dropped ? dropped : cancel).store(true); });
    const auto start = std::chrono::steady_clock::now();
    auto outcome = run_ok({"sleep", "600"}, options);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << use_dropped;
    EXPECT_TRUE(outcome.cancelled) << use_dropped;
    EXPECT_TRUE(outcome.status.signaled) << use_dropped;
  }
}

TEST(ProcessRun, ChildIgnoringSigtermGetsSigkillAfterTheGrace) {
  Options options;
  // SIGTERM is ignored from before sleep starts. A shell's trap would leave a
  // window at start-up in which a loaded machine delivers SIGTERM first; the
  // limit leaves `env` time to set the ignore even on a loaded machine.
  options.time_limit = 1s;
  options.kill_grace = 100ms;
  auto outcome = run_ok({"env", "--ignore-signal=TERM", "sleep", "600"}, options);
  EXPECT_EQ(outcome.status.text(), "signal: 9 (SIGKILL)");
}

TEST(ProcessRun, MissingProgramIsAStartErrorWithEnoent) {
  for (const char* name : {"velquin-no-such-program", "/nonexistent/velquin"}) {
    auto outcome = run({name, "-version"});
    ASSERT_FALSE(outcome.has_value()) << name;
    EXPECT_EQ(outcome.error().error_number, ENOENT) << name;
    EXPECT_EQ(outcome.error().message, "No such file or directory");
  }
  EXPECT_FALSE(run({}).has_value());
}

TEST(ProcessStartDetached, ChildIsReapedInTheBackground) {
  auto pid = start_detached({"sh", "-c", "exit 0"});
  ASSERT_TRUE(pid.has_value());
  // A zombie still answers kill(pid, 0); a reaped child does not.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(::kill(*pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(start_detached({"velquin-no-such-program"}).has_value());
}

TEST(ProcessRunningChildren, FindsOwnLiveChildrenByNamePrefix) {
  auto pid = start_detached({"sleep", "30"});
  ASSERT_TRUE(pid.has_value());
  const auto contains = [](const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
  };
  EXPECT_TRUE(contains(running_children("sle"), *pid));
  EXPECT_TRUE(contains(running_children(""), *pid));
  EXPECT_FALSE(contains(running_children("sleepy"), *pid));
  // The parent of this test is not its child.
  EXPECT_FALSE(contains(running_children(""), ::getppid()));

  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (contains(running_children("sleep"), *pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(contains(running_children("sleep"), *pid));
}

}  // namespace
}  // namespace velquin::process
