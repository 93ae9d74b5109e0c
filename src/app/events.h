#pragma once
// The application's event writers: the line writer that feeds the page (or
// the headless harness) and the sink that turns events into its lines. The
// abstract sink and the event names live in common/event_sink.h.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/event_sink.h"

namespace velquin::events {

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
