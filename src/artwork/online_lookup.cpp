/*
 * Turns an album or artist name into image bytes by chaining web requests: an address builder, a
 * fetch through http_client, then a reader of the JSON answer. lookup_album_art tries the front
 * images of the releases that read_releases keeps, in order. lookup_artist_image settles on one
 * identifier and hands it to fetch_artist_image, which can fall back to
 * fetch_wikipedia_page_image. A failed search or query comes back as an error, a failed image
 * request usually leads on to the next source, and an answer without an image is an ordinary
 * result.
 */
#include "artwork/online_lookup.h"

#include <algorithm>

#include "artwork/http_client.h"
#include "common/hash.h"
#include "common/utf8.h"

namespace velquin::online_lookup {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Compares plain ranges because std::isalnum depends on the locale and could let a non-ASCII byte
// through unencoded.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Answers -1 for a character that is no hex digit, which percent_decode tests before it combines
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class KeepRaw>
std::string percent_encode(std::string_view text, KeepRaw keep_raw) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed: without the cast a byte such as 0xC3 could be negative and index outside
    // kHexDigits. As unsigned it splits into 12 and 3 and gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (keep_raw(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    }
  }
  return out;
}

// Removes every slash at the end, so the builders can add their own "/" whether or not a
// configured root ends in one.
std::string trim_trailing_slash(std::string_view root) {
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

// The text after the last "/" (the whole text when there is none).
std::string_view last_segment(std::string_view address) {
  const auto slash = address.rfind('/');
  return slash == std::string_view::npos ? address : address.substr(slash + 1);
}

const Document* member(const Document& object, std::string_view key) { return json_fields::find_key(object, key); }

std::optional<std::string> text_member(const Document& object, std::string_view key) {
  const Document* value = member(object, key);
  // The type test comes first because get_ref throws when the value is not a string.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get_ref<const std::string&>();
}

// A JSON integer from 0 to 100. nlohmann keeps a parsed non-negative integer
// as unsigned and a negative one as signed; a float, a text or anything above
// 100 is no score (the record holds it in 32 bits and must not wrap).
std::optional<std::uint32_t> score_of(const Document& object) {
  const Document* value = member(object, "score");
  if (value == nullptr) return std::nullopt;
  std::uint64_t score = 0;
  // is_number_integer is also true for unsigned values, so the unsigned case goes first; otherwise
  // a number above the signed 64-bit range would be read as a negative one.
  if (value->is_number_unsigned()) {
    score = value->get<std::uint64_t>();
  } else if (value->is_number_integer()) {
    const auto signed_score = value->get<std::int64_t>();
    if (signed_score < 0) return std::nullopt;
    score = static_cast<std::uint64_t>(signed_score);
  } else {
    return std::nullopt;
  }
  if (score > 100) return std::nullopt;
  return static_cast<std::uint32_t>(score);
}

std::optional<std::uint64_t> non_negative_integer(const Document* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// A stated track count that is neither 0 nor the album's own must lie within
// the tolerance; the difference is taken without overflow.
bool track_count_fits(const Document& release, std::optional<std::uint64_t> expected) {
  if (!expected) return true;
  const auto stated = non_negative_integer(member(release, "track-count"));
  // With 12 tracks expected, a release stating 10 or 14 fits and one stating 9 does not. A missing
  // or zero count says nothing about the release, so it passes.
  if (!stated || *stated == 0 || *stated == *expected) return true;
  const std::uint64_t difference = *stated > *expected ? *stated - *expected : *expected - *stated;
  return difference <= kTrackCountTolerance;
}

// Takes `query` as already prepared: the callers run their terms through mb_encode, and encoding
// here would turn their "%20" into "%2520".
std::string search_url(std::string_view metadata_root, std::string_view entity, std::string_view query) {
  return trim_trailing_slash(metadata_root) + "/" + std::string(entity) + "?query=" + std::string(query) +
         "&fmt=json&limit=" + std::to_string(kSearchLimit);
}

std::string front_image_url(std::string_view cover_art_root, std::string_view kind, std::string_view id) {
  return trim_trailing_slash(cover_art_root) + "/" + std::string(kind) + "/" + encode_path_segment(id) + "/front-" +
         std::to_string(kImageWidth);
}

// A SPARQL string literal: between double quotes, '"' and '\' escaped.
std::string sparql_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // An unescaped quote would end the literal early and let the rest of the text be read as query
    // syntax.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string mb_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // These three are dropped because "&" would end the query parameter and "#" would start the
      // fragment of the address.
      case '&':
      case '?':
      case '#': break;
      case '"': out += "\\\""; break;
      case '+': out += "%2B"; break;
      case ' ': out += "%20"; break;
      default: out += c;
    }
  }
  return out;
}

// Makes a single pass, so decoded output is not decoded again: "%2541" gives "%41", not "A". An
// incomplete or malformed escape, as in "100%" or "%zz", is copied as it stands.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Validity is checked on the whole result, since one character may come from several escapes:
  // "%C3%A9" is a single letter, but neither byte is valid alone.
  return utf8::to_valid_lossy(bytes);
}

std::string percent_encode_strict(std::string_view text) { return percent_encode(text, is_ascii_alnum); }

std::string encode_path_segment(std::string_view text) {
  // The unreserved set below keeps dots, so ".." needs this separate case and becomes "%2E%2E".
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
    return percent_encode(text, [](unsigned char) { return false; });
  }
  return percent_encode(
      text, [](unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; });
}

// Album "A B" by "C+D" gives the query "release:A%20B AND artist:C%2BD".
std::string album_search_url(std::string_view metadata_root, std::string_view album_name,
                             std::string_view artist_name) {
  return search_url(metadata_root, "release",
                    "release:" + mb_encode(album_name) + " AND artist:" + mb_encode(artist_name));
}

std::string artist_search_url(std::string_view metadata_root, std::string_view artist_name) {
  return search_url(metadata_root, "artist", "artist:" + mb_encode(artist_name));
}

std::string release_front_url(std::string_view cover_art_root, std::string_view release_id) {
  return front_image_url(cover_art_root, "release", release_id);
}

std::string release_group_front_url(std::string_view cover_art_root, std::string_view release_group_id) {
  return front_image_url(cover_art_root, "release-group", release_group_id);
}

// Both OPTIONAL parts let the item match when it lacks an image, an article or both. LIMIT 1 suits
// read_first_binding, which looks at one row. The root is trimmed and given back one slash,
// because the isPartOf address has to match exactly, slash included.
std::string sparql_query_text(std::string_view mbid, std::string_view encyclopedia_root) {
  // P434: MusicBrainz artist identifier; P18: image. The article link uses
  // the schema.org terms that the query service binds articles with.
  return "PREFIX schema: <http://schema.org/> SELECT ?image ?article WHERE { ?item wdt:P434 " + sparql_string(mbid) +
         " . OPTIONAL { ?item wdt:P18 ?image . } OPTIONAL { ?article schema:about ?item ; "
         "schema:isPartOf <" +
         trim_trailing_slash(encyclopedia_root) + "/> . } } LIMIT 1";
}

// The query text holds blanks, "?", braces and quotes, so it is encoded as a whole before it
// becomes a parameter value.
std::string sparql_url(std::string_view query_root, std::string_view mbid, std::string_view encyclopedia_root) {
  return trim_trailing_slash(query_root) +
         "/sparql?query=" + percent_encode_strict(sparql_query_text(mbid, encyclopedia_root)) + "&format=json";
}

std::optional<std::string> commons_thumbnail_url(std::string_view upload_root, std::string_view image_value) {
  const std::string_view raw_name = last_segment(image_value);
  if (raw_name.empty()) return std::nullopt;
  // The store names files with blanks as underscores and hashes that name.
  std::string stored_name = percent_decode(raw_name);
  // Runs after decoding, since a blank written as "%20" only becomes a blank there:
  // "Foo%20Bar.jpg" becomes "Foo Bar.jpg" and then "Foo_Bar.jpg".
  std::ranges::replace(stored_name, ' ', '_');
  // The digest is taken from the unencoded name; hashing the "%XX" form would lead to another
  // directory. A digest starting with "a9" gives the path "/a/a9/".
  const std::string digest = hash::md5_hex(stored_name);
  const std::string segment = encode_path_segment(stored_name);
  return trim_trailing_slash(upload_root) + "/wikipedia/commons/thumb/" + digest.substr(0, 1) + "/" +
         digest.substr(0, 2) + "/" + segment + "/" + std::to_string(kImageWidth) + "px-" + segment;
}

std::optional<std::string> page_title(std::string_view article_value) {
  const std::string_view segment = last_segment(article_value);
  if (segment.empty()) return std::nullopt;
  return percent_decode(segment);
}

std::string page_image_api_url(std::string_view encyclopedia_root, std::string_view title) {
  return trim_trailing_slash(encyclopedia_root) + "/w/api.php?action=query&titles=" + percent_encode_strict(title) +
         "&prop=pageimages&format=json&pithumbsize=" + std::to_string(kImageWidth) + "&piprop=thumbnail";
}

// An empty "releases" array yields an empty list, not an error; the error is kept for an answer
// without such an array. Unsuitable releases are skipped one by one, so a malformed entry does not
// cost the others.
Result<std::vector<ReleaseToTry>> read_releases(const Document& answer,
                                                std::optional<std::uint64_t> expected_track_count) {
  const Document* releases = member(answer, "releases");
  if (releases == nullptr || !releases->is_array()) return Err("No releases found");
  std::vector<ReleaseToTry> found;
  for (const Document& release : *releases) {
    if (!release.is_object()) continue;
    const auto score = score_of(release);
    if (!score || *score < kMinReleaseScore) continue;
    auto id = text_member(release, "id");
    if (!id) continue;
    if (!track_count_fits(release, expected_track_count)) continue;
    std::optional<std::string> group_id;
    // The group serves only as a fallback for the image, so a release without a usable one is
    // still kept.
    if (const Document* group = member(release, "release-group"); group && group->is_object()) {
      group_id = text_member(*group, "id");
    }
    found.push_back({std::move(*id), std::move(group_id)});
  }
  return found;
}

// Unlike read_releases, treats an answer without an "artists" array as no candidates, which
// lookup_artist_image passes on as a normal result. The order is the answer's own and matters,
// because the lookup judges the first candidate.
std::vector<models::ArtFixCandidate> read_artist_candidates(const Document& answer) {
  std::vector<models::ArtFixCandidate> candidates;
  const Document* artists = member(answer, "artists");
  if (artists == nullptr || !artists->is_array()) return candidates;
  for (const Document& artist : *artists) {
    if (!artist.is_object()) continue;
    const auto score = score_of(artist);
    if (!score || *score < kMinArtistScore) continue;
    auto id = text_member(artist, "id");
    if (!id) continue;
    // Only the identifier is essential: a missing name becomes empty text, and a missing
    // disambiguation stays absent.
    candidates.push_back({.mbid = std::move(*id),
                          .name = text_member(artist, "name").value_or(""),
                          .disambiguation = text_member(artist, "disambiguation"),
                          .score = *score,
                          .image_url = std::nullopt});
  }
  return candidates;
}

std::optional<WikidataBinding> read_first_binding(const Document& answer) {
  const Document* results = member(answer, "results");
  if (results == nullptr) return std::nullopt;
  const Document* bindings = member(*results, "bindings");
  if (bindings == nullptr || !bindings->is_array() || bindings->empty()) return std::nullopt;
  const Document& first = bindings->front();
  if (!first.is_object()) return std::nullopt;
  auto value_of = [&](std::string_view key) -> std::optional<std::string> {
    const Document* field = member(first, key);
    return field ? text_member(*field, "value") : std::nullopt;
  };
  // A row with neither value still gives a binding, with both fields absent; fetch_artist_image
  // then ends without an image.
  return WikidataBinding{value_of("image"), value_of("article")};
}

std::optional<std::string> read_page_image_source(const Document& answer) {
  const Document* query = member(answer, "query");
  if (query == nullptr) return std::nullopt;
  const Document* pages = member(*query, "pages");
  // The emptiness test protects the dereference of begin() below.
  if (pages == nullptr || !pages->is_object() || pages->empty()) return std::nullopt;
  // Plain nlohmann::json keeps object keys sorted: begin() is the first key.
  const Document& first_page = pages->begin().value();
  const Document* thumbnail = member(first_page, "thumbnail");
  return thumbnail ? text_member(*thumbnail, "source") : std::nullopt;
}

// Stops at the first image, so later releases cost no request. If none of them yields one, the
// result has no image and the source "none", even when the image requests themselves failed.
Fetched<AlbumArtLookupResult> lookup_album_art(const ServiceSettings& settings, std::string_view album_name,
                                               std::string_view artist_name,
                                               std::optional<std::uint64_t> expected_track_count) {
  auto answer = http_client::fetch_json(settings, album_search_url(settings.musicbrainz_root, album_name, artist_name));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto releases = read_releases(*answer, expected_track_count);
  if (!releases) return std::unexpected(FetchError(std::move(releases.error())));
  for (const ReleaseToTry& release : *releases) {
    auto image = http_client::fetch_image_following_redirects(
        settings, release_front_url(settings.coverartarchive_root, release.id));
    // The release group is asked only after the release's own image failed, and only if the search
    // named a group.
    if (!image && release.release_group_id) {
      image = http_client::fetch_image_following_redirects(
          settings, release_group_front_url(settings.coverartarchive_root, *release.release_group_id));
    }
    if (image) return AlbumArtLookupResult{std::move(*image), "musicbrainz"};
  }
  return AlbumArtLookupResult{std::nullopt, "none"};
}

Fetched<ArtistLookupResult> lookup_artist_image(const ServiceSettings& settings, std::string_view artist_name,
                                                const std::optional<std::string>& known_mbid) {
  if (known_mbid) {
    auto image = fetch_artist_image(settings, *known_mbid);
    if (!image) {
      return std::unexpected(
          http_client::prefixed("Image lookup failed for known MBID " + *known_mbid + ": ", std::move(image.error())));
    }
    // No image for a known identifier is not an error: the result is empty and `confident` stays
    // false.
    if (!*image) return ArtistLookupResult{};
    // No search ran, so the candidate is built from the caller's own values and given the full
    // score of 100.
    models::ArtFixCandidate chosen{.mbid = *known_mbid,
                                   .name = std::string(artist_name),
                                   .disambiguation = std::nullopt,
                                   .score = 100,
                                   .image_url = std::nullopt};
    return ArtistLookupResult{{}, std::move(chosen), std::move(*image), true};
  }

  auto answer = http_client::fetch_json(settings, artist_search_url(settings.musicbrainz_root, artist_name));
  if (!answer) return std::unexpected(std::move(answer.error()));
  ArtistLookupResult result;
  result.candidates = read_artist_candidates(*answer);
  // A first score of 89 returns the candidates without fetching; 90 goes on to the image. Testing
  // for empty first keeps front() valid.
  if (result.candidates.empty() || result.candidates.front().score <= kMaxUncertainScore) {
    return result;
  }
  auto image = fetch_artist_image(settings, result.candidates.front().mbid);
  if (!image) {
    // The search answered: whatever failed after it is this artist's failure.
    return std::unexpected(
        FetchError("Image lookup failed for " + std::string(artist_name) + ": " + image.error().text));
  }
  if (*image) {
    // Copied, not moved, because the candidate must also stay intact in the list that is returned.
    result.chosen = result.candidates.front();
    result.image = std::move(**image);
    result.confident = true;
  }
  return result;
}

// The outer error means that a query or the last source failed, while an empty optional means that
// nothing offered an image. Callers have to test both layers.
Fetched<std::optional<ImageBytes>> fetch_artist_image(const ServiceSettings& settings, std::string_view mbid) {
  auto answer = http_client::fetch_json(settings,
                                        sparql_url(settings.wikidata_query_root, mbid, settings.wikipedia_root));
  if (!answer) return std::unexpected(http_client::prefixed("Wikidata SPARQL failed: ", std::move(answer.error())));
  const auto binding = read_first_binding(*answer);
  if (!binding) return std::optional<ImageBytes>();

  // Failed image requests are no error: the next source is tried.
  if (binding->image) {
    if (auto thumbnail = commons_thumbnail_url(settings.wikimedia_upload_root, *binding->image)) {
      if (auto image = http_client::fetch_image_following_redirects(settings, *thumbnail)) {
        return std::optional<ImageBytes>(std::move(*image));
      }
    }
    // Reached when no thumbnail address could be built as well as when its request failed.
    if (auto image = http_client::fetch_image_following_redirects(settings, *binding->image)) {
      return std::optional<ImageBytes>(std::move(*image));
    }
  }
  const auto title = binding->article ? page_title(*binding->article) : std::nullopt;
  if (!title) return std::optional<ImageBytes>();
  auto page_image = fetch_wikipedia_page_image(settings, *title);
  // The knowledge base answered: the encyclopedia's failure is this artist's.
  if (!page_image) return std::unexpected(FetchError(std::move(page_image.error().text)));
  return page_image;
}

Fetched<std::optional<ImageBytes>> fetch_wikipedia_page_image(const ServiceSettings& settings, std::string_view title) {
  auto answer = http_client::fetch_json(settings, page_image_api_url(settings.wikipedia_root, title));
  if (!answer) return std::unexpected(http_client::prefixed("Wikipedia API failed: ", std::move(answer.error())));
  const auto source = read_page_image_source(*answer);
  if (!source) return std::optional<ImageBytes>();
  // No source is left after this one, so here a failed image request is an error.
  auto image = http_client::fetch_image_following_redirects(settings, *source);
  if (!image) return std::unexpected(http_client::prefixed("Wikipedia image fetch failed: ", std::move(image.error())));
  return std::optional<ImageBytes>(std::move(*image));
}

}  // namespace velquin::online_lookup
