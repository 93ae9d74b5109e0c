/*
 * Holds the process-wide service settings behind a mutex and builds the two ready-made sets,
 * production() and deny_all(). Readers work on copies, so a later set_current does not affect a
 * lookup already running.
 */
#include "artwork/service_settings.h"

#include <mutex>
#include <utility>

namespace velquin::service_settings {

// The view points into `allowed_domains`, so it must not outlive this object or a change to that
// list.
std::string_view ServiceSettings::metadata_domain() const {
  return allowed_domains.empty() ? std::string_view() : std::string_view(allowed_domains.front());
}

ServiceSettings ServiceSettings::production() {
  ServiceSettings settings;
  settings.allowed_domains = {"musicbrainz.org", "coverartarchive.org", "archive.org",
                              "wikidata.org",    "wikipedia.org",       "wikimedia.org"};
  settings.musicbrainz_root = "https://musicbrainz.org/ws/2";
  settings.coverartarchive_root = "https://coverartarchive.org";
  settings.wikidata_query_root = "https://query.wikidata.org";
  settings.wikimedia_upload_root = "https://upload.wikimedia.org";
  settings.wikipedia_root = "https://en.wikipedia.org";
  return settings;
}

ServiceSettings ServiceSettings::deny_all() { return ServiceSettings{}; }

namespace {

struct Current {
  std::mutex mutex;
  ServiceSettings settings = ServiceSettings::deny_all();
};

// A function-local static is initialised once, on first use, even when several threads arrive
// together.
Current& current_value() {
  static Current value;
  return value;
}

}  // namespace

ServiceSettings current() {
  auto& value = current_value();
  std::lock_guard<std::mutex> hold(value.mutex);
  // The copy is completed before `hold` releases the mutex.
  return value.settings;
}

void set_current(ServiceSettings settings) {
  auto& value = current_value();
  std::lock_guard<std::mutex> hold(value.mutex);
  value.settings = std::move(settings);
}

}  // namespace velquin::service_settings
