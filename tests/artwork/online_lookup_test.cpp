// The lookup's encodings, addresses and answer readers, on texts and
// documents alone (no network).
#include "artwork/online_lookup.h"

#include <gtest/gtest.h>

#include "common/hash.h"
#include "online_fixtures.h"

namespace velquin::online_lookup {
namespace {

using testing::fixture;

// Three characters vanish, a quote gains a backslash, a plus becomes %2B and a space %20; the
// rest, percent signs and UTF-8 bytes included, passes through untouched. Dropping the ampersand
// in "Foo "Live" & Co+" leaves the spaces on both sides of it, hence the double %20 in the
// expected text.
TEST(MbEncode, ReplacesOnlyItsOwnCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "ab"},
      {"a?b", "ab"},
      {"a#b", "ab"},
      {"say \"hi\"", "say%20\\\"hi\\\""},
      {"C+C", "C%2BC"},
      {"a b", "a%20b"},
      {"Foo \"Live\" & Co+", "Foo%20\\\"Live\\\"%20%20Co%2B"},
      {"%41 stays", "%41%20stays"},
      {"Björk: Sigur Rós!", "Björk:%20Sigur%20Rós!"},
      {"back\\slash (and) *stars* 'q'", "back\\slash%20(and)%20*stars*%20'q'"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mb_encode(input), expected) << input;
}

// Decoding is a single pass: "%2541" gives "%41", not "A". An escape without two hex digits stays
// as written, and a decoded byte that is not valid UTF-8, such as FF, turns into the three bytes
// of U+FFFD. The zero byte needs the count constructor, because a string built from the literal
// would stop at the terminator and be empty.
TEST(PercentDecode, DecodesOnlyWholeEscapesAndRepairsUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%C3%A9", "é"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
      {"A%20B.jpg", "A B.jpg"},
      {"%2541", "%41"},
      {"plain", "plain"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percent_decode(input), expected) << input;
}

// Bytes are encoded one at a time, so "é" becomes two escapes. Dots normally stay, but a segment
// that is just "." or ".." would read as a relative step in the path, so there they are encoded;
// "...x" is an ordinary name and keeps its dots.
TEST(EncodePathSegment, KeepsUnreservedAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"0b4bd7a2-1d0c-4c5f-8e0a-000000000001", "0b4bd7a2-1d0c-4c5f-8e0a-000000000001"},
      {"a/b?c#", "a%2Fb%3Fc%23"},
      {"A_B.jpg~", "A_B.jpg~"},
      {"50%", "50%25"},
      {"é", "%C3%A9"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...x", "...x"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(encode_path_segment(input), expected) << input;
  }
}

// Only the inserted values are encoded, so the spaces around AND stay raw. The slash of "AC/DC"
// survives inside a query, whereas an identifier placed in the path goes through the stricter
// segment encoding, where a slash becomes %2F and cannot add a path level.
TEST(Addresses, SearchesAndCoverImages) {
  EXPECT_EQ(album_search_url("http://musicbrainz.test/ws/2", "Foo \"Live\" & Co+", "Baz"),
            "http://musicbrainz.test/ws/2/release?query=release:Foo%20\\\"Live\\\"%20%20Co%2B "
            "AND artist:Baz&fmt=json&limit=5");
  EXPECT_EQ(artist_search_url("http://musicbrainz.test/ws/2", "AC/DC & Friends"),
            "http://musicbrainz.test/ws/2/artist?query=artist:AC/DC%20%20Friends&fmt=json&limit=5");
  EXPECT_EQ(release_front_url("http://coverartarchive.test", "r-1"),
            "http://coverartarchive.test/release/r-1/front-500");
  EXPECT_EQ(release_group_front_url("http://coverartarchive.test", "a/b?c#"),
            "http://coverartarchive.test/release-group/a%2Fb%3Fc%23/front-500");
}

// The identifier sits inside a quoted SPARQL literal, so its quote and its backslash each gain a
// backslash; otherwise the quote would end the literal early.
TEST(Addresses, SparqlQueryQuotesTheIdentifier) {
  const std::string mbid = "a\"b\\c";
  EXPECT_EQ(sparql_query_text(mbid, "http://en.wikipedia.test"),
            "PREFIX schema: <http://schema.org/> SELECT ?image ?article WHERE { ?item wdt:P434 "
            "\"a\\\"b\\\\c\" . OPTIONAL { ?item wdt:P18 ?image . } OPTIONAL { ?article "
            "schema:about ?item ; schema:isPartOf <http://en.wikipedia.test/> . } } LIMIT 1");

  const std::string url = sparql_url("http://query.wikidata.test", mbid, "http://en.wikipedia.test");
  const std::string prefix = "http://query.wikidata.test/sparql?query=";
  const std::string suffix = "&format=json";
  // This has to stop the test: the substr below subtracts both lengths from the size, and that
  // unsigned subtraction is only meaningful once prefix and suffix are known to be present.
  ASSERT_TRUE(url.starts_with(prefix) && url.ends_with(suffix)) << url;
  const std::string encoded = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  // The query is encoded more strictly than a path segment: nothing but letters, digits and
  // escapes may remain, so even '-', '_', '.' and '~' are escaped.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
            std::string::npos)
      << encoded;
  // The round trip shows that the strict encoding loses nothing: decoding the parameter gives back
  // the exact query text.
  EXPECT_EQ(percent_decode(encoded), sparql_query_text(mbid, "http://en.wikipedia.test"));
  EXPECT_NE(encoded.find("%3Chttp%3A%2F%2Fschema%2Eorg%2F%3E"), std::string::npos)
      << "'.', ':' and '/' are encoded too";
}

// The name is the part after the last slash, percent-decoded and with spaces turned into
// underscores: "A%20B.jpg" becomes "A_B.jpg". The MD5 of that form supplies the two directory
// levels, its first hex digit and then its first two, so hashing before the underscores are in
// place would point to a different directory.
TEST(Addresses, CommonsThumbnailUsesTheStoredName) {
  const std::string h = hash::md5_hex(std::string_view("A_B.jpg"));
  EXPECT_EQ(commons_thumbnail_url("http://upload.wikimedia.test",
                                  "http://commons.wikimedia.test/wiki/Special:FilePath/A%20B.jpg"),
            "http://upload.wikimedia.test/wikipedia/commons/thumb/" + h.substr(0, 1) + "/" + h.substr(0, 2) +
                "/A_B.jpg/500px-A_B.jpg");

  // Here the hashed name and the written one differ: the hash takes the raw UTF-8 name, while the
  // address carries its encoded form twice. A trailing slash on the base address does not produce
  // a double slash.
  const std::string h2 = hash::md5_hex(std::string_view("Zoë_(live)?.png"));
  EXPECT_EQ(commons_thumbnail_url("http://upload.wikimedia.test/", "x/Zo%C3%AB%20(live)%3F.png"),
            "http://upload.wikimedia.test/wikipedia/commons/thumb/" + h2.substr(0, 1) + "/" + h2.substr(0, 2) +
                "/Zo%C3%AB_%28live%29%3F.png/500px-Zo%C3%AB_%28live%29%3F.png");
  EXPECT_EQ(commons_thumbnail_url("http://upload.wikimedia.test", "http://x.test/dir/"), std::nullopt);
}

// The title is the decoded text after the last slash, or the whole input when it has none; an
// empty remainder gives no title. Underscores are kept as they are, and the query then escapes
// them to %5F.
TEST(Addresses, PageTitleAndPageImageQuery) {
  EXPECT_EQ(page_title("http://en.wikipedia.test/wiki/The_Lanterns_%28band%29"), "The_Lanterns_(band)");
  EXPECT_EQ(page_title("http://en.wikipedia.test/wiki/"), std::nullopt);
  EXPECT_EQ(page_title("NoSlash"), "NoSlash");
  EXPECT_EQ(page_image_api_url("http://en.wikipedia.test", "Sigur_Rós (x)"),
            "http://en.wikipedia.test/w/api.php?action=query&titles=Sigur%5FR%C3%B3s%20%28x%29"
            "&prop=pageimages&format=json&pithumbsize=500&piprop=thumbnail");
}

// ---- readers ----

// An answer whose "releases" holds these elements. (Built step by step: a
// braced list of one json value would be copied rather than wrapped.)
Document releases_of(std::vector<Document> elements) {
  // Starting from an explicit array matters for an empty vector: the answer then holds an empty
  // list, which read_releases accepts, unlike a null.
  Document list = Document::array();
  for (auto& element : elements) list.push_back(std::move(element));
  Document answer = Document::object();
  answer["releases"] = std::move(list);
  return answer;
}

// A null track count leaves the key out altogether, while a null score is still written, so a
// score case of nullptr tests a key that is present but null.
Document release(const char* id, Document score, Document track_count = nullptr) {
  Document r = {{"id", id}, {"score", std::move(score)}};
  if (!track_count.is_null()) r["track-count"] = std::move(track_count);
  return r;
}

// A failed read gives an empty list too, so tests that must tell failure from "nothing found"
// check has_value themselves.
std::vector<std::string> ids_of(const Result<std::vector<ReleaseToTry>>& releases) {
  std::vector<std::string> ids;
  if (releases) {
    for (const auto& r : *releases) ids.push_back(r.id);
  }
  return ids;
}

// Both releases name the same release group, and both are kept: the reader does not merge entries
// by group.
TEST(ReadReleases, TheFixtureInAnswerOrder) {
  auto releases = read_releases(fixture("release_search.json"), 12);
  ASSERT_TRUE(releases.has_value());
  EXPECT_EQ(*releases, (std::vector<ReleaseToTry>{
                           {"0b4bd7a2-1d0c-4c5f-8e0a-000000000001", "7f0e3b8a-0000-4000-8000-0000000000bb"},
                           {"0b4bd7a2-1d0c-4c5f-8e0a-000000000002", "7f0e3b8a-0000-4000-8000-0000000000bb"},
                       }));
}

// The type counts as well as the value: 70.0 and "95" are refused. The large numbers guard against
// narrowing, since 4294967366 is 2^32 + 70 and would look like a valid 70 if cut to 32 bits.
TEST(ReadReleases, ScoresMustBeIntegersFrom70To100) {
  const std::pair<Document, bool> cases[] = {
      {69, false},
      {70, true},
      {100, true},
      {101, false},
      {-1, false},
      {70.0, false},
      {"95", false},
      {nullptr, false},
      {true, false},
      {Document::array({95}), false},
      {std::int64_t{80}, true},
      {std::uint64_t{18446744073709551615u}, false},
      {std::uint64_t{4294967366u}, false},
  };
  for (const auto& [score, tried] : cases) {
    EXPECT_EQ(ids_of(read_releases(releases_of({release("r", score)}), std::nullopt)).size(), tried ? 1u : 0u)
        << score.dump();
  }
}

// With 12 expected, 10 to 14 pass. Zero and -3 lie further off but are still tried, because they
// say nothing usable about the release. The largest unsigned value is a real count and is refused;
// read as signed it would be -1 and slip through with the unknown ones.
TEST(ReadReleases, TrackCountWithinTwoOfTheAlbumsUnlessUnknown) {
  const std::pair<Document, bool> cases[] = {
      {12, true},
      {14, true},
      {10, true},
      {15, false},
      {9, false},
      {0, true},
      {"14", true},
      {-3, true},
      {14.0, true},
      {nullptr, true},
      {std::uint64_t{18446744073709551615u}, false},
  };
  for (const auto& [count, tried] : cases) {
    Document r = release("r", 90);
    if (!count.is_null()) r["track-count"] = count;
    EXPECT_EQ(ids_of(read_releases(releases_of({r}), 12)).size(), tried ? 1u : 0u) << count.dump();
  }
  // Without an expected count nothing is skipped for it.
  EXPECT_EQ(ids_of(read_releases(releases_of({release("r", 90, 500)}), std::nullopt)).size(), 1u);
  // An album of 18446744073709551615 tracks against a count of 1: no wrap.
  EXPECT_TRUE(ids_of(read_releases(releases_of({release("r", 90, 1)}), std::uint64_t{18446744073709551615u})).empty());
}

// R0 fails on its score although its count fits, and R9 fails on its count, 15 - 12 = 3, although
// its score is high. R1 passes at both limits, and R2 has no count to fail on. R1 comes before the
// better scored R2 because the answer's order is kept.
TEST(ReadReleases, OrderScoresAndCountsTogether) {
  const Document answer = releases_of(
      {release("R0", 69, 12), release("R9", 95, 15), release("R1", 70, 14), release("R2", 99)});
  EXPECT_EQ(ids_of(read_releases(answer, 12)), (std::vector<std::string>{"R1", "R2"}));
}

// A malformed group costs only the group: the release itself stays in the list with no group id.
TEST(ReadReleases, ReleaseGroupOnlyWhenAnObjectWithATextId) {
  Document with_group = release("a", 90);
  with_group["release-group"] = {{"id", "g"}};
  Document group_id_number = release("b", 90);
  group_id_number["release-group"] = {{"id", 5}};
  Document group_array = release("c", 90);
  group_array["release-group"] = Document::array({Document{{"id", "g"}}});
  auto releases = read_releases(releases_of({with_group, group_id_number, group_array}), std::nullopt);
  ASSERT_TRUE(releases.has_value());
  EXPECT_EQ(*releases, (std::vector<ReleaseToTry>{{"a", "g"}, {"b", std::nullopt}, {"c", std::nullopt}}));
}

// A missing list or one of another type is reported as an error, whereas an empty array is a
// successful search without hits.
TEST(ReadReleases, NoReleasesArrayIsAnErrorAnEmptyOneIsNot) {
  for (const Document& answer : {Document::object(), Document::array(), Document{{"releases", {{"a", 1}}}},
                                 Document{{"releases", "none"}}, Document("text"), Document(nullptr)}) {
    auto releases = read_releases(answer, 12);
    ASSERT_FALSE(releases.has_value()) << answer.dump();
    EXPECT_EQ(releases.error(), "No releases found");
  }
  auto empty = read_releases(releases_of({}), 12);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ReadArtistCandidates, TheFixtureAboveFiftyInAnswerOrder) {
  EXPECT_EQ(read_artist_candidates(fixture("artist_search.json")),
            (std::vector<models::ArtFixCandidate>{
                {"5d1c2f9e-0000-4000-8000-0000000000aa", "The Lanterns", "UK folk band", 100, std::nullopt},
                {"5d1c2f9e-0000-4000-8000-0000000000ab", "Lantern", std::nullopt, 62, std::nullopt},
            }));
}

// A bad id or score drops the entry, with 50 itself still accepted. Other fields only degrade: an
// unusable name becomes empty text and an unusable disambiguation becomes absent, while an empty
// disambiguation that was sent stays an empty string.
TEST(ReadArtistCandidates, DefensiveFields) {
  const Document answer = {{"artists",
                            {
                                {{"id", "low"}, {"score", 49}, {"name", "Low"}},
                                {{"id", "at50"}, {"score", 50}},
                                {{"id", 7}, {"score", 90}},
                                {{"id", "float"}, {"score", 90.0}},
                                {{"id", "odd"}, {"score", 77}, {"name", 3}, {"disambiguation", false}},
                                "not an object",
                                {{"id", "full"}, {"score", 100}, {"name", "N"}, {"disambiguation", ""}},
                            }}};
  EXPECT_EQ(read_artist_candidates(answer), (std::vector<models::ArtFixCandidate>{
                                                {"at50", "", std::nullopt, 50, std::nullopt},
                                                {"odd", "", std::nullopt, 77, std::nullopt},
                                                {"full", "N", "", 100, std::nullopt},
                                            }));
  // Unlike read_releases, this reader has no error channel: a missing score, a list of the wrong
  // type and an answer wrapped in an array all end as an empty list.
  EXPECT_TRUE(read_artist_candidates(*json_fields::parse(R"({"artists":[{"id":"x"}]})")).empty());
  EXPECT_TRUE(read_artist_candidates(*json_fields::parse(R"({"artists":{"id":"x","score":90}})")).empty());
  EXPECT_TRUE(read_artist_candidates(Document::array({answer})).empty());
}

// The values come back still percent-encoded; commons_thumbnail_url and page_title do the
// decoding.
TEST(ReadFirstBinding, ImageAndArticleValues) {
  EXPECT_EQ(read_first_binding(fixture("sparql_binding.json")),
            (WikidataBinding{"http://commons.wikimedia.test/wiki/Special:FilePath/The%20Lanterns%20live.jpg",
                             "http://en.wikipedia.test/wiki/The_Lanterns_%28band%29"}));
  // The first row has only an article and the second only an image. The image stays absent because
  // rows are not combined.
  const Document article_only = {
      {"results", {{"bindings", {{{"article", {{"value", "http://x/wiki/A"}}}}, {{"image", {{"value", "i"}}}}}}}}};
  EXPECT_EQ(read_first_binding(article_only), (WikidataBinding{std::nullopt, "http://x/wiki/A"}));
  // A row whose fields are unusable still yields a binding, with both values absent. No binding at
  // all, as in the loop below, means that no usable first row was found.
  const Document wrong_types = {{"results", {{"bindings", {{{"image", "plain text"}, {"article", {{"value", 4}}}}}}}}};
  EXPECT_EQ(read_first_binding(wrong_types), (WikidataBinding{}));
  for (const Document& none :
       {Document::object(), Document{{"results", {{"bindings", Document::array()}}}},
        Document{{"results", {{"bindings", {"x"}}}}}, Document{{"results", {{"bindings", {{"a", 1}}}}}}}) {
    EXPECT_EQ(read_first_binding(none), std::nullopt) << none.dump();
  }
}

TEST(ReadPageImageSource, FirstPageInByteOrder) {
  EXPECT_EQ(read_page_image_source(fixture("page_images.json")),
            "http://upload.wikimedia.test/wikipedia/en/thumb/a/ab/Lanterns.jpg/500px-Lanterns.jpg");
  // "b" is written first in the text, yet "a" wins, so the choice does not depend on the order in
  // which the server sent the pages.
  auto parsed = json_fields::parse(
      R"({"query":{"pages":{"b":{"thumbnail":{"source":"B"}},"a":{"thumbnail":{"source":"A"}}}}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(read_page_image_source(*parsed), "A");
  auto digits = json_fields::parse(
      R"({"query":{"pages":{"9":{"thumbnail":{"source":"nine"}},"10":{"thumbnail":{"source":"ten"}}}}})");
  EXPECT_EQ(read_page_image_source(*digits), "ten") << "keys compare as text, not as numbers";
  // '-' sorts before the digits, so "-1" is the first page. It has no thumbnail, and the reader
  // stops there rather than moving on to page "5".
  auto first_without = json_fields::parse(
      R"({"query":{"pages":{"-1":{"missing":""},"5":{"thumbnail":{"source":"five"}}}}})");
  EXPECT_EQ(read_page_image_source(*first_without), std::nullopt);
  for (const char* none :
       {R"({})", R"({"query":{"pages":[]}})", R"({"query":{"pages":{}}})",
        R"({"query":{"pages":{"1":{"thumbnail":{"source":5}}}}})", R"({"query":{"pages":{"1":"x"}}})", R"([])"}) {
    EXPECT_EQ(read_page_image_source(*json_fields::parse(none)), std::nullopt) << none;
  }
}

}  // namespace
}  // namespace velquin::online_lookup
