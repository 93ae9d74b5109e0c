#include "artwork/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/guarded.h"
#include "support/fake_services.h"

namespace velquin::http_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeRequest;
using testing::FakeRoute;
using testing::FakeServices;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kMetadataHost = "musicbrainz.test";
constexpr const char* kArtHost = "coverartarchive.test";
constexpr const char* kStorageHost = "ia800.archive.test";

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(HostRule, JudgesTheRealHostOfTheUrlText) {
  const auto settings = testing::test_service_settings();
  struct Case {
    const char* url;
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://musicbrainz.test/ws/2/release", "musicbrainz.test", true},
      {"https://musicbrainz.test", "musicbrainz.test", true},
      {"https://musicbrainz.test:8443/x", "musicbrainz.test", true},
      {"https://beta.musicbrainz.test/x", "beta.musicbrainz.test", true},
      {"https://upload.wikimedia.test/a.jpg", "upload.wikimedia.test", true},
      {"ftp://musicbrainz.test/x", "", false},
      {"musicbrainz.test/x", "", false},
      {"HTTPS://musicbrainz.test/x", "", false},
      {"https:/musicbrainz.test/x", "", false},
      {"", "", false},
      {"https://", "", false},
      {"https://evilmusicbrainz.test/x", "evilmusicbrainz.test", false},
      {"https://MusicBrainz.test/x", "MusicBrainz.test", false},
      {"https://musicbrainz.test.evil.test/x", "musicbrainz.test.evil.test", false},
      {"https://evil.test/?u=https://musicbrainz.test/", "evil.test", false},
      {"https://evil.test#musicbrainz.test", "evil.test", false},
      {"https://musicbrainz.test@evil.test/", "evil.test", false},
      {"https://musicbrainz.test:443@evil.test/", "evil.test", false},
      {"https://evil.test@musicbrainz.test/", "musicbrainz.test", true},
      {"https://a@b@musicbrainz.test/", "musicbrainz.test", true},
      {"http://evil.test#@musicbrainz.test/", "evil.test", false},
      {"http://evil.test?@musicbrainz.test/", "evil.test", false},
      {"https://:443/x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_of(c.url), c.host) << c.url;
    EXPECT_EQ(is_domain_allowed(settings, c.url), c.allowed) << c.url;
  }
  EXPECT_FALSE(is_domain_allowed(service_settings::ServiceSettings::deny_all(), "https://musicbrainz.test/"));
}

TEST(HostRule, ProductionSettingsNameThePublicServices) {
  const auto production = service_settings::ServiceSettings::production();
  EXPECT_EQ(production.allowed_domains,
            (std::vector<std::string>{"musicbrainz.org", "coverartarchive.org", "archive.org", "wikidata.org",
                                      "wikipedia.org", "wikimedia.org"}));
  EXPECT_EQ(production.metadata_domain(), "musicbrainz.org");
  const std::pair<const std::string&, const char*> roots[] = {
      {production.musicbrainz_root, "https://musicbrainz.org/ws/2"},
      {production.coverartarchive_root, "https://coverartarchive.org"},
      {production.wikidata_query_root, "https://query.wikidata.org"},
      {production.wikimedia_upload_root, "https://upload.wikimedia.org"},
      {production.wikipedia_root, "https://en.wikipedia.org"},
  };
  for (const auto& [root, expected] : roots) {
    EXPECT_EQ(root, expected);
    EXPECT_TRUE(is_domain_allowed(production, root + "/x")) << root;
  }
  // Every address of the public services' redirect chains, and look-alikes.
  const std::pair<const char*, bool> addresses[] = {
      {"https://archive.org/download/mbid-1/mbid-1-2_thumb500.jpg", true},
      {"https://ia800305.us.archive.org/31/items/mbid-1/mbid-1-2_thumb500.jpg", true},
      {"http://commons.wikimedia.org/wiki/Special:FilePath/Face.jpg", true},
      {"https://archive.org.example.com/x", false},
      {"https://notarchive.org/x", false},
      {"https://musicbrainz.org@evil.example/x", false},
  };
  for (const auto& [address, allowed] : addresses)
    EXPECT_EQ(is_domain_allowed(production, address), allowed) << address;
  EXPECT_EQ(production.timeout, 30s);
  EXPECT_EQ(production.metadata_spacing, 1100ms);
  EXPECT_EQ(production.media_spacing, 250ms);
  EXPECT_TRUE(production.connect_to.empty() && production.ca_file.empty() && production.no_proxy.empty());
  EXPECT_THAT(std::string(kUserAgent), ::testing::MatchesRegex(R"(Velquin/0\.1\.0 \([^()]+\))"));
}

TEST(RedirectTarget, ResolvesReferencesAsTheUriStandardDoes) {
  // The standard's own examples against its base, then the services' shapes.
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
  };
  for (const auto& [reference, target] : cases) EXPECT_EQ(resolve_reference(base, reference), target) << reference;

  const std::string release = "https://coverartarchive.org/release/1/front-500";
  EXPECT_EQ(resolve_reference(release, "//archive.org/download/mbid-1/x.jpg"),
            "https://archive.org/download/mbid-1/x.jpg");
  EXPECT_EQ(resolve_reference("http://coverartarchive.org/release/1/front-500", "//archive.org/d"),
            "http://archive.org/d");
  EXPECT_EQ(resolve_reference(release, "https://ia800305.us.archive.org/31/items/x"),
            "https://ia800305.us.archive.org/31/items/x");
  EXPECT_EQ(resolve_reference(release, "/release/1/front"), "https://coverartarchive.org/release/1/front");
  EXPECT_EQ(resolve_reference(release, "../2/front-500?x=1"), "https://coverartarchive.org/release/2/front-500?x=1");
  EXPECT_EQ(resolve_reference("https://h.test", "x"), "https://h.test/x");
}

TEST(UrlEncoding, EncodesPathAndQueryAsBrowsersSendThem) {
  struct Case {
    const char* raw;
    const char* sent;
  };
  const Case cases[] = {
      {"http://h.test/ws/2/release?query=a b", "http://h.test/ws/2/release?query=a%20b"},
      {"http://h.test/a b/c", "http://h.test/a%20b/c"},
      {"http://h.test/p\"<>?q=\"<>", "http://h.test/p%22%3C%3E?q=%22%3C%3E"},
      {"http://h.test/it's?q=it's", "http://h.test/it's?q=it%27s"},
      {"http://h.test/`{}?q=`{}", "http://h.test/%60%7B%7D?q=`{}"},
      {"http://h.test/a\\b?q=a\\b", "http://h.test/a\\b?q=a\\b"},
      {"http://h.test/caf\xC3\xA9?q=\xC3\xA9", "http://h.test/caf%C3%A9?q=%C3%A9"},
      {"http://h.test/x?q=a%20b%2Bc", "http://h.test/x?q=a%20b%2Bc"},
      {"http://h.test/x?q=1#frag ment", "http://h.test/x?q=1"},
      {"http://h.test#frag", "http://h.test"},
      {"http://h.test/\x01\x7F?\t", "http://h.test/%01%7F?%09"},
      {"http://h.test/a?b?c", "http://h.test/a?b?c"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_url(c.raw), c.sent) << c.raw;
}

// Tests against the fake services. The spacing tests keep the real spacings;
// the others drop them so they run quickly.
class HttpClientTest : public ::testing::Test {
 protected:
  ServiceSettings unspaced() const {
    auto settings = fake_.settings();
    settings.metadata_spacing = 0ms;
    settings.media_spacing = 0ms;
    return settings;
  }
  void route(FakeRoute route) { fake_.add_route(std::move(route)); }

  FakeServices fake_;
};

TEST_F(HttpClientTest, TargetsOnTheWireAreEncodedAndKeepPercentSigns) {
  route({.host = kMetadataHost, .path_prefix = "/", .body = "{}"});
  const std::pair<const char*, const char*> cases[] = {
      {"http://musicbrainz.test/ws/2/release?query=release:\"a b\" AND artist:'c'",
       "/ws/2/release?query=release:%22a%20b%22%20AND%20artist:%27c%27"},
      {"http://musicbrainz.test/ws/2/a\\b?q=%2B%20x", "/ws/2/a\\b?q=%2B%20x"},
      {"http://musicbrainz.test/ws/2/caf\xC3\xA9#top", "/ws/2/caf%C3%A9"},
  };
  for (const auto& [url, target] : cases) {
    fake_.clear_requests();
    ASSERT_TRUE(fetch_json(unspaced(), url).has_value()) << url;
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, target);
  }
}

TEST_F(HttpClientTest, RefusedUrlsSendNothing) {
  const auto settings = unspaced();
  for (const std::string url :
       {"http://evil.test/x", "http://evil.test\\@musicbrainz.test/x", "http://evil.test#@musicbrainz.test/",
        "http://musicbrainz .test/x", "http://musicbrainz.test\t/x", "HTTP://musicbrainz.test/x"}) {
    EXPECT_EQ(fetch_json(settings, url).error().text, "Domain not in allowlist: " + url);
    EXPECT_EQ(fetch_image_following_redirects(settings, url).error().text, "Domain not in allowlist: " + url);
  }
  // The public services' list keeps even a URL aimed at this very server out.
  auto production = service_settings::ServiceSettings::production();
  production.no_proxy = "*";
  const std::string local = "http://127.0.0.1:" + std::to_string(fake_.port()) + "/";
  EXPECT_EQ(fetch_json(production, local).error().text, "Domain not in allowlist: " + local);
  EXPECT_EQ(fake_.connections(), 0);
}

TEST_F(HttpClientTest, JsonAnswers) {
  struct Case {
    const char* name;
    FakeRoute route;
    std::string expected;  // error text; a trailing "*" matches a prefix; "" = success
  };
  auto json_route = [](FakeRoute r) {
    r.host = kMetadataHost;
    r.path_prefix = "/ws/2/";
    return r;
  };
  const Case cases[] = {
      {"ok", json_route({.body = R"({"b":1,"a":[true]})"}), ""},
      {"sparql type", json_route({.content_type = "application/sparql-results+json; charset=utf-8", .body = "{}"}), ""},
      {"redirect taken as the answer", json_route({.status = 302, .body = "{}"}), ""},
      {"gzip", json_route({.body = R"({"a":1})", .gzip = true}), ""},
      {"status", json_route({.status = 503, .body = "busy"}), "HTTP request failed: HTTP status 503"},
      {"status 400", json_route({.status = 400, .content_type = std::nullopt}), "HTTP request failed: HTTP status 400"},
      {"html", json_route({.content_type = "text/html; charset=utf-8", .body = "<p>"}),
       "Unexpected Content-Type: text/html"},
      {"no content type", json_route({.content_type = std::nullopt, .body = "{}"}),
       "Unexpected Content-Type: text/plain"},
      {"closed early", json_route({.body = R"({"a":"0123456789"})", .cut_after = 5}), "Failed to read response: *"},
      {"bad gzip", json_route({.headers = {{"Content-Encoding", "gzip"}}, .body = "not gzip at all"}),
       "Failed to read response: *"},
      {"not json", json_route({.body = "{\"a\":"}), "Failed to parse JSON: *"},
      {"two documents", json_route({.body = "{} {}"}), "Failed to parse JSON: *"},
  };
  for (const auto& c : cases) {
    route(c.route);
    auto answer = fetch_json(unspaced(), "http://musicbrainz.test/ws/2/release?query=x");
    if (c.expected.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error().text;
    } else if (c.expected.ends_with('*')) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_THAT(answer.error().text, StartsWith(c.expected.substr(0, c.expected.size() - 1))) << c.name;
      EXPECT_GT(answer.error().text.size(), c.expected.size()) << c.name << ": no description";
    } else {
      EXPECT_EQ(answer.error().text, c.expected) << c.name;
    }
  }
  route({.host = kMetadataHost, .path_prefix = "/ws/2/", .body = R"({"b":1,"a":[true]})"});
  EXPECT_EQ(fetch_json(unspaced(), "http://musicbrainz.test/ws/2/x")->dump(), R"({"a":[true],"b":1})");
}

TEST_F(HttpClientTest, NoAnswerAtAll) {
  auto settings = unspaced();
  {
    // A port nobody listens on: bind one, then close it.
    FakeServices gone;
    settings.connect_to = "::127.0.0.1:" + std::to_string(gone.port());
  }
  EXPECT_THAT(fetch_json(settings, "http://musicbrainz.test/x").error().text, StartsWith("HTTP request failed: "));
  EXPECT_THAT(fetch_image_following_redirects(settings, "http://coverartarchive.test/x").error().text,
              StartsWith("Request failed: "));
}

TEST_F(HttpClientTest, ImageAnswers) {
  const std::string jpeg = testing::padded_jpeg(2000);
  struct Case {
    const char* name;
    FakeRoute first;
    std::optional<FakeRoute> second;  // on kStorageHost under /s/
    std::string expected;
    std::size_t requests;
  };
  auto first = [](FakeRoute r) {
    r.host = kArtHost;
    r.path_prefix = "/release/";
    if (r.content_type == std::optional<std::string>("application/json")) r.content_type = "image/jpeg";
    return r;
  };
  auto second = [&](FakeRoute r) {
    r.host = kStorageHost;
    r.path_prefix = "/s/";
    if (r.content_type == std::optional<std::string>("application/json")) r.content_type = "image/jpeg";
    return r;
  };
  auto to_storage = [&](int status, const std::string& location) {
    return first({.status = status, .content_type = std::nullopt, .headers = {{"Location", location}}});
  };
  const std::string storage = "http://ia800.archive.test/s/front.jpg";
  const Case cases[] = {
      {"direct", first({.body = jpeg}), std::nullopt, "", 1},
      {"not found", first({.status = 404, .body = "no"}), std::nullopt, "HTTP 404", 1},
      {"server error", first({.status = 503}), std::nullopt, "HTTP 503", 1},
      {"redirect without Location", first({.status = 302}), std::nullopt, "HTTP 302", 1},
      {"not modified without Location", first({.status = 304}), std::nullopt, "HTTP 304", 1},
      {"html", first({.content_type = "text/html", .body = "<p>"}), std::nullopt, "Unexpected Content-Type: text/html",
       1},
      {"no type", first({.content_type = std::nullopt, .body = jpeg}), std::nullopt,
       "Unexpected Content-Type: text/plain", 1},
      {"closed early", first({.body = jpeg, .cut_after = 100}), std::nullopt, "Failed to read: *", 1},
      {"307 to storage", to_storage(307, storage), second({.body = jpeg}), "", 2},
      {"301 to storage", to_storage(301, storage), second({.body = jpeg}), "", 2},
      {"to another host", to_storage(307, "http://evil.test/s/front.jpg"), std::nullopt,
       "Redirect to non-allowlisted domain: http://evil.test/s/front.jpg", 1},
      {"to a backslash authority", to_storage(307, "http://evil.test\\@ia800.archive.test/s/"), std::nullopt,
       "Redirect to non-allowlisted domain: http://evil.test\\@ia800.archive.test/s/", 1},
      {"protocol-relative", to_storage(307, "//ia800.archive.test/s/front.jpg"), second({.body = jpeg}), "", 2},
      {"307 then 307 back to the same address", to_storage(307, storage),
       second({.status = 307, .headers = {{"Location", storage}}}), "HTTP 307", 2},
      {"307 then 204", to_storage(307, storage), second({.status = 204}), "HTTP 204", 2},
      {"307 then 404", to_storage(307, storage), second({.status = 404}), "HTTP request failed: HTTP status 404", 2},
      {"307 then html", to_storage(307, storage), second({.content_type = "text/html", .body = "x"}),
       "Unexpected Content-Type for image: text/html", 2},
      {"307 then closed early", to_storage(307, storage), second({.body = jpeg, .cut_after = 10}),
       "Failed to read image: *", 2},
  };
  for (const auto& c : cases) {
    fake_.clear_requests();
    route(c.first);
    route(c.second.value_or(second({.status = 500})));
    auto answer = fetch_image_following_redirects(unspaced(), "http://coverartarchive.test/release/1/front");
    if (c.expected.empty()) {
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().text;
      EXPECT_EQ(text_of(*answer), jpeg) << c.name;
    } else if (c.expected.ends_with('*')) {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_THAT(answer.error().text, StartsWith(c.expected.substr(0, c.expected.size() - 1))) << c.name;
    } else {
      EXPECT_EQ(answer.error().text, c.expected) << c.name;
    }
    EXPECT_EQ(fake_.requests().size(), c.requests) << c.name;
  }
}

TEST_F(HttpClientTest, JsonCapCountsDecodedBytes) {
  const std::size_t cap = kMaxJsonBytes;
  auto json_string_of_size = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  route({.host = kMetadataHost, .path_prefix = "/exact", .body = json_string_of_size(cap)});
  route({.host = kMetadataHost, .path_prefix = "/over", .body = json_string_of_size(cap + 1)});
  // A small gzip body that unpacks to far more than the cap.
  route({.host = kMetadataHost, .path_prefix = "/bomb", .body = json_string_of_size(64 * 1024 * 1024), .gzip = true});

  auto exact = fetch_json(unspaced(), "http://musicbrainz.test/exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().text;
  EXPECT_EQ(exact->get_ref<const std::string&>().size(), cap - 2);
  EXPECT_THAT(fetch_json(unspaced(), "http://musicbrainz.test/over").error().text,
              StartsWith("Failed to parse JSON: "));
  EXPECT_THAT(fetch_json(unspaced(), "http://musicbrainz.test/bomb").error().text,
              StartsWith("Failed to parse JSON: "));
}

TEST_F(HttpClientTest, DeeplyNestedJsonFailsOnAnyThread) {
  route({.host = kMetadataHost, .path_prefix = "/deep", .body = std::string(kMaxJsonBytes, '[')});
  route({.host = kMetadataHost, .path_prefix = "/closed", .body = std::string(100000, '[') + std::string(100000, ']')});
  route({.host = kMetadataHost,
         .path_prefix = "/fine",
         .body = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')});
  std::string deep, closed;
  bool fine = false;
  std::thread caller([&] {
    deep = fetch_json(unspaced(), "http://musicbrainz.test/deep").error().text;
    closed = fetch_json(unspaced(), "http://musicbrainz.test/closed").error().text;
    fine = fetch_json(unspaced(), "http://musicbrainz.test/fine").has_value();
  });
  caller.join();
  EXPECT_EQ(deep, "Failed to parse JSON: nesting deeper than 512 levels");
  EXPECT_EQ(closed, "Failed to parse JSON: nesting deeper than 512 levels");
  EXPECT_TRUE(fine);
}

TEST_F(HttpClientTest, ImageCapDirectAndAfterRedirect) {
  const std::size_t largest = kMaxImageBytes - 1;
  route({.host = kArtHost, .path_prefix = "/largest", .content_type = "image/jpeg", .generated_jpeg = largest});
  route({.host = kArtHost, .path_prefix = "/cap", .content_type = "image/jpeg", .generated_jpeg = kMaxImageBytes});
  route({.host = kArtHost,
         .path_prefix = "/r/largest",
         .status = 307,
         .content_type = std::nullopt,
         .headers = {{"Location", "http://ia800.archive.test/largest"}}});
  route({.host = kArtHost,
         .path_prefix = "/r/cap",
         .status = 307,
         .content_type = std::nullopt,
         .headers = {{"Location", "http://ia800.archive.test/cap"}}});
  route({.host = kStorageHost, .path_prefix = "/largest", .content_type = "image/jpeg", .generated_jpeg = largest});
  route({.host = kStorageHost, .path_prefix = "/cap", .content_type = "image/jpeg", .generated_jpeg = kMaxImageBytes});
  // gzip-encoded: no Content-Length check, the decoded bytes reach the cap.
  route({.host = kArtHost,
         .path_prefix = "/gzip",
         .content_type = "image/jpeg",
         .generated_jpeg = kMaxImageBytes,
         .gzip = true});

  const auto settings = unspaced();
  auto direct = fetch_image_following_redirects(settings, "http://coverartarchive.test/largest");
  ASSERT_TRUE(direct.has_value()) << direct.error().text;
  EXPECT_EQ(direct->size(), largest);
  EXPECT_EQ(fetch_image_following_redirects(settings, "http://coverartarchive.test/cap").error().text,
            "Image exceeds 15MB");
  auto redirected = fetch_image_following_redirects(settings, "http://coverartarchive.test/r/largest");
  ASSERT_TRUE(redirected.has_value()) << redirected.error().text;
  EXPECT_EQ(redirected->size(), largest);
  EXPECT_EQ(fetch_image_following_redirects(settings, "http://coverartarchive.test/r/cap").error().text,
            "Image exceeds maximum size of 15MB");
  EXPECT_EQ(fetch_image_following_redirects(settings, "http://coverartarchive.test/gzip").error().text,
            "Image exceeds 15MB");
}

TEST_F(HttpClientTest, AnnouncedOversizeImageIsRefusedFromItsHeaders) {
  // The bodies are short: reading them would end in a read error, so the
  // size text shows the headers decided.
  route({.host = kArtHost,
         .path_prefix = "/16mib",
         .content_type = "image/jpeg",
         .body = "tiny",
         .content_length = 16u * 1024 * 1024});
  route({.host = kArtHost,
         .path_prefix = "/10gb",
         .content_type = "image/png",
         .body = "tiny",
         .content_length = 10ull * 1000 * 1000 * 1000});
  route({.host = kArtHost,
         .path_prefix = "/r",
         .status = 308,
         .content_type = std::nullopt,
         .headers = {{"Location", "http://ia800.archive.test/10gb"}}});
  route({.host = kStorageHost,
         .path_prefix = "/10gb",
         .content_type = "image/png",
         .body = "tiny",
         .content_length = 10ull * 1000 * 1000 * 1000});
  const auto settings = unspaced();
  EXPECT_EQ(fetch_image_following_redirects(settings, "http://coverartarchive.test/16mib").error().text,
            "Image exceeds 15MB");
  EXPECT_EQ(fetch_image_following_redirects(settings, "http://coverartarchive.test/10gb").error().text,
            "Image exceeds 15MB");
  EXPECT_EQ(fetch_image_following_redirects(settings, "http://coverartarchive.test/r").error().text,
            "Image exceeds maximum size of 15MB");
}

TEST_F(HttpClientTest, EachRequestCarriesOneAcceptTheUserAgentAndGzipOnItsOwnConnection) {
  route({.host = kMetadataHost, .path_prefix = "/", .body = "{}"});
  route({.host = kArtHost,
         .path_prefix = "/",
         .status = 307,
         .content_type = std::nullopt,
         .headers = {{"Location", "http://ia800.archive.test/s"}}});
  route({.host = kStorageHost, .path_prefix = "/s", .content_type = "image/jpeg", .body = "\xFF\xD8"});
  const auto settings = unspaced();
  ASSERT_TRUE(fetch_json(settings, "http://musicbrainz.test/a").has_value());
  ASSERT_TRUE(fetch_image_following_redirects(settings, "http://coverartarchive.test/x").has_value());

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server keeps connections open; a reused one would show here.
  EXPECT_EQ(fake_.connections(), 3);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const FakeRequest& request = requests[i];
    EXPECT_EQ(request.connection, static_cast<int>(i) + 1);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.user_agents, std::vector<std::string>{std::string(kUserAgent)});
    EXPECT_EQ(request.accept_encodings, std::vector<std::string>{"gzip"});
    EXPECT_EQ(request.hosts.size(), 1u);
  }
  EXPECT_EQ(requests[0].accepts, std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].hosts[0], "musicbrainz.test");
  EXPECT_EQ(requests[1].accepts, std::vector<std::string>{"image/*"});
  EXPECT_EQ(requests[2].accepts, std::vector<std::string>{"image/*"});
  EXPECT_EQ(requests[2].hosts[0], "ia800.archive.test");
}

// A request's let-through instant is not seen from outside; it lies after
// the moment its call started and before its arrival at the server. So the
// sound lower bound of the spacing is: arrival of the later request minus
// the start of the earlier call.
using Clock = std::chrono::steady_clock;

TEST(Spacing, WaitsFromTheLastLetThroughOfTheSameHost) {
  const auto settings = testing::test_service_settings();
  const auto start = Clock::now();
  wait_for_rate_limit(settings, "http://musicbrainz.test/a");
  wait_for_rate_limit(settings, "http://musicbrainz.test:8080/b");  // the port shares the slot
  const auto metadata_done = Clock::now();
  EXPECT_GE(metadata_done - start, 1100ms);
  wait_for_rate_limit(settings, "http://upload.wikimedia.test/a");
  wait_for_rate_limit(settings, "http://upload.wikimedia.test/b");
  const auto media_done = Clock::now();
  EXPECT_GE(media_done - metadata_done, 250ms);
  EXPECT_LT(media_done - metadata_done, 1100ms);
}

TEST_F(HttpClientTest, MetadataRequestsAreSpacedOverASecond) {
  route({.host = kMetadataHost, .path_prefix = "/", .body = "{}"});
  route({.host = "beta.musicbrainz.test", .path_prefix = "/", .body = "{}"});
  const auto settings = fake_.settings();
  const auto first_call = Clock::now();
  ASSERT_TRUE(fetch_json(settings, "http://musicbrainz.test/a").has_value());
  ASSERT_TRUE(fetch_json(settings, "http://musicbrainz.test:80/b").has_value());
  const auto third_call = Clock::now();
  ASSERT_TRUE(fetch_json(settings, "http://beta.musicbrainz.test/c").has_value());
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The port does not make another slot.
  EXPECT_GE(requests[1].arrival - first_call, 1100ms);
  // Another host containing the metadata domain has its own slot, first
  // used here: no wait.
  EXPECT_LT(requests[2].arrival - third_call, 1000ms);
}

TEST_F(HttpClientTest, MediaRequestsToOneHostAreSpacedAQuarterSecond) {
  route({.host = "upload.wikimedia.test", .path_prefix = "/", .content_type = "image/jpeg", .body = "x"});
  const auto settings = fake_.settings();
  std::vector<Clock::time_point> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(Clock::now());
    ASSERT_TRUE(fetch_image_following_redirects(settings, "http://upload.wikimedia.test/a.jpg").has_value());
  }
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[1].arrival - calls[0], 250ms);
  EXPECT_GE(requests[2].arrival - calls[1], 250ms);
}

TEST_F(HttpClientTest, AnotherHostWaitsBehindAMetadataSleep) {
  route({.host = kMetadataHost, .path_prefix = "/", .body = "{}"});
  route({.host = kArtHost, .path_prefix = "/", .content_type = "image/jpeg", .body = "x"});
  const auto settings = fake_.settings();
  const auto first_call = Clock::now();
  ASSERT_TRUE(fetch_json(settings, "http://musicbrainz.test/a").has_value());
  std::thread sleeper([&] { (void)fetch_json(settings, "http://musicbrainz.test/b"); });
  std::this_thread::sleep_for(300ms);  // the sleeper now waits for its slot, holding the spacing lock
  ASSERT_TRUE(fetch_image_following_redirects(settings, "http://coverartarchive.test/x").has_value());
  sleeper.join();
  const auto art = fake_.requests_to(kArtHost);
  ASSERT_EQ(fake_.requests_to(kMetadataHost).size(), 2u);
  ASSERT_EQ(art.size(), 1u);
  EXPECT_GE(art[0].arrival - first_call, 1100ms);
}

#ifndef NDEBUG
TEST(HttpClientDeathTest, SpacingUnderTheDatabaseLockAborts) {
  Guarded<int> database(lock_rank::kDatabase, 0);
  EXPECT_DEATH(
      {
        auto held = database.lock();
        wait_for_rate_limit(testing::test_service_settings(), "http://musicbrainz.test/");
      },
      "lock order violation");
}
#endif

TEST(HttpClientTls, VerifiesAgainstTheTestCaAndTheName) {
  FakeServices fake({.tls = true});
  fake.add_route({.host = kMetadataHost, .path_prefix = "/", .body = R"({"ok":true})"});
  auto settings = fake.settings();
  settings.metadata_spacing = 0ms;
  auto answer = fetch_json(settings, "https://musicbrainz.test/ws/2/x");
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ((*answer)["ok"], true);

  settings.ca_file.clear();
  EXPECT_THAT(fetch_json(settings, "https://musicbrainz.test/ws/2/x").error().text,
              StartsWith("HTTP request failed: "));

  FakeServices other_name({.tls = true, .certificate_names = {"other.test"}});
  other_name.add_route({.host = kMetadataHost, .path_prefix = "/", .body = "{}"});
  auto mismatched = other_name.settings();
  mismatched.metadata_spacing = 0ms;
  EXPECT_THAT(fetch_json(mismatched, "https://musicbrainz.test/ws/2/x").error().text,
              StartsWith("HTTP request failed: "));
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(other_name.requests().empty());
}

TEST_F(HttpClientTest, TimeOutBeforeHeadersAndMidBody) {
  route({.host = kMetadataHost, .path_prefix = "/silent", .no_answer = true});
  route({.host = kMetadataHost, .path_prefix = "/stall", .body = R"({"a":"0123456789"})", .stall_after = 4});
  route({.host = kArtHost,
         .path_prefix = "/stall",
         .content_type = "image/jpeg",
         .body = "0123456789",
         .stall_after = 4});
  auto settings = unspaced();
  settings.timeout = 400ms;
  EXPECT_THAT(fetch_json(settings, "http://musicbrainz.test/silent").error().text, StartsWith("HTTP request failed: "));
  EXPECT_THAT(fetch_json(settings, "http://musicbrainz.test/stall").error().text,
              StartsWith("Failed to read response: "));
  EXPECT_THAT(fetch_image_following_redirects(settings, "http://musicbrainz.test/silent").error().text,
              StartsWith("Request failed: "));
  EXPECT_THAT(fetch_image_following_redirects(settings, "http://coverartarchive.test/stall").error().text,
              StartsWith("Failed to read: "));
}

// ---- redirect chains as the public services send them ----

class RedirectChains : public ::testing::Test {
 protected:
  RedirectChains() {
    settings_ = fake_.settings();
    settings_.metadata_spacing = 0ms;
    settings_.media_spacing = 0ms;
  }
  void routes(const std::vector<FakeRoute>& list) {
    for (const auto& route : list) fake_.add_route(route);
  }
  // "host path" of each request the fake saw, with "(tls)" for https.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& request : fake_.requests()) {
      out.push_back(request.hosts.at(0) + request.target + (request.tls ? " (tls)" : ""));
    }
    return out;
  }

  FakeServices fake_{{.tls = true}};
  ServiceSettings settings_;
  const std::string jpeg_ = testing::padded_jpeg(1500);
};

TEST_F(RedirectChains, ImagesComeThroughTheServicesOwnChains) {
  const std::string id = "76df3287-6cda-33eb-8e9a-044b5e15ffdd";
  const std::string file = "mbid-" + id + "-24801369517_thumb500.jpg";
  struct Case {
    const char* name;
    std::vector<FakeRoute> routes;
    std::string url;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"cover art, absolute Location",
       testing::cover_art_chain({.release_id = id, .image = jpeg_, .scheme = "https"}),
       "https://coverartarchive.test/release/" + id + "/front-500",
       {"coverartarchive.test/release/" + id + "/front-500 (tls)",
        "archive.test/download/mbid-" + id + "/" + file + " (tls)",
        "ia800305.us.archive.test/31/items/mbid-" + id + "/" + file + " (tls)"}},
      {"cover art, protocol-relative Location",
       testing::cover_art_chain({.release_id = id, .image = jpeg_, .scheme = "https", .protocol_relative = true}),
       "https://coverartarchive.test/release/" + id + "/front-500",
       {"coverartarchive.test/release/" + id + "/front-500 (tls)",
        "archive.test/download/mbid-" + id + "/" + file + " (tls)",
        "ia800305.us.archive.test/31/items/mbid-" + id + "/" + file + " (tls)"}},
      {"media store file path, http then https",
       testing::commons_file_path_chain("Face.jpg", jpeg_),
       "http://commons.wikimedia.test/wiki/Special:FilePath/Face.jpg",
       {"commons.wikimedia.test/wiki/Special:FilePath/Face.jpg",
        "commons.wikimedia.test/wiki/Special:FilePath/Face.jpg (tls)",
        "upload.wikimedia.test/wikipedia/commons/a/ab/Face.jpg (tls)"}},
      {"relative Locations, five redirects",
       {testing::redirect_route("archive.test", "/r/1", 302, "2"),
        testing::redirect_route("archive.test", "/r/2", 303, "/r/3"),
        testing::redirect_route("archive.test", "/r/3", 307, "./4"),
        testing::redirect_route("archive.test", "/r/4", 308, "../r/5"),
        testing::redirect_route("archive.test", "/r/5", 301, "//archive.test/r/6"),
        {.host = "archive.test", .path_prefix = "/r/6", .content_type = "image/jpeg", .body = jpeg_}},
       "https://archive.test/r/1",
       {"archive.test/r/1 (tls)", "archive.test/r/2 (tls)", "archive.test/r/3 (tls)", "archive.test/r/4 (tls)",
        "archive.test/r/5 (tls)", "archive.test/r/6 (tls)"}},
  };
  for (const auto& c : cases) {
    fake_.clear_requests();
    routes(c.routes);
    auto image = fetch_image_following_redirects(settings_, c.url);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error().text;
    EXPECT_EQ(text_of(*image), jpeg_) << c.name;
    EXPECT_EQ(asked(), c.asked) << c.name;
  }
}

TEST_F(RedirectChains, ChainsThatMustNotBeFollowed) {
  std::vector<FakeRoute> nine;
  for (int hop = 1; hop <= 9; ++hop) {
    nine.push_back(testing::redirect_route("archive.test", "/nine/" + std::to_string(hop), 302,
                                           "https://archive.test/nine/" + std::to_string(hop + 1)));
  }
  nine.push_back({.host = "archive.test", .path_prefix = "/nine/10", .content_type = "image/jpeg", .body = jpeg_});
  auto to_storage_then = [](std::string location) {
    auto chain = testing::cover_art_chain({.release_id = "1", .image = "x", .scheme = "https"});
    chain[1] = testing::redirect_route("archive.test", "/download/", 302, std::move(location));
    return chain;
  };
  struct Case {
    const char* name;
    std::vector<FakeRoute> routes;
    std::string url;
    std::string error;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"a chain of nine stops after the fifth redirect", nine, "https://archive.test/nine/1", "HTTP 302", 6},
      {"a loop stops where it comes round",
       {testing::redirect_route("archive.test", "/loop/a", 302, "/loop/b"),
        testing::redirect_route("archive.test", "/loop/b", 307, "https://archive.test/loop/a")},
       "https://archive.test/loop/a",
       "HTTP 307",
       2},
      {"a hop outside the list is never asked", to_storage_then("https://evil.test/items/x.jpg"),
       "https://coverartarchive.test/release/1/front-500",
       "Redirect to non-allowlisted domain: https://evil.test/items/x.jpg", 2},
      {"a domain in capitals is outside the list", to_storage_then("https://ia800305.us.ARCHIVE.test/x.jpg"),
       "https://coverartarchive.test/release/1/front-500",
       "Redirect to non-allowlisted domain: https://ia800305.us.ARCHIVE.test/x.jpg", 2},
      {"https never goes down to http", to_storage_then("http://ia800305.us.archive.test/31/items/x.jpg"),
       "https://coverartarchive.test/release/1/front-500",
       "Redirect from https to http refused: http://ia800305.us.archive.test/31/items/x.jpg", 2},
      {"another scheme", to_storage_then("ftp://archive.test/x.jpg"),
       "https://coverartarchive.test/release/1/front-500",
       "Redirect to non-allowlisted domain: ftp://archive.test/x.jpg", 2},
      {"the final answer keeps the redirect texts",
       {testing::redirect_route("archive.test", "/html/1", 302, "/html/2"),
        testing::redirect_route("archive.test", "/html/2", 302, "/html/3"),
        {.host = "archive.test", .path_prefix = "/html/3", .content_type = "text/html", .body = "<p>"}},
       "https://archive.test/html/1",
       "Unexpected Content-Type for image: text/html",
       3},
      {"a missing file at the end",
       {testing::redirect_route("archive.test", "/gone/1", 302, "/gone/2"),
        testing::redirect_route("archive.test", "/gone/2", 302, "/gone/3")},
       "https://archive.test/gone/1",
       "HTTP request failed: HTTP status 404",
       3},
  };
  for (const auto& c : cases) {
    fake_.clear_requests();
    routes(c.routes);
    auto image = fetch_image_following_redirects(settings_, c.url);
    ASSERT_FALSE(image.has_value()) << c.name;
    EXPECT_EQ(image.error().text, c.error) << c.name;
    EXPECT_FALSE(image.error().unreachable) << c.name;
    EXPECT_EQ(fake_.requests().size(), c.requests) << c.name;
  }
}

TEST_F(RedirectChains, EveryHopIsSpacedLikeAnyRequest) {
  // Four requests to one host: each let through at least 250 ms after the
  // one before, so the last arrives no sooner than 750 ms after the call.
  routes({testing::redirect_route("archive.test", "/s/1", 302, "/s/2"),
          testing::redirect_route("archive.test", "/s/2", 302, "/s/3"),
          testing::redirect_route("archive.test", "/s/3", 302, "/s/4"),
          {.host = "archive.test", .path_prefix = "/s/4", .content_type = "image/jpeg", .body = jpeg_}});
  auto spaced = fake_.settings();
  const auto call = Clock::now();
  ASSERT_TRUE(fetch_image_following_redirects(spaced, "https://archive.test/s/1").has_value());
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_GE(requests.back().arrival - call, 750ms);
}

// ---- services that cannot be reached ----

TEST_F(HttpClientTest, AServiceThatCannotBeReachedIsTriedOnceMoreAndSaysSo) {
  route({.host = kMetadataHost, .path_prefix = "/silent", .no_answer = true});
  route({.host = kMetadataHost, .path_prefix = "/busy", .status = 503});
  auto settings = unspaced();
  settings.timeout = 300ms;
  settings.retry_pause = 10ms;

  // Time-out before any answer: asked twice, and said to be unreachable.
  auto silent = fetch_json(settings, "http://musicbrainz.test/silent");
  ASSERT_FALSE(silent.has_value());
  ASSERT_TRUE(silent.error().unreachable);
  EXPECT_EQ(silent.error().text, "HTTP request failed: " + *silent.error().unreachable);
  EXPECT_EQ(fake_.requests().size(), 2u);

  // An answer, even an error, is not retried.
  fake_.clear_requests();
  auto busy = fetch_json(settings, "http://musicbrainz.test/busy");
  EXPECT_EQ(busy.error().text, "HTTP request failed: HTTP status 503");
  EXPECT_FALSE(busy.error().unreachable);
  EXPECT_EQ(fake_.requests().size(), 1u);

  // A refused connection and a host that cannot be resolved (a name no
  // resolver accepts, so no query leaves the machine).
  std::uint16_t closed_port = 0;
  {
    FakeServices gone;
    closed_port = gone.port();
  }
  const std::string unresolvable = std::string(70, 'x') + ".invalid";
  for (const std::string& connect_to : {"::127.0.0.1:" + std::to_string(closed_port), "::" + unresolvable + ":80"}) {
    settings.connect_to = connect_to;
    auto json = fetch_json(settings, "http://musicbrainz.test/x");
    ASSERT_TRUE(json.error().unreachable) << connect_to << ": " << json.error().text;
    EXPECT_EQ(json.error().text, "HTTP request failed: " + *json.error().unreachable);
    auto image = fetch_image_following_redirects(settings, "http://coverartarchive.test/x");
    ASSERT_TRUE(image.error().unreachable) << connect_to;
    EXPECT_EQ(image.error().text, "Request failed: " + *image.error().unreachable);
  }
}

TEST_F(HttpClientTest, AnOptionLibcurlRefusesFailsTheRequest) {
  auto settings = unspaced();
  settings.ca_file = std::string(8'000'001, 'x');  // longer than libcurl takes any text option
  EXPECT_EQ(fetch_json(settings, "http://musicbrainz.test/x").error().text,
            "HTTP request failed: could not set CURLOPT_CAINFO: A libcurl function was given a bad argument");
  EXPECT_THAT(fetch_image_following_redirects(settings, "http://coverartarchive.test/x").error().text,
              StartsWith("Request failed: could not set CURLOPT_CAINFO: "));
  EXPECT_EQ(fake_.connections(), 0);
}

}  // namespace
}  // namespace velquin::http_client
