#pragma once
// The only road from the system to the network: two blocking GET operations,
// one for JSON documents and one for images, over libcurl.
//
// Every request goes through the same rules:
// - Host rule: the URL's host (host_of, on the text as given) must equal an
//   allowed domain or end in "." + one; libcurl then connects only to that
//   host (the URL is parsed once and the parsed host must match).
// - Spacing: one process-wide map from host (without port) to the instant the
//   last request to it was let through; a host containing the metadata domain
//   waits metadata_spacing, any other media_spacing. The sleep holds the
//   spacing lock, so every caller waits behind it. Never call with the
//   database lock held (the lock ranks abort that in debug builds).
// - Transport: a fresh connection per request, no automatic redirect, exactly
//   one Accept header, the User-Agent kUserAgent, gzip bodies, http and https
//   only, TLS 1.2 or later with verification always on, no cookies. Every
//   option libcurl refuses fails the request with the option's name and
//   libcurl's text; nothing falls back to a default.
// - A request that reaches nobody (connection refused, host not found, TLS
//   failure, time-out before any answer) is tried once more after
//   retry_pause and its spacing; the error then says it was unreachable.
// - URLs are percent-encoded as the URL standard serialises http(s) before
//   libcurl sees them (encode_url); "%" is never touched and no fragment is
//   sent.
// - Bodies are read into memory up to a cap on the decoded bytes; the buffer
//   never grows past the cap and is never reserved from Content-Length.
//
// Nothing throws out of these functions; failures are the error texts below.
//
//   both           "Domain not in allowlist: {url}"
//   fetch_json     "HTTP request failed: {description}"   (no answer)
//                  "HTTP request failed: HTTP status {n}" (status >= 400)
//                  "Unexpected Content-Type: {media type}"
//                  "Failed to read response: {description}"
//                  "Failed to parse JSON: {parser message}"
//   image, first   "Request failed: {description}"  "HTTP {n}"
//                  "Unexpected Content-Type: {t}"   "Failed to read: {d}"
//                  "Image exceeds 15MB"
//   image, after a redirect
//                  "Redirect to non-allowlisted domain: {resolved target}"
//                  "Redirect from https to http refused: {resolved target}"
//                  "HTTP request failed: {d}" / "HTTP request failed: HTTP status {n}"
//                  "HTTP {n}" (a status below 400 other than 200, a redirect
//                  past the fifth, or one back to an address already asked)
//                  "Unexpected Content-Type for image: {t}"
//                  "Failed to read image: {d}"  "Image exceeds maximum size of 15MB"
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "artwork/service_settings.h"
#include "common/result.h"

namespace velquin::http_client {

using service_settings::ServiceSettings;

// "Velquin/0.1.0 ({contact})"; the contact address is a build setting.
extern const std::string_view kUserAgent;

// Caps on decoded body bytes. A JSON body of exactly kMaxJsonBytes is read
// whole; an image of kMaxImageBytes or more is refused.
inline constexpr std::size_t kMaxJsonBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxImageBytes = 15 * 1024 * 1024;

// Deepest nesting of arrays and objects a fetched JSON document may have:
// deeper documents fail to parse, so no caller recurses through them.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Redirects an image fetch follows at most; one more fails "HTTP {status}".
inline constexpr int kMaxRedirects = 5;

// A failed fetch: its error text and, when no answer came at all because the
// service could not be reached (after the one retry), libcurl's description
// of why.
struct FetchError {
  FetchError(std::string text, std::optional<std::string> unreachable = std::nullopt)  // NOLINT: implicit from text
      : text(std::move(text)), unreachable(std::move(unreachable)) {}

  std::string text;
  std::optional<std::string> unreachable;
};

template <class T>
using Fetched = std::expected<T, FetchError>;

// The same failure with `prefix` before its text.
FetchError prefixed(std::string_view prefix, FetchError error);

// One-time process set-up (libcurl's global init, SIGPIPE ignored). Every
// request calls it; start-up calls it early, before any worker thread.
void init();

// The host of a URL by the allow rule: "" unless the URL starts with
// "https://" or "http://" exactly; the authority runs to the first "/", "?"
// or "#"; user information up to the last "@" and everything from the first
// ":" on are removed.
std::string host_of(std::string_view url);

// Whether the URL's host is an allowed domain or a subdomain of one (byte
// comparison, list order). An empty host is never allowed.
bool is_domain_allowed(const ServiceSettings& settings, std::string_view url);

// The target of `reference` (a "Location" value) seen from `base`, resolved
// as RFC 3986 section 5.2 does: absolute, protocol-relative ("//host/..."),
// absolute-path and relative references, dot segments removed. Nothing is
// encoded or case-folded.
std::string resolve_reference(std::string_view base, std::string_view reference);

// The URL as sent: the path and the query percent-encoded as the URL
// standard serialises http(s) URLs (path: bytes below 0x21, 0x7F and up, and
// `"`, `<`, `>`, "`", `{`, `}`; query: the same with `'` instead of "`",
// `{`, `}`), "%" and "\" left as they are, the fragment dropped. The scheme
// and the authority are kept as given.
std::string encode_url(std::string_view url);

// Returns when the URL's host may be contacted and records the moment. A
// broken spacing lock means no wait and no record.
void wait_for_rate_limit(const ServiceSettings& settings, std::string_view url);

// GET with "Accept: application/json"; the body (at most kMaxJsonBytes) parsed
// into a plain nlohmann::json (keys in ascending order).
Fetched<nlohmann::json> fetch_json(const ServiceSettings& settings, std::string_view url);

// GET with "Accept: image/*", following up to kMaxRedirects redirects (301 to
// 308), each target resolved against the address that sent it, judged by the
// allow rule and spaced before it is asked, never from https to http; the
// final answer's bytes.
Fetched<std::vector<std::uint8_t>> fetch_image_following_redirects(const ServiceSettings& settings,
                                                                   std::string_view url);

}  // namespace velquin::http_client
