#pragma once
// The application's fixed description: product, window, content-security
// policy and the embedded page. All of it is decided when the program is
// built; build() only checks and assembles it, on a thread of its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "shell/assets.h"

namespace velquin::app_config {

inline constexpr std::string_view kProductName = "Solvaret";
inline constexpr std::string_view kIdentifier = "app.solvaret.Solvaret";
inline constexpr std::string_view kVersionText = "0.1.0";
inline constexpr std::string_view kDescription = "Own your music. Sync your devices.";
inline constexpr std::string_view kPackageName = "velquin";
// How the desktop knows the window: the program name (and the Wayland
// application id) is the identifier, which also names the desktop entry and
// the icon; the X11 window class is the product name, the entry's
// StartupWMClass. The install rules read these lines.
inline constexpr std::string_view kWindowClass = "Solvaret";

// The page's origin: the asset scheme on its one host.
inline constexpr std::string_view kScheme = "solvaret";
inline constexpr std::string_view kHost = "localhost";
// The page's origin as the web view names it (in Origin headers, say).
inline constexpr std::string_view kPageOrigin = "solvaret://localhost";
// The root of the page's origin, so the page's router starts at "/".
inline constexpr std::string_view kStartAddress = "solvaret://localhost/";
static_assert(kStartAddress.starts_with(kPageOrigin) && kStartAddress.size() == kPageOrigin.size() + 1);

struct WindowConfig {
  std::string label = "main";
  std::string title = std::string(kProductName);
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
};

struct SemanticVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};

// "MAJOR.MINOR.PATCH", each plain decimal digits without a leading zero.
Result<SemanticVersion> parse_version(std::string_view text);

// The origin ("https://host[:port]") of an http(s) base address; an error
// for anything else.
Result<std::string> origin_of(std::string_view base_url);

// The page's policy, five directives in a fixed order. The media server may
// feed images and audio, never script requests; script requests reach only
// the channel's one-time answer addresses and the release service (the
// command channel itself is no network request).
std::string content_security_policy(std::string_view release_origin);

// The release service's base address this build was configured with.
std::string_view release_base_url();

struct ApplicationContext {
  SemanticVersion version;
  WindowConfig window;
  std::string release_base_url;
  std::string csp;
  const assets::AssetTable* assets = nullptr;
};

// Checks and assembles the context: the version parses, the release address
// has an origin, the table holds "/index.html".
Result<ApplicationContext> build(const assets::AssetTable& table, std::string_view release_base_url);

// The "__config" answer: {"version":"0.1.0","releaseBaseUrl":...}.
std::string config_answer_json(const ApplicationContext& context);

}  // namespace velquin::app_config
