#include "common/event_sink.h"

namespace velquin::events {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void EventSink::emit(std::string_view name, const json::Json& payload) noexcept {
  if (!is_valid_event_name(name)) return;
  try {
    deliver(name, json::dump(payload));
  } catch (...) {
    // An event that cannot be delivered changes nothing for its emitter.
  }
}

}  // namespace velquin::events
