#pragma once
// The one JSON writer. Every answer, event payload and JSON text column is
// written from an ordered_json value, so keys keep the order they were added
// in (plain nlohmann::json sorts them). Writing never throws: invalid UTF-8
// that slipped past validation comes out as U+FFFD.
#include <charconv>
#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Appends `text` as a JSON string literal, the same bytes dump() writes for it.
void append_quoted(std::string& out, std::string_view text);

// Writes one JSON object of fixed, distinct keys straight into text, the
// same bytes as dump() of the ObjectBuilder value with the same fields. Long
// record lists are written this way: building and freeing a value tree of
// tens of thousands of records costs several times more than the text.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  ObjectWriter& add(std::string_view key, std::string_view value) {
    append_key(key);
    append_quoted(out_, value);
    return *this;
  }
  ObjectWriter& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }

  template <std::integral V>
    requires(!std::same_as<V, bool>)
  ObjectWriter& add(std::string_view key, V value) {
    append_key(key);
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, written.ptr);
    return *this;
  }

  ObjectWriter& add(std::string_view key, bool value) {
    append_key(key);
    out_ += value ? "true" : "false";
    return *this;
  }

  // Writes the key, then whatever `append(out)` writes as its value: a list
  // or an object written in place rather than copied in.
  template <class Append>
  ObjectWriter& add_written(std::string_view key, Append&& append) {
    append_key(key);
    append(out_);
    return *this;
  }

  template <class V>
  ObjectWriter& add(std::string_view key, const std::optional<V>& value) {
    if (value) return add(key, *value);
    append_key(key);
    out_ += "null";
    return *this;
  }

 private:
  void append_key(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    append_quoted(out_, key);
    out_ += ':';
  }

  std::string& out_;
  bool first_ = true;
};

// Appends a list as a JSON array of its records, each written by
// `append(out, record)`.
template <class T, class Append>
void append_array(std::string& out, const std::vector<T>& records, Append&& append) {
  out += '[';
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    append(out, records[i]);
  }
  out += ']';
}

// A list as a JSON array of its records, each written by
// `append(out, record)`; `bytes_per_record` sizes the text up front.
template <class T, class Append>
std::string array_text(const std::vector<T>& records, Append append, std::size_t bytes_per_record = 0) {
  std::string out;
  out.reserve(2 + records.size() * bytes_per_record);
  append_array(out, records, append);
  return out;
}

}  // namespace velquin::json
