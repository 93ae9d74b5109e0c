/*
 * Pins the exact JSON text that the job and device records turn into, and the reading of a stored
 * format list. A record goes through to_json to a Json value and json::dump to bytes, while
 * to_json_text gives the text in one call; decode_format_list goes the other way, from stored text
 * to strings. Comparing whole byte strings makes key order, nulls, spacing and escapes part of the
 * contract. The records are filled by position, so reordering the fields of a struct changes which
 * key a value lands under. The tests share no state and can run in any order.
 */
#include "library/job_models.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velquin::models {
namespace {

using Strings = std::vector<std::string>;

// Decoding has no error result: damaged text, a wrong JSON type and a real empty array come back
// as the same empty list, so a caller can't tell them apart. Nothing is salvaged either, as
// "[\"mp3\", 5]" gives no formats rather than just mp3.
TEST(FormatList, DecodesOnlyAWholeArrayOfStrings) {
  struct Case {
    // A std::string, not a C string, so that the last row can carry a NUL byte: seven characters
    // of valid array plus the NUL make the length 8.
    std::string text;
    Strings formats;
  };
  // Space, tab, carriage return and newline around the array are accepted, while a vertical tab, a
  // NUL, a second array or a comment spoils it. Strings inside a good array come back untouched:
  // case, surrounding spaces, empty strings and duplicates stay, so " mp3 " and two "mp3" give
  // three entries.
  const Case cases[] = {
      {"[]", {}},
      {R"(["mp3","flac"])", {"mp3", "flac"}},
      {"mp3,flac", {}},
      {R"(["mp3", 5])", {}},  // one bad element drops the whole list
      {R"(["MP3", "mp3"])", {"MP3", "mp3"}},
      {"[\"mp3\"]\n", {"mp3"}},
      {"[\"mp3\"]x", {}},
      {"[\"mp3\"]\v", {}},
      {"\xEF\xBB\xBF[\"mp3\"]", {}},  // a byte-order mark is damage, not white space
      {" \t[\"a\"]\r\n", {"a"}},
      {R"("mp3")", {}},
      {"null", {}},
      {"{}", {}},
      {R"({"0": "mp3"})", {}},
      {R"([["mp3"]])", {}},
      {R"(["mp3"] ["flac"])", {}},
      {R"(["", ""])", {"", ""}},
      {R"([" mp3 ", "mp3", "mp3"])", {" mp3 ", "mp3", "mp3"}},
      {"[\"mp\xFF\"]", {}},  // invalid UTF-8 inside a string
      {"[\"mp3\" /* c */]", {}},
      {"", {}},
      {std::string("[\"mp3\"]\0", 8), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_format_list(c.text), c.formats);
  }
}

// The keys are not in alphabetical order, so a Json type that sorts its keys would fail here. An
// absent optional must still write its key with null; leaving the key out changes the bytes too.
TEST(JobRecordJson, EveryKeyInOrderWithNulls) {
  struct Case {
    const char* name;
    json::Json value;
    const char* bytes;
  };
  // The counts agree with each other: processed 4 is one each of fixed, skipped, needs review and
  // failed, out of 3 albums and 2 artists. The quotes in the current item need escaping in the
  // output.
  ArtFixProgress working{3, 2, 4, 1, 1, 1, 1, "Band - \"Live\"", "albums", std::nullopt};
  const Case cases[] = {
      {"profile without preset",
       to_json(DeviceProfile{1, "Player", "/Volumes/P", {}, "{artist}/{album}", std::nullopt, "2026-01-01 10:00:00"}),
       R"({"id":1,"name":"Player","root_path":"/Volumes/P","supported_formats":[],"folder_template":"{artist}/{album}","preset_id":null,"created_at":"2026-01-01 10:00:00"})"},
      {"profile with preset", to_json(DeviceProfile{2, "P", "/r", {"mp3", "flac"}, "t", "fiio-m11", "c"}),
       R"({"id":2,"name":"P","root_path":"/r","supported_formats":["mp3","flac"],"folder_template":"t","preset_id":"fiio-m11","created_at":"c"})"},
      {"sync job", to_json(SyncJob{7, 2, "running", "a", "b"}),
       R"({"id":7,"device_id":2,"status":"running","created_at":"a","updated_at":"b"})"},
      {"transfer job, same bytes as a sync job", to_json(TransferJob{7, 2, "running", "a", "b"}),
       R"({"id":7,"device_id":2,"status":"running","created_at":"a","updated_at":"b"})"},
      {"sync item", to_json(SyncJobItem{7, "COPY", "/m/a.flac", "/d/Music/a.flac", "pending", -1, 0}),
       R"({"job_id":7,"action":"COPY","src":"/m/a.flac","dst":"/d/Music/a.flac","status":"pending","bytes_total":-1,"bytes_done":0})"},
      {"sync detail without items", to_json(SyncJobDetail{SyncJob{1, 2, "pending", "a", "a"}, {}}),
       R"({"job":{"id":1,"device_id":2,"status":"pending","created_at":"a","updated_at":"a"},"items":[]})"},
      {"sync detail with an item",
       to_json(
           SyncJobDetail{SyncJob{1, 2, "completed", "a", "b"}, {SyncJobItem{1, "SKIP", "s", "d", "completed", 5, 5}}}),
       R"({"job":{"id":1,"device_id":2,"status":"completed","created_at":"a","updated_at":"b"},"items":[{"job_id":1,"action":"SKIP","src":"s","dst":"d","status":"completed","bytes_total":5,"bytes_done":5}]})"},
      {"sync event without error",
       to_json(SyncProgressEvent{4, 0, 3, "COPY", "/d/x", 0, 10, "in_progress", std::nullopt}),
       R"({"job_id":4,"action_index":0,"total_actions":3,"current_action":"COPY","current_file":"/d/x","bytes_done":0,"bytes_total":10,"status":"in_progress","error":null})"},
      {"sync event with error", to_json(SyncProgressEvent{4, 0, 0, "ERROR", "", 0, 0, "failed", "disk\tfull"}),
       R"({"job_id":4,"action_index":0,"total_actions":0,"current_action":"ERROR","current_file":"","bytes_done":0,"bytes_total":0,"status":"failed","error":"disk\tfull"})"},
      {"transfer item without error",
       to_json(TransferJobItem{9, 3, 11, "/m/a.mp3", "", "pending", 100, 0, std::nullopt}),
       R"({"id":9,"job_id":3,"track_id":11,"src_path":"/m/a.mp3","dst_path":"","status":"pending","bytes_total":100,"bytes_done":0,"error":null})"},
      {"transfer detail",
       to_json(TransferJobDetail{TransferJob{3, 1, "completed", "a", "b"},
                                 {TransferJobItem{9, 3, 11, "s", "d", "failed", 100, 0, "Unsafe destination path"}}}),
       R"({"job":{"id":3,"device_id":1,"status":"completed","created_at":"a","updated_at":"b"},"items":[{"id":9,"job_id":3,"track_id":11,"src_path":"s","dst_path":"d","status":"failed","bytes_total":100,"bytes_done":0,"error":"Unsafe destination path"}]})"},
      {"transfer event of a successful item",
       to_json(TransferProgress{3, 9, 11, "Song", "done", 100, 100, "completed", std::nullopt, 1, 2}),
       R"({"job_id":3,"item_id":9,"track_id":11,"track_title":"Song","phase":"done","bytes_done":100,"bytes_total":100,"status":"completed","error":null,"items_done":1,"items_total":2})"},
      {"transfer event of a failed item",
       to_json(TransferProgress{3, 9, 11, "Song", "error", 0, 100, "failed", "No space left on device", 2, 2}),
       R"({"job_id":3,"item_id":9,"track_id":11,"track_title":"Song","phase":"error","bytes_done":0,"bytes_total":100,"status":"failed","error":"No space left on device","items_done":2,"items_total":2})"},
      {"device keeps the stored formats text", to_json(Device{4, "P", "/r", R"(["mp3"])", "t", "preset", "c"}),
       R"({"id":4,"name":"P","root_path":"/r","supported_formats_json":"[\"mp3\"]","folder_template":"t","preset_id":"preset","created_at":"c"})"},
      {"art-fix job holds JSON texts as strings",
       to_json(ArtFixJob{5, "running", R"({"fix_albums":true,"note":"a\"b"})", "t", "t", "{}"}),
       R"({"id":5,"status":"running","options_json":"{\"fix_albums\":true,\"note\":\"a\\\"b\"}","created_at":"t","updated_at":"t","progress_json":"{}"})"},
      {"art-fix item pending", to_json(ArtFixJobItem{1, 5, "album", 12, "", "pending", std::nullopt, std::nullopt}),
       R"({"id":1,"job_id":5,"kind":"album","entity_id":12,"entity_name":"","status":"pending","reason":null,"candidate_json":null})"},
      {"art-fix item in review",
       to_json(ArtFixJobItem{2, 5, "artist", 4, "Band", "needs_review", "Uncertain match", "[]"}),
       R"({"id":2,"job_id":5,"kind":"artist","entity_id":4,"entity_name":"Band","status":"needs_review","reason":"Uncertain match","candidate_json":"[]"})"},
      {"candidate from the lookup", to_json(ArtFixCandidate{"mb-1", "Band", std::nullopt, 87, std::nullopt}),
       R"({"mbid":"mb-1","name":"Band","disambiguation":null,"score":87,"image_url":null})"},
      {"candidate with everything", to_json(ArtFixCandidate{"mb-2", "Band", "UK group", 100, "http://x/y.jpg"}),
       R"({"mbid":"mb-2","name":"Band","disambiguation":"UK group","score":100,"image_url":"http://x/y.jpg"})"},
      {"progress while working", to_json(working),
       R"({"total_albums":3,"total_artists":2,"processed":4,"fixed":1,"skipped":1,"needs_review":1,"failed":1,"current_item":"Band - \"Live\"","phase":"albums","error":null})"},
      {"plan action without ids",
       to_json(SyncPlanAction{"DELETE", "", "/d/Music/x.mp3", std::nullopt, std::nullopt, 0, "Not in selection"}),
       R"({"action":"DELETE","src":"","dst":"/d/Music/x.mp3","track_id":null,"playlist_id":null,"bytes":0,"reason":"Not in selection"})"},
      {"art-fix options", to_json(ArtFixJobOptions{true, false, true, false, true, false}),
       R"({"fix_albums":true,"fix_artists":false,"only_replace_missing":true,"ask_when_uncertain":false,"replace_low_res":true,"limit_network":false})"},
      {"control characters and non-ASCII",
       to_json(SyncJob{1, 1, std::string("\x01\b\f\n\r\x1f\x7f/\xC3\xA9", 10), "", ""}),
       "{\"id\":1,\"device_id\":1,\"status\":\"\\u0001\\b\\f\\n\\r\\u001f\x7f/\xC3\xA9\",\"created_at\":\"\",\"updated_at\":\"\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(c.value), c.bytes);
  }
}

// A default ArtFixProgress is a usable starting record: zero counts, phase "starting", and null
// for the current item and error. An empty candidate list is "[]", not null.
TEST(JobRecordJson, StoredTextsAreTheCompactWriterOutput) {
  EXPECT_EQ(
      to_json_text(ArtFixProgress{}),
      R"({"total_albums":0,"total_artists":0,"processed":0,"fixed":0,"skipped":0,"needs_review":0,"failed":0,"current_item":null,"phase":"starting","error":null})");
  EXPECT_EQ(to_json_text(std::vector<ArtFixCandidate>{}), "[]");
  EXPECT_EQ(
      to_json_text({ArtFixCandidate{"a", "A", std::nullopt, 100, std::nullopt},
                    ArtFixCandidate{"b", "B", "x", 5, std::nullopt}}),
      R"([{"mbid":"a","name":"A","disambiguation":null,"score":100,"image_url":null},{"mbid":"b","name":"B","disambiguation":"x","score":5,"image_url":null}])");
  // A list written through nlohmann's hooks: an array of the objects.
  json::Json list = std::vector<TransferJob>{TransferJob{1, 1, "running", "a", "a"}};
  EXPECT_EQ(json::dump(list), R"([{"id":1,"device_id":1,"status":"running","created_at":"a","updated_at":"a"}])");
}

// A plan is answered as text written straight from the record; its bytes are
// those of the value, escapes, broken UTF-8 and extreme numbers included.
TEST(JobRecordJson, SyncPlanTextMatchesTheValue) {
  SyncPlanAction copy{"COPY", "/m/A/01.flac", "/d/Music/A/01.flac", 7, std::nullopt, 1234, "New file"};
  // Puts the hard cases in one action: quotes, backslashes, control bytes, two- and four-byte
  // UTF-8, and both ends of int64_t. The \xFF\xFE pair is not valid UTF-8, so both writers must
  // get past it without throwing and put the same bytes in its place.
  SyncPlanAction escaped{"COPY",
                         "/m/\"Q\"/a\\b\t\x01\x1f\x7f.flac",
                         "/d/Music/\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5/\u00e9.flac",
                         std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(),
                         std::numeric_limits<int64_t>::max(),
                         "Ti\ntle \r\f\b \xFF\xFE broken"};
  SyncPlanAction playlist{"CREATE_PLAYLIST_M3U", "playlist:3", "/d/Playlists/Road.m3u", std::nullopt, 3, 0,
                          "2 tracks in \"Road\""};
  // The totals are written as stored, not worked out from the actions: total_bytes is 9 though
  // copy alone has 1234. The last value is the largest 32-bit unsigned number, which would print
  // as -1 if handled as a signed 32-bit one. The action copy appears twice and must be written
  // twice.
  SyncPlan full{-1, "Pl\xC3\xA4yer \"X\"", "/d", {copy, escaped, playlist, copy}, 9, 1, 2, 3, 4, 5, 4294967295U};
  // Zero, one and four actions cover the empty array, an element without a comma and the commas
  // between elements.
  const SyncPlan plans[] = {SyncPlan{}, SyncPlan{7, "", "", {copy}, 1234, 1, 0, 0, 0, 0, 0}, full};
  for (const auto& plan : plans) EXPECT_EQ(to_json_text(plan), json::dump(to_json(plan)));

  // The loop above only shows that the two writers agree, so a change made to both would pass it.
  // This literal text fixes the bytes themselves.
  EXPECT_EQ(to_json_text(SyncPlan{7, "P", "/d", {copy}, 1234, 1, 0, 0, 0, 0, 0}),
            R"({"device_id":7,"device_name":"P","device_root":"/d","actions":[{"action":"COPY","src":"/m/A/01.flac",)"
            R"("dst":"/d/Music/A/01.flac","track_id":7,"playlist_id":null,"bytes":1234,"reason":"New file"}],)"
            R"("total_bytes":1234,"total_copy":1,"total_skip":0,"total_delete":0,"total_transcode":0,)"
            R"("total_playlist":0,"total_art":0})");
}

}  // namespace
}  // namespace velquin::models
