#pragma once
// Progress events: the one road by which workers report to the page.
//
// A worker holds an EventSink (the application handle) and calls emit(name,
// payload). emit checks the name, writes the payload to compact JSON at once
// and hands the text over; it never waits for a reader and never fails its
// caller, because a sync run emits while it holds the database lock. Events
// of one thread keep their order; events of different threads interleave.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.h"
#include "library/job_models.h"

namespace velquin::events {

inline constexpr std::string_view kSyncProgress = "sync-progress";
inline constexpr std::string_view kTransferProgress = "transfer-progress";
inline constexpr std::string_view kArtFixProgress = "art-fix-progress";

// The shell's rule for event names: letters, digits, '-', '/', ':' and '_',
// at least one character.
bool is_valid_event_name(std::string_view name);

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Emits one event. A name that breaks the rule is dropped; a failure to
  // deliver is swallowed. Never throws, never waits for the page.
  void emit(std::string_view name, const json::Json& payload) noexcept;

 protected:
  // Hands over a checked name and the compact payload text. Must not block
  // on output.
  virtual void deliver(std::string_view name, std::string payload_text) = 0;
};

// The progress function a sync run reports through: it holds a clone of the
// application handle and emits every event it is given as "sync-progress".
std::function<void(models::SyncProgressEvent)> sync_progress_callback(std::shared_ptr<EventSink> app);

// One thread writes queued lines, each whole and in the order pushed, through
// a write function (a file descriptor, a stream). Pushing never waits for the
// output: the queue grows while the reader stalls.
class LineWriter {
 public:
  // Writes one line's bytes including its '\n'; false ends writing (the
  // reader went away): later lines are dropped.
  using WriteFn = std::function<bool(std::string_view bytes)>;

  explicit LineWriter(WriteFn write);
  // Writes what is queued, then stops the writer thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one line (without its '\n').
  void push(std::string line) noexcept;

  // Waits until every line pushed before the call has been written (or
  // dropped because the output failed).
  void flush();

 private:
  void run();

  WriteFn write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  uint64_t pushed_ = 0;
  uint64_t written_ = 0;
  bool stopping_ = false;
  bool output_failed_ = false;
  std::thread thread_;
};

// Writes every event as the line {"event":NAME,"payload":PAYLOAD}. Workers
// may outlive the output (the harness stops waiting for them): after close()
// their events are dropped instead of reaching a writer that is gone.
class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(LineWriter& writer) : writer_(&writer) {}
  void close();

 protected:
  void deliver(std::string_view name, std::string payload_text) override;

 private:
  std::mutex mutex_;
  LineWriter* writer_;
};

// Writes all of `bytes` to a file descriptor, retrying short writes and
// interrupted calls; false on any other failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace velquin::events
