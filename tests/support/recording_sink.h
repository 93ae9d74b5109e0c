#pragma once
// An event sink for tests: keeps every event as the line the harness writes,
// {"event":NAME,"payload":PAYLOAD}, in the order emitted, and can stop the
// emitting worker at a chosen event so a test acts at an exact point of a job.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"

namespace velquin::testing {

// Collects events in memory, in the order emitted.
class RecordingSink final : public events::EventSink {
 public:
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }

  // The first event containing `text` keeps its emitter (the worker) inside
  // emit until release(): a test can act at an exact point of a job.
  void hold_at(const std::string& text) {
    std::lock_guard<std::mutex> hold(mutex_);
    hold_text_ = text;
    held_ = false;
  }

  void release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      hold_text_.clear();
    }
    arrived_.notify_all();
  }

  // Waits until an event line containing `text` has arrived; false when the
  // limit passes first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return arrived_.wait_for(hold, limit, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 protected:
  void deliver(std::string_view name, std::string payload_text) override {
    std::unique_lock<std::mutex> hold(mutex_);
    lines_.push_back("{\"event\":\"" + std::string(name) + "\",\"payload\":" + payload_text + "}");
    const bool stop_here = !held_ && !hold_text_.empty() && lines_.back().find(hold_text_) != std::string::npos;
    arrived_.notify_all();
    if (stop_here) {
      held_ = true;
      arrived_.wait(hold, [&] { return hold_text_.empty(); });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::string hold_text_;
  bool held_ = false;
};

}  // namespace velquin::testing
