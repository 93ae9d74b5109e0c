/*
 * Checks how the window's test hooks are read from JSON text and how the scripted dialog answers
 * are handed out. The tests go through read_text, which parses the text and reads it with a fixed
 * list of keys left to the back end. Bad input must come back as an error that names the key, not
 * as a partly filled result.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "shell/window_hooks.h"

namespace velquin::window_hooks {
namespace {

// Keys that read lets through without looking inside. `volumes` is not listed, so the error cases
// below expect it to be refused as unknown.
constexpr std::string_view kBackEnd[] = {"services"};

Result<WindowHooks> read_text(const char* text) {
  auto hooks = json_fields::parse(text);
  // Text that is not JSON is a mistake in the test itself and is marked here; an error from read
  // goes back to the caller, since some tests expect one.
  EXPECT_TRUE(hooks) << text;
  return read(*hooks, kBackEnd);
}

TEST(WindowHooks, ReadsTheWindowKeysAndLetsTheBackEndsThrough) {
  auto none = read_text("{}");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->automation);
  EXPECT_FALSE(none->dialog_answers);
  EXPECT_FALSE(none->release_base_url);
  EXPECT_FALSE(none->large_reply_bytes);
  EXPECT_FALSE(none->large_reply_encoding);

  auto all = read_text(R"({"automation":true,"dialog_answers":["/m",null],"release_base_url":"http://127.0.0.1:9",
                           "large_reply_bytes":4096,"large_reply_encoding":"identity","services":{"anything":1}})");
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->automation);
  ASSERT_TRUE(all->dialog_answers);
  // A JSON null in the list becomes an empty optional and keeps its place, so it stays distinct
  // from a missing list.
  EXPECT_EQ(*all->dialog_answers, (std::deque<std::optional<std::string>>{"/m", std::nullopt}));
  EXPECT_EQ(all->release_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(all->large_reply_bytes, 4096u);
  EXPECT_EQ(all->large_reply_encoding, "identity");
}

TEST(WindowHooks, UnknownKeysAndWrongKindsAreNamed) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"automation":true,"dialog_answer":[]})", "unknown key `dialog_answer`"},
      {R"({"volumes":[]})", "unknown key `volumes`"},
      {R"({"automation":"yes"})", "field `automation`: "},
      {R"({"dialog_answers":"/m"})", "field `dialog_answers`: "},
      {R"({"dialog_answers":["/m",3]})", "field `dialog_answers`: element 1: "},
      {R"({"release_base_url":7})", "field `release_base_url`: "},
      {R"({"large_reply_bytes":-1})", "field `large_reply_bytes`: "},
      {R"({"large_reply_encoding":"br"})", "field `large_reply_encoding`: expected \"gzip\" or \"identity\""},
      {"[]", "expected an object, found an array of 0 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto hooks = read_text(c.text);
    ASSERT_FALSE(hooks);
    // Searching from position 0 only makes this a prefix check: wording after "field `automation`:
    // " may change without failing the test. Elements count from zero, so the 3 in ["/m",3] is
    // element 1.
    EXPECT_EQ(hooks.error().rfind(c.error, 0), 0u) << hooks.error();
  }
}

// The two empty answers differ in origin: the second call gets the listed null, the fourth finds
// the list used up. Both are logged like the others, which gives four lines.
TEST(WindowHooks, DialogAnswersComeInOrderThenNullAndEachRequestIsLogged) {
  auto hooks = read_text(R"({"dialog_answers":["/a",null,"/b"]})");
  ASSERT_TRUE(hooks) << hooks.error();
  const auto options = json_fields::Value::parse(R"({"directory":true})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(next_dialog_answer(*hooks, options), "/a");
  EXPECT_EQ(next_dialog_answer(*hooks, options), std::nullopt);
  EXPECT_EQ(next_dialog_answer(*hooks, options), "/b");
  EXPECT_EQ(next_dialog_answer(*hooks, options), std::nullopt);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, R"([test-hooks] dialog {"directory":true}
[test-hooks] dialog {"directory":true}
[test-hooks] dialog {"directory":true}
[test-hooks] dialog {"directory":true}
)");
}

}  // namespace
}  // namespace velquin::window_hooks
