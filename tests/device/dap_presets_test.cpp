/*
 * Exercises the table of player presets from three sides: the shared PRESETS list, lookup by id
 * through get_preset, and the reader parse_catalog that turns JSON text into rows. The first tests
 * pin exact contents, because the table is data and a slip in one row would otherwise go
 * unnoticed. The reader tests either alter the embedded text from document() or pass small
 * handwritten catalogues, and they look at the error text as well as at success. PRESETS is parsed
 * on first use and shared by the whole process, so the test of that first use runs in a child
 * process.
 */
#include "device/dap_presets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velquin::dap_presets {
namespace {

using Formats = std::vector<std::string>;

TEST(DapPresets, ListHasFortyRowsInDocumentOrder) {
  ASSERT_EQ(PRESETS.size(), 40u);
  EXPECT_EQ(PRESETS[0].id, "fiio_m11_plus");
  EXPECT_EQ(PRESETS[18].id, "astell_kern_ka17");
  EXPECT_EQ(PRESETS[18].model, "AK PA10");
  EXPECT_EQ(PRESETS[34].id, "apple_ipod_classic");
  EXPECT_EQ(PRESETS[39].id, "generic_hifi_dap");

  // Each comparison below adds 0 or 1, so these become counts of matching rows.
  std::size_t high = 0, medium = 0, low = 0, music_template = 0, flac = 0, mp3 = 0, aac = 0;
  std::vector<std::string> ids;
  for (const DapPreset& preset : PRESETS) {
    high += preset.confidence == "high";
    medium += preset.confidence == "medium";
    low += preset.confidence == "low";
    music_template += preset.folder_template == "Music/{artist}/{album}";
    flac += preset.transcode_target == "flac";
    mp3 += preset.transcode_target == "mp3";
    aac += preset.transcode_target == "aac";
    // A row whose transcode target is not among its own supported formats would have files
    // converted into something the row says the player cannot play.
    EXPECT_NE(std::find(preset.supported_formats.begin(), preset.supported_formats.end(), preset.transcode_target),
              preset.supported_formats.end())
        << preset.id;
    ids.push_back(preset.id);
  }
  // The three counts add up to 40, the number of rows, so this also shows that no row carries
  // another confidence word. The same holds for the transcode targets, 32 + 4 + 4.
  EXPECT_EQ(std::tuple(high, medium, low), std::tuple(30u, 8u, 2u));
  EXPECT_EQ(music_template, 10u);
  EXPECT_EQ(std::tuple(flac, mp3, aac), std::tuple(32u, 4u, 4u));
  // adjacent_find only sees neighbours, so equal ids must be sorted next to each other first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "ids are unique";
}

TEST(DapPresets, FirstAndLastRowsEveryField) {
  // The fields are filled by position: id, brand, model, formats, transcode target, folder
  // template, confidence. Reordering the struct's text members would still compile but put values
  // in the wrong places.
  const DapPreset first{
      "fiio_m11_plus", "FiiO",
      "M11 Plus",      Formats{"mp3", "flac", "m4a", "aac", "ogg", "wav", "aiff", "wma", "ape", "dsd"},
      "flac",          "{artist}/{album}",
      "high"};
  const DapPreset last{"generic_hifi_dap",
                       "Generic",
                       "Hi-Fi DAP (most modern players)",
                       Formats{"mp3", "flac", "m4a", "aac", "ogg", "wav", "aiff", "wma", "ape"},
                       "flac",
                       "{artist}/{album}",
                       "low"};
  // The lookup result is compared directly with a plain row, so an id that is not found fails here
  // too.
  EXPECT_EQ(get_preset("fiio_m11_plus"), first);
  EXPECT_EQ(get_preset("generic_hifi_dap"), last);
  const DapPreset ipod{
      "apple_ipod_classic",     "Apple", "iPod Classic", Formats{"mp3", "m4a", "aac", "wav", "aiff"}, "aac",
      "Music/{artist}/{album}", "high"};
  EXPECT_EQ(get_preset("apple_ipod_classic"), ipod);
  EXPECT_EQ(get_preset("astell_kern_sp3000")->brand, "Astell&Kern");
}

TEST(DapPresets, LookupIsByteForByte) {
  // Near misses in letter case, in spaces before and after, and a bare prefix: none may be
  // forgiven by the lookup.
  for (const char* id : {"FiiO_M11_Plus", " fiio_m11_plus", "fiio_m11_plus ", "", "fiio_m11"}) {
    EXPECT_FALSE(get_preset(id)) << "'" << id << "'";
  }
  // The explicit length 14 takes in the NUL after the 13 visible characters. Built from a plain C
  // string, the view would stop before it and match.
  EXPECT_FALSE(get_preset(std::string_view("fiio_m11_plus\0", 14)));
}

TEST(DapPresets, AnswersAreIndependentCopies) {
  auto preset = get_preset("fiio_m7");
  ASSERT_TRUE(preset);
  // Both the looked-up row and the copied list are changed, then the originals are read again: a
  // result sharing storage with the table would show 0 formats instead of 9.
  preset->supported_formats.clear();
  preset->id = "changed";
  std::vector<DapPreset> list = PRESETS;
  list[0].model = "changed";
  EXPECT_EQ(get_preset("fiio_m7")->supported_formats.size(), 9u);
  EXPECT_EQ(PRESETS[0].model, "M11 Plus");
}

TEST(DapPresets, JsonKeysInFieldOrder) {
  // The whole text is compared, so key order and the absence of spaces are fixed along with the
  // values.
  EXPECT_EQ(json::dump(to_json(PRESETS[38])),
            R"({"id":"generic_mp3_player","brand":"Generic","model":"Basic MP3 Player",)"
            R"("supported_formats":["mp3","wav","wma"],"transcode_target":"mp3",)"
            R"("folder_template":"Music/{artist}/{album}","confidence":"low"})");
}

TEST(DapPresets, EmbeddedDocumentIsTheSourceFileByteForByte) {
  const std::string_view text = document();
  EXPECT_EQ(text.size(), 11732u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The character before the final newline must not be a newline, so the text ends in exactly one.
  EXPECT_NE(text.substr(text.size() - 2, 1), "\n");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"presets\": [\n    {\n      \"id\": \"fiio_m11_plus\",\n"));
  EXPECT_NE(text.find("      \"supported_formats\": [\"mp3\", \"wav\", \"wma\"],\n"), std::string_view::npos);
  // Binary mode keeps line endings as they are on disk. If the file cannot be opened, the bytes
  // stay empty and the comparison fails.
  std::ifstream source(VELQUIN_SOURCE_DIR "/src/device/dap_presets.json", std::ios::binary);
  std::ostringstream bytes;
  bytes << source.rdbuf();
  EXPECT_EQ(bytes.str(), text);
}

// First use is once per process: in a run of the whole binary another test
// has parsed the catalogue already. The check runs in a process of its own,
// a fresh start of this binary ("threadsafe" death tests re-execute it), so
// it sees the first use whatever ran before it.
TEST(DapPresets, TwoThreadsOnFirstUseBothGetTheFullListAndParseOnce) {
  // The style is global to the process, so it is put back at the end for the tests that follow.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::size_t before = parse_count_for_testing();
        std::size_t seen[2] = {};
        std::thread a([&] { seen[0] = PRESETS.size(); });
        std::thread b([&] { seen[1] = get_preset("generic_hifi_dap") ? PRESETS.size() : 0; });
        a.join();
        b.join();
        const std::size_t parses = parse_count_for_testing();
        std::fprintf(stderr, "parses before %zu, after %zu; seen %zu and %zu\n", before, parses, seen[0], seen[1]);
        std::exit(before == 0 && parses == 1 && seen[0] == 40 && seen[1] == 40 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "parses before 0, after 1; seen 40 and 40");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(DapPresetReader, VersionIsNotReadAndUnknownKeysAreSkipped) {
  std::string text(document());
  // The 12 characters replaced are exactly `"version": 1`. The new value has a wrong type for a
  // version and nests an array, so the reader must skip a whole value, not just one token.
  text.replace(text.find("\"version\": 1"), 12, "\"version\": {\"any\": [1.5]}, \"extra\": null");
  auto catalog = parse_catalog(text);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->presets, static_cast<const std::vector<DapPreset>&>(PRESETS));
}

TEST(DapPresetReader, AcceptsObjectInAnyOrderAndSevenElementArray) {
  const DapPreset expected{"x", "B", "M", Formats{"mp3"}, "mp3", "{artist}/{album}", "low"};
  // The same row twice: once as an object with its keys reversed and one unknown key, once as an
  // array whose seven values go by position.
  const char* accepted[] = {
      R"({"presets": [{"confidence": "low", "folder_template": "{artist}/{album}", "transcode_target": "mp3",
          "supported_formats": ["mp3"], "model": "M", "brand": "B", "id": "x", "note": {"a": 1}}]})",
      R"({"presets": [["x", "B", "M", ["mp3"], "mp3", "{artist}/{album}", "low"]]})",
  };
  for (const char* text : accepted) {
    auto catalog = parse_catalog(text);
    ASSERT_TRUE(catalog) << catalog.error();
    ASSERT_EQ(catalog->presets.size(), 1u);
    EXPECT_EQ(catalog->presets[0], expected);
  }
}

TEST(DapPresetReader, RefusesMalformedPresets) {
  struct Case {
    const char* name;
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"doubled key",
       R"({"presets": [{"id": "x", "id": "y", "brand": "B", "model": "M", "supported_formats": [],
           "transcode_target": "t", "folder_template": "f", "confidence": "c"}]})",
       "duplicate field `id` at line 1"},
      {"missing key",
       R"({"presets": [{"id": "x", "brand": "B", "model": "M", "supported_formats": [],
           "transcode_target": "t", "folder_template": "f"}]})",
       "missing field `confidence` at line 2"},
      {"array of six", R"({"presets": [["x", "B", "M", [], "t", "f"]]})", "invalid length 6"},
      {"array of eight", R"({"presets": [["x", "B", "M", [], "t", "f", "c", "d"]]})", "invalid length"},
      {"number for text", R"({"presets": [[1, "B", "M", [], "t", "f", "c"]]})", "invalid type: integer `1`"},
      {"no presets", R"({"version": 1})", "missing field `presets`"},
      {"presets twice", R"({"presets": [], "presets": []})", "duplicate field `presets`"},
      {"top level array", R"([])", "invalid type: sequence"},
      {"trailing garbage", R"({"presets": []} x)", "line 1, column"},
      {"syntax error", "{\"presets\": [\n  {]}", "line 2, column"},
  };
  for (const auto& c : cases) {
    auto catalog = parse_catalog(c.text);
    ASSERT_FALSE(catalog) << c.name;
    EXPECT_NE(catalog.error().find(c.error_part), std::string::npos) << c.name << ": " << catalog.error();
  }
}

}  // namespace
}  // namespace velquin::dap_presets
