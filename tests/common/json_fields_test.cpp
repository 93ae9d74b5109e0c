/*
 * Checks the strict reading of JSON in layers: parsing text into a value, reading one value as a
 * typed result, looking up a key in an object, and filling a whole struct from a table of fields.
 * Test text goes through the parsed helper, and the resulting value is handed to a reader that
 * returns the typed value or an error text. The exact texts matter, because outer layers put the
 * element or field in front of the inner message, and because they show which of several faults is
 * reported.
 */
#include "common/json_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velquin::json_fields {
namespace {

// Naming these instantiations keeps the comma between their template arguments out of the test
// macros, which would split on it.
constexpr auto read_ids = read_list<int64_t, read_int64>;
constexpr auto read_optional_text = read_optional<std::string, read_text>;

// A text that does not parse is recorded as a failure and read on as null, since a fatal assertion
// cannot be used in a function that returns a value.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// One row per JSON text: what each integer reader makes of it (nullopt: refused).
struct IntegerCase {
  const char* text;
  std::optional<int64_t> as_int64;
  std::optional<int32_t> as_int32;
  std::optional<uint32_t> as_uint32;
};

TEST(JsonValueReaders, IntegersMustBeJsonIntegersInRange) {
  const IntegerCase cases[] = {
      {"7", 7, 7, 7u},
      {"0", 0, 0, 0u},
      {"-1", -1, -1, std::nullopt},
      {"7.0", std::nullopt, std::nullopt, std::nullopt},
      {"7.5", std::nullopt, std::nullopt, std::nullopt},
      {"1e1", std::nullopt, std::nullopt, std::nullopt},
      {"\"7\"", std::nullopt, std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
      {"[7]", std::nullopt, std::nullopt, std::nullopt},
      {"2147483647", 2147483647, 2147483647, 2147483647u},
      {"2147483648", 2147483648, std::nullopt, 2147483648u},
      {"-2147483648", -2147483648LL, INT32_MIN, std::nullopt},
      {"-2147483649", -2147483649LL, std::nullopt, std::nullopt},
      {"4294967295", 4294967295LL, std::nullopt, 4294967295u},
      {"4294967296", 4294967296LL, std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, std::nullopt, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt},
      // Arrives as an unsigned integer; beyond the signed range.
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt},
      // Beyond every integer type: the parser makes floats of these.
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each row goes through all three readers, so one text can pass for one width and fail for
  // another: 2147483648 is one above the signed 32-bit maximum, yet fits the unsigned 32-bit and
  // signed 64-bit types.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Value value = parsed(c.text);
    auto as_int64 = read_int64(value);
    auto as_int32 = read_int32(value);
    auto as_uint32 = read_uint32(value);
    // Turning a refusal into nullopt lets it be compared with the table; the error wording is
    // checked in a separate test.
    EXPECT_EQ(as_int64 ? std::optional(*as_int64) : std::nullopt, c.as_int64);
    EXPECT_EQ(as_int32 ? std::optional(*as_int32) : std::nullopt, c.as_int32);
    EXPECT_EQ(as_uint32 ? std::optional(*as_uint32) : std::nullopt, c.as_uint32);
  }
}

TEST(JsonValueReaders, ErrorsNameTheExpectedKindAndWhatWasFound) {
  EXPECT_EQ(read_int64(parsed("7.0")).error(),
            "expected a 64-bit signed integer (-9223372036854775808 to 9223372036854775807), found the "
            "floating-point number 7.0");
  EXPECT_EQ(read_uint32(parsed("-1")).error(),
            "expected a 32-bit unsigned integer (0 to 4294967295), found the integer -1, out of range");
  EXPECT_EQ(read_text(parsed("5")).error(), "expected a string, found the integer 5");
  EXPECT_EQ(read_bool(parsed("\"true\"")).error(), "expected a boolean, found the string \"true\"");
  EXPECT_EQ(read_bool(parsed("null")).error(), "expected a boolean, found null");
  // Long strings are cut in the message, never in the middle of a character.
  std::string long_text = "\"" + std::string(38, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\"";
  // The input has 41 characters in 44 bytes. The message keeps the first 40, which take 42 bytes,
  // so both bytes of the second accented letter survive.
  EXPECT_EQ(read_bool(parsed(long_text)).error(),
            "expected a boolean, found the string \"" + std::string(38, 'a') + "\xC3\xA9\xC3\xA9\" (cut)");
}

TEST(JsonValueReaders, TextsBooleansListsAndOptionals) {
  EXPECT_EQ(read_text(parsed("\"\"")).value(), "");
  // The escaped zero character stays in the text, so the expected string needs its length of 3
  // spelled out.
  EXPECT_EQ(read_text(parsed("\"a\\u0000b\"")).value(), std::string("a\0b", 3));
  EXPECT_EQ(read_bool(parsed("false")).value(), false);

  auto ids = read_ids(parsed("[3, 1, 3]"));
  // Order and duplicates are kept: the list is not treated as a set.
  EXPECT_EQ(ids.value(), (std::vector<int64_t>{3, 1, 3}));
  EXPECT_TRUE(read_ids(parsed("[]")).value().empty());
  EXPECT_EQ(read_ids(parsed("[1, 2.5]")).error(),
            "element 1: expected a 64-bit signed integer (-9223372036854775808 to 9223372036854775807), found the "
            "floating-point number 2.5");
  EXPECT_EQ(read_ids(parsed("{}")).error(), "expected an array, found an object");
  EXPECT_EQ(read_ids(parsed("null")).error(), "expected an array, found null");

  auto absent = read_optional_text(parsed("null"));
  // Null is a successful read holding no value, while a value of the wrong type, as with 1 below,
  // is still an error.
  EXPECT_EQ(absent.value(), std::nullopt);
  EXPECT_EQ(read_optional_text(parsed("\"x\"")).value(), "x");
  EXPECT_FALSE(read_optional_text(parsed("1")).has_value());
}

TEST(JsonValueReaders, PlainArgumentsByKey) {
  Value args = parsed(R"({"jobId": 4, "status": null, "name": 5})");
  // The extra parentheses stop the macro from taking the comma in the template arguments as its
  // own separator.
  EXPECT_EQ((read_key<int64_t, read_int64>(args, "jobId").value()), 4);
  EXPECT_EQ((read_key<int64_t, read_int64>(args, "itemId").error()), "missing field `itemId`");
  EXPECT_EQ((read_key<std::string, read_text>(args, "name").error()),
            "field `name`: expected a string, found the integer 5");
  EXPECT_EQ((read_optional_key<std::string, read_text>(args, "status").value()), std::nullopt);
  EXPECT_EQ((read_optional_key<std::string, read_text>(args, "missing").value()), std::nullopt);
  EXPECT_FALSE((read_optional_key<std::string, read_text>(args, "name").has_value()));
}

TEST(JsonParse, RefusesCommentsAndTrailingText) {
  EXPECT_TRUE(parse(" {\"a\": 1}\r\n\t").has_value());
  EXPECT_FALSE(parse("{\"a\": 1} x").has_value());
  EXPECT_FALSE(parse("// note\n{\"a\": 1}").has_value());
  EXPECT_FALSE(parse("{\"a\": 1 /* note */}").has_value());
  EXPECT_FALSE(parse("").has_value());
  // The length of 11 takes in the zero byte and the text behind it. A parser that stopped at the
  // zero would accept this input.
  EXPECT_FALSE(parse(std::string_view("{\"a\": 1}\0 x", 11)).has_value());
  EXPECT_FALSE(parse("\"\xFF\"").has_value());  // invalid UTF-8 inside a string
  // Duplicate keys: the last one wins.
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})").value()["a"], 2);
}

// A record shaped for the reader's own tests: required, optional, list, and a
// trailing defaulted field.
struct Sample {
  // The member initialiser for count is 0 while the field table supplies 9, so a 9 in a result can
  // only come from the table or the input.
  int64_t id = 0;
  std::optional<std::string> label;
  std::vector<int64_t> ids;
  uint32_t count = 0;

  bool operator==(const Sample&) const = default;
};

// The order of this table fixes the positions in the array form: id is element 0 and count is
// element 3. Moving a row changes which arrays are accepted.
Result<Sample> read_sample(const Value& value) {
  static const std::array<Field<Sample>, 4> fields = {
      required<&Sample::id, read_int64>("id"),
      optional<&Sample::label, read_text>("label"),
      required<&Sample::ids, read_list<int64_t, read_int64>>("ids"),
      defaulted<&Sample::count, read_uint32, 9u>("count"),
  };
  return read_record(value, "Sample", fields);
}

TEST(JsonRecordReader, ObjectAndArrayFormsReadTheSameRecord) {
  const Sample expected{1, "x", {2, 3}, 9};
  // The keys are written in another order than the table, and count is left out, so it takes its
  // default of 9.
  EXPECT_EQ(read_sample(parsed(R"({"ids": [2, 3], "label": "x", "id": 1})")).value(), expected);
  EXPECT_EQ(read_sample(parsed(R"([1, "x", [2, 3]])")).value(), expected);
  EXPECT_EQ(read_sample(parsed(R"([1, "x", [2, 3], 9])")).value(), expected);
  // Null and a missing key both leave an optional field absent.
  EXPECT_EQ(read_sample(parsed(R"({"id": 1, "ids": [], "label": null})")).value(), (Sample{1, std::nullopt, {}, 9}));
  EXPECT_EQ(read_sample(parsed(R"({"id": 1, "ids": []})")).value(), (Sample{1, std::nullopt, {}, 9}));
  EXPECT_EQ(read_sample(parsed(R"([1, null, [], 4])")).value(), (Sample{1, std::nullopt, {}, 4}));
  // Unknown keys are ignored whatever they hold.
  EXPECT_EQ(read_sample(parsed(R"({"id": 1, "ids": [], "zz": {"a": [1, {}]}, "a": [null, 7.5]})")).value().id, 1);
}

TEST(JsonRecordReader, FaultsAndWhichOneIsReported) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "missing field `id` of struct Sample"},
      {R"({"id": 1})", "missing field `ids` of struct Sample"},
      // The first wrong key in byte order wins over missing fields.
      {R"({"label": 5})", "field `label`: expected a string, found the integer 5"},
      {R"({"ids": "x", "count": -1})",
       "field `count`: expected a 32-bit unsigned integer (0 to 4294967295), found the integer -1, out of range"},
      // Null is absent only for optional fields.
      {R"({"id": null, "ids": []})",
       "field `id`: expected a 64-bit signed integer (-9223372036854775808 to 9223372036854775807), found null"},
      {R"({"id": 1, "ids": [], "count": null})",
       "field `count`: expected a 32-bit unsigned integer (0 to 4294967295), found null"},
      // Array form: optional fields need their element; only the trailing
      // defaulted one may be left off.
      {R"([1])", "invalid length: expected struct Sample with 4 elements, found an array of 1 element"},
      {R"([1, "x"])", "invalid length: expected struct Sample with 4 elements, found an array of 2 elements"},
      {R"([1, "x", [], 2, 3])",
       "invalid length: expected fewer elements in the array (struct Sample with 4 elements), found an array of 5 "
       "elements"},
      // The first wrong element wins over the length.
      {R"(["1"])",
       "element 0: field `id`: expected a 64-bit signed integer (-9223372036854775808 to "
       "9223372036854775807), found the string \"1\""},
      {R"([1, null, [1, "2"]])",
       "element 2: field `ids`: element 1: expected a 64-bit signed integer (-9223372036854775808 to "
       "9223372036854775807), found the string \"2\""},
      {R"(5)", "invalid type: expected struct Sample, found the integer 5"},
      {R"("x")", "invalid type: expected struct Sample, found the string \"x\""},
      {R"(null)", "invalid type: expected struct Sample, found null"},
  };
  // Wrong values are reported ahead of missing ones. For the object with only a label of 5, id and
  // ids are missing too, yet the label is named; with ids and count both wrong, count comes first
  // because c sorts before i. In the array form, a lone "1" is reported as a bad element 0,
  // although the array is also too short.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_sample(parsed(c.text));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(JsonRecordReader, KeysAreExaminedInByteOrderNotWrittenOrder) {
  // "Z" (0x5A) sorts before "a" and "é" (0xC3 0xA9) after "z".
  struct Pair {
    std::string a;
    std::string z;
    std::string e_acute;
  };
  static const std::array<Field<Pair>, 3> fields = {
      required<&Pair::a, read_text>("a"),
      required<&Pair::z, read_text>("z"),
      required<&Pair::e_acute, read_text>("\xC3\xA9"),
  };
  // All three values are wrong and a is written last, yet it is the one reported.
  auto read = read_record(parsed("{\"\xC3\xA9\": 1, \"z\": 2, \"a\": 3}"), "Pair", fields);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "field `a`: expected a string, found the integer 3");
  // With a now valid, the choice falls to z, whose byte 0x7A sorts before 0xC3, although the
  // accented key is written first.
  read = read_record(parsed("{\"\xC3\xA9\": 1, \"z\": 2, \"a\": \"x\"}"), "Pair", fields);
  EXPECT_EQ(read.error(), "field `z`: expected a string, found the integer 2");
}

}  // namespace
}  // namespace velquin::json_fields
