/*
 * Runs an HTTP/1.1 server on loopback that answers from a table of routes, and builds the routes,
 * images and settings that point the application at it. One thread accepts connections, and each
 * connection gets a thread that reads request heads, logs them, picks a route by host, scheme and
 * path prefix, and sends the answer, which may be late, cut short or stalled. With TLS on, the
 * same port serves both plain and encrypted clients. One mutex guards what these threads share
 * with the test, while port and TLS context are set before the first thread starts and only read
 * until all have been joined.
 */
#include "support/fake_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "library/image.h"
#include "support/temp_env.h"

namespace velquin::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text made only of blanks has no first character to keep and gives an empty string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status without an entry still gets a reason phrase, so 418 is sent as "418 Status".
    default: return "Status";
  }
}

// ---- TLS material made at run time ----

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Throws rather than using a test assertion, because its callers return values or run inside a
// constructor. It is called on the test's thread only, never on a connection's, where an exception
// would end the process.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake services: ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // The context gives OpenSSL the subject and issuer from which it works out the values "hash" and
  // "keyid". The subject's public key must therefore be set before any extension is added.
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "certificate extension");
  // The certificate takes its own copy, so the extension is still ours to free.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `signer` (self-signed when issuer is null).
Cert make_certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& common_name,
                      const std::vector<std::string>& dns_names, bool is_ca) {
  Cert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // Serials run on through the whole process. Every server's CA has the same name, and a repeated
  // serial under one issuer name can make a TLS client refuse a certificate.
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, so a clock that steps back a little does not make it "not yet valid";
  // it ends two days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* issuer_or_self = issuer != nullptr ? issuer : cert.get();
  if (is_ca) {
    add_extension(cert.get(), issuer_or_self, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_or_self, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), issuer_or_self, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), issuer_or_self, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_or_self, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), issuer_or_self, NID_ext_key_usage, "serverAuth");
    // Refers to the subject key identifier that the CA branch above put into the issuer.
    add_extension(cert.get(), issuer_or_self, NID_authority_key_identifier, "keyid");
    std::string names;
    // Two names "a.test" and "*.a.test" become "DNS:a.test,DNS:*.a.test".
    for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    add_extension(cert.get(), issuer_or_self, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers every field and extension set above.
  require(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// ---- one connection: plain or TLS ----

class Connection {
 public:
  // Takes over the TLS object but not the socket: the destructor frees the first, and finish
  // closes the second afterwards.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  // Bytes read; 0 when the peer closed or on error.
  std::size_t read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take only part of the bytes, so the loop goes on from where it stopped. The
      // 65536-byte ceiling also keeps the size within the int that SSL_write takes.
      const std::size_t chunk = std::min<std::size_t>(bytes.size(), 1 << 16);
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(), static_cast<int>(chunk));
      } else {
        // The flag suppresses SIGPIPE for plain sockets. SSL_write has no such flag and depends on
        // the constructor ignoring the signal.
        n = ::send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// The sent body is kept apart from the route's own, as it may come from a file or a generated
// image and may be compressed.
struct PreparedRoute {
  FakeRoute route;
  std::string body;  // as sent (gzip applied)
};

}  // namespace

// The default certificate is built from this list too, so a domain added here is also covered
// under TLS.
std::vector<std::string> test_service_domains() {
  return {"musicbrainz.test", "coverartarchive.test", "archive.test",
          "wikidata.test",    "wikipedia.test",       "wikimedia.test"};
}

// The roots are plain HTTP; FakeServices::settings turns them into HTTPS when the server has TLS.
service_settings::ServiceSettings test_service_settings() {
  service_settings::ServiceSettings settings;
  settings.allowed_domains = test_service_domains();
  settings.musicbrainz_root = "http://musicbrainz.test/ws/2";
  settings.coverartarchive_root = "http://coverartarchive.test";
  settings.wikidata_query_root = "http://query.wikidata.test";
  settings.wikimedia_upload_root = "http://upload.wikimedia.test";
  settings.wikipedia_root = "http://en.wikipedia.test";
  return settings;
}

// Encodes a small grey image and fills it up to exactly `size` bytes with JPEG comment segments,
// which decoders skip. A size below the bare image's throws.
std::string padded_jpeg(std::size_t size) {
  image::Image pixels{8, 8, std::vector<std::uint8_t>(8 * 8 * 3, 0x80)};
  auto encoded = image::encode_jpeg(pixels, 80, image::ChromaSubsampling::k444);
  require(encoded.has_value(), "encode_jpeg");
  const std::string base(encoded->begin(), encoded->end());
  require(size >= base.size(), "padded_jpeg: size below the bare JPEG's");
  std::size_t padding = size - base.size();
  // Comment segments right after SOI: FF FE, a two-byte length that counts
  // itself, then the text. Each segment is 4 to 65537 bytes.
  std::string segments;
  while (padding >= 4) {
    std::size_t segment = std::min<std::size_t>(padding, 65537);
    // Keeps the rest large enough for a segment of its own. With 65540 bytes to fill, a full 65537
    // would leave 3, so this one shrinks to 65533 and the next takes 7.
    if (padding - segment > 0 && padding - segment < 4) segment -= 4;
    // The length leaves out the two marker bytes. A 4-byte segment has length 2 and no text; a
    // 65537-byte one has 65535, the most two bytes can hold.
    const std::size_t length = segment - 2;
    segments += '\xFF';
    segments += '\xFE';
    segments += static_cast<char>(length >> 8);
    segments += static_cast<char>(length & 0xFF);
    segments.append(length - 2, 'p');
    padding -= segment;
  }
  // Fewer than four bytes left over can only follow the end marker.
  return base.substr(0, 2) + segments + base.substr(2) + std::string(padding, '\0');
}

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // format.
  require(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  char buffer[1 << 16];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // All input is present from the start, so each further round only provides fresh output space.
    // Empty input still gives a complete gzip stream.
    status = deflate(&stream, Z_FINISH);
    require(status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR, "deflate");
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  deflateEnd(&stream);
  return out;
}

FakeRoute redirect_route(std::string host, std::string path_prefix, int status, std::string location) {
  FakeRoute route;
  route.host = std::move(host);
  route.path_prefix = std::move(path_prefix);
  route.status = status;
  route.content_type = "text/html; charset=UTF-8";
  route.body = "<html><head><title>" + std::to_string(status) + " " + reason_of(status) +
               "</title></head><body><a href=\"" + location + "\">" + location + "</a></body></html>\n";
  // Moved only now, because the body above still reads `location`.
  route.headers = {{"Location", std::move(location)}};
  return route;
}

namespace {

// The redirect, the storage address and the image route all take the name from here; if they
// differed, the chain would end in a 404.
std::string cover_art_file(const CoverArtChain& chain) {
  return "mbid-" + chain.release_id + "-24801369517_thumb500.jpg";
}

}  // namespace

std::string cover_art_storage_url(const CoverArtChain& chain) {
  return chain.scheme + "://" + kStorageNode + "/31/items/mbid-" + chain.release_id + "/" + cover_art_file(chain);
}

// Three hops: the cover art host answers 307 to the archive's download path, that answers 302 to
// the storage node, and the storage node serves the image. Add all three routes, as each one leads
// to the next.
std::vector<FakeRoute> cover_art_chain(const CoverArtChain& chain) {
  const std::string download_path = "/download/mbid-" + chain.release_id + "/" + cover_art_file(chain);
  // A protocol-relative address starts with "//" and leaves the client to keep the scheme of the
  // request it just made.
  const std::string download = (chain.protocol_relative ? std::string("//") : chain.scheme + "://") + "archive.test" +
                               download_path;
  // The archive's own redirect is plain text saying where to look.
  FakeRoute archive = redirect_route("coverartarchive.test", "/release/" + chain.release_id + "/front-500", 307,
                                     download);
  archive.content_type = "text/plain; charset=utf-8";
  archive.body = "See: " + download + "\n";
  FakeRoute image;
  image.host = kStorageNode;
  image.path_prefix = "/31/items/mbid-" + chain.release_id + "/" + cover_art_file(chain);
  image.content_type = "image/jpeg";
  image.body = chain.image;
  return {std::move(archive), redirect_route("archive.test", download_path, 302, cover_art_storage_url(chain)),
          std::move(image)};
}

// The first two routes share host and path and differ only in `tls`: the plain request is sent to
// HTTPS on the same path, and the encrypted one to the upload host. The chain can be followed to
// its end only on a server with TLS.
std::vector<FakeRoute> commons_file_path_chain(const std::string& file_name, std::string image) {
  const std::string path = "/wiki/Special:FilePath/" + file_name;
  FakeRoute plain = redirect_route("commons.wikimedia.test", path, 301, "https://commons.wikimedia.test" + path);
  plain.tls = false;
  const std::string upload_path = "/wikipedia/commons/a/ab/" + file_name;
  FakeRoute secure = redirect_route("commons.wikimedia.test", path, 302, "https://upload.wikimedia.test" + upload_path);
  secure.tls = true;
  FakeRoute file;
  file.host = "upload.wikimedia.test";
  file.path_prefix = upload_path;
  file.tls = true;
  file.content_type = "image/jpeg";
  file.body = std::move(image);
  return {std::move(plain), std::move(secure), std::move(file)};
}

struct FakeServices::Impl {
  FakeServicesOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ssl_context = nullptr;
  // Holds ca.pem and must live as long as the server, since clients read the file by its path.
  std::unique_ptr<TempDir> tls_dir;
  std::filesystem::path ca_path;

  // Guards the stop flag, routes, log, observer, connection count, open sockets and worker list.
  // It is never held during network traffic or while the observer runs.
  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<PreparedRoute> routes;
  std::vector<FakeRequest> log;
  std::function<void(const FakeRequest&)> observer;
  int connections = 0;
  // Sockets whose worker has not closed them yet; stop uses the list to wake workers blocked in a
  // read.
  std::vector<int> open_fds;
  // Finished workers stay here as well until stop joins them.
  std::vector<std::thread> threads;
  std::thread acceptor;

  bool is_stopping() {
    std::lock_guard<std::mutex> hold(mutex);
    return stopping;
  }

  // Sleeps up to `duration`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> hold(mutex);
    return !stop_cv.wait_for(hold, duration, [&] { return stopping; });
  }

  // Makes a fresh CA and a server certificate signed by it. Only the CA's certificate is written
  // to disk, for clients to verify against; the keys stay in memory.
  void make_tls() {
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    require(ca_key && server_key, "EVP_EC_gen");
    Cert ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, "Velquin Test CA", {}, true);
    std::vector<std::string> names = options.certificate_names;
    if (names.empty()) {
      for (const auto& domain : test_service_domains()) {
        names.push_back(domain);
        names.push_back("*." + domain);
      }
      // A wildcard covers one label only; the storage node is deeper.
      names.emplace_back(kStorageNode);
    }
    // The first name also becomes the common name. The list cannot be empty here, because the
    // defaults fill in for an empty option.
    Cert server = make_certificate(server_key.get(), ca_key.get(), ca.get(), names.front(), names, false);

    tls_dir = std::make_unique<TempDir>();
    ca_path = tls_dir->path() / "ca.pem";
    FILE* file = std::fopen(ca_path.c_str(), "w");
    require(file != nullptr, "write ca.pem");
    PEM_write_X509(file, ca.get());
    std::fclose(file);

    ssl_context = SSL_CTX_new(TLS_server_method());
    require(ssl_context != nullptr, "SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ssl_context, TLS1_2_VERSION);
    // The TLS context keeps its own references, so the key and certificate objects may go at the
    // end of this function.
    require(SSL_CTX_use_certificate(ssl_context, server.get()) == 1, "use certificate");
    require(SSL_CTX_use_PrivateKey(ssl_context, server_key.get()) == 1, "use key");
  }

  void listen_on_loopback() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listen_fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, so several servers can run side by side;
    // getsockname then tells which one it was.
    address.sin_port = 0;
    require(::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    require(::listen(listen_fd, 64) == 0, "listen");
    socklen_t length = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }

  void accept_loop() {
    while (!is_stopping()) {
      pollfd waiting{listen_fd, POLLIN, 0};
      // Waiting in 50 ms steps lets the loop notice the stop flag even when no client connects.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The stop check and the registration happen under one lock. Either stop finds this socket
      // in the list and shuts it down, or this loop sees the flag and closes it; no worker is left
      // waiting on a socket stop does not know.
      std::lock_guard<std::mutex> hold(mutex);
      if (stopping) {
        ::close(fd);
        break;
      }
      const int number = ++connections;
      open_fds.push_back(fd);
      threads.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Whether the client opens with a TLS handshake record (its first byte
  // 0x16); false when it closes first or the server stops.
  bool starts_with_handshake(int fd) {
    while (!is_stopping()) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      unsigned char byte = 0;
      // Peeking leaves the byte in the socket for whichever reader comes next. A plain request
      // starts with a letter, such as 0x47 for the G of GET, so it cannot be mistaken for a
      // handshake.
      return ::recv(fd, &byte, 1, MSG_PEEK) == 1 && byte == 0x16;
    }
    return false;
  }

  void serve(int fd, int number) {
    SSL* ssl = nullptr;
    if (ssl_context != nullptr && starts_with_handshake(fd)) {
      ssl = SSL_new(ssl_context);
      SSL_set_fd(ssl, fd);
      // A failed handshake, for example from a client that does not accept the CA, ends the
      // connection without a log entry, though it has already been counted.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
        finish(fd);
        return;
      }
    }
    {
      // This scope ends before finish is called, so the TLS object is freed while its socket is
      // still open.
      Connection connection(fd, ssl);
      // Carries bytes read past one head over to the next round, so a request sent early is not
      // lost.
      std::string pending;
      // One request after another on the same connection, until either side
      // closes it.
      while (auto head = read_head(connection, pending)) {
        if (!answer(connection, fd, number, ssl != nullptr, *head)) break;
      }
      if (ssl != nullptr) SSL_shutdown(ssl);
    }
    finish(fd);
  }

  void finish(int fd) {
    // Removing and closing under one lock matters: once closed, the number can be reused by a new
    // connection, and stop must not find the old entry.
    std::lock_guard<std::mutex> hold(mutex);
    std::erase(open_fds, fd);
    ::close(fd);
  }

  // The next request head (up to the blank line), or nothing at the end.
  std::optional<std::string> read_head(Connection& connection, std::string& pending) {
    char buffer[8192];
    while (pending.find("\r\n\r\n") == std::string::npos) {
      // Gives up on a client that sends more than 1 MiB without a blank line.
      if (pending.size() > (1 << 20)) return std::nullopt;
      const std::size_t n = connection.read(buffer, sizeof buffer);
      if (n == 0) return std::nullopt;
      pending.append(buffer, n);
    }
    // The 4 takes in the blank line, so the head ends with it and the remainder starts at the next
    // request.
    const auto end = pending.find("\r\n\r\n") + 4;
    std::string head = pending.substr(0, end);
    pending.erase(0, end);
    return head;
  }

  static FakeRequest parse_request(std::string_view head, int number, bool tls) {
    FakeRequest request;
    request.arrival = Clock::now();
    request.connection = number;
    request.tls = tls;
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    request.method = std::string(request_line.substr(0, first_space));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a". With
    // fewer than two spaces the target stays empty.
    if (first_space != std::string_view::npos && last_space > first_space) {
      request.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
    }
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
      const auto colon = line.find(':');
      // Also skips the empty line that ends the head.
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(line.substr(0, colon));
      const std::string value = trim(line.substr(colon + 1));
      // Values are collected rather than overwritten, so a test can see a header that was sent
      // twice or not at all.
      if (name == "host") request.hosts.push_back(value);
      if (name == "user-agent") request.user_agents.push_back(value);
      if (name == "accept") request.accepts.push_back(value);
      if (name == "accept-encoding") request.accept_encodings.push_back(value);
    }
    return request;
  }

  static std::string host_without_port(const FakeRequest& request) {
    if (request.hosts.empty()) return {};
    const std::string& host = request.hosts.front();
    // Cuts the port, so "archive.test:8080" matches routes for "archive.test"; without a colon the
    // whole host is kept.
    return host.substr(0, host.find(':'));
  }

  // Returns a copy, so the answer can be sent without the lock while the test replaces routes.
  std::optional<PreparedRoute> route_for(const FakeRequest& request) {
    const std::string host = host_without_port(request);
    std::lock_guard<std::mutex> hold(mutex);
    const PreparedRoute* best = nullptr;
    for (const auto& candidate : routes) {
      if (candidate.route.host != host || !request.target.starts_with(candidate.route.path_prefix)) continue;
      if (candidate.route.tls && *candidate.route.tls != request.tls) continue;
      // The longest matching prefix wins: "/release/abc" beats "/release/". At equal length the
      // route added later wins, which matters when one route names a scheme and the other does
      // not.
      if (best == nullptr || candidate.route.path_prefix.size() >= best->route.path_prefix.size()) best = &candidate;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  }

  // Answers one request; false when the connection must end.
  bool answer(Connection& connection, int fd, int number, bool tls, const std::string& head) {
    FakeRequest request = parse_request(head, number, tls);
    std::function<void(const FakeRequest&)> notify;
    {
      std::lock_guard<std::mutex> hold(mutex);
      // Logged before anything is sent, so a client that has its answer can rely on the request
      // being in the log.
      log.push_back(request);
      notify = observer;
    }
    // Runs without the lock, so the observer may call back into the server. It comes before the
    // route lookup, so a route it adds can already serve this very request.
    if (notify) notify(request);

    std::optional<PreparedRoute> found = route_for(request);
    if (!found) {
      const std::string not_found = "not found";
      // The connection stays open after a 404, ready for the next request.
      return connection.write_all("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
                                  std::to_string(not_found.size()) + "\r\n\r\n" + not_found);
    }
    const FakeRoute& route = found->route;
    const std::string& body = found->body;
    // A pause broken off by the stop ends the connection without an answer.
    if (route.delay.count() > 0 && !pause(route.delay)) return false;
    if (route.no_answer) {
      wait_for_client_to_leave(fd);
      return false;
    }

    std::string response = "HTTP/1.1 " + std::to_string(route.status) + " " + reason_of(route.status) + "\r\n";
    if (route.content_type) response += "Content-Type: " + *route.content_type + "\r\n";
    if (route.gzip) response += "Content-Encoding: gzip\r\n";
    for (const auto& [name, value] : route.headers) response += name + ": " + value + "\r\n";
    // An explicit length replaces the real one. Otherwise the full body size is announced even if
    // less is sent below, which is how a client notices a cut or stalled transfer.
    const std::uint64_t announced = route.content_length.value_or(body.size());
    response += "Content-Length: " + std::to_string(announced) + "\r\n\r\n";
    if (!connection.write_all(response)) return false;

    // Sends the first part and closes. A value beyond the body's end sends all of it, and the
    // connection closes even so.
    if (route.cut_after) {
      (void)connection.write_all(std::string_view(body).substr(0, *route.cut_after));
      return false;
    }
    if (route.stall_after) {
      // Waits only if the first part went out; otherwise the client has already gone.
      if (connection.write_all(std::string_view(body).substr(0, *route.stall_after))) wait_for_client_to_leave(fd);
      return false;
    }
    if (!connection.write_all(body)) return false;
    // A Content-Length that does not match the body breaks the framing.
    return announced == body.size();
  }

  // Holds the connection open until the peer closes it or the server stops.
  void wait_for_client_to_leave(int fd) {
    while (!is_stopping()) {
      pollfd waiting{fd, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      char byte;
      // Zero means the peer closed, a negative result an error. Peeking leaves sent bytes unread,
      // so poll keeps reporting them and the pause below prevents a tight loop.
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      if (!pause(std::chrono::milliseconds(50))) return;
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      stopping = true;
      // Shutting down wakes blocked reads and writes but does not free the number; closing remains
      // the worker's task.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv.notify_all();
    // The acceptor goes first, as it is the only one that adds workers; after this the list cannot
    // grow.
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> hold(mutex);
      // Workers are moved out and joined without the lock, because each needs it in finish and
      // would otherwise wait forever.
      workers.swap(threads);
    }
    for (auto& worker : workers) worker.join();
    if (listen_fd >= 0) ::close(listen_fd);
    // Freed only after the joins, since workers use the context for their handshakes.
    if (ssl_context != nullptr) SSL_CTX_free(ssl_context);
  }
};

FakeServices::FakeServices(FakeServicesOptions options) : impl_(std::make_unique<Impl>()) {
  // A client that leaves mid-answer must not end the test through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  // Certificates and port must be ready before the acceptor starts, because the threads read them
  // without the lock.
  if (impl_->options.tls) impl_->make_tls();
  impl_->listen_on_loopback();
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeServices::~FakeServices() { impl_->stop(); }

std::uint16_t FakeServices::port() const { return impl_->port; }

void FakeServices::add_route(FakeRoute route) {
  PreparedRoute prepared;
  // The body comes from the first source that is set: the text, the file, then the generated
  // image. With none of them it is empty.
  if (!route.body.empty()) {
    prepared.body = route.body;
  } else if (!route.body_file.empty()) {
    prepared.body = read_file(route.body_file);
  } else if (route.generated_jpeg) {
    prepared.body = padded_jpeg(*route.generated_jpeg);
  }
  // Compressed once here, so every answer sends the same bytes and the length counts the packed
  // size.
  if (route.gzip) prepared.body = gzip(prepared.body);
  prepared.route = std::move(route);
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // A route with the same host, prefix and scheme choice replaces the old one, so a test can
  // change an answer midway. One that differs only in scheme stays beside it.
  std::erase_if(impl_->routes, [&](const PreparedRoute& existing) {
    return existing.route.host == prepared.route.host && existing.route.path_prefix == prepared.route.path_prefix &&
           existing.route.tls == prepared.route.tls;
  });
  impl_->routes.push_back(std::move(prepared));
}

std::vector<FakeRequest> FakeServices::requests() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->log;
}

// Works on the copy that requests returns, so it needs no lock of its own and can move entries
// out.
std::vector<FakeRequest> FakeServices::requests_to(const std::string& host) const {
  std::vector<FakeRequest> matching;
  for (auto& request : requests()) {
    if (Impl::host_without_port(request) == host) matching.push_back(std::move(request));
  }
  return matching;
}

// Empties the log only; the connection count and the numbering go on.
void FakeServices::clear_requests() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->log.clear();
}

int FakeServices::connections() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->connections;
}

// Replaces the observer; an empty function turns it off. A request already being handled may still
// call the previous one, as it works with a copy.
void FakeServices::on_request(std::function<void(const FakeRequest&)> observer) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->observer = std::move(observer);
}

service_settings::ServiceSettings FakeServices::settings() const {
  auto settings = test_service_settings();
  // In curl's connect-to form, empty host and port fields match every request, so all test domains
  // reach this server while the Host header keeps the original name. The proxy exception below
  // keeps a proxy from the environment out of the way.
  settings.connect_to = "::127.0.0.1:" + std::to_string(impl_->port);
  settings.no_proxy = "*";
  if (impl_->options.tls) {
    settings.ca_file = impl_->ca_path.string();
    for (std::string* root : {&settings.musicbrainz_root, &settings.coverartarchive_root, &settings.wikidata_query_root,
                              &settings.wikimedia_upload_root, &settings.wikipedia_root}) {
      // Replaces the leading "http" of each root with "https" and leaves the rest, so the roots
      // must start out as plain HTTP.
      root->replace(0, 4, "https");
    }
  }
  return settings;
}

// Empty when the server runs without TLS.
std::filesystem::path FakeServices::ca_file() const { return impl_->ca_path; }

}  // namespace velquin::testing
