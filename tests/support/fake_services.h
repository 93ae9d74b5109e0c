#pragma once
// Fake online services: one local HTTP (or HTTPS) server on 127.0.0.1 that
// stands in for every online service in tests. Requests are routed by their
// Host header (without port) and the longest matching prefix of the raw
// request target; anything unrouted answers 404. Every request is logged.
//
// Point the client at it with settings(): libcurl's CONNECT_TO sends every
// connection here while URLs and Host headers keep their names, e.g.
//
//   testing::FakeServices fake;
//   fake.add_route({.host = "musicbrainz.test", .path_prefix = "/ws/2/release",
//                   .body = R"({"releases":[]})"});
//   auto answer = http_client::fetch_json(fake.settings(),
//                                         "http://musicbrainz.test/ws/2/release?query=x");
//   EXPECT_EQ(fake.requests().size(), 1u);
//
// With tls set, the server speaks HTTPS with a certificate for the ".test"
// service names (and their subdomains) signed by a CA made for this server
// (settings() names that CA in ca_file), and plain HTTP on the same port, so
// an http:// address that redirects to https:// can be followed as the public
// services send it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "artwork/service_settings.h"

namespace velquin::testing {

// The six service domains of the tests, in the allow-list's order.
std::vector<std::string> test_service_domains();

// Settings for the test domains (roots http://musicbrainz.test/ws/2, ...)
// with the real spacings and no redirection to a server: nothing answers.
service_settings::ServiceSettings test_service_settings();

// A valid baseline JPEG padded with comment segments to exactly `size` bytes
// (at least a few hundred bytes).
std::string padded_jpeg(std::size_t size);

// gzip-compressed bytes.
std::string gzip(std::string_view bytes);

struct FakeRoute {
  std::string host{};         // Host header without port, exact bytes
  std::string path_prefix{};  // prefix of the raw request target ("/" for all)
  // Only requests over TLS (true) or plain HTTP (false); both when absent.
  std::optional<bool> tls{};

  int status = 200;
  // The Content-Type header; none when absent.
  std::optional<std::string> content_type = "application/json";
  // Further header lines ("Location", "Content-Encoding", ...), sent as given.
  std::vector<std::pair<std::string, std::string>> headers{};

  // The body: `body` as given, else the file's bytes, else (generated_jpeg)
  // a padded JPEG of that many bytes.
  std::string body{};
  std::filesystem::path body_file{};
  std::optional<std::size_t> generated_jpeg{};
  // Send the body gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // Content-Length as sent; the real length when absent.
  std::optional<std::uint64_t> content_length{};

  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Send the headers and this many body bytes, then close the connection.
  std::optional<std::size_t> cut_after{};
  // Send the headers and this many body bytes, then send nothing more
  // (the connection stays open until the client leaves or the server stops).
  std::optional<std::size_t> stall_after{};
  // Read the request and never answer.
  bool no_answer = false;
};

struct FakeRequest {
  std::chrono::steady_clock::time_point arrival;  // when the request head was read
  int connection = 0;                             // 1, 2, ... in accept order
  bool tls = false;                               // came over TLS
  std::string method;
  std::string target;  // raw request target as sent
  // Every such header line's value, in order (so a doubled header shows).
  std::vector<std::string> hosts;
  std::vector<std::string> user_agents;
  std::vector<std::string> accepts;
  std::vector<std::string> accept_encodings;
};

// ---- answers in the public services' own shapes ----

// A redirect as the services send one: the status, "Location" as given
// (absolute, protocol-relative or relative) and a short HTML body.
FakeRoute redirect_route(std::string host, std::string path_prefix, int status, std::string location);

// The storage node that serves the cover-art archive's files.
inline constexpr const char* kStorageNode = "ia800305.us.archive.test";

// A release's front image as the cover-art archive serves it: GET
// {scheme}://coverartarchive.test/release/{id}/front-500 answers 307 to the
// storage service's download address ({scheme}://archive.test/download/
// mbid-{id}/mbid-{id}-{n}_thumb500.jpg, or "//archive.test/..." as older
// deployments send it), which answers 302 to the storage node
// ({scheme}://ia800305.us.archive.test/{n}/items/mbid-{id}/...), which
// answers the image.
struct CoverArtChain {
  std::string release_id;
  std::string image;  // the JPEG's bytes
  std::string scheme = "http";
  bool protocol_relative = false;
};
std::vector<FakeRoute> cover_art_chain(const CoverArtChain& chain);
// The address the chain's storage node serves the image at.
std::string cover_art_storage_url(const CoverArtChain& chain);

// A knowledge-base image value as the media store serves it: GET
// http://commons.wikimedia.test/wiki/Special:FilePath/{name} answers 301 to
// the same address over https, which answers 302 to the upload host's file
// (https://upload.wikimedia.test/wikipedia/commons/{h}/{hh}/{name}), which
// answers the image. Needs a server with tls.
std::vector<FakeRoute> commons_file_path_chain(const std::string& file_name, std::string image);

struct FakeServicesOptions {
  bool tls = false;
  // Names the TLS certificate is for; the six test domains and their
  // subdomains when empty.
  std::vector<std::string> certificate_names{};
};

class FakeServices {
 public:
  // Listens on 127.0.0.1 at a port the system chooses. Throws on failure.
  explicit FakeServices(FakeServicesOptions options = {});
  ~FakeServices();  // stops: closes every connection and joins its threads
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  std::uint16_t port() const;
  // A later route with the same host and prefix replaces the earlier one.
  void add_route(FakeRoute route);

  // The log so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  // Requests whose Host (without port) is `host`.
  std::vector<FakeRequest> requests_to(const std::string& host) const;
  void clear_requests();
  // Connections accepted so far.
  int connections() const;
  // Called on the serving thread for each request as it is logged.
  void on_request(std::function<void(const FakeRequest&)> observer);

  // test_service_settings() connected here: connect_to "::127.0.0.1:PORT",
  // no_proxy "*", and with tls the CA file. Roots are https:// with tls.
  service_settings::ServiceSettings settings() const;
  // The CA certificate (PEM file) that signed the server's certificate;
  // empty without tls.
  std::filesystem::path ca_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquin::testing
