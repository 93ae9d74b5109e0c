#pragma once
// The one JSON writer. Every answer, event payload and JSON text column is
// written from an ordered_json value, so keys keep the order they were added
// in (plain nlohmann::json sorts them). Writing never throws: invalid UTF-8
// that slipped past validation comes out as U+FFFD.
#include <nlohmann/json.hpp>
#include <string>

namespace velquin::json {

using Json = nlohmann::ordered_json;

// Compact: no spaces, no line breaks; only '"', '\\' and controls escaped.
std::string dump(const Json& value);

// Two-space indentation, as files meant to be read by people are written.
std::string dump_pretty(const Json& value);

}  // namespace velquin::json
