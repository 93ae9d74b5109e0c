#pragma once
// Strict readers of JSON that comes from outside (command arguments, request
// records). Reading uses nlohmann::json, whose objects are sorted maps: keys
// are visited in ascending byte order, which fixes which fault is reported
// when a value has several. Writing goes through common/json.h instead.
//
// Value readers take exactly one JSON kind and never convert: an integer field
// takes a JSON integer in range, written without fraction or exponent (7.0,
// 1e1 and "7" are refused), a text field a JSON string, a boolean true/false.
//
// Records are read through a table of fields (name, reader, required /
// optional / defaulted), from either an object with named keys or an array
// whose elements stand for the fields in declared order:
//   object: keys in ascending byte order; a key naming a field must hold a
//           value of the field's kind (null = absent for optional fields
//           only); unknown keys are ignored whatever they hold; afterwards the
//           first required field without a key, in declared order, is
//           reported as missing, defaulted fields take their default.
//   array:  element i is field i; every field needs its element (optional
//           fields take null) except a defaulted trailing field; too few
//           elements give an error naming "struct X with N elements", too many
//           one that expects fewer elements.
// A value that is neither gives an error naming "struct X".
//
// Error texts name the place of the fault ("field `actions`: element 2:
// field `bytes`: ..."), what was expected and what was found. Duplicate keys
// in one object: the parser keeps the last value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velquin::json_fields {

// Sorted keys: never ordered_json here.
using Value = nlohmann::json;

// Parses one JSON text without exceptions and without comments. White space
// around the value is allowed; anything else after it is an error.
Result<Value> parse(std::string_view text);

// Like parse, for documents from the network: the error text is the
// parser's own message (with its position), and arrays and objects nested
// deeper than `max_depth` fail instead of being built, so no later recursive
// walk (copy, dump, comparison) can exhaust a thread's stack.
Result<Value> parse_document(std::string_view text, std::size_t max_depth);

// Describes a value for an error text: "null", "the boolean true",
// "the integer -1", "the floating-point number 7.0", "the string \"7\"",
// "an array of 3 elements", "an object".
std::string describe(const Value& value);

// ---- value readers ----
Result<int64_t> read_int64(const Value& value);
Result<int32_t> read_int32(const Value& value);
Result<uint32_t> read_uint32(const Value& value);
Result<std::string> read_text(const Value& value);
Result<bool> read_bool(const Value& value);

// A reader is any function Result<T>(const Value&); these templates compose
// them, e.g. read_list<int64_t, read_int64> or
// read_optional<std::string, read_text>.
template <class T>
using Reader = Result<T> (*)(const Value&);

// A JSON array whose every element reads with Element. The first bad element
// fails the list ("element 2: ...").
template <class T, Reader<T> Element>
Result<std::vector<T>> read_list(const Value& value);

// JSON null gives absent; anything else must read with Inner.
template <class T, Reader<T> Inner>
Result<std::optional<T>> read_optional(const Value& value);

// ---- plain command arguments (an object of named arguments) ----
// The value under key, or nullptr when the key is missing.
const Value* find_key(const Value& object, std::string_view key);

// A required argument: missing gives "missing field `key`"; a wrong value
// "field `key`: ...".
template <class T, Reader<T> Inner>
Result<T> read_key(const Value& object, std::string_view key);

// An optional argument: missing or null gives absent.
template <class T, Reader<T> Inner>
Result<std::optional<T>> read_optional_key(const Value& object, std::string_view key);

// ---- records ----
enum class Presence { required, optional, defaulted };

// One field of a record: its JSON name, whether it must be there, how to read
// its value into the record and (defaulted fields) how to set its default.
template <class Record>
struct Field {
  std::string_view name;
  Presence presence;
  Status (*read)(const Value& value, Record& out);
  void (*set_default)(Record& out);
};

namespace detail {

template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
  using record = R;
  using type = T;
};

template <auto Member>
using record_of = typename member_of<decltype(Member)>::record;

// The type-erased heart of the record reader (json_fields.cpp).
struct FieldSlot {
  std::string_view name;
  Presence presence;
};
Status read_fields(const Value& value, std::string_view record_name, std::span<const FieldSlot> slots,
                   const std::function<Status(std::size_t, const Value&)>& read_field,
                   const std::function<void(std::size_t)>& set_default);

std::string in_field(std::string_view name, const std::string& message);
std::string in_element(std::size_t index, const std::string& message);
std::string expected_found(std::string_view expected, const Value& found);

}  // namespace detail

// A required field read by Reader into Member.
template <auto Member, auto Reader>
constexpr Field<detail::record_of<Member>> required(std::string_view name) {
  using R = detail::record_of<Member>;
  return {name, Presence::required,
          [](const Value& value, R& out) -> Status {
            auto read = Reader(value);
            if (!read) return Err(read.error());
            out.*Member = std::move(*read);
            return Ok();
          },
          nullptr};
}

// An optional field (Member is a std::optional<T>): null or no key gives
// absent, anything else must read with Reader (which reads the plain T).
template <auto Member, auto Reader>
constexpr Field<detail::record_of<Member>> optional(std::string_view name) {
  using R = detail::record_of<Member>;
  return {name, Presence::optional,
          [](const Value& value, R& out) -> Status {
            if (value.is_null()) {
              out.*Member = std::nullopt;
              return Ok();
            }
            auto read = Reader(value);
            if (!read) return Err(read.error());
            out.*Member = std::move(*read);
            return Ok();
          },
          [](R& out) { out.*Member = std::nullopt; }};
}

// A field that takes Default when its key (or trailing element) is missing.
// Null is not missing: it is refused like any other wrong value.
template <auto Member, auto Reader, auto Default>
constexpr Field<detail::record_of<Member>> defaulted(std::string_view name) {
  using R = detail::record_of<Member>;
  return {name, Presence::defaulted,
          [](const Value& value, R& out) -> Status {
            auto read = Reader(value);
            if (!read) return Err(read.error());
            out.*Member = std::move(*read);
            return Ok();
          },
          [](R& out) { out.*Member = Default; }};
}

// Reads a record from its object or array form. record_name is the bare type
// name ("SyncPlan"); the errors say "struct SyncPlan" and
// "struct SyncPlan with 11 elements".
template <class Record, std::size_t N>
Result<Record> read_record(const Value& value, std::string_view record_name,
                           const std::array<Field<Record>, N>& fields) {
  std::array<detail::FieldSlot, N> slots;
  for (std::size_t i = 0; i < N; ++i) slots[i] = {fields[i].name, fields[i].presence};
  Record record{};
  auto status = detail::read_fields(
      value, record_name, slots,
      [&](std::size_t index, const Value& element) { return fields[index].read(element, record); },
      [&](std::size_t index) {
        if (fields[index].set_default) fields[index].set_default(record);
      });
  if (!status) return Err(status.error());
  return record;
}

// ---- template definitions ----

template <class T, Reader<T> Element>
Result<std::vector<T>> read_list(const Value& value) {
  if (!value.is_array()) return Err(detail::expected_found("an array", value));
  std::vector<T> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto element = Element(value[i]);
    if (!element) return Err(detail::in_element(i, element.error()));
    list.push_back(std::move(*element));
  }
  return list;
}

template <class T, Reader<T> Inner>
Result<std::optional<T>> read_optional(const Value& value) {
  if (value.is_null()) return std::optional<T>{};
  auto read = Inner(value);
  if (!read) return Err(read.error());
  return std::optional<T>(std::move(*read));
}

template <class T, Reader<T> Inner>
Result<T> read_key(const Value& object, std::string_view key) {
  const Value* value = find_key(object, key);
  if (!value) return Err("missing field `" + std::string(key) + "`");
  auto read = Inner(*value);
  if (!read) return Err(detail::in_field(key, read.error()));
  return read;
}

template <class T, Reader<T> Inner>
Result<std::optional<T>> read_optional_key(const Value& object, std::string_view key) {
  const Value* value = find_key(object, key);
  if (!value || value->is_null()) return std::optional<T>{};
  auto read = Inner(*value);
  if (!read) return Err(detail::in_field(key, read.error()));
  return std::optional<T>(std::move(*read));
}

}  // namespace velquin::json_fields
