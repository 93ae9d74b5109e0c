/*
 * Moves closures and events from other threads onto the thread that runs the default GLib main
 * context. Events go into a mutex-guarded queue, and the push that finds no source pending
 * schedules a drain through invoke_on_main. The drain takes the whole queue in one swap and then
 * calls the target.
 */
#include "shell/main_loop.h"

#include <glib.h>

namespace velquin::main_loop {
namespace {

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // GLib calls this from C code, which an exception must not unwind through.
  try {
    (*task)();
  } catch (...) {
    // A task that fails loses only itself; the loop carries on.
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void invoke_on_main(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // GLib runs delete_task when the source is destroyed, so the heap copy is freed even if the task
  // never ran.
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

struct MainLoopEventSink::Queue {
  struct Event {
    std::string name;
    std::string payload;
  };
  std::mutex mutex;
  std::deque<Event> events;
  bool source_pending = false;
  uint64_t sources_added = 0;
  Target target;  // main thread only
};

MainLoopEventSink::MainLoopEventSink() : queue_(std::make_shared<Queue>()) {}

void MainLoopEventSink::set_target(Target target) { queue_->target = std::move(target); }

uint64_t MainLoopEventSink::sources_added() const {
  std::lock_guard<std::mutex> hold(queue_->mutex);
  return queue_->sources_added;
}

void MainLoopEventSink::deliver(std::string_view name, std::string payload_text) {
  bool add_source = false;
  {
    std::lock_guard<std::mutex> hold(queue_->mutex);
    queue_->events.push_back({std::string(name), std::move(payload_text)});
    if (!queue_->source_pending) {
      queue_->source_pending = true;
      ++queue_->sources_added;
      add_source = true;
    }
  }
  // The source keeps the queue alive, so workers that outlive the window
  // never reach freed memory.
  if (add_source) invoke_on_main([queue = queue_] { drain(*queue); });
}

void MainLoopEventSink::drain(Queue& queue) {
  // Taken out first so that the target runs without the lock; a target that calls deliver() would
  // otherwise deadlock.
  std::deque<Queue::Event> batch;
  {
    std::lock_guard<std::mutex> hold(queue.mutex);
    batch.swap(queue.events);
    // Cleared under the same lock as the swap, so no event is stranded: three events before a
    // drain share one source, and a fourth arriving during the target calls adds a second.
    queue.source_pending = false;
  }
  for (const Queue::Event& event : batch) {
    if (queue.target) queue.target(event.name, event.payload);
  }
}

}  // namespace velquin::main_loop
