#include "artwork/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/guarded.h"
#include "common/json_fields.h"

#ifndef VELQUIN_USER_AGENT_CONTACT
#define VELQUIN_USER_AGENT_CONTACT "https://velquin.example"
#endif

namespace velquin::http_client {

const std::string_view kUserAgent = "Velquin/0.1.0 (" VELQUIN_USER_AGENT_CONTACT ")";

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHttpsScheme = "https://";
constexpr std::string_view kHttpScheme = "http://";

// The scheme prefix ("https://" or "http://") the URL starts with, or "".
std::string_view scheme_of(std::string_view url) {
  if (url.starts_with(kHttpsScheme)) return kHttpsScheme;
  if (url.starts_with(kHttpScheme)) return kHttpScheme;
  return {};
}

// The authority: after the scheme up to the first "/", "?" or "#".
std::string_view authority_of(std::string_view url) {
  const std::string_view scheme = scheme_of(url);
  if (scheme.empty()) return {};
  const std::string_view rest = url.substr(scheme.size());
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Bytes libcurl might read differently from the host rule: a space, a
// control byte or a backslash anywhere in the authority.
bool authority_is_plain(std::string_view authority) {
  return std::none_of(authority.begin(), authority.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || c == '\\';
  });
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Percent-encodes the bytes of `part` that `needs_encoding` names.
void append_encoded(std::string& out, std::string_view part, bool (*needs_encoding)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (needs_encoding(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

bool outside_printable_ascii(unsigned char byte) { return byte < 0x21 || byte >= 0x7F; }

bool path_byte_needs_encoding(unsigned char byte) {
  return outside_printable_ascii(byte) || byte == '"' || byte == '<' || byte == '>' || byte == '`' || byte == '{' ||
         byte == '}';
}

bool query_byte_needs_encoding(unsigned char byte) {
  return outside_printable_ascii(byte) || byte == '"' || byte == '<' || byte == '>' || byte == '\'';
}

// ---- spacing ----

using SpacingMap = std::map<std::string, Clock::time_point, std::less<>>;

Guarded<SpacingMap>& spacing_map() {
  // Never destroyed: a detached worker may still wait here while the process
  // exits.
  static auto* map = new Guarded<SpacingMap>(lock_rank::kHttpSpacing);
  return *map;
}

// ---- one request ----

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist slist_of(const std::string& entry) { return Slist(curl_slist_append(nullptr, entry.c_str())); }

// A URL ready for libcurl, or why it is not.
struct Prepared {
  CurlUrl url;
  std::string refusal;   // the URL's host is not the one the host rule judged
  std::string failure;   // libcurl cannot parse it
};

// Encodes the URL and parses it with libcurl, whose parsed host must be the
// host that the allow rule judged, so the connection goes where the rule
// looked.
Prepared prepare(std::string_view url) {
  Prepared prepared;
  if (!authority_is_plain(authority_of(url))) {
    prepared.refusal = "authority";
    return prepared;
  }
  CurlUrl parsed(curl_url());
  if (!parsed) {
    prepared.failure = "out of memory";
    return prepared;
  }
  const std::string encoded = encode_url(url);
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, encoded.c_str(), 0); code != CURLUE_OK) {
    prepared.failure = curl_url_strerror(code);
    return prepared;
  }
  char* host = nullptr;
  if (CURLUcode code = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0); code != CURLUE_OK) {
    prepared.failure = curl_url_strerror(code);
    return prepared;
  }
  const bool same_host = host_of(url) == host;
  curl_free(host);
  if (!same_host) {
    prepared.refusal = "host";
    return prepared;
  }
  prepared.url = std::move(parsed);
  return prepared;
}

// What came back from one GET.
struct Answer {
  bool got_status = false;
  long status = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;
  bool content_encoded = false;

  std::vector<std::uint8_t> body;
  std::size_t body_limit = 0;       // bytes kept at most
  bool overflowed = false;          // more than body_limit bytes came; reading stopped
  bool stopped_at_headers = false;  // the headers decided the outcome; body not read
  // Decides at the end of the headers whether the body is needed.
  std::function<bool(const Answer&)> body_needed;

  CURLcode code = CURLE_OK;
  std::string description;  // libcurl's text of a failure
  bool unreachable = false;  // no answer: the service could not be reached

  // A failure after the headers that is not our own stop.
  bool read_failed() const { return code != CURLE_OK && !overflowed && !stopped_at_headers; }

  std::string media_type() const {
    if (!content_type) return "text/plain";
    return trimmed(std::string_view(*content_type).substr(0, content_type->find(';')));
  }
};

void start_response(Answer& answer, std::string_view status_line) {
  answer.got_status = true;
  answer.status = 0;
  answer.content_type.reset();
  answer.location.reset();
  answer.content_length.reset();
  answer.content_encoded = false;
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return;
  long status = 0;
  for (char c : status_line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return;
    status = status * 10 + (c - '0');
  }
  answer.status = status;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return text.empty() ? std::nullopt : std::optional<std::uint64_t>(UINT64_MAX);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    start_response(answer, line);
    return line.size();
  }
  const std::string value_line = trimmed(line);
  if (value_line.empty()) {
    // End of a header block; interim (1xx) answers are followed by the real one.
    if (answer.status >= 200 && answer.body_needed && !answer.body_needed(answer)) {
      answer.stopped_at_headers = true;
      return 0;
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view name = line.substr(0, colon);
  const std::string value = trimmed(line.substr(colon + 1));
  if (equals_ignoring_case(name, "Content-Type")) {
    if (!answer.content_type) answer.content_type = value;
  } else if (equals_ignoring_case(name, "Location")) {
    if (!answer.location) answer.location = value;
  } else if (equals_ignoring_case(name, "Content-Length")) {
    answer.content_length = parse_length(value);
  } else if (equals_ignoring_case(name, "Content-Encoding")) {
    answer.content_encoded = answer.content_encoded || (!value.empty() && !equals_ignoring_case(value, "identity"));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& answer = *static_cast<Answer*>(user);
  const size_t length = size * count;
  const size_t room = answer.body_limit - answer.body.size();
  const size_t taken = std::min(length, room);
  answer.body.insert(answer.body.end(), data, data + taken);
  if (taken < length) {
    answer.overflowed = true;
    return 0;  // stops the transfer
  }
  return length;
}

// Failures that mean the service was not reached at all: worth one retry,
// and what tells the caller that the services are offline.
bool is_unreachable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return true;
    default: return false;
  }
}

// Sets libcurl options one by one; the first refusal stops the rest and is
// kept with the option's name.
class OptionSetter {
 public:
  bool ok() const { return code_ == CURLE_OK; }
  void note(CURLcode code, const char* option) {
    if (code_ != CURLE_OK || code == CURLE_OK) return;
    code_ = code;
    option_ = option;
  }
  CURLcode code() const { return code_; }
  std::string description() const { return std::string("could not set ") + option_ + ": " + curl_easy_strerror(code_); }

 private:
  CURLcode code_ = CURLE_OK;
  const char* option_ = "";
};

// curl_easy_setopt stays a macro call here, so libcurl's compile-time type
// checks still see each option with its value.
#define VELQUIN_SET_OPTION(setter, curl, option, value) \
  if ((setter).ok()) (setter).note(curl_easy_setopt((curl), option, value), #option)

// One GET of a prepared URL with the common settings. `body_limit` bytes are
// kept at most; `body_needed` may stop the transfer after the headers.
Answer perform_once(const ServiceSettings& settings, const CURLU* url, const char* accept, std::size_t body_limit,
                    const std::function<bool(const Answer&)>& body_needed) {
  Answer answer;
  answer.body_limit = body_limit;
  answer.body_needed = body_needed;

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    answer.code = CURLE_FAILED_INIT;
    answer.description = curl_easy_strerror(CURLE_FAILED_INIT);
    return answer;
  }
  CURL* curl = handle.get();
  char error_text[CURL_ERROR_SIZE] = {};
  const Slist headers = slist_of(std::string("Accept: ") + accept);
  const Slist connect_to = settings.connect_to.empty() ? Slist() : slist_of(settings.connect_to);
  if (!headers || (!settings.connect_to.empty() && !connect_to)) {
    answer.code = CURLE_OUT_OF_MEMORY;
    answer.description = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return answer;
  }
  const std::string user_agent(kUserAgent);

  OptionSetter set;
  VELQUIN_SET_OPTION(set, curl, CURLOPT_CURLU, url);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_HTTPGET, 1L);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_PROTOCOLS_STR, "http,https");
  VELQUIN_SET_OPTION(set, curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  VELQUIN_SET_OPTION(set, curl, CURLOPT_FOLLOWLOCATION, 0L);
  // One connection per request: nothing outlives it.
  VELQUIN_SET_OPTION(set, curl, CURLOPT_FRESH_CONNECT, 1L);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_FORBID_REUSE, 1L);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  // Worker threads: no SIGALRM for name look-up time-outs.
  VELQUIN_SET_OPTION(set, curl, CURLOPT_NOSIGNAL, 1L);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_USERAGENT, user_agent.c_str());
  VELQUIN_SET_OPTION(set, curl, CURLOPT_HTTPHEADER, headers.get());
  VELQUIN_SET_OPTION(set, curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  VELQUIN_SET_OPTION(set, curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  VELQUIN_SET_OPTION(set, curl, CURLOPT_SSL_VERIFYPEER, 1L);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) VELQUIN_SET_OPTION(set, curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (connect_to) VELQUIN_SET_OPTION(set, curl, CURLOPT_CONNECT_TO, connect_to.get());
  if (!settings.no_proxy.empty()) VELQUIN_SET_OPTION(set, curl, CURLOPT_NOPROXY, settings.no_proxy.c_str());
  VELQUIN_SET_OPTION(set, curl, CURLOPT_ERRORBUFFER, error_text);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_HEADERFUNCTION, on_header);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_HEADERDATA, &answer);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_WRITEFUNCTION, on_body);
  VELQUIN_SET_OPTION(set, curl, CURLOPT_WRITEDATA, &answer);
  if (!set.ok()) {
    answer.code = set.code();
    answer.description = set.description();
    return answer;
  }

  answer.code = curl_easy_perform(curl);
  if (answer.code != CURLE_OK) {
    answer.description = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(answer.code);
  }
  answer.unreachable = !answer.got_status && is_unreachable(answer.code);
  return answer;
}

#undef VELQUIN_SET_OPTION

// perform_once, and once more after a pause and the host's spacing when the
// first try reached nobody. `url_text` names the host for the spacing.
Answer perform(const ServiceSettings& settings, const CURLU* url, std::string_view url_text, const char* accept,
               std::size_t body_limit, const std::function<bool(const Answer&)>& body_needed) {
  Answer answer = perform_once(settings, url, accept, body_limit, body_needed);
  if (!answer.unreachable) return answer;
  std::this_thread::sleep_for(settings.retry_pause);
  wait_for_rate_limit(settings, url_text);
  return perform_once(settings, url, accept, body_limit, body_needed);
}

// The failure of an answer that has no status.
FetchError no_answer(std::string_view prefix, const Answer& answer) {
  std::string text = std::string(prefix) + answer.description;
  if (!answer.unreachable) return FetchError(std::move(text));
  return FetchError(std::move(text), answer.description);
}

std::string status_text(long status) { return "HTTP status " + std::to_string(status); }

bool is_redirect(long status) { return status >= 301 && status <= 308; }

// Whether an image answer's body matters: a redirect, or an answer that
// fails on its status or media type, or announces an unencoded body over the
// cap, is decided by its headers.
bool image_body_needed(const Answer& answer) {
  if (is_redirect(answer.status) || answer.status >= 400) return false;
  if (!answer.media_type().starts_with("image/")) return false;
  if (!answer.content_encoded && answer.content_length && *answer.content_length >= kMaxImageBytes) return false;
  return true;
}

// The outcome of the image answer that is used (the first answer, or the
// answer after a redirect).
struct ImageTexts {
  const char* content_type;
  const char* read;
  const char* too_large;
};
constexpr ImageTexts kFirstAnswerTexts{"Unexpected Content-Type: ", "Failed to read: ", "Image exceeds 15MB"};
constexpr ImageTexts kRedirectAnswerTexts{
    "Unexpected Content-Type for image: ", "Failed to read image: ", "Image exceeds maximum size of 15MB"};

Fetched<std::vector<std::uint8_t>> image_of(Answer answer, const ImageTexts& texts) {
  const std::string media_type = answer.media_type();
  if (!media_type.starts_with("image/")) return std::unexpected(FetchError(texts.content_type + media_type));
  if (answer.read_failed()) return std::unexpected(FetchError(texts.read + answer.description));
  // The header check refuses only what is too large, so a stop there means
  // the same as bytes reaching the cap.
  if (answer.overflowed || answer.stopped_at_headers) return std::unexpected(FetchError(texts.too_large));
  return std::move(answer.body);
}

std::unexpected<FetchError> failure(std::string text) { return std::unexpected(FetchError(std::move(text))); }

// The next hop of a redirect chain: the target resolved from `from`, or why
// it is not asked.
Result<std::string> redirect_target(const ServiceSettings& settings, std::string_view from, std::string_view location,
                                    long status, const std::vector<std::string>& asked) {
  std::string target = resolve_reference(from, location);
  if (!is_domain_allowed(settings, target)) return Err("Redirect to non-allowlisted domain: " + target);
  if (from.starts_with(kHttpsScheme) && !target.starts_with(kHttpsScheme)) {
    return Err("Redirect from https to http refused: " + target);
  }
  // A target already asked in this chain would only go round again.
  if (std::find(asked.begin(), asked.end(), target) != asked.end()) return Err("HTTP " + std::to_string(status));
  return target;
}

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes early must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

std::string host_of(std::string_view url) {
  std::string_view host = authority_of(url);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host.substr(0, host.find(':')));
}

bool is_domain_allowed(const ServiceSettings& settings, std::string_view url) {
  const std::string host = host_of(url);
  if (host.empty()) return false;
  for (const std::string& domain : settings.allowed_domains) {
    if (domain.empty()) continue;
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string encode_url(std::string_view url) {
  const std::size_t prefix = scheme_of(url).size() + authority_of(url).size();
  std::string out(url.substr(0, prefix));
  std::string_view rest = url.substr(prefix);
  rest = rest.substr(0, rest.find('#'));  // the fragment is never sent
  const auto question = rest.find('?');
  append_encoded(out, rest.substr(0, question), path_byte_needs_encoding);
  if (question != std::string_view::npos) {
    out += '?';
    append_encoded(out, rest.substr(question + 1), query_byte_needs_encoding);
  }
  return out;
}

FetchError prefixed(std::string_view prefix, FetchError error) {
  error.text.insert(0, prefix);
  return error;
}

namespace {

// The five parts of a URI reference (RFC 3986 section 3); a part that is
// absent differs from one that is empty.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

UriParts split_uri(std::string_view text) {
  UriParts parts;
  if (const auto colon = text.find(':');
      colon != std::string_view::npos && colon < text.find_first_of("/?#") && is_scheme(text.substr(0, colon))) {
    parts.scheme = text.substr(0, colon);
    text.remove_prefix(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = std::min(text.find_first_of("/?#"), text.size());
    parts.authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  const auto path_end = std::min(text.find_first_of("?#"), text.size());
  parts.path = text.substr(0, path_end);
  text.remove_prefix(path_end);
  if (text.starts_with('?')) {
    const auto end = std::min(text.find('#'), text.size());
    parts.query = text.substr(1, end - 1);
    text.remove_prefix(end);
  }
  if (text.starts_with('#')) parts.fragment = text.substr(1);
  return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = input.find('/', 1);
      const auto segment = std::min(next, input.size());
      output.append(input.substr(0, segment));
      input.remove_prefix(segment);
    }
  }
  return output;
}

// RFC 3986 section 5.2.3.
std::string merge_paths(const UriParts& base, std::string_view reference_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(reference_path);
  const auto slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(reference_path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(reference_path);
}

}  // namespace

std::string resolve_reference(std::string_view base_text, std::string_view reference_text) {
  const UriParts base = split_uri(base_text);
  const UriParts reference = split_uri(reference_text);
  std::string_view scheme;
  std::optional<std::string_view> authority;
  std::string path;
  std::optional<std::string_view> query;
  if (reference.scheme) {
    scheme = *reference.scheme;
    authority = reference.authority;
    path = remove_dot_segments(reference.path);
    query = reference.query;
  } else {
    scheme = base.scheme.value_or("");
    if (reference.authority) {
      authority = reference.authority;
      path = remove_dot_segments(reference.path);
      query = reference.query;
    } else {
      authority = base.authority;
      if (reference.path.empty()) {
        path = std::string(base.path);
        query = reference.query ? reference.query : base.query;
      } else {
        path = remove_dot_segments(reference.path.starts_with('/') ? std::string(reference.path)
                                                                   : merge_paths(base, reference.path));
        query = reference.query;
      }
    }
  }
  // RFC 3986 section 5.3.
  std::string target;
  if (!scheme.empty()) target.append(scheme).append(":");
  if (authority) target.append("//").append(*authority);
  target += path;
  if (query) target.append("?").append(*query);
  if (reference.fragment) target.append("#").append(*reference.fragment);
  return target;
}

void wait_for_rate_limit(const ServiceSettings& settings, std::string_view url) {
  const std::string host = host_of(url);
  const std::string_view metadata_domain = settings.metadata_domain();
  const auto spacing = !metadata_domain.empty() && host.find(metadata_domain) != std::string::npos
                           ? settings.metadata_spacing
                           : settings.media_spacing;
  auto map = spacing_map().lock();
  if (!map) return;  // broken lock: no wait, no record
  if (const auto last = (*map)->find(host); last != (*map)->end()) {
    const auto next_allowed = last->second + spacing;
    // Sleeping with the lock held: every caller, for any host, waits too.
    if (Clock::now() < next_allowed) std::this_thread::sleep_until(next_allowed);
  }
  (**map)[host] = Clock::now();
}

Fetched<nlohmann::json> fetch_json(const ServiceSettings& settings, std::string_view url) {
  init();
  const std::string refused = "Domain not in allowlist: " + std::string(url);
  if (!is_domain_allowed(settings, url)) return failure(refused);
  Prepared prepared = prepare(url);
  if (!prepared.refusal.empty()) return failure(refused);
  if (!prepared.failure.empty()) return failure("HTTP request failed: " + prepared.failure);
  wait_for_rate_limit(settings, url);

  const Answer answer = perform(
      settings, prepared.url.get(), url, "application/json", kMaxJsonBytes,
      [](const Answer& a) { return a.status < 400 && a.media_type().find("json") != std::string::npos; });
  if (!answer.got_status) return std::unexpected(no_answer("HTTP request failed: ", answer));
  if (answer.status >= 400) return failure("HTTP request failed: " + status_text(answer.status));
  const std::string media_type = answer.media_type();
  if (media_type.find("json") == std::string::npos) return failure("Unexpected Content-Type: " + media_type);
  if (answer.read_failed()) return failure("Failed to read response: " + answer.description);
  // A body cut at the cap is parsed as read; it fails here unless what was
  // read happens to be a whole document.
  const std::string_view text(reinterpret_cast<const char*>(answer.body.data()), answer.body.size());
  auto value = json_fields::parse_document(text, kMaxJsonDepth);
  if (!value) return failure("Failed to parse JSON: " + value.error());
  return std::move(*value);
}

Fetched<std::vector<std::uint8_t>> fetch_image_following_redirects(const ServiceSettings& settings,
                                                                   std::string_view url) {
  init();
  const std::string refused = "Domain not in allowlist: " + std::string(url);
  if (!is_domain_allowed(settings, url)) return failure(refused);
  Prepared prepared = prepare(url);
  if (!prepared.refusal.empty()) return failure(refused);
  if (!prepared.failure.empty()) return failure("Request failed: " + prepared.failure);
  wait_for_rate_limit(settings, url);

  // The first answer keeps its own texts; every answer after a redirect has
  // the redirect texts and must be a 200 (or a further redirect).
  std::vector<std::string> asked{std::string(url)};
  for (int redirects = 0;; ++redirects) {
    const bool first = redirects == 0;
    Answer answer = perform(settings, prepared.url.get(), asked.back(), "image/*", kMaxImageBytes - 1,
                            [first](const Answer& a) { return (first || a.status == 200) && image_body_needed(a); });
    if (!answer.got_status)
      return std::unexpected(no_answer(first ? "Request failed: " : "HTTP request failed: ", answer));
    if (is_redirect(answer.status)) {
      if (!answer.location || redirects == kMaxRedirects) return failure("HTTP " + std::to_string(answer.status));
      auto target = redirect_target(settings, asked.back(), *answer.location, answer.status, asked);
      if (!target) return failure(std::move(target.error()));
      prepared = prepare(*target);
      if (!prepared.refusal.empty()) return failure("Redirect to non-allowlisted domain: " + *target);
      if (!prepared.failure.empty()) return failure("HTTP request failed: " + prepared.failure);
      wait_for_rate_limit(settings, *target);
      asked.push_back(std::move(*target));
      continue;
    }
    if (first) {
      if (answer.status >= 400) return failure("HTTP " + std::to_string(answer.status));
      return image_of(std::move(answer), kFirstAnswerTexts);
    }
    if (answer.status >= 400) return failure("HTTP request failed: " + status_text(answer.status));
    if (answer.status != 200) return failure("HTTP " + std::to_string(answer.status));
    return image_of(std::move(answer), kRedirectAnswerTexts);
  }
}

}  // namespace velquin::http_client
