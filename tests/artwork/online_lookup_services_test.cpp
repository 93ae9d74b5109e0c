// Album and artist lookups against the fake online services. Each row prints
// the request targets that the services logged, so the encodings on the wire
// can be read off the test output.
#include <gtest/gtest.h>

#include <future>
#include <iostream>

#include "artwork/http_client.h"
#include "artwork/online_lookup.h"
#include "common/hash.h"
#include "online_fixtures.h"
#include "support/fake_services.h"

namespace velquin::online_lookup {
namespace {

using testing::FakeRoute;
using testing::FakeServices;

// Names under .test are reserved for testing and belong to no real service. The fake server tells
// the services apart by these host names, in its routes as well as in its log.
constexpr const char* kMusicBrainz = "musicbrainz.test";
constexpr const char* kCoverArt = "coverartarchive.test";
constexpr const char* kWikidata = "query.wikidata.test";
constexpr const char* kUpload = "upload.wikimedia.test";
constexpr const char* kWikipedia = "en.wikipedia.test";

// Copies the text byte for byte, so that route bodies, which are strings, can be compared with the
// image a lookup returns.
ImageBytes bytes_of(const std::string& text) { return ImageBytes(text.begin(), text.end()); }

// Every test gets a fresh instance and with it an empty request log and no routes. A test adds its
// routes, runs a lookup through settings_, then checks both the result and the requests that went
// out.
class OnlineLookup : public ::testing::Test {
 protected:
  OnlineLookup() : settings_(fake_.settings()) {
    // The spacing has tests of its own; here it would only make rows slow.
    settings_.metadata_spacing = std::chrono::milliseconds(1);
    settings_.media_spacing = std::chrono::milliseconds(1);
  }

  // Leaves the content type at the route's default. Tests that care about the media type add their
  // route directly.
  void json_route(const std::string& host, const std::string& prefix, std::string body, int status = 200) {
    fake_.add_route({.host = host, .path_prefix = prefix, .status = status, .body = std::move(body)});
  }
  // An image answer with its own recognisable bytes.
  std::string image_route(const std::string& host, const std::string& prefix, std::size_t size = 700) {
    // The same string is served and returned, so a test can compare the lookup's image with
    // exactly what went out. The size parameter allows images of different lengths.
    const std::string image = testing::padded_jpeg(size);
    fake_.add_route({.host = host, .path_prefix = prefix, .content_type = "image/jpeg", .body = image});
    return image;
  }
  // A 307 whose only useful content is the Location header; the content type is switched off
  // explicitly so that the route's default is not sent.
  void redirect_route(const std::string& host, const std::string& prefix, const std::string& location) {
    fake_.add_route({.host = host,
                     .path_prefix = prefix,
                     .status = 307,
                     .content_type = std::nullopt,
                     .headers = {{"Location", location}}});
  }

  // "host target" per logged request, printed under the row's name.
  std::vector<std::string> logged(const std::string& row) const {
    // Lines keep the order in which the server recorded the requests, and the tests rely on that
    // to check which source was tried first. The log grows until clear_requests is called.
    std::vector<std::string> lines;
    for (const auto& request : fake_.requests()) {
      // A request without a Host header shows up as "?" instead of reading the front of an empty
      // list.
      lines.push_back((request.hosts.empty() ? "?" : request.hosts.front()) + " " + request.target);
    }
    std::cout << "[" << row << "]\n";
    for (const auto& line : lines) std::cout << "  " << line << "\n";
    return lines;
  }

  // Yields the same "host target" form as logged(), so expected and actual lines compare directly.
  std::string musicbrainz(const std::string& target) const { return std::string(kMusicBrainz) + " " + target; }

  // Must stay declared before settings_: members are built in declaration order, and the
  // constructor takes settings_ from this server.
  FakeServices fake_;
  service_settings::ServiceSettings settings_;
};

// ---- album art ----

std::string releases_answer(const std::string& elements) {
  // The argument has to be a complete JSON array, brackets included. The count stays 3 however
  // many elements are passed, so it says nothing about the real length.
  return R"({"created":"2026-12-01T10:00:00.000Z","count":3,"offset":0,"releases":)" + elements + "}";
}

TEST_F(OnlineLookup, AlbumSearchTargetKeepsItsOwnEncoding) {
  json_route(kMusicBrainz, "/ws/2/release", releases_answer("[]"));
  // The title shows four treatments at once: a quote becomes a backslash and %22, a space becomes
  // %20, the plus becomes %2B, and the ampersand is dropped, which leaves the two spaces around it
  // side by side.
  auto result = lookup_album_art(settings_, "Foo \"Live\" & Co+", "Baz", 12);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // An empty list is a successful lookup that found nothing, reported with the source "none". A
  // missing list is an error instead; see SearchFailures.
  EXPECT_EQ(*result, (AlbumArtLookupResult{std::nullopt, "none"}));
  EXPECT_EQ(logged("empty release list, exact query"),
            (std::vector<std::string>{
                musicbrainz("/ws/2/release?query=release:Foo%20\\%22Live\\%22%20%20Co%2B%20AND%20artist:Baz"
                            "&fmt=json&limit=5")}));
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing whole lists also proves that each header was sent exactly once.
  EXPECT_EQ(requests[0].accepts, std::vector<std::string>{"application/json"});
  EXPECT_EQ(requests[0].user_agents, std::vector<std::string>{std::string(http_client::kUserAgent)});
}

TEST_F(OnlineLookup, OnlyReleasesWithScoreAndTrackCountAreAskedFor) {
  // With 12 tracks expected, R0 misses the score of 70 by one and R9 is three tracks off. R1 sits
  // on both limits, score 70 and two tracks away, and must still pass. If either comparison became
  // strict, R1 would be lost.
  json_route(kMusicBrainz, "/ws/2/release", releases_answer(R"([
      {"id":"R0","score":69,"track-count":12},
      {"id":"R9","score":95,"track-count":15},
      {"id":"R1","score":70,"track-count":14}])"));
  const std::string image = image_route(kCoverArt, "/release/R1/front-500");
  auto result = lookup_album_art(settings_, "Quiet Harbour", "The Lanterns", 12);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, (AlbumArtLookupResult{bytes_of(image), "musicbrainz"}));
  // R0 and R9 must not appear at all: they are sorted out before any image request, not after a
  // failed one.
  EXPECT_EQ(
      logged("R0 69, R9 95/15, R1 70/14 for 12 tracks"),
      (std::vector<std::string>{musicbrainz("/ws/2/release?query=release:Quiet%20Harbour%20AND%20artist:The%20Lanterns"
                                            "&fmt=json&limit=5"),
                                std::string(kCoverArt) + " /release/R1/front-500"}));
}

TEST_F(OnlineLookup, UnknownTrackCountsAreTriedAndOddScoresSkipped) {
  // A count that is zero, missing, text or negative counts as unknown and does not exclude the
  // release, although 12 tracks are expected. A score has no such leniency: 70.0 is rejected
  // although 70 would do, "95" because it is text, and 101 because it exceeds 100.
  json_route(kMusicBrainz, "/ws/2/release", releases_answer(R"([
      {"id":"T0","score":90,"track-count":0},
      {"id":"TM","score":90},
      {"id":"TS","score":90,"track-count":"14"},
      {"id":"TN","score":90,"track-count":-3},
      {"id":"SF","score":70.0},
      {"id":"SS","score":"95"},
      {"id":"SB","score":101}])"));
  // No cover art route exists, so each release that passes the reader leaves one request behind
  // and the lookup moves on. The log thus shows which releases passed, while the result stays
  // "none".
  auto result = lookup_album_art(settings_, "A", "B", 12);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, (AlbumArtLookupResult{std::nullopt, "none"}));
  const auto lines = logged("track counts 0, missing, \"14\", -3; scores 70.0, \"95\", 101");
  // Skips the search request, which comes first in the log; only the image requests matter here.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{
                std::string(kCoverArt) + " /release/T0/front-500", std::string(kCoverArt) + " /release/TM/front-500",
                std::string(kCoverArt) + " /release/TS/front-500", std::string(kCoverArt) + " /release/TN/front-500"}));
}

TEST_F(OnlineLookup, ReleaseGroupImageWhenTheReleaseHasNone) {
  json_route(kMusicBrainz, "/ws/2/release",
             releases_answer(R"([{"id":"R1","score":100,"release-group":{"id":"G1"}}])"));
  // Only the group's address has an image. The request for R1 finds no route and counts as "no
  // image", upon which the lookup turns to the group's identifier.
  const std::string image = image_route(kCoverArt, "/release-group/G1/front-500");
  auto result = lookup_album_art(settings_, "A", "B", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, (AlbumArtLookupResult{bytes_of(image), "musicbrainz"}));
  const auto lines = logged("release 404, release group image");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{std::string(kCoverArt) + " /release/R1/front-500",
                                      std::string(kCoverArt) + " /release-group/G1/front-500"}));
}

TEST_F(OnlineLookup, RedirectsToTheArchiveAreFollowedOthersSkipTheRelease) {
  // The second identifier contains characters that would otherwise end the path segment, the path
  // or the target. They must go out as %2F, %3F and %23, so that the identifier stays one segment.
  json_route(kMusicBrainz, "/ws/2/release", releases_answer(R"([
      {"id":"EVIL","score":100},
      {"id":"a/b?c#","score":100},
      {"id":"R2","score":100}])"));
  redirect_route(kCoverArt, "/release/EVIL/front-500", "http://evil.test/cover.jpg");
  redirect_route(kCoverArt, "/release/a%2Fb%3Fc%23/front-500", "http://ia800.archive.test/items/mbid-R2/front.jpg");
  const std::string image = image_route("ia800.archive.test", "/items/mbid-R2/");
  // The first redirect leads to a host that is not accepted, which costs only that release, not
  // the lookup. The second leads to an archive host and supplies the image, so R2, though listed,
  // is not asked for.
  auto result = lookup_album_art(settings_, "A", "B", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, (AlbumArtLookupResult{bytes_of(image), "musicbrainz"}));
  const auto lines = logged("307 to evil.test, then 307 to archive.test");
  // No line for evil.test may appear: the redirect has to be turned down before a request is made
  // to its target.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{std::string(kCoverArt) + " /release/EVIL/front-500",
                                      std::string(kCoverArt) + " /release/a%2Fb%3Fc%23/front-500",
                                      "ia800.archive.test /items/mbid-R2/front.jpg"}));
}

TEST_F(OnlineLookup, AnImageOverTheLimitIsRefusedUnreadAndTheNextReleaseTried) {
  // 15 * 1024 * 1024 is 15,728,640 bytes, and that size already counts as too large. As the body
  // stalls from the first byte, the lookup has to give up on BIG from the announced length alone
  // and go on to R2.
  json_route(kMusicBrainz, "/ws/2/release", releases_answer(R"([{"id":"BIG","score":100},{"id":"R2","score":100}])"));
  // Announced as 15 MiB; the body would never come.
  fake_.add_route({.host = kCoverArt,
                   .path_prefix = "/release/BIG/",
                   .content_type = "image/jpeg",
                   .body = testing::padded_jpeg(1000),
                   .content_length = 15'728'640,
                   .stall_after = 0});
  const std::string image = image_route(kCoverArt, "/release/R2/");
  auto result = lookup_album_art(settings_, "A", "B", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(*result, (AlbumArtLookupResult{bytes_of(image), "musicbrainz"}));
  logged("15 MiB Content-Length, next release");
}

TEST_F(OnlineLookup, SearchFailures) {
  struct Case {
    const char* row;
    FakeRoute route;
    std::string error;
  };
  // An answer that arrives but holds no release list at its top level gives "No releases found",
  // even when an array element contains one. Wrong media types and HTTP errors keep their own
  // messages.
  const std::vector<Case> cases = {
      {"no releases member", {.host = kMusicBrainz, .path_prefix = "/", .body = R"({"count":0})"}, "No releases found"},
      {"empty object", {.host = kMusicBrainz, .path_prefix = "/", .body = "{}"}, "No releases found"},
      {"array answer", {.host = kMusicBrainz, .path_prefix = "/", .body = R"([{"releases":[]}])"}, "No releases found"},
      {"text/plain",
       {.host = kMusicBrainz, .path_prefix = "/", .content_type = "text/plain", .body = "{}"},
       "Unexpected Content-Type: text/plain"},
      {"503",
       {.host = kMusicBrainz, .path_prefix = "/", .status = 503, .body = "{}"},
       "HTTP request failed: HTTP status 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // The server is shared by all rows, so without this the count of one request below would
    // include those of earlier rows.
    fake_.clear_requests();
    // Routes pile up under the same host and prefix, so each row depends on the newest matching
    // route being the one that answers.
    fake_.add_route(c.route);
    auto result = lookup_album_art(settings_, "A", "B", 1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, c.error);
    EXPECT_EQ(logged(c.row).size(), 1u) << "no image request after a failed search";
  }
}

// Lookups keep no state: a second lookup's requests go out while the first
// one's download is still under way, rather than queueing behind it.
TEST_F(OnlineLookup, TwoThreadsOverlapTheirDownloads) {
  // The prefix reaches into the query, so two searches on the same path get different releases,
  // and each thread ends up at its own cover.
  json_route(kMusicBrainz, "/ws/2/release?query=release:Slow", releases_answer(R"([{"id":"SLOW","score":100}])"));
  json_route(kMusicBrainz, "/ws/2/release?query=release:Fast", releases_answer(R"([{"id":"FAST","score":100}])"));
  const std::string slow_image = testing::padded_jpeg(900);
  fake_.add_route({.host = kCoverArt,
                   .path_prefix = "/release/SLOW/",
                   .content_type = "image/jpeg",
                   .body = slow_image,
                   .delay = std::chrono::seconds(3)});
  const std::string fast_image = image_route(kCoverArt, "/release/FAST/");
  std::promise<void> slow_download_started;
  // The callback sees the searches and the fast download too, hence the filter. A promise can be
  // set only once, so this counts on a single request for the slow cover.
  fake_.on_request([&](const testing::FakeRequest& request) {
    if (request.target.starts_with("/release/SLOW/")) slow_download_started.set_value();
  });

  // The future of std::async waits for its thread when destroyed, so even an early return from a
  // failed assertion does not leave the thread using members of a finished test.
  auto slow = std::async(std::launch::async, [&] { return lookup_album_art(settings_, "Slow", "A", std::nullopt); });
  // The second lookup may start only once the first one's download has reached the server.
  // Otherwise it could finish before that download began, and the check below would prove nothing.
  slow_download_started.get_future().wait();
  auto fast = lookup_album_art(settings_, "Fast", "A", std::nullopt);
  // Waiting zero seconds only polls: a timeout means that the slow lookup is still running. This
  // works as long as the fast lookup finishes within the three seconds by which the slow image is
  // delayed.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the second lookup waited for the first one's download";
  ASSERT_TRUE(fast.has_value()) << fast.error().text;
  EXPECT_EQ(*fast, (AlbumArtLookupResult{bytes_of(fast_image), "musicbrainz"}));
  auto slow_result = slow.get();
  ASSERT_TRUE(slow_result.has_value()) << slow_result.error().text;
  EXPECT_EQ(*slow_result, (AlbumArtLookupResult{bytes_of(slow_image), "musicbrainz"}));
  logged("two threads, one slow download");
}

// ---- artist images ----

std::string artists_answer(const std::string& elements) {
  // Same envelope as releases_answer and the same demand: a complete JSON array, brackets
  // included.
  return R"({"created":"2026-12-01T10:00:00.000Z","count":2,"offset":0,"artists":)" + elements + "}";
}

// An empty argument leaves its member out altogether, as the service does for an unbound variable.
// With both empty the single binding is an empty object. The texts go in without JSON escaping, so
// they must not contain quotes or backslashes.
std::string binding_answer(const std::string& image, const std::string& article) {
  std::string binding;
  if (!image.empty()) binding += R"("image":{"type":"uri","value":")" + image + R"("})";
  if (!article.empty()) {
    // The comma belongs only between two members; an article on its own must not start with one.
    if (!binding.empty()) binding += ",";
    binding += R"("article":{"type":"uri","value":")" + article + R"("})";
  }
  return R"({"head":{"vars":["image","article"]},"results":{"bindings":[{)" + binding + "}]}}";
}

const std::string kFilePathAB = "http://commons.wikimedia.test/wiki/Special:FilePath/A%20B.jpg";

std::string thumbnail_ab_target() {
  // Commons sorts files into directories by the MD5 of the name written with underscores, so
  // A%20B.jpg is decoded and becomes A_B.jpg before hashing. A hash that began with 3f would give
  // the directories 3/3f.
  const std::string h = hash::md5_hex(std::string_view("A_B.jpg"));
  return "/wikipedia/commons/thumb/" + h.substr(0, 1) + "/" + h.substr(0, 2) + "/A_B.jpg/500px-A_B.jpg";
}

TEST_F(OnlineLookup, ConfidentFirstCandidateGetsItsCommonsThumbnail) {
  // 90 is the lowest first score that counts as confident; a row further down shows that 89 does
  // not. The second candidate is too weak to be chosen but is still reported.
  json_route(kMusicBrainz, "/ws/2/artist", artists_answer(R"([
      {"id":"mb-1","score":90,"name":"The Lanterns","disambiguation":"UK folk band"},
      {"id":"mb-2","score":60,"name":"Lantern"}])"));
  // The charset parameter is there on purpose: the media type has to be recognised with something
  // following it.
  fake_.add_route({.host = kWikidata,
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json; charset=utf-8",
                   .body = binding_answer(kFilePathAB, "")});
  const std::string image = image_route(kUpload, thumbnail_ab_target());

  auto result = lookup_artist_image(settings_, "The Lanterns", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  const std::vector<models::ArtFixCandidate> candidates = {{"mb-1", "The Lanterns", "UK folk band", 90, std::nullopt},
                                                           {"mb-2", "Lantern", std::nullopt, 60, std::nullopt}};
  EXPECT_EQ(*result, (ArtistLookupResult{candidates, candidates[0], bytes_of(image), true}));

  const auto lines = logged("first candidate 90, thumbnail of A%20B.jpg");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], musicbrainz("/ws/2/artist?query=artist:The%20Lanterns&fmt=json&limit=5"));
  const std::string sparql_prefix = std::string(kWikidata) + " /sparql?query=";
  // Both ends must match before the query is cut out, because the lengths used below assume them.
  ASSERT_TRUE(lines[1].starts_with(sparql_prefix) && lines[1].ends_with("&format=json")) << lines[1];
  // 12 is the length of "&format=json".
  const std::string query = lines[1].substr(sparql_prefix.size(), lines[1].size() - sparql_prefix.size() - 12);
  // Everything but letters and digits must be escaped, even characters that a URL would allow as
  // they are: the hyphen of mb-1 has to travel as %2D.
  EXPECT_EQ(query.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
            std::string::npos);
  // Decoding recovers the query as the service would read it. Each OPTIONAL part may stay
  // unmatched, so an item with only an image or only an article still gives a row.
  EXPECT_EQ(percent_decode(query),
            "PREFIX schema: <http://schema.org/> SELECT ?image ?article WHERE { ?item wdt:P434 "
            "\"mb-1\" . OPTIONAL { ?item wdt:P18 ?image . } OPTIONAL { ?article schema:about ?item "
            "; schema:isPartOf <http://en.wikipedia.test/> . } } LIMIT 1");
  EXPECT_EQ(lines[2], std::string(kUpload) + " " + thumbnail_ab_target());
}

// The hand-written service answers, served from their files.
TEST_F(OnlineLookup, FixtureAnswersEndToEnd) {
  fake_.add_route({.host = kMusicBrainz,
                   .path_prefix = "/ws/2/release",
                   .body_file = testing::online_fixture_path("release_search.json")});
  fake_.add_route({.host = kMusicBrainz,
                   .path_prefix = "/ws/2/artist",
                   .body_file = testing::online_fixture_path("artist_search.json")});
  fake_.add_route({.host = kWikidata,
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json",
                   .body_file = testing::online_fixture_path("sparql_binding.json")});
  // Only this one release has a cover route, so the album lookup succeeds only if it gets as far
  // as this identifier.
  const std::string cover = image_route(kCoverArt, "/release/0b4bd7a2-1d0c-4c5f-8e0a-000000000001/");
  // Has to be the name of the image in sparql_binding.json, with underscores for spaces. Changing
  // the file named there moves the thumbnail to other directories and needs the same change here.
  const std::string h = hash::md5_hex(std::string_view("The_Lanterns_live.jpg"));
  const std::string portrait = image_route(kUpload, "/wikipedia/commons/thumb/" + h.substr(0, 1) + "/" +
                                                        h.substr(0, 2) +
                                                        "/The_Lanterns_live.jpg/500px-The_Lanterns_live.jpg");

  auto album = lookup_album_art(settings_, "Quiet Harbour", "The Lanterns", 12);
  ASSERT_TRUE(album.has_value()) << album.error().text;
  EXPECT_EQ(*album, (AlbumArtLookupResult{bytes_of(cover), "musicbrainz"}));

  auto artist = lookup_artist_image(settings_, "The Lanterns", std::nullopt);
  ASSERT_TRUE(artist.has_value()) << artist.error().text;
  EXPECT_TRUE(artist->confident);
  EXPECT_EQ(artist->candidates.size(), 2u);
  ASSERT_TRUE(artist->chosen.has_value());
  EXPECT_EQ(artist->chosen->mbid, "5d1c2f9e-0000-4000-8000-0000000000aa");
  EXPECT_EQ(artist->image, bytes_of(portrait));
  // Two requests for the album, search and cover, and three for the artist: search, SPARQL and
  // thumbnail.
  EXPECT_EQ(logged("fixture answers").size(), 5u);
}

TEST_F(OnlineLookup, UncertainSearchesAnswerCandidatesWithoutAnImageRequest) {
  struct Case {
    const char* row;
    std::string artists;
    std::vector<models::ArtFixCandidate> candidates;
  };
  // In the first row the 95 in second place does not help: only the first candidate decides on
  // confidence. In the second row 49 is dropped and 50 is kept, which marks the lower limit for
  // being reported at all.
  const Case cases[] = {
      {"first 89",
       R"([{"id":"mb-1","score":89,"name":"A"},{"id":"mb-2","score":95,"name":"B"}])",
       {{"mb-1", "A", std::nullopt, 89, std::nullopt}, {"mb-2", "B", std::nullopt, 95, std::nullopt}}},
      {"first below 50, later 50",
       R"([{"id":"mb-1","score":49,"name":"A"},{"id":"mb-2","score":50,"name":"B"}])",
       {{"mb-2", "B", std::nullopt, 50, std::nullopt}}},
      {"none at all", "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    fake_.clear_requests();
    json_route(kMusicBrainz, "/ws/2/artist", artists_answer(c.artists));
    auto result = lookup_artist_image(settings_, "A", std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    // Uncertainty is not an error. The lookup succeeds with its candidates, possibly none, but
    // without a choice or an image.
    EXPECT_EQ(*result, (ArtistLookupResult{c.candidates, std::nullopt, std::nullopt, false}));
    EXPECT_EQ(logged(c.row).size(), 1u) << "only the search";
  }
}

TEST_F(OnlineLookup, KnownIdentifierSkipsTheSearch) {
  fake_.add_route({.host = kWikidata,
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json",
                   .body = R"({"head":{"vars":["image","article"]},"results":{"bindings":[]}})"});
  auto nothing = lookup_artist_image(settings_, "The Lanterns", "mb-known");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().text;
  // A known artist without a binding is a success with an empty result, not a failure; nothing is
  // chosen although the identifier was given.
  EXPECT_EQ(*nothing, ArtistLookupResult{});
  auto lines = logged("known identifier, no binding");
  // The one request goes to the knowledge base; a search would have added a line before it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(std::string(kWikidata) + " /sparql?query=")) << lines[0];

  fake_.clear_requests();
  // Answers in place of the empty binding above, which has the same host and prefix.
  fake_.add_route({.host = kWikidata,
                   .path_prefix = "/sparql",
                   .content_type = "application/sparql-results+json",
                   .body = binding_answer(kFilePathAB, "")});
  const std::string image = image_route(kUpload, thumbnail_ab_target());
  auto found = lookup_artist_image(settings_, "The Lanterns", "mb-known");
  ASSERT_TRUE(found.has_value()) << found.error().text;
  // With no search there are no candidates to report. The chosen one is made up from the caller's
  // own identifier and name, with the full score of 100 and no disambiguation.
  EXPECT_EQ(*found,
            (ArtistLookupResult{{},
                                models::ArtFixCandidate{"mb-known", "The Lanterns", std::nullopt, 100, std::nullopt},
                                bytes_of(image),
                                true}));
  // SPARQL and thumbnail; the log was cleared after the first half.
  EXPECT_EQ(logged("known identifier with an image").size(), 2u);
}

TEST_F(OnlineLookup, ImageSourcesInTurn) {
  struct Case {
    const char* row;
    std::string binding;
    std::vector<FakeRoute> routes;
    std::vector<std::string> expected_targets;  // after the SPARQL request
  };
  const std::string thumb = std::string(kUpload) + " " + thumbnail_ab_target();
  // The title is taken from the article address, decoded and encoded afresh. The underscore, plain
  // in the address, therefore goes out as %5F, while the brackets come back as %28 and %29.
  const std::string api = std::string(kWikipedia) +
                          " /w/api.php?action=query&titles=The%5FLanterns%5F%28band%29&prop=pageimages&format=json"
                          "&pithumbsize=500&piprop=thumbnail";
  const std::string article = "http://en.wikipedia.test/wiki/The_Lanterns_%28band%29";
  const std::string page_image = "http://upload.wikimedia.test/wikipedia/en/a/ab/Lanterns.jpg";
  // Page b is written before page a, yet the rows expect the image of a, so the order in the text
  // must not decide which page is used.
  const std::string pages_b_a =
      R"({"query":{"pages":{"b":{"thumbnail":{"source":"http://upload.wikimedia.test/b.jpg"}},)"
      R"("a":{"thumbnail":{"source":")" +
      page_image + R"("}}}}})";
  // The order is thumbnail, then the image address itself, then the article's page image. In the
  // second row the thumbnail is still tried, since its address needs only the file name, but
  // evil.test is never asked. In the first row the article is left alone because the file path
  // already supplied an image.
  const std::vector<Case> cases = {
      {"thumbnail 404, the file path itself",
       binding_answer(kFilePathAB, article),
       {{.host = "commons.wikimedia.test",
         .path_prefix = "/wiki/Special:FilePath/A%20B.jpg",
         .content_type = "image/jpeg",
         .body = "IMAGE"}},
       {thumb, "commons.wikimedia.test /wiki/Special:FilePath/A%20B.jpg"}},
      {"image on evil.test, then the article's page image (pages b, a)",
       binding_answer("http://evil.test/A%20B.jpg", article),
       {{.host = kWikipedia, .path_prefix = "/w/api.php", .body = pages_b_a},
        {.host = kUpload, .path_prefix = "/wikipedia/en/", .content_type = "image/png", .body = "IMAGE"}},
       {thumb, api, std::string(kUpload) + " /wikipedia/en/a/ab/Lanterns.jpg"}},
      {"article only",
       binding_answer("", article),
       {{.host = kWikipedia, .path_prefix = "/w/api.php", .body = pages_b_a},
        {.host = kUpload, .path_prefix = "/wikipedia/en/", .content_type = "image/png", .body = "IMAGE"}},
       {api, std::string(kUpload) + " /wikipedia/en/a/ab/Lanterns.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Each row has its own server, so that a route from an earlier row cannot supply an image that
    // this row has to do without.
    FakeServices fake;
    auto settings = fake.settings();
    // These settings come from a new server and not from the fixture's constructor, so the spacing
    // has to be shortened again.
    settings.metadata_spacing = settings.media_spacing = std::chrono::milliseconds(1);
    fake.add_route({.host = kWikidata, .path_prefix = "/sparql", .body = c.binding});
    for (const auto& route : c.routes) fake.add_route(route);
    // Called directly with an identifier, so the log starts with the SPARQL request and no search
    // precedes it.
    auto image = fetch_artist_image(settings, "mb-1");
    ASSERT_TRUE(image.has_value()) << image.error().text;
    EXPECT_EQ(*image, bytes_of("IMAGE"));
    std::vector<std::string> lines;
    std::cout << "[" << c.row << "]\n";
    for (const auto& request : fake.requests()) {
      lines.push_back(request.hosts.front() + " " + request.target);
      std::cout << "  " << lines.back() << "\n";
    }
    // Dropping the first line below needs at least one line to be there.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.expected_targets);
  }
}

TEST_F(OnlineLookup, FailuresAreWrappedByStep) {
  const std::string article = "http://en.wikipedia.test/wiki/X";
  struct Case {
    const char* row;
    std::vector<FakeRoute> routes;
    std::string error;  // after "Image lookup failed for known MBID mb-1: "
  };
  // Each row fails one step later than the row before: knowledge base, page-image API, image
  // download. The message names the step and then repeats the cause, so both can be told from the
  // text.
  const std::vector<Case> cases = {
      {"SPARQL 500",
       {{.host = kWikidata, .path_prefix = "/sparql", .status = 500, .body = "{}"}},
       "Wikidata SPARQL failed: HTTP request failed: HTTP status 500"},
      {"page-image API 503",
       {{.host = kWikidata, .path_prefix = "/sparql", .body = binding_answer("", article)},
        {.host = kWikipedia, .path_prefix = "/w/api.php", .status = 503, .body = "{}"}},
       "Wikipedia API failed: HTTP request failed: HTTP status 503"},
      {"page image of 15,728,640 bytes",
       {{.host = kWikidata, .path_prefix = "/sparql", .body = binding_answer("", article)},
        {.host = kWikipedia,
         .path_prefix = "/w/api.php",
         .body = R"({"query":{"pages":{"1":{"thumbnail":{"source":"http://upload.wikimedia.test/big.jpg"}}}}})"},
        {.host = kUpload, .path_prefix = "/big.jpg", .content_type = "image/jpeg", .generated_jpeg = 15'728'640}},
       "Wikipedia image fetch failed: Image exceeds 15MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    FakeServices fake;
    auto settings = fake.settings();
    settings.metadata_spacing = settings.media_spacing = std::chrono::milliseconds(1);
    for (const auto& route : c.routes) fake.add_route(route);
    // The known identifier needs no search, which is why this call works before the search route
    // exists.
    auto known = lookup_artist_image(settings, "X", "mb-1");
    ASSERT_FALSE(known.has_value());
    EXPECT_EQ(known.error().text, "Image lookup failed for known MBID mb-1: " + c.error);

    // The score of 100 makes the candidate confident, so the second lookup goes on to the same
    // failing step instead of stopping at the candidates.
    fake.add_route({.host = kMusicBrainz,
                    .path_prefix = "/ws/2/artist",
                    .body = artists_answer(R"([{"id":"mb-1","score":100,"name":"X"}])")});
    auto searched = lookup_artist_image(settings, "The \"X\"", std::nullopt);
    ASSERT_FALSE(searched.has_value());
    // After a search the message names the artist rather than the identifier. The quotes appear
    // just as the caller wrote them, without the escaping used in the query.
    EXPECT_EQ(searched.error().text, "Image lookup failed for The \"X\": " + c.error);
    std::cout << "[" << c.row << "]\n";
    for (const auto& request : fake.requests())
      std::cout << "  " << request.hosts.front() << " " << request.target << "\n";
  }
}

TEST_F(OnlineLookup, OnlyALookupsFirstServiceOutOfReachSaysTheServicesAreOffline) {
  // A service that never answers is out of reach once the time limit passes.
  auto silent = [](const char* host, const char* prefix) {
    // Used with the prefix "/", this silences the whole host and not just one path.
    return FakeRoute{.host = host, .path_prefix = prefix, .no_answer = true};
  };
  const std::string article = "http://en.wikipedia.test/wiki/X";
  const FakeRoute release = {
      .host = kMusicBrainz, .path_prefix = "/ws/2/release", .body = releases_answer(R"([{"id":"r1","score":100}])")};
  // A confident candidate, needed to carry the search on to the silent knowledge base.
  const FakeRoute artist = {.host = kMusicBrainz,
                            .path_prefix = "/ws/2/artist",
                            .body = artists_answer(R"([{"id":"mb-1","score":100,"name":"X"}])")};
  const FakeRoute sparql_article = {.host = kWikidata, .path_prefix = "/sparql", .body = binding_answer("", article)};
  struct Case {
    const char* row;
    std::vector<FakeRoute> routes;
    bool album;                            // the album lookup, else the artist's
    std::optional<std::string> mbid;       // the artist's known identifier
    std::optional<std::string> error;      // the error's text begins so; none: no error
    bool offline;                          // and it says the services are out of reach
  };
  // The same silent knowledge base counts as offline for a known artist, where it is asked first,
  // but not after a search, since the search service has then already answered. Silent cover art
  // is no error at all: the album lookup simply ends without an image.
  const std::vector<Case> cases = {
      {"album search", {silent(kMusicBrainz, "/")}, true, std::nullopt, "HTTP request failed: ", true},
      {"cover art only", {release, silent(kCoverArt, "/")}, true, std::nullopt, std::nullopt, false},
      {"artist search", {silent(kMusicBrainz, "/")}, false, std::nullopt, "HTTP request failed: ", true},
      {"knowledge base of a known artist",
       {silent(kWikidata, "/")},
       false,
       "mb-1",
       "Image lookup failed for known MBID mb-1: Wikidata SPARQL failed: HTTP request failed: ",
       true},
      {"knowledge base after the search",
       {artist, silent(kWikidata, "/")},
       false,
       std::nullopt,
       "Image lookup failed for X: Wikidata SPARQL failed: HTTP request failed: ",
       false},
      {"encyclopedia after the knowledge base",
       {sparql_article, silent(kWikipedia, "/")},
       false,
       "mb-1",
       "Image lookup failed for known MBID mb-1: Wikipedia API failed: HTTP request failed: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    FakeServices fake;
    auto settings = fake.settings();
    settings.metadata_spacing = settings.media_spacing = std::chrono::milliseconds(1);
    // Each row has to sit out the time limit on its silent host, so a short limit and pause keep
    // the whole table quick.
    settings.timeout = std::chrono::milliseconds(300);
    settings.retry_pause = std::chrono::milliseconds(1);
    for (const auto& route : c.routes) fake.add_route(route);
    // Both lookups report the same error type, so one variable serves the shared checks below,
    // whichever kind the row runs.
    std::optional<http_client::FetchError> error;
    if (c.album) {
      auto found = lookup_album_art(settings, "A", "X", std::nullopt);
      if (!found) error = found.error();
    } else {
      auto found = lookup_artist_image(settings, "X", c.mbid);
      if (!found) error = found.error();
    }
    // Must end the test on a mismatch, because the lines after it read both optionals.
    ASSERT_EQ(error.has_value(), c.error.has_value()) << (error ? error->text : "no error");
    if (!error) continue;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The rest of the text comes from the transport and is left open.
    EXPECT_EQ(error->text.rfind(*c.error, 0), 0u) << error->text;
    // The text begins alike in both kinds of row, so this member alone tells "services offline"
    // from an ordinary failure.
    EXPECT_EQ(error->unreachable.has_value(), c.offline);
  }
}

}  // namespace
}  // namespace velquin::online_lookup
