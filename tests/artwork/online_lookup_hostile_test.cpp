// Answers shaped to break the readers: wrong types, missing members,
// non-object elements, huge numbers and lists, and random mutations of every
// fixture. None may crash or throw.
#include <gtest/gtest.h>

#include <random>

#include "artwork/online_lookup.h"
#include "online_fixtures.h"

namespace velquin::online_lookup {
namespace {

using testing::fixture;

// Runs every reader and the address helpers that take what they answer.
void read_everything(const Document& answer) {
  // No album count, an ordinary one, and both ends of the unsigned range: with 0 or UINT64_MAX, a
  // careless "within two tracks" sum would wrap around.
  for (std::optional<std::uint64_t> expected :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{12}, std::optional<std::uint64_t>{0},
        std::optional<std::uint64_t>{UINT64_MAX}}) {
    if (auto releases = read_releases(answer, expected)) {
      for (const auto& r : *releases) {
        (void)release_front_url("http://coverartarchive.test", r.id);
        if (r.release_group_id) (void)release_group_front_url("http://coverartarchive.test", *r.release_group_id);
      }
    }
  }
  // These bounds hold for whatever document comes in: a candidate that gets through the reader
  // scores from kMinArtistScore to 100 and has no image address yet.
  for (const auto& candidate : read_artist_candidates(answer)) {
    EXPECT_LE(candidate.score, 100u);
    EXPECT_GE(candidate.score, kMinArtistScore);
    EXPECT_EQ(candidate.image_url, std::nullopt);
    (void)sparql_url("http://query.wikidata.test", candidate.mbid, "http://en.wikipedia.test");
  }
  // Image and article are independent, so each is followed only when present; the article address
  // must also yield a title before the API address can be built from it.
  if (auto binding = read_first_binding(answer)) {
    if (binding->image) (void)commons_thumbnail_url("http://upload.wikimedia.test", *binding->image);
    if (binding->article) {
      if (auto title = page_title(*binding->article)) (void)page_image_api_url("http://en.wikipedia.test", *title);
    }
  }
  (void)read_page_image_source(answer);
}

TEST(HostileAnswers, TableOfShapes) {
  // Bare values come first, then shapes aimed at the releases, artists, SPARQL and page-image
  // readers in turn. Several numbers sit at or past a limit: 18446744073709551616 is 2^64, one
  // more than an unsigned 64-bit integer can hold.
  const char* texts[] = {
      "null",
      "true",
      "0",
      "-1",
      "1e308",
      "\"releases\"",
      "[]",
      "[[[[]]]]",
      "{}",
      R"({"releases":null})",
      R"({"releases":{}})",
      R"({"releases":[null,1,"x",[],true]})",
      R"({"releases":[{"score":18446744073709551615,"id":"a"}]})",
      R"({"releases":[{"score":-9223372036854775808,"id":"a"}]})",
      R"({"releases":[{"score":1e300,"id":"a"}]})",
      R"({"releases":[{"score":100,"id":"a","track-count":-9223372036854775808}]})",
      R"({"releases":[{"score":100,"id":"a","track-count":18446744073709551616}]})",
      R"({"releases":[{"score":100,"id":"","release-group":"g"}]})",
      R"({"releases":[{"score":100,"id":{"id":"a"},"release-group":{"id":null}}]})",
      R"({"artists":[{"score":100}]})",
      R"({"artists":[{"id":"a","score":"100"}]})",
      R"({"artists":{"id":"a","score":100}})",
      R"({"artists":[{"id":"a","score":100,"name":null}]})",
      R"({"results":[]})",
      R"({"results":{"bindings":{}}})",
      R"({"results":{"bindings":[{"image":{"value":""},"article":{"value":"/"}}]}})",
      R"({"results":{"bindings":[{"image":{"value":"%"},"article":{"value":"%%%"}}]}})",
      R"({"results":{"bindings":[{"image":{"value":"\u0000/%00"},"article":{"value":"x/%FF%FE"}}]}})",
      R"({"query":null})",
      R"({"query":{"pages":null}})",
      R"({"query":{"pages":{"":{}}}})",
      R"({"query":{"pages":{"1":{"thumbnail":[]}}}})",
      R"({"query":[{"pages":{}}]})",
  };
  for (const char* text : texts) {
    // Names the offending text in the output when an expectation inside read_everything fails.
    SCOPED_TRACE(text);
    auto parsed = json_fields::parse(text);
    // Each text has to be well-formed JSON, because the readers are under test here and not the
    // parser; an entry that fails to parse ends the whole test.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_NO_THROW(read_everything(*parsed));
  }
}

TEST(HostileAnswers, HugeListsAndTexts) {
  Document releases = Document::array();
  Document artists = Document::array();
  for (int i = 0; i < 100'000; ++i) {
    // Identifier and track count are the same number, so the surviving identifiers show directly
    // which counts were let through.
    releases.push_back({{"id", std::to_string(i)}, {"score", 90}, {"track-count", i}});
    // Every third element is a bare number. The others have scores that cycle through 0 to 199,
    // which puts many below the minimum and many above 100.
    artists.push_back(i % 3 == 0 ? Document(i) : Document{{"id", "a"}, {"score", i % 200}});
  }
  const Document answer = {{"releases", releases}, {"artists", artists}};
  auto found = read_releases(answer, 50'000);
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *found) ids.push_back(r.id);
  // Count 0 says nothing; 49,998 to 50,002 lie within two of the album's.
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "49998", "49999", "50000", "50001", "50002"}));
  // Objects with scores in the accepted range recur all through the list, so at least one has to
  // survive among the rejected ones.
  EXPECT_FALSE(read_artist_candidates(answer).empty());

  // 1 << 20 is 1,048,576 characters, used both as the image and as the article address.
  const std::string long_text(1 << 20, 'x');
  Document binding = Document::object();
  binding["image"]["value"] = long_text;
  binding["article"]["value"] = long_text;
  Document sparql = Document::object();
  sparql["results"]["bindings"] = Document::array({binding});
  EXPECT_NO_THROW(read_everything(sparql));
  // A thumbnail address holds the file name twice, once as a directory and once behind the size
  // prefix, hence more than double the length.
  EXPECT_GT(commons_thumbnail_url("http://u.test", long_text)->size(), 2 * long_text.size());
}

// One random change somewhere in the document: drop a member, change a value's
// type, or nest the value one level deeper.
void mutate(Document& document, std::mt19937& random) {
  Document* node = &document;
  // Walk down a random path; stop at a leaf or by chance.
  while ((node->is_object() || node->is_array()) && !node->empty() && random() % 4 != 0) {
    // The loop condition has ruled out an empty container, so the modulo never divides by zero and
    // the iterator lands on a real element.
    auto child = node->begin();
    std::advance(child, random() % node->size());
    node = &*child;
  }
  // Dropping a member of a scalar or an empty container does nothing, so a call can leave the
  // document as it was.
  switch (random() % 3) {
    case 0:
      if (node->is_object() && !node->empty()) {
        auto victim = node->begin();
        std::advance(victim, random() % node->size());
        node->erase(victim);
      } else if (node->is_array() && !node->empty()) {
        node->erase(random() % node->size());
      }
      break;
    case 1: {
      // Built once and copied from. Some kinds are near misses for a score: 101 is one too high,
      // 70.0 is not an integer and "95" is text.
      static const Document kinds[] = {
          nullptr, true, -1, 0, 101, 70.0, "95", "", Document::array(), Document::object(), UINT64_MAX, INT64_MIN};
      *node = kinds[random() % std::size(kinds)];
      break;
    }
    // The wrapper is built from a copy of the node before the assignment replaces it, so the old
    // value ends up inside the new one.
    default: *node = random() % 2 ? Document::array({*node}) : Document{{"value", *node}};
  }
}

TEST(HostileAnswers, RandomMutationsOfEveryFixture) {
  // The fixed seed makes each run repeat the same changes. One generator serves all fixtures, so
  // reordering the names or changing the rounds alters the mutations of those that follow.
  std::mt19937 random(20261217);
  for (const char* name : {"release_search.json", "artist_search.json", "sparql_binding.json", "page_images.json"}) {
    const Document original = fixture(name);
    for (int round = 0; round < 400; ++round) {
      // Each round starts from the intact fixture, so damage does not pile up beyond the one to
      // four changes made here.
      Document document = original;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < changes; ++i) mutate(document, random);
      // The mutated document is stored nowhere else, so a failure must print it in full to be
      // reproducible by hand.
      SCOPED_TRACE(document.dump());
      EXPECT_NO_THROW(read_everything(document));
    }
  }
}

}  // namespace
}  // namespace velquin::online_lookup
