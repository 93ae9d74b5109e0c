#pragma once
// The one JSON writer. Every answer, event payload and JSON text column is
// written from an ordered_json value, so keys keep the order they were added
// in (plain nlohmann::json sorts them). Writing never throws: invalid UTF-8
// that slipped past validation comes out as U+FFFD.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velquin::json {

using Json = nlohmann::ordered_json;

// Compact: no spaces, no line breaks; only '"', '\\' and controls escaped.
std::string dump(const Json& value);

// Two-space indentation, as files meant to be read by people are written.
std::string dump_pretty(const Json& value);

// Builds a JSON object of fixed, distinct keys in the order they are added.
// Appending skips the key search that operator[] does on an ordered object,
// which makes writing long record lists several times faster. An empty
// optional is written as null.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected_fields = 0) : value_(Json::object()) {
    fields().reserve(expected_fields);
  }

  template <class V>
  ObjectBuilder& add(std::string_view key, const V& value) {
    fields().emplace_back(std::string(key), Json(value));
    return *this;
  }

  template <class V>
  ObjectBuilder& add(std::string_view key, const std::optional<V>& value) {
    if (!value) {
      fields().emplace_back(std::string(key), Json(nullptr));
    } else {
      fields().emplace_back(std::string(key), Json(*value));
    }
    return *this;
  }

  Json take() { return std::move(value_); }

 private:
  Json::object_t& fields() { return value_.get_ref<Json::object_t&>(); }
  Json value_;
};

}  // namespace velquin::json
