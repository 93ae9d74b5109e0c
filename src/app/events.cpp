/*
 * Queues output lines and writes them on a separate thread, so whoever emits an event does not
 * wait for the output. LineEventSink builds one JSON object per event and pushes it to the
 * LineWriter, which takes all queued lines at once and writes them with the lock released.
 */
#include "app/events.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace velquin::events {

LineWriter::LineWriter(WriteFn write) : write_(std::move(write)), thread_([this] { run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void LineWriter::push(std::string line) noexcept {
  try {
    line.push_back('\n');
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(line));
      ++pushed_;
    }
    changed_.notify_all();
  } catch (...) {
    // Out of memory: the line is lost, the caller carries on.
  }
}

void LineWriter::flush() {
  std::unique_lock<std::mutex> hold(mutex_);
  // Fixed on entry, so lines pushed later do not lengthen the wait.
  const uint64_t target = pushed_;
  changed_.wait(hold, [&] { return written_ >= target; });
}

void LineWriter::run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything is written
    std::deque<std::string> batch;
    batch.swap(queue_);
    hold.unlock();
    // Lines are written one call each, so every line reaches the output
    // whole; the write function itself loops over short writes.
    uint64_t done = 0;
    for (auto& line : batch) {
      // After one failure the rest are skipped but still counted, so flush returns.
      if (!output_failed_ && !write_(line)) output_failed_ = true;
      ++done;
    }
    hold.lock();
    written_ += done;
    changed_.notify_all();
  }
}

void LineEventSink::deliver(std::string_view name, std::string payload_text) {
  std::string line;
  // The 24 covers 21 bytes of fixed text, the name's two quotes and the newline added by push.
  line.reserve(payload_text.size() + name.size() + 24);
  line += "{\"event\":";
  line += json::dump(json::Json(std::string(name)));
  line += ",\"payload\":";
  line += payload_text;
  line += '}';
  // Held during the push, so once close returns the writer is no longer used.
  std::lock_guard<std::mutex> hold(mutex_);
  if (writer_ != nullptr) writer_->push(std::move(line));
}

void LineEventSink::close() {
  std::lock_guard<std::mutex> hold(mutex_);
  writer_ = nullptr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace velquin::events
