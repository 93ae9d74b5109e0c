/*
 * Turns build-time constants into a checked ApplicationContext. build parses the version, reduces
 * the release address to its origin and writes that origin into the page's policy, stopping at the
 * first error. config_answer_json later gives the page the version and the full base address from
 * the finished context.
 */
#include "shell/app_config.h"

#include "common/json.h"

#ifndef VELQUIN_RELEASE_BASE_URL
// Used only when the build defines no address of its own; either one is checked in build, not
// here.
#define VELQUIN_RELEASE_BASE_URL "https://releases.solvaret.invalid"
#endif

namespace velquin::app_config {
namespace {

Result<uint32_t> parse_number(std::string_view part) {
  // Nine digits reach at most 999999999, which fits in uint32_t, so the sum below cannot overflow.
  if (part.empty() || part.size() > 9) return Err("bad number");
  if (part.size() > 1 && part.front() == '0') return Err("leading zero");
  uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return Err("bad number");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

Result<SemanticVersion> parse_version(std::string_view text) {
  uint32_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return Err("version is no semantic version: " + std::string(text));
    auto number = parse_number(rest.substr(0, dot));
    if (!number) return Err("version is no semantic version: " + std::string(text));
    parts[i] = *number;
    rest.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
}

Result<std::string> origin_of(std::string_view base_url) {
  size_t scheme_end = 0;
  if (base_url.starts_with("https://")) {
    scheme_end = 8;
  } else if (base_url.starts_with("http://")) {
    scheme_end = 7;
  } else {
    return Err("release address is not http(s): " + std::string(base_url));
  }
  const size_t host_end = base_url.find_first_of("/?#", scheme_end);
  std::string_view authority = base_url.substr(scheme_end, host_end - scheme_end);
  // The origin is pasted into the policy, where a space separates sources, ";" ends a directive
  // and "," separates policies; any of them in the host would change the policy's meaning.
  if (authority.empty() || authority.find_first_of("@ \t'\";,") != std::string_view::npos) {
    return Err("release address has no usable host: " + std::string(base_url));
  }
  return std::string(base_url.substr(0, scheme_end)) + std::string(authority);
}

std::string content_security_policy(std::string_view release_origin) {
  std::string csp =
      "default-src 'self'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' solvaret: http://127.0.0.1:*; "
      "media-src 'self' http://127.0.0.1:*; "
      "connect-src solvaret://localhost/__answers/ ";
  // The origin joins connect-src as its second source because that directive comes last and its
  // text ends in a space. A directive added after it would have to go before connect-src or follow
  // a ";".
  csp += release_origin;
  return csp;
}

std::string_view release_base_url() { return VELQUIN_RELEASE_BASE_URL; }

Result<ApplicationContext> build(const assets::AssetTable& table, std::string_view release_base_url) {
  auto version = parse_version(kVersionText);
  if (!version) return Err(version.error());
  auto origin = origin_of(release_base_url);
  if (!origin) return Err(origin.error());
  if (table.find("/index.html") == nullptr) return Err("the embedded page has no /index.html");
  ApplicationContext context;
  context.version = *version;
  context.release_base_url = std::string(release_base_url);
  context.csp = content_security_policy(*origin);
  // Only the pointer is kept, so the table must outlive the context; the address is copied.
  context.assets = &table;
  return context;
}

std::string config_answer_json(const ApplicationContext& context) {
  json::Json answer = json::Json::object();
  answer["version"] = std::to_string(context.version.major) + "." + std::to_string(context.version.minor) + "." +
                      std::to_string(context.version.patch);
  answer["releaseBaseUrl"] = context.release_base_url;
  return json::dump(answer);
}

}  // namespace velquin::app_config
