/*
 * Checks the rules at the border between the web page and the desktop shell: which messages parse
 * as commands, how replies are written, which addresses count as the application's own, and where
 * a navigation may go. The second half covers the configuration behind that page: the release
 * address is cut down to an origin, the origin goes into the content policy, and a context is
 * built only when both the page and a usable origin exist. Most tests are tables of accepted and
 * refused inputs.
 */
#include <gtest/gtest.h>

#include "shell/app_config.h"
#include "shell/bridge.h"

namespace velquin::bridge {
namespace {

TEST(BridgeMessage, ParsesCommandsAndRefusesMalformedOnes) {
  auto plain = parse_message(R"({"cmd":"get_library_stats","args":{"a":1}})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->cmd, "get_library_stats");
  EXPECT_EQ(plain->args.dump(), R"({"a":1})");
  // Missing and null arguments both become an empty object, so a command handler need not tell
  // them apart.
  for (const char* no_args : {R"({"cmd":"x"})", R"({"cmd":"x","args":null})"}) {
    auto message = parse_message(no_args);
    ASSERT_TRUE(message) << no_args;
    EXPECT_TRUE(message->args.is_object() && message->args.empty());
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // Each error names what was found instead, with "1 element" and "2 elements" told apart. For "{"
  // only the fixed beginning is listed, because the rest is the JSON parser's own wording.
  const Bad bad[] = {
      {"[1,2]", "invalid message: expected an object, found an array of 2 elements"},
      {"\"get_library_stats\"", "invalid message: expected an object, found the string \"get_library_stats\""},
      {"{", "invalid message: "},
      {R"({"args":{}})", "invalid message: expected \"cmd\" to be a command name"},
      {R"({"cmd":7})", "invalid message: expected \"cmd\" to be a command name"},
      {R"({"cmd":""})", "invalid message: expected \"cmd\" to be a command name"},
      {R"({"cmd":"x","args":[1]})", "invalid message: expected \"args\" to be an object, found an array of 1 element"},
      {R"({"cmd":"x","args":"a=1"})", "invalid message: expected \"args\" to be an object, found the string \"a=1\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto message = parse_message(b.text);
    ASSERT_FALSE(message);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.error().rfind(b.error, 0), 0u) << message.error();
  }
}

TEST(BridgeMessage, ReservedNamesAndEventArguments) {
  // Two leading underscores reserve a name, even one such as "__other" that stands for no known
  // request. One underscore, or two at the end, does not.
  for (const char* name : {"__listen", "__unlisten", "__dialog", "__config", "__other"}) EXPECT_TRUE(is_reserved(name));
  for (const char* name : {"get_library_stats", "_listen", "listen__"}) EXPECT_FALSE(is_reserved(name));
  EXPECT_EQ(*event_argument(json_fields::Value::parse(R"({"event":"sync-progress"})")), "sync-progress");
  EXPECT_FALSE(event_argument(json_fields::Value::parse(R"({})")));
  EXPECT_FALSE(event_argument(json_fields::Value::parse(R"({"event":3})")));
  // A string is not enough: a name with a space is refused, while the hyphen in "sync-progress"
  // passes.
  EXPECT_FALSE(event_argument(json_fields::Value::parse(R"({"event":"a b"})")));
}

TEST(BridgeReply, OkAndErrTexts) {
  // A command without a result still answers with an "ok" key, so success stays distinct from an
  // error.
  EXPECT_EQ(ok_reply(nullptr), R"({"ok":null})");
  EXPECT_EQ(ok_reply(json::Json{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(err_reply("command no_such not found"), R"({"err":"command no_such not found"})");
  // The expected text is a raw string, so its backslashes are real characters: quotes and the
  // newline are escaped, and "</script>" passes unchanged.
  EXPECT_EQ(err_reply("a \"quoted\"\n</script>"), R"({"err":"a \"quoted\"\n</script>"})");
}

TEST(BridgeSender, OnlyTheApplicationsOwnPages) {
  for (const char* uri : {"solvaret://localhost/", "solvaret://localhost/devices?x=1"})
    EXPECT_TRUE(is_app_page(uri)) << uri;
  for (const char* uri :
       {"solvaret://localhost", "solvaret://localhost.evil/", "solvaret://evil/", "solvaret://localhost@evil/",
        "solvaret://localhost:1/", "http://localhost/", "about:blank", "file:///tmp/x.html", ""}) {
    EXPECT_FALSE(is_app_page(uri)) << uri;
  }
}

TEST(BridgeNavigation, AddressAndTrigger) {
  struct Case {
    const char* uri;
    Trigger trigger;
    Navigation expected;
  };
  const Case cases[] = {
      {"solvaret://localhost/", Trigger::Other, Navigation::Allow},
      {"solvaret://localhost/settings", Trigger::LinkClicked, Navigation::Allow},
      {"solvaret://localhost/", Trigger::NewWindow, Navigation::Drop},
      {"https://example.org/release", Trigger::LinkClicked, Navigation::External},
      {"https://example.org/release", Trigger::NewWindow, Navigation::External},
      {"https://example.org/release", Trigger::Other, Navigation::Drop},
      {"http://example.org/", Trigger::LinkClicked, Navigation::Drop},
      {"http://127.0.0.1:4000/x.flac", Trigger::NewWindow, Navigation::Drop},
      {"file:///home/user/a.mp3", Trigger::Other, Navigation::Drop},
      {"file:///home/user/a.mp3", Trigger::LinkClicked, Navigation::Drop},
      {"javascript:alert(1)", Trigger::LinkClicked, Navigation::Drop},
      {"solvaret://evil/", Trigger::Other, Navigation::Drop},
      {"about:blank", Trigger::Other, Navigation::Drop},
      {"https://", Trigger::LinkClicked, Navigation::Drop},
  };
  for (const Case& c : cases) {
    // The same address appears with several triggers, so the trace needs both to point at one row.
    SCOPED_TRACE(std::string(c.uri) + " trigger " + std::to_string(static_cast<int>(c.trigger)));
    EXPECT_EQ(decide_navigation(c.uri, c.trigger), c.expected);
  }
}

}  // namespace
}  // namespace velquin::bridge

namespace velquin::app_config {
namespace {

TEST(AppConfig, PolicyWithTheReleaseOrigin) {
  EXPECT_EQ(content_security_policy("https://releases.example.org"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' solvaret: http://127.0.0.1:*; media-src 'self' http://127.0.0.1:*; "
            "connect-src solvaret://localhost/__answers/ https://releases.example.org");
  // The path and its slash are cut off, while a port, as in the next line, stays part of the
  // origin.
  EXPECT_EQ(*origin_of("https://releases.example.org/api/"), "https://releases.example.org");
  EXPECT_EQ(*origin_of("http://127.0.0.1:8080"), "http://127.0.0.1:8080");
  // The origin is pasted into the policy text, where a space separates sources and a semicolon
  // ends a directive, so an address holding either must not yield one.
  for (const char* bad :
       {"ftp://x", "https://", "releases.example.org", "https://a b/", "https://x;y/", "https://u@x/"}) {
    EXPECT_FALSE(origin_of(bad)) << bad;
  }
}

TEST(AppConfig, VersionParsing) {
  auto version = parse_version("0.1.0");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 1u);
  EXPECT_EQ(version->patch, 0u);
  EXPECT_EQ(parse_version("12.3.45")->patch, 45u);
  // Exactly three plain numbers are accepted: too few or too many parts, an empty part, a leading
  // zero as in "01", a sign or a trailing hyphen all fail.
  for (const char* bad : {"", "0.1", "0.1.0.0", "0.01.0", "a.b.c", "0.1.0-", "1..0", "-1.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(AppConfig, ContextNeedsThePageAndAnOrigin) {
  const unsigned char bytes[] = {0};
  const assets::AssetEntry with_page[] = {{"/index.html", bytes, 0, 0}};
  const assets::AssetEntry without_page[] = {{"/logo.png", bytes, 0, 0}};
  const assets::AssetTable table(with_page);
  auto context = build(table, "https://releases.example.org/");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->window.width, 1280);
  EXPECT_EQ(context->window.min_height, 600);
  // The release address comes back as given, with its final slash, not reduced to its origin. The
  // version is not passed to build, so a new program version means changing this text too.
  EXPECT_EQ(config_answer_json(*context), R"({"version":"0.1.0","releaseBaseUrl":"https://releases.example.org/"})");
  EXPECT_FALSE(build(assets::AssetTable(without_page), "https://releases.example.org"));
  EXPECT_FALSE(build(table, "not an address"));
  // The built-in values always build.
  EXPECT_TRUE(build(assets::embedded(), release_base_url()));
}

}  // namespace
}  // namespace velquin::app_config
