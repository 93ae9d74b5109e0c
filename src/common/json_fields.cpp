/*
 * Parses JSON text and reads typed values and whole records out of it, returning each fault as an
 * error text. The integer readers share read_integer, and kind mismatches are worded by
 * expected_found with the help of describe. An error gains its place from the inside out: the
 * level that reads a nested value puts its own field or element prefix before the inner message.
 * read_fields knows a record only by slot index; its two callbacks do the writing, so one compiled
 * function serves all record types.
 */
#include "common/json_fields.h"

#include <limits>

#include "common/utf8.h"

namespace velquin::json_fields {

namespace {

constexpr std::size_t kDescribedTextLimit = 40;  // code points of a string shown in an error

std::string elements_text(std::size_t count) { return std::to_string(count) + (count == 1 ? " element" : " elements"); }

std::string struct_text(std::string_view record_name) { return "struct " + std::string(record_name); }

std::string struct_length_text(std::string_view record_name, std::size_t fields) {
  return struct_text(record_name) + " with " + elements_text(fields);
}

// The integer a JSON number holds, when it is one: nlohmann keeps non-negative
// integers as unsigned and negative ones as signed; anything with a fraction
// or an exponent is a float, even 7.0 or 1e1.
struct IntegerValue {
  bool negative;
  uint64_t magnitude;  // |value|; for negative values the two's-complement-safe magnitude
};

std::optional<IntegerValue> integer_of(const Value& value) {
  // Unsigned must be tested first: is_number_integer is also true for unsigned values, and reading
  // one above the int64_t maximum as signed would change it.
  if (value.is_number_unsigned()) return IntegerValue{false, value.get<uint64_t>()};
  if (value.is_number_integer()) {
    int64_t signed_value = value.get<int64_t>();
    // Parsed text stores non-negative integers as unsigned, but a value built in code from a
    // signed int, such as Value(7), arrives here.
    if (signed_value >= 0) return IntegerValue{false, static_cast<uint64_t>(signed_value)};
    // Adding 1 before negating keeps the lowest value from overflowing: -5 gives 4 + 1 = 5, and
    // INT64_MIN gives 9223372036854775807 + 1, with the last step done unsigned.
    return IntegerValue{true, static_cast<uint64_t>(-(signed_value + 1)) + 1};
  }
  return std::nullopt;
}

// Reads an integer within [min, max].
template <class T>
Result<T> read_integer(const Value& value, std::string_view kind) {
  constexpr int64_t min = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  // A lambda, so that the text is built only on failure.
  auto expected = [&] { return std::string(kind) + " (" + std::to_string(min) + " to " + std::to_string(max) + ")"; };
  auto integer = integer_of(value);
  if (!integer) return Err(detail::expected_found(expected(), value));
  if (integer->negative) {
    // min is <= 0; compare magnitudes to stay clear of overflow.
    uint64_t min_magnitude = min < 0 ? static_cast<uint64_t>(-(min + 1)) + 1 : 0;
    // For int32_t, -2147483648 has magnitude 2147483648, equal to the limit, and passes. For
    // uint32_t the limit is 0, so -1 is refused.
    if (integer->magnitude > min_magnitude) return Err(detail::expected_found(expected(), value) + ", out of range");
    return static_cast<T>(value.get<int64_t>());
  }
  if (integer->magnitude > max) return Err(detail::expected_found(expected(), value) + ", out of range");
  return static_cast<T>(integer->magnitude);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann's lexer stops at a NUL byte as if the text ended there, so
  // "{}\0junk" would pass; a raw NUL is never valid JSON.
  if (text.find('\0') != std::string_view::npos) return Err("invalid JSON text: NUL byte");
  // With exceptions off, a syntax error comes back as a discarded value, which has to be checked
  // before use.
  Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
  if (value.is_discarded()) return Err("invalid JSON text");
  return value;
}

namespace {

// Builds the DOM through nlohmann's own SAX builder while counting depth, and
// keeps the parser's message instead of throwing it.
class DepthLimitedBuilder : public nlohmann::json_sax<Value> {
 public:
  // builder_ fills root by reference, so root must outlive this object; false stops the inner
  // builder from throwing on parse errors.
  DepthLimitedBuilder(Value& root, std::size_t max_depth) : builder_(root, false), max_depth_(max_depth) {}

  bool null() override { return builder_.null(); }
  bool boolean(bool value) override { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) override { return builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override { return builder_.number_float(value, text); }
  bool string(string_t& value) override { return builder_.string(value); }
  bool binary(binary_t& value) override { return builder_.binary(value); }
  // enter() comes first, so a container that is too deep never reaches the builder; returning
  // false ends the parse.
  bool start_object(std::size_t elements) override { return enter() && builder_.start_object(elements); }
  bool key(string_t& value) override { return builder_.key(value); }
  bool end_object() override {
    // Undoes the matching enter(), so siblings do not add up: [[],[]] reaches depth 2, not 3.
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) override { return enter() && builder_.start_array(elements); }
  bool end_array() override {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    // Called for faults in the text itself. A stop requested by enter() does not pass through
    // here, so its nesting message stays in error_.
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    // The outermost container is level 1. With max_depth 2, [[1]] passes and [[[1]]] fails at the
    // third bracket; with 0 only scalars pass.
    if (++depth_ <= max_depth_) return true;
    error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> builder_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<Value> parse_document(std::string_view text, std::size_t max_depth) {
  if (text.find('\0') != std::string_view::npos) return Err("invalid JSON text: NUL byte");
  try {
    // Declared before the builder, which holds a reference to it.
    Value value;
    DepthLimitedBuilder builder(value, max_depth);
    const bool parsed = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return Err(builder.error().empty() ? std::string("invalid JSON text") : builder.error());
    return value;
  } catch (const std::exception& error) {
    // Turns whatever the parse still throws, such as a failed allocation, into an ordinary error.
    return Err(error.what());
  }
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "the boolean true" : "the boolean false";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "the integer " + value.dump();
    case Value::value_t::number_float: return "the floating-point number " + value.dump();
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Valid text is cut by code points so that no character is split; invalid text is cut at 40
      // bytes instead.
      std::string_view shown = utf8::is_valid(text) ? utf8::take_code_points(text, kDescribedTextLimit)
                                                    : std::string_view(text).substr(0, kDescribedTextLimit);
      // Dumping the excerpt as JSON adds quotes and escapes control characters, so a line break in
      // the input cannot break up the error text. The replace handler is needed because the
      // default one throws on invalid UTF-8.
      std::string out = "the string " + Value(std::string(shown)).dump(-1, ' ', false, Value::error_handler_t::replace);
      // Both sizes are in bytes: 50 ASCII letters show 40 and get the mark, exactly 40 do not.
      if (shown.size() < text.size()) out += " (cut)";
      return out;
    }
    case Value::value_t::array: return "an array of " + elements_text(value.size());
    case Value::value_t::object: return "an object";
    case Value::value_t::binary: return "binary data";
    case Value::value_t::discarded: return "nothing";
  }
  return "an unknown value";
}

Result<int64_t> read_int64(const Value& value) { return read_integer<int64_t>(value, "a 64-bit signed integer"); }

Result<int32_t> read_int32(const Value& value) { return read_integer<int32_t>(value, "a 32-bit signed integer"); }

Result<uint32_t> read_uint32(const Value& value) { return read_integer<uint32_t>(value, "a 32-bit unsigned integer"); }

Result<std::string> read_text(const Value& value) {
  if (!value.is_string()) return Err(detail::expected_found("a string", value));
  return value.get<std::string>();
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return Err(detail::expected_found("a boolean", value));
  return value.get<bool>();
}

const Value* find_key(const Value& object, std::string_view key) {
  // A value that is not an object looks the same to callers as a missing key, so read_key reports
  // a missing field for it.
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end()) return nullptr;
  // Points into object, so it is good only while object lives and keeps this entry. A key holding
  // null still gives a non-null pointer.
  return &*found;
}

namespace detail {

std::string in_field(std::string_view name, const std::string& message) {
  return "field `" + std::string(name) + "`: " + message;
}

std::string in_element(std::size_t index, const std::string& message) {
  return "element " + std::to_string(index) + ": " + message;
}

std::string expected_found(std::string_view expected, const Value& found) {
  return "expected " + std::string(expected) + ", found " + describe(found);
}

Status read_fields(const Value& value, std::string_view record_name, std::span<const FieldSlot> slots,
                   const std::function<Status(std::size_t, const Value&)>& read_field,
                   const std::function<void(std::size_t)>& set_default) {
  if (value.is_object()) {
    std::vector<bool> seen(slots.size(), false);
    // A nlohmann::json object iterates its keys in ascending byte order.
    for (const auto& [key, element] : value.items()) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].name != key) continue;
        // Stops at the first bad value. Fields read earlier are already written, so the caller
        // must drop the record on error, as read_record does.
        if (auto read = read_field(i, element); !read) return Err(in_field(slots[i].name, read.error()));
        seen[i] = true;
        break;
      }
    }
    // Runs after all keys are read, so a bad value wins over a missing field: with `a` and `b`
    // required, an object holding only a wrong `b` reports `b`, not the absence of `a`.
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (seen[i]) continue;
      if (slots[i].presence == Presence::required)
        return Err("missing field `" + std::string(slots[i].name) + "` of " + struct_text(record_name));
      // Reached for optional fields too, whose default is absent.
      set_default(i);
    }
    return Ok();
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // With one required and two defaulted slots, [5] reads slot 0 and defaults slots 1 and 2. A
      // slot that is not defaulted fails here, even an optional one.
      if (i >= value.size()) {
        if (slots[i].presence == Presence::defaulted) {
          set_default(i);
          continue;
        }
        return Err("invalid length: expected " + struct_length_text(record_name, slots.size()) + ", found " +
                   describe(value));
      }
      // Names both position and field, as in "element 1: field `b`: ...", since array input does
      // not show the names.
      if (auto read = read_field(i, value[i]); !read) return Err(in_element(i, in_field(slots[i].name, read.error())));
    }
    // Checked after the elements are read, so a bad element among the known fields is reported
    // before the surplus length.
    if (value.size() > slots.size())
      return Err("invalid length: expected fewer elements in the array (" +
                 struct_length_text(record_name, slots.size()) + "), found " + describe(value));
    return Ok();
  }
  return Err("invalid type: " + expected_found(struct_text(record_name), value));
}

}  // namespace detail

}  // namespace velquin::json_fields
