#include "common/json.h"

#include <gtest/gtest.h>

namespace velquin::json {
namespace {

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"slash and DEL stay raw", "a/b\x7f", "\"a/b\x7f\""},
      {"non-ASCII stays UTF-8", "caf\xC3\xA9 \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\""},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(Json(c.text)), c.expected) << c.name;
}

TEST(JsonWriter, CompactAndInInsertionOrder) {
  Json value = Json::object();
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
