#pragma once
// Where the online services live and how the HTTP client reaches them.
//
// The client and the online lookup take a ServiceSettings as a parameter; the
// art-fix worker and the commands read the one process-wide value, which
// start-up sets before anything runs (production(), or what a test-hooks build
// reads from its hooks file). Until something sets it the process-wide value
// denies every host, so a test program never reaches out by accident.
//
// The test-only fields (connect_to, ca_file, no_proxy, a shorter timeout or
// spacing) are empty or at their production values in production().
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velquin::service_settings {

struct ServiceSettings {
  // Registrable domains a request may go to, compared in this order: the
  // metadata service, the cover-art archive, the archive's storage host, the
  // knowledge base, the encyclopedia, the encyclopedia's media store. The
  // first entry is the metadata service's: hosts containing it get the wider
  // spacing.
  std::vector<std::string> allowed_domains;

  // Service roots (no trailing slash) the lookup builds its URLs from.
  std::string musicbrainz_root;
  std::string coverartarchive_root;
  std::string wikidata_query_root;
  std::string wikimedia_upload_root;
  std::string wikipedia_root;

  // Least time between two requests to one host.
  std::chrono::milliseconds metadata_spacing{1100};
  std::chrono::milliseconds media_spacing{250};
  // Limit for a whole request, connecting and reading included.
  std::chrono::milliseconds timeout{30000};
  // Pause before the one retry of a request that reached nobody (the host's
  // spacing applies on top).
  std::chrono::milliseconds retry_pause{500};

  // Test-only. connect_to: libcurl's CONNECT_TO entry ("::127.0.0.1:PORT")
  // that sends every connection to a local fake server while the URL and
  // the Host header keep their names. ca_file: an extra CA bundle for TLS
  // verification (verification itself is never switched off). no_proxy:
  // hosts that bypass any proxy from the environment ("*" for all).
  std::string connect_to;
  std::string ca_file;
  std::string no_proxy;

  // The metadata service's domain (the first allowed domain), or "" when the
  // list is empty.
  std::string_view metadata_domain() const;

  // The public services.
  static ServiceSettings production();
  // No allowed domain: every request is refused before it is sent.
  static ServiceSettings deny_all();
};

// The process-wide settings (a copy). deny_all() until set_current is called.
ServiceSettings current();
void set_current(ServiceSettings settings);

}  // namespace velquin::service_settings
