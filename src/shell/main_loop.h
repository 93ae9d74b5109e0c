#pragma once
// Handing work from other threads to the GLib main loop, which owns the
// window: command answers and progress events.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/event_sink.h"

namespace velquin::main_loop {

// Runs `task` on the thread of the default main context, in a later turn of
// its loop (never inside the call, even on that thread).
void invoke_on_main(std::function<void()> task);

// The window's event sink. deliver() queues a copy of the event and returns
// at once, whatever the main loop is doing; the first event of a burst adds
// one main-loop source, which hands every queued event, in order, to the
// target. So events of one thread keep their order, and a sync of thousands
// of small files adds one source per burst, not one per event.
class MainLoopEventSink final : public events::EventSink {
 public:
  // Called on the main thread with each event's name and payload text.
  using Target = std::function<void(const std::string& name, const std::string& payload)>;

  MainLoopEventSink();
  // Sets or clears (empty function: events are dropped) the target; main
  // thread only.
  void set_target(Target target);

  // Main-loop sources added so far (one per burst).
  uint64_t sources_added() const;

 protected:
  void deliver(std::string_view name, std::string payload_text) override;

 private:
  struct Queue;
  static void drain(Queue& queue);
  std::shared_ptr<Queue> queue_;
};

}  // namespace velquin::main_loop
