#pragma once
// Album art and artist images from the public web services: releases from
// the music metadata search, their front images from the cover-art archive;
// artists from the metadata search, their image through the knowledge base
// (media-store thumbnail, else the image itself, else the encyclopedia
// article's page image). No state of its own: every call may run on any
// thread, and every request goes through the HTTP client, which keeps the
// allow-list and the per-host spacing.
//
// The pieces are kept apart so that each can be checked without a network:
// address builders (text in, URL out), readers of each answer (document in,
// decision out), and the lookups that fetch and chain them.
//
// Remote documents are read defensively: a member of the wrong type counts as
// absent, an element that is not an object is skipped, and nothing in a
// document can throw out of a reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/http_client.h"
#include "artwork/service_settings.h"
#include "common/json_fields.h"
#include "common/result.h"
#include "library/job_models.h"

namespace velquin::online_lookup {

using http_client::Fetched;
using http_client::FetchError;
using service_settings::ServiceSettings;

// A parsed answer (plain nlohmann::json: object keys in ascending byte order).
using Document = json_fields::Value;

// Searches ask for this many results.
inline constexpr int kSearchLimit = 5;
// Score thresholds of the metadata search (0 to 100).
inline constexpr std::uint32_t kMinReleaseScore = 70;
inline constexpr std::uint32_t kMinArtistScore = 50;
inline constexpr std::uint32_t kMaxUncertainScore = 89;  // above it: fetch automatically
// Largest difference between a release's track count and the album's.
inline constexpr std::uint64_t kTrackCountTolerance = 2;
// Images are asked for at this width.
inline constexpr int kImageWidth = 500;

// ---- text encodings ----

// Prepares a search term for the metadata service's query syntax: removes
// "&", "?" and "#", escapes '"' as '\"', and writes "+" as "%2B" and a space
// as "%20". Everything else, "%" and non-ASCII included, is left for the HTTP
// client's URL encoding.
std::string mb_encode(std::string_view text);

// "%" followed by two hexadecimal digits (either case) becomes that byte;
// everything else stays. Invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// Every byte except ASCII letters and digits as "%XX" (upper-case hex).
std::string percent_encode_strict(std::string_view text);

// One URL path segment: bytes other than ASCII letters, digits, "-", ".", "_"
// and "~" as "%XX". A segment of only dots ("." or "..") is encoded whole, so
// no URL parser folds it into the path.
std::string encode_path_segment(std::string_view text);

// ---- addresses ----

// {root}/release?query=release:{album} AND artist:{artist}&fmt=json&limit=5,
// both terms through mb_encode; the blanks around "AND" stay blanks.
std::string album_search_url(std::string_view metadata_root, std::string_view album_name, std::string_view artist_name);

// {root}/artist?query=artist:{name}&fmt=json&limit=5.
std::string artist_search_url(std::string_view metadata_root, std::string_view artist_name);

// {root}/release/{id}/front-500 and {root}/release-group/{id}/front-500; the
// id is one path segment.
std::string release_front_url(std::string_view cover_art_root, std::string_view release_id);
std::string release_group_front_url(std::string_view cover_art_root, std::string_view release_group_id);

// The SPARQL query for the item whose MusicBrainz artist identifier is `mbid`,
// with its image and its article in the encyclopedia at `encyclopedia_root`.
std::string sparql_query_text(std::string_view mbid, std::string_view encyclopedia_root);

// {query_root}/sparql?query={query, strictly encoded}&format=json.
std::string sparql_url(std::string_view query_root, std::string_view mbid, std::string_view encyclopedia_root);

// The media store's 500-pixel thumbnail of a knowledge-base image value (an
// address ending in the file name). The store keys a file by the MD5 of its
// name with blanks written as "_", and lays it out as
// /wikipedia/commons/thumb/{h[0]}/{h[0..2]}/{name}/500px-{name}.
// None when the value has no file name after its last "/".
std::optional<std::string> commons_thumbnail_url(std::string_view upload_root, std::string_view image_value);

// The encyclopedia page title of an article address: its last segment,
// percent-decoded; none when that segment is empty.
std::optional<std::string> page_title(std::string_view article_value);

// {root}/w/api.php?action=query&titles={title, strictly encoded}
// &prop=pageimages&format=json&pithumbsize=500&piprop=thumbnail.
std::string page_image_api_url(std::string_view encyclopedia_root, std::string_view title);

// ---- readers of the answers ----

// A release worth asking the cover-art archive about.
struct ReleaseToTry {
  std::string id;
  std::optional<std::string> release_group_id;

  bool operator==(const ReleaseToTry&) const = default;
};

// The releases of a release search, in answer order, that have a score of at
// least 70, a text "id" and (when `expected_track_count` is given) a
// "track-count" within 2 of it; a missing, zero or non-integer count does not
// exclude. "No releases found" when "releases" is not an array.
Result<std::vector<ReleaseToTry>> read_releases(const Document& answer,
                                                std::optional<std::uint64_t> expected_track_count);

// The candidates of an artist search, in answer order: score at least 50 and
// a text "id". `image_url` is always absent.
std::vector<models::ArtFixCandidate> read_artist_candidates(const Document& answer);

// The first row of a knowledge-base answer: "image" and "article" values.
struct WikidataBinding {
  std::optional<std::string> image;
  std::optional<std::string> article;

  bool operator==(const WikidataBinding&) const = default;
};

// results -> bindings -> first element; none when there is no such object.
std::optional<WikidataBinding> read_first_binding(const Document& answer);

// query -> pages -> the page whose key comes first in byte order ->
// thumbnail -> source.
std::optional<std::string> read_page_image_source(const Document& answer);

// ---- lookups ----

using ImageBytes = std::vector<std::uint8_t>;

struct AlbumArtLookupResult {
  std::optional<ImageBytes> image;  // as the server sent it, not decoded
  std::string source;               // "musicbrainz" with an image, else "none"

  bool operator==(const AlbumArtLookupResult&) const = default;
};

struct ArtistLookupResult {
  std::vector<models::ArtFixCandidate> candidates;  // in search-answer order
  std::optional<models::ArtFixCandidate> chosen;    // whose image was fetched
  std::optional<ImageBytes> image;
  bool confident = false;  // exactly when an image was fetched

  bool operator==(const ArtistLookupResult&) const = default;
};

// Searches releases of the album by the artist and answers the first front
// image that the cover-art archive has for one of them (its own, else its
// release group's). Failed image requests only move on to the next release.
// Errors: the search's own, "No releases found". An error carries
// `unreachable` only when the search itself reached nobody.
Fetched<AlbumArtLookupResult> lookup_album_art(const ServiceSettings& settings, std::string_view album_name,
                                               std::string_view artist_name,
                                               std::optional<std::uint64_t> expected_track_count);

// With a known identifier: that artist's image, no search. Without one: the
// artist search's candidates, and the first one's image when its score is
// above 89. Errors: the search's own, "Image lookup failed for known MBID
// {mbid}: {error}", "Image lookup failed for {artist name}: {error}". An
// error carries `unreachable` only when the lookup's first request (the
// search, or the knowledge-base query of a known identifier) reached nobody.
Fetched<ArtistLookupResult> lookup_artist_image(const ServiceSettings& settings, std::string_view artist_name,
                                                const std::optional<std::string>& known_mbid);

// The image of the artist with this MusicBrainz identifier: the knowledge
// base's image as a media-store thumbnail, else that image's own address,
// else the encyclopedia article's page image; none when nothing has one.
// Errors: "Wikidata SPARQL failed: {}", and those of fetch_wikipedia_page_image.
Fetched<std::optional<ImageBytes>> fetch_artist_image(const ServiceSettings& settings, std::string_view mbid);

// The page image of the encyclopedia page with this title. Errors:
// "Wikipedia API failed: {}", "Wikipedia image fetch failed: {}".
Fetched<std::optional<ImageBytes>> fetch_wikipedia_page_image(const ServiceSettings& settings, std::string_view title);

}  // namespace velquin::online_lookup
