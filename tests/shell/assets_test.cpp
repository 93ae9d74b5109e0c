/*
 * Exercises the way from a request address to an asset and from an asset's stored bytes to its
 * content. The lookup tests use a small table made by hand, so they turn on paths alone. The tests
 * on the embedded table decompress real entries and search the text, which ties them to how the
 * front end was bundled. Percent escapes get a test of their own, because lookup cases also rely
 * on them being decoded or refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/assets.h"

namespace velquin::assets {
namespace {

// An array needs at least one element, so the entries point at one byte and give zero for their
// numbers.
const unsigned char kNoBytes[] = {0};

AssetTable sample_table() {
  // Static, so the entries outlive the call whether or not the table copies them.
  static const AssetEntry entries[] = {
      {"/index.html", kNoBytes, 0, 0},  {"/assets/index-1a.js", kNoBytes, 0, 0}, {"/assets/a b.css", kNoBytes, 0, 0},
      {"/assets/x.js", kNoBytes, 0, 0}, {"/docs.html", kNoBytes, 0, 0},          {"/guide/index.html", kNoBytes, 0, 0},
      {"/logo.png", kNoBytes, 0, 0},
  };
  return AssetTable(entries);
}

TEST(AssetLookup, PathsQueriesFallbacksAndHosts) {
  const AssetTable table = sample_table();
  struct Case {
    const char* uri;
    const char* found;  // nullptr: not found
  };
  // An address without an entry of its own still finds a page: "/docs" leads to "/docs.html",
  // "/guide/" to "/guide/index.html", and "/devices" falls back to "/index.html", as does a
  // missing script. A bad escape, a NUL, or another scheme, host, user part or port gets no such
  // fallback and yields nullptr.
  const Case cases[] = {
      {"solvaret://localhost", "/index.html"},
      {"solvaret://localhost/", "/index.html"},
      {"solvaret://localhost/devices", "/index.html"},
      {"solvaret://localhost/playlists?open=3", "/index.html"},
      {"solvaret://localhost/logo.png?v=2#top", "/logo.png"},
      {"solvaret://localhost/assets/a%20b.css", "/assets/a b.css"},
      {"solvaret://localhost/assets/x.js/", "/assets/x.js"},
      {"solvaret://localhost/docs", "/docs.html"},
      {"solvaret://localhost/guide/", "/guide/index.html"},
      {"solvaret://localhost/assets/missing.js", "/index.html"},
      {"solvaret://localhost/assets/%zz.js", nullptr},
      {"solvaret://localhost/a%00b", nullptr},
      {"solvaret://evil/", nullptr},
      {"solvaret://localhost.evil/", nullptr},
      {"solvaret://evil@localhost/", nullptr},
      {"solvaret://localhost:8080/", nullptr},
      {"https://localhost/", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const AssetEntry* entry = resolve(table, c.uri);
    if (c.found == nullptr) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->path, c.found);
    }
  }
  // With no "/index.html" in the table the fallback has nothing to give, so an unknown path finds
  // no entry.
  static const AssetEntry without_page[] = {{"/logo.png", kNoBytes, 0, 0}};
  EXPECT_EQ(resolve(AssetTable(without_page), "solvaret://localhost/devices"), nullptr);
}

TEST(AssetLookup, ContentTypeByExtension) {
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/assets/index-1a.js"), "text/javascript");
  EXPECT_EQ(content_type("/assets/style-2b.css"), "text/css");
  EXPECT_EQ(content_type("/logo.png"), "image/png");
  EXPECT_EQ(content_type("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type("/data.bin"), "application/octet-stream");
  EXPECT_EQ(content_type("/noextension"), "application/octet-stream");
}

// The table built from the front end: every entry decodes to its size, and
// the page is as the policy needs it.
TEST(EmbeddedAssets, DecodeToTheirRawSize) {
  const AssetTable& table = embedded();
  ASSERT_NE(table.find("/index.html"), nullptr);
  ASSERT_NE(table.find("/logo.png"), nullptr);
  for (const AssetEntry& entry : table.entries()) {
    SCOPED_TRACE(std::string(entry.path));
    auto raw = decompress(entry);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->size(), entry.raw_size);
  }
  // Changes a copy, so the shared table stays as it is. A recorded size one byte above what the
  // data decodes to must be an error, not a short result.
  AssetEntry broken = *table.find("/index.html");
  broken.raw_size += 1;
  EXPECT_FALSE(decompress(broken));
}

TEST(EmbeddedAssets, OneStylesheetAndTheBridgeModulesAsChunksOfTheirOwn) {
  const AssetTable& table = embedded();
  std::vector<std::string> stylesheets;
  std::string entry_chunk_path;
  const std::string page = *decompress(*table.find("/index.html"));
  for (const AssetEntry& entry : table.entries()) {
    if (entry.path.ends_with(".css")) stylesheets.emplace_back(entry.path);
    // The text after "index-" is left open and the path found is kept, since the page and chunk
    // checks below need the exact name.
    if (entry.path.starts_with("/assets/index-") && entry.path.ends_with(".js")) entry_chunk_path = entry.path;
  }
  EXPECT_EQ(stylesheets.size(), 1u);
  ASSERT_FALSE(entry_chunk_path.empty());
  EXPECT_NE(page.find("src=\"" + entry_chunk_path + "\""), std::string::npos) << page;
  // No inline script: the policy would refuse it.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  const std::string entry_chunk = *decompress(*table.find(entry_chunk_path));
  struct Module {
    const char* prefix;
    const char* own_text;  // text that only this module holds
  };
  const Module modules[] = {
      {"/assets/command-", "The answer could not be read from the desktop shell"},
      {"/assets/event-", "__unlisten"},
      {"/assets/dialog-", "__dialog"},
  };
  for (const Module& module : modules) {
    SCOPED_TRACE(module.prefix);
    const AssetEntry* chunk = nullptr;
    for (const AssetEntry& entry : table.entries()) {
      if (entry.path.starts_with(module.prefix)) chunk = &entry;
    }
    // Stops here if no chunk has the prefix, since the next check dereferences the pointer.
    ASSERT_NE(chunk, nullptr);
    EXPECT_NE(decompress(*chunk)->find(module.own_text), std::string::npos);
    // Found in its own chunk and absent from the entry chunk: together these show that the module
    // was split off and not bundled twice.
    EXPECT_EQ(entry_chunk.find(module.own_text), std::string::npos);
    // Loaded on first use only: the page does not name it.
    EXPECT_EQ(page.find(std::string(chunk->path)), std::string::npos);
  }
}

TEST(PercentDecode, EscapesAndErrors) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  // Three escapes give the three UTF-8 bytes of one character, so decoding works byte by byte.
  EXPECT_EQ(percent_decode("/%e2%82%ac"), "/\xe2\x82\xac");
  // An escape cut short, a digit that is not hexadecimal or an encoded NUL refuses the whole text;
  // no partly decoded path comes back.
  EXPECT_EQ(percent_decode("/a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%g0"), std::nullopt);
  EXPECT_EQ(percent_decode("/a%00"), std::nullopt);
}

}  // namespace
}  // namespace velquin::assets
