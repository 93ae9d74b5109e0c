/*
 * Pins down the exact bytes of the JSON output: string escaping, number and optional handling, key
 * order and layout. Two routes are held together, building a Json value and dumping it, and
 * appending JSON text straight to a string. Most cases feed the same data to both and require
 * equal text, so a change to one route's format has to be made in the other as well.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velquin::json {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  const struct {
    const char* name;
    // A std::string, not a char pointer, because one row starts with a zero byte and passes its
    // length of 4; a pointer would end the text there.
    std::string text;
    std::string expected;
  } cases[] = {
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash and DEL stay raw", "a/b\x7f", "\"a/b\x7f\""},
      {"non-ASCII stays UTF-8", "caf\xC3\xA9 \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\""},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(Json(c.text)), c.expected) << c.name;
    // Starting from a non-empty string shows that append_quoted adds to its target and keeps what
    // was there.
    std::string quoted = "prefix ";
    append_quoted(quoted, c.text);
    EXPECT_EQ(quoted, "prefix " + c.expected) << c.name << " (text writer)";
  }
}

// Text the library's own writer takes through its replacement path: the text
// writer must give the same bytes for it.
TEST(JsonWriter, TextWriterAgreesOnInvalidUtf8) {
  const std::string cases[] = {
      "\xED\xA0\x80 surrogate",         "\xC0\xAF overlong",      "cut \xE2\x82",
      "\xF4\x90\x80\x80 past U+10FFFF", "mixed \"\n\xC3\xA9\xFE",
  };
  for (const auto& text : cases) {
    std::string quoted;
    append_quoted(quoted, text);
    EXPECT_EQ(quoted, dump(Json(text))) << text;
  }
}

TEST(JsonWriter, ObjectWriterMatchesTheBuiltValue) {
  const std::optional<int32_t> none;
  const std::optional<std::string> genre = "Jazz \"live\"";
  std::string text;
  {
    // The inner scope destroys the writer before text is compared, so anything its destructor
    // appends is included.
    ObjectWriter writer(text);
    // The id is -(2^53 + 1), which a double cannot hold; a detour through floating point would
    // give -9007199254740992.
    writer.add("id", int64_t{-9007199254740993}).add("name", std::string("a\tb")).add("none", none).add("genre", genre);
    writer.add("max", INT64_MAX).add("small", int32_t{-1}).add("year", std::optional<int32_t>(1999));
    writer.add("yes", true).add("no", std::optional<bool>(false));
  }
  const Json built = ObjectBuilder()
                         .add("id", int64_t{-9007199254740993})
                         .add("name", std::string("a\tb"))
                         .add("none", none)
                         .add("genre", genre)
                         .add("max", INT64_MAX)
                         .add("small", int32_t{-1})
                         .add("year", std::optional<int32_t>(1999))
                         .add("yes", true)
                         .add("no", std::optional<bool>(false))
                         .take();
  EXPECT_EQ(text, dump(built));
  EXPECT_EQ(array_text(std::vector<int>{}, [](std::string&, int) {}), "[]");
  // The callback writes only the element, here 1, 4 and 9; array_text supplies the brackets and
  // commas.
  EXPECT_EQ(array_text(std::vector<int>{1, 2, 3}, [](std::string& out, int n) { out += std::to_string(n * n); }),
            "[1,4,9]");
}

TEST(JsonWriter, CompactAndInInsertionOrder) {
  Json value = Json::object();
  // The keys are deliberately out of alphabetical order, so a sorting object type would fail here.
  value["zeta"] = -5;
  value["alpha"] = nullptr;
  value["list"] = Json::array({1, "two", false});
  value["nested"] = Json::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(dump(value), R"({"zeta":-5,"alpha":null,"list":[1,"two",false],"nested":{"b":1,"a":2}})");
  EXPECT_EQ(dump_pretty(Json::object({{"b", 1}, {"a", Json::array({2})}})),
            "{\n  \"b\": 1,\n  \"a\": [\n    2\n  ]\n}");
}

}  // namespace
}  // namespace velquin::json
