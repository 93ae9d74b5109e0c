#pragma once
// The page's files, built into the executable: each is Brotli-compressed and
// found by its path ("/index.html", "/assets/index-1a2b.js", "/logo.png").
// The table itself is generated at build time from the front end's output.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velquin::assets {

struct AssetEntry {
  std::string_view path;  // begins with '/'
  const unsigned char* data;
  std::size_t size;      // compressed bytes
  std::size_t raw_size;  // bytes after decompression
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> entries) : entries_(entries) {}
  // Exact lookup of a path; nullptr when absent.
  const AssetEntry* find(std::string_view path) const;
  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The table generated from the front end's build.
const AssetTable& embedded();

// The entry that answers a page address "solvaret://localhost/PATH?QUERY":
// only the host "localhost" is served; the path is percent-decoded, one
// trailing "/" dropped, the root means "/index.html"; then the path is tried
// as it is, with ".html", with "/index.html", and at last "/index.html"
// itself, so every route of the page loads the page on a reload. nullptr for
// another host, a malformed address or a table without the page.
const AssetEntry* resolve(const AssetTable& table, std::string_view uri);

// The content type of a file by its extension; scripts are
// "text/javascript", which module scripts require.
std::string_view content_type(std::string_view path);

// The entry's bytes decompressed, exactly raw_size of them.
Result<std::string> decompress(const AssetEntry& entry);

// Percent-decodes a path; nullopt for a broken escape or a decoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace velquin::assets
