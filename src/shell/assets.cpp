/*
 * Maps a page address to an embedded file and unpacks that file. resolve checks scheme and host,
 * cuts off query and fragment, decodes the path and tries candidates through AssetTable::find. The
 * entry it returns can go to content_type and decompress. Entries are handed out as pointers into
 * the table's array, so they last only as long as that array.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>

namespace velquin::assets {
namespace {

// Gives -1 for a character that is no hex digit, which percent_decode takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  for (const AssetEntry& entry : entries_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%41" becomes 4 * 16 + 1 = 65, "A". The digits are then skipped, so decoding happens once:
      // "%2541" gives "%41".
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Catches a plain NUL as well as one written "%00".
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

const AssetEntry* resolve(const AssetTable& table, std::string_view uri) {
  constexpr std::string_view kPrefix = "solvaret://";
  if (!uri.starts_with(kPrefix)) return nullptr;
  uri.remove_prefix(kPrefix.size());
  const size_t authority_end = uri.find_first_of("/?#");
  // The whole authority is compared, so a port or a user name before the host makes it fail.
  if (uri.substr(0, authority_end) != "localhost") return nullptr;
  // An address ending at the host has no path; remove_prefix with npos would be undefined, so the
  // rest is emptied by hand.
  if (authority_end == std::string_view::npos) {
    uri = {};
  } else {
    uri.remove_prefix(authority_end);
  }
  // The cut comes before decoding, so an escaped "%3F" stays part of the path instead of starting
  // a query.
  auto decoded = percent_decode(uri.substr(0, uri.find_first_of("?#")));
  if (!decoded) return nullptr;
  std::string path = std::move(*decoded);
  if (path.ends_with('/')) path.pop_back();
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // Order matters, as the first hit wins: "/albums/" tries "/albums", "/albums.html",
  // "/albums/index.html", then the page. A missing script or image therefore also answers with the
  // page, not with nullptr.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    if (const AssetEntry* entry = table.find(candidate)) return entry;
  }
  return nullptr;
}

std::string_view content_type(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"},   {".css", "text/css"},
      {".png", "image/png"},   {".svg", "image/svg+xml"},  {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"},   {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},  {".txt", "text/plain"},     {".map", "application/json"},
  };
  for (const Kind& kind : kKinds) {
    // The comparison is case-sensitive: "a.PNG" gets the fallback type.
    if (path.ends_with(kind.extension)) return kind.type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.raw_size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out. A raw_size too small
  // makes the decoder fail; one too large shows up as a difference below.
  size_t decoded_size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(entry.size, entry.data, &decoded_size,
                                                             reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.raw_size) {
    return Err("embedded file " + std::string(entry.path) + " does not decompress");
  }
  return out;
}

}  // namespace velquin::assets
