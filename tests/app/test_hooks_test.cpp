/*
 * Checks how a JSON object of service overrides is laid over the production settings. One test
 * feeds a full set and sends a real HTTPS request to a local fake with the result; the other feeds
 * bad values and expects errors that name the field. Both exist only in a build with the hooks;
 * otherwise a single test asserts that they are absent.
 */
#include "app/test_hooks.h"

#include <gtest/gtest.h>

#include "artwork/http_client.h"
#include "support/fake_services.h"

namespace velquin::test_hooks {
namespace {

#if defined(VELQUIN_TEST_HOOKS)

using service_settings::ServiceSettings;

TEST(TestHooks, ServicesPointTheClientAtTheFakes) {
  testing::FakeServices fake({.tls = true});
  fake.add_route({.host = "musicbrainz.test", .path_prefix = "/ws/2/", .body = R"({"count":0})"});
  const std::string domains = R"(["musicbrainz.test","coverartarchive.test","archive.test",)"
                              R"("wikidata.test","wikipedia.test","wikimedia.test"])";
  auto hooks = json_fields::parse(R"({"allowed_domains":)" + domains +
                                  R"(,"musicbrainz_root":"https://musicbrainz.test/ws/2","connect_to":"::127.0.0.1:)" +
                                  std::to_string(fake.port()) + R"(","ca_file":")" + fake.ca_file().string() +
                                  R"(","no_proxy":"*","metadata_spacing_ms":0,"timeout_ms":5000})");
  ASSERT_TRUE(hooks.has_value());
  auto settings = read_services(*hooks, ServiceSettings::production());
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->timeout, std::chrono::milliseconds(5000));
  // The JSON has no coverartarchive_root, so the production value must survive the overrides.
  EXPECT_EQ(settings->coverartarchive_root, ServiceSettings::production().coverartarchive_root);

  // The root has no trailing slash, so the path becomes /ws/2/release, which falls under the
  // fake's /ws/2/ prefix.
  auto answer = http_client::fetch_json(*settings, settings->musicbrainz_root + "/release?query=x");
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(TestHooks, BadServicesNameTheField) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"timeout_ms":-1})", "`services`: field `timeout_ms`: "},
      {R"({"ca_file":null})", "`services`: field `ca_file`: "},
      {R"({"proxy":"*"})", "`services`: unknown key `proxy`"},
      {R"("*")", "`services` must be an object"},
  };
  for (const auto& [text, expected] : cases) {
    auto settings = read_services(*json_fields::parse(text), ServiceSettings::production());
    ASSERT_FALSE(settings.has_value()) << text;
    // rfind from position 0 is a prefix test, so any detail after the expected text may vary.
    EXPECT_EQ(settings.error().rfind(expected, 0), 0u) << settings.error();
  }
}

#else

TEST(TestHooks, NotCompiledIntoThisBuild) { EXPECT_FALSE(compiled_in()); }

#endif

}  // namespace
}  // namespace velquin::test_hooks
