#pragma once
// Progress events: the one road by which workers report to the page.
//
// A worker holds an EventSink (the application handle) and calls emit(name,
// payload). emit checks the name, writes the payload to compact JSON at once
// and hands the text over; it never waits for a reader and never fails its
// caller, because a sync run emits while it holds the database lock. Events
// of one thread keep their order; events of different threads interleave.
//
// The sink is abstract so that the workers of every layer can report through
// it; the application supplies the writer behind it.
#include <string>
#include <string_view>

#include "common/json.h"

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

}  // namespace velquin::events
