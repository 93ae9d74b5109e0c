// Reading the records the page sends, and writing the plan it hands back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "library/job_models.h"

namespace velquin::models {
namespace {

// A text that is not JSON fails the test here and gives way to a default value, so a slip in a
// test's own JSON shows up as such and not just as an odd reader error.
json_fields::Value parsed(std::string_view text) {
  auto value = json_fields::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(json_fields::Value());
}

// The reader is passed as a function pointer so that T follows from it: read_sync_options gives a
// Result<SyncOptions>. The parsed value is a temporary that ends with the call, so a record must
// hold copies of what it needs, not views into it.
template <class T>
Result<T> read(Result<T> (*reader)(const json_fields::Value&), std::string_view text) {
  return reader(parsed(text));
}

// Error texts of a failed read (empty when the read succeeded).
template <class T>
std::string error_of(Result<T> (*reader)(const json_fields::Value&), std::string_view text) {
  // A successful read gives an empty text, so a comparison with an expected error also fails when
  // bad input is accepted.
  auto result = read(reader, text);
  return result ? std::string() : result.error();
}

// The texts each record contributes: a value that is no record names
// "struct X"; an array one element short names "struct X with N elements".
TEST(RequestRecords, ExpectationTextsOfEveryRecord) {
  // Each reader has its own result type, so the table stores a std::function from JSON text to
  // error text, and the lambdas hide the type.
  struct Case {
    std::function<std::string(std::string_view)> error;
    const char* short_array;
    const char* type_error;
    const char* length_error;
  };
  // The elements that are present must be valid, since a wrong element is reported before a
  // missing one. Trailing fields with a default do not count as missing: SyncOptions has 3 fields
  // but accepts 2, so its short array has 1 element, and SyncPlan with 11 accepts 10, so its array
  // has 9. The messages still name the full count.
  const Case cases[] = {
      {[](auto t) { return error_of(read_sync_plan_input, t); }, "[1, null, null, null]",
       "invalid type: expected struct SyncPlanInput, found the integer 5",
       "invalid length: expected struct SyncPlanInput with 5 elements, found an array of 4 elements"},
      {[](auto t) { return error_of(read_sync_options, t); }, "[true]",
       "invalid type: expected struct SyncOptions, found the integer 5",
       "invalid length: expected struct SyncOptions with 3 elements, found an array of 1 element"},
      {[](auto t) { return error_of(read_sync_plan, t); }, R"([1, "P", "/r", [], 0, 0, 0, 0, 0])",
       "invalid type: expected struct SyncPlan, found the integer 5",
       "invalid length: expected struct SyncPlan with 11 elements, found an array of 9 elements"},
      {[](auto t) { return error_of(read_sync_plan_action, t); }, R"(["COPY", "s", "d", null, null, 1])",
       "invalid type: expected struct SyncPlanAction, found the integer 5",
       "invalid length: expected struct SyncPlanAction with 7 elements, found an array of 6 elements"},
      {[](auto t) { return error_of(read_save_device_profile_input, t); }, R"(["P", "/r", null, null])",
       "invalid type: expected struct SaveDeviceProfileInput, found the integer 5",
       "invalid length: expected struct SaveDeviceProfileInput with 5 elements, found an array of 4 elements"},
      {[](auto t) { return error_of(read_search_filters, t); }, R"([null, null, null])",
       "invalid type: expected struct SearchFilters, found the integer 5",
       "invalid length: expected struct SearchFilters with 4 elements, found an array of 3 elements"},
      {[](auto t) { return error_of(read_art_fix_job_options, t); }, "[true, true, true, true, true]",
       "invalid type: expected struct ArtFixJobOptions, found the integer 5",
       "invalid length: expected struct ArtFixJobOptions with 6 elements, found an array of 5 elements"},
      {[](auto t) { return error_of(read_review_choice, t); }, "[true, null]",
       "invalid type: expected struct ReviewChoice, found the integer 5",
       "invalid length: expected struct ReviewChoice with 3 elements, found an array of 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_error);
    // The number 5 is valid JSON but neither an object nor an array, the two forms a record may
    // take.
    EXPECT_EQ(c.error("5"), c.type_error);
    EXPECT_EQ(c.error(c.short_array), c.length_error);
  }
}

TEST(RequestRecords, SyncOptions) {
  // The third flag, include_album_art, is true here because the two texts that follow leave it out
  // and it defaults to true.
  const SyncOptions two_flags{true, false, true};
  EXPECT_EQ(read(read_sync_options, R"({"delete_extras": true, "transcode_if_needed": false})").value(), two_flags);
  EXPECT_EQ(read(read_sync_options, "[true, false]").value(), two_flags);
  EXPECT_EQ(read(read_sync_options, "[true, false, false]").value(), (SyncOptions{true, false, false}));
  EXPECT_EQ(error_of(read_sync_options, "[true, false, false, true]"),
            "invalid length: expected fewer elements in the array (struct SyncOptions with 3 elements), found an "
            "array of 4 elements");
  EXPECT_EQ(error_of(read_sync_options, R"({"delete_extras": true})"),
            "missing field `transcode_if_needed` of struct SyncOptions");
  // A defaulted field is not optional: null is refused, not defaulted.
  EXPECT_EQ(
      error_of(read_sync_options, R"({"delete_extras": true, "transcode_if_needed": true, "include_album_art": null})"),
      "field `include_album_art`: expected a boolean, found null");
  // Numbers are not taken for booleans: 1 is refused, not read as true.
  EXPECT_EQ(error_of(read_sync_options, R"({"delete_extras": 1, "transcode_if_needed": true})"),
            "field `delete_extras`: expected a boolean, found the integer 1");
}

TEST(RequestRecords, SyncPlanInput) {
  const char* options = R"("options": {"delete_extras": false, "transcode_if_needed": true})";
  // Adds the same valid options to the given keys, so a text differs from a complete input just in
  // the keys under test. The options leave out include_album_art, which is why the expected
  // records below end in true.
  auto with = [&](std::string keys) { return "{" + keys + ", " + options + "}"; };

  auto missing = read(read_sync_plan_input, with(R"("device_id": 3)")).value();
  EXPECT_EQ(missing, (SyncPlanInput{3, std::nullopt, std::nullopt, std::nullopt, {false, true, true}}));
  // Null and a missing key both leave the list unset, while [] gives a list that is set and empty.
  // Merging the two would make an empty choice look like none.
  auto null_list = read(read_sync_plan_input, with(R"("device_id": 3, "playlist_ids": null)")).value();
  EXPECT_EQ(null_list.playlist_ids, std::nullopt);
  auto empty_list = read(read_sync_plan_input, with(R"("device_id": 3, "playlist_ids": [])")).value();
  EXPECT_EQ(empty_list.playlist_ids, std::vector<int64_t>{});
  auto lists = read(read_sync_plan_input,
                    with(R"("device_id": 3, "playlist_ids": [2, 2], "album_ids": [1], "track_ids": [9])"))
                   .value();
  EXPECT_EQ(lists.playlist_ids, (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(lists.album_ids, (std::vector<int64_t>{1}));
  EXPECT_EQ(lists.track_ids, (std::vector<int64_t>{9}));

  // Both ends of the 64-bit range must read exactly; a double on the way would round
  // 9223372036854775807 up to 9223372036854775808.
  EXPECT_EQ(read(read_sync_plan_input, with(R"("device_id": 9223372036854775807)")).value().device_id, INT64_MAX);
  EXPECT_EQ(read(read_sync_plan_input, with(R"("device_id": -9223372036854775808)")).value().device_id, INT64_MIN);
  // The written form of a number counts, not just its value: 7.0 and 1e1 are whole but written as
  // floating-point, so they are refused like 7.5. The next case is one above INT64_MAX.
  for (const char* bad : {R"("7")", "7.5", "7.0", "1e1", "9223372036854775808", "null"}) {
    SCOPED_TRACE(bad);
    auto error = error_of(read_sync_plan_input, with(std::string(R"("device_id": )") + bad));
    EXPECT_TRUE(error.starts_with("field `device_id`: expected a 64-bit signed integer")) << error;
  }
  // Elements count from 0, so the text "2" in second place is element 1. The message runs from the
  // outside in: field, element, then fault.
  EXPECT_EQ(error_of(read_sync_plan_input, with(R"("device_id": 1, "album_ids": [1, "2"])")),
            "field `album_ids`: element 1: expected a 64-bit signed integer (-9223372036854775808 to "
            "9223372036854775807), found the string \"2\"");
  EXPECT_EQ(error_of(read_sync_plan_input, R"({"device_id": 1})"), "missing field `options` of struct SyncPlanInput");
  // The nested record is named where it fails.
  EXPECT_EQ(error_of(read_sync_plan_input, R"({"device_id": 1, "options": [true]})"),
            "field `options`: invalid length: expected struct SyncOptions with 3 elements, found an array of 1 "
            "element");
  // Array form, nested options in array form, optional lists as null.
  EXPECT_EQ(read(read_sync_plan_input, "[3, null, [4], null, [false, true]]").value(),
            (SyncPlanInput{3, std::nullopt, std::vector<int64_t>{4}, std::nullopt, {false, true, true}}));
  // Unknown keys, whatever they hold, are ignored.
  EXPECT_EQ(read(read_sync_plan_input, with(R"("device_id": 3, "legacy": {"x": [1, {}]}, "zz": [null])")).value(),
            missing);
}

// Keys of a plan without braces, leaving out total_skip and total_art. A test appends further keys
// and the closing brace itself; without total_skip the plan is incomplete, while total_art may
// stay out.
constexpr const char* kPlanKeys =
    R"("device_id": 2, "device_name": "Player", "device_root": "/media/p", "actions": [],
       "total_bytes": 0, "total_copy": 0, "total_delete": 0, "total_transcode": 0, "total_playlist": 0)";

TEST(RequestRecords, SyncPlanFieldsAndFaults) {
  std::string plan = std::string("{") + kPlanKeys + R"(, "total_skip": 0})";
  auto without_art = read(read_sync_plan, plan).value();
  EXPECT_EQ(without_art.total_art, 0u);
  EXPECT_EQ(error_of(read_sync_plan, std::string("{") + kPlanKeys + "}"),
            "missing field `total_skip` of struct SyncPlan");
  // The first wrong key in byte order is reported before a missing field.
  EXPECT_EQ(error_of(read_sync_plan, R"({"device_id": "x", "actions": 5})"),
            "field `actions`: expected an array, found the integer 5");
  struct Case {
    const char* extra;
    const char* error;
  };
  // Each row brings total_skip, so that no missing field adds to the fault under test. The counts
  // fail just outside their range: -1 is below zero and 4294967296 is one above the largest 32-bit
  // value. A null total_art is refused although a missing one reads as 0.
  const Case cases[] = {
      {R"("total_skip": -1)",
       "field `total_skip`: expected a 32-bit unsigned integer (0 to 4294967295), found the integer -1, out of range"},
      {R"("total_skip": 0, "total_copy": 4294967296)",
       "field `total_copy`: expected a 32-bit unsigned integer (0 to 4294967295), found the integer 4294967296, out "
       "of range"},
      {R"("total_skip": 0, "total_bytes": 1.5)",
       "field `total_bytes`: expected a 64-bit signed integer (-9223372036854775808 to 9223372036854775807), found "
       "the floating-point number 1.5"},
      {R"("total_skip": 0, "total_art": null)",
       "field `total_art`: expected a 32-bit unsigned integer (0 to 4294967295), found null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Later keys replace earlier ones with the same name: the parser keeps the last.
    EXPECT_EQ(error_of(read_sync_plan, std::string("{") + kPlanKeys + ", " + c.extra + "}"), c.error);
  }
  // The array form of 10 elements is complete; 12 is one too many.
  EXPECT_EQ(read(read_sync_plan, R"([2, "Player", "/media/p", [], 0, 0, 0, 0, 0, 0])").value(), without_art);
  EXPECT_EQ(error_of(read_sync_plan, R"([2, "Player", "/media/p", [], 0, 0, 0, 0, 0, 0, 0, 0])"),
            "invalid length: expected fewer elements in the array (struct SyncPlan with 11 elements), found an array "
            "of 12 elements");
  // A bad action is named by its position.
  EXPECT_EQ(error_of(read_sync_plan, std::string("{") + kPlanKeys +
                                         R"(, "total_skip": 0, "actions": [["COPY", "s", "d", null, null, 1, "r"],
                                            {"action": "COPY", "src": "s", "dst": "d", "reason": "r"}]})"),
            "field `actions`: element 1: missing field `bytes` of struct SyncPlanAction");
}

TEST(RequestRecords, SyncPlanActionsInBothFormsAndBackToTheSameBytes) {
  // Objects and arrays stand side by side in one list. The first object has its keys out of order,
  // an unknown key and no playlist_id; the other object has a null track_id. These differences
  // must be gone from the written text.
  std::string text = std::string("{") + kPlanKeys + R"(, "total_skip": 1, "total_art": 1, "actions": [
      {"reason": "New", "action": "COPY", "src": "/m/a.flac", "dst": "/media/p/Music/a.flac", "bytes": 10,
       "track_id": 4, "extra": {"from": "an older page"}},
      ["SKIP", "/m/b.mp3", "/media/p/Music/b.mp3", null, null, 0, "Up to date"],
      {"action": "CREATE_PLAYLIST_M3U", "src": "playlist:3", "dst": "/media/p/Playlists/x.m3u", "track_id": null,
       "playlist_id": 3, "bytes": 0, "reason": "Playlist"},
      ["COPY_ART", "/cache/1.jpg", "/media/p/Music/A/cover.jpg", null, null, 2048, "Cover"]]})";
  auto plan = read(read_sync_plan, text).value();
  // Stops the test if the count is wrong, as the lines below index into the list.
  ASSERT_EQ(plan.actions.size(), 4u);
  EXPECT_EQ(plan.actions[0],
            (SyncPlanAction{"COPY", "/m/a.flac", "/media/p/Music/a.flac", 4, std::nullopt, 10, "New"}));
  EXPECT_EQ(plan.actions[1].track_id, std::nullopt);
  EXPECT_EQ(plan.actions[2].track_id, std::nullopt);
  EXPECT_EQ(plan.actions[2].playlist_id, 3);

  // Writing brings the actions to one form: each becomes an object with its keys in field order,
  // unset ids become null and the unknown key is dropped. The totals are carried, not recomputed:
  // total_bytes stays 0 although two actions hold 10 and 2048 bytes.
  std::string written = json::dump(to_json(plan));
  EXPECT_EQ(
      written,
      R"({"device_id":2,"device_name":"Player","device_root":"/media/p","actions":[)"
      R"({"action":"COPY","src":"/m/a.flac","dst":"/media/p/Music/a.flac","track_id":4,"playlist_id":null,"bytes":10,"reason":"New"},)"
      R"({"action":"SKIP","src":"/m/b.mp3","dst":"/media/p/Music/b.mp3","track_id":null,"playlist_id":null,"bytes":0,"reason":"Up to date"},)"
      R"({"action":"CREATE_PLAYLIST_M3U","src":"playlist:3","dst":"/media/p/Playlists/x.m3u","track_id":null,"playlist_id":3,"bytes":0,"reason":"Playlist"},)"
      R"({"action":"COPY_ART","src":"/cache/1.jpg","dst":"/media/p/Music/A/cover.jpg","track_id":null,"playlist_id":null,"bytes":2048,"reason":"Cover"}],)"
      R"("total_bytes":0,"total_copy":0,"total_skip":1,"total_delete":0,"total_transcode":0,"total_playlist":0,"total_art":1})");
  // Reading the written text must give an equal plan, and writing that again the same bytes, so
  // further rounds change nothing.
  auto reread = read(read_sync_plan, written).value();
  EXPECT_EQ(reread, plan);
  EXPECT_EQ(json::dump(to_json(reread)), written);

  // A plan without any track id survives the same round.
  SyncPlan bare{1, "P", "/r", {SyncPlanAction{"DELETE", "", "/r/Music/x", std::nullopt, std::nullopt, 5, "Extra"}},
                5, 0,   0,    1,
                0, 0,   0};
  std::string bare_written = json::dump(to_json(bare));
  EXPECT_EQ(json::dump(to_json(read(read_sync_plan, bare_written).value())), bare_written);
}

TEST(RequestRecords, SyncPlanActionFaults) {
  // Several fields are missing from {}, and the first in field order is the one named.
  EXPECT_EQ(error_of(read_sync_plan_action, "{}"), "missing field `action` of struct SyncPlanAction");
  // Any text is an action word here; the engine refuses unknown words.
  EXPECT_EQ(read(read_sync_plan_action, R"(["MOVE", "", "", null, null, 0, ""])").value().action, "MOVE");
  EXPECT_EQ(error_of(read_sync_plan_action, R"(["COPY", "s", "d", null, null, 1, "r", 0])"),
            "invalid length: expected fewer elements in the array (struct SyncPlanAction with 7 elements), found an "
            "array of 8 elements");
  // In an array the first wrong element wins over a missing one.
  EXPECT_EQ(error_of(read_sync_plan_action, R"(["COPY", 1])"),
            "element 1: field `src`: expected a string, found the integer 1");
  // A wrong array element is named by position and by field: element 3, counted from 0, is
  // track_id. The missing elements 4 to 6 go unmentioned because the wrong one comes first. The
  // text "4" is not converted to a number.
  EXPECT_EQ(error_of(read_sync_plan_action, R"(["COPY", "s", "d", "4"])"),
            "element 3: field `track_id`: expected a 64-bit signed integer (-9223372036854775808 to "
            "9223372036854775807), found the string \"4\"");
}

TEST(RequestRecords, DeviceProfileInputFiltersArtFixOptionsAndReviewChoice) {
  EXPECT_EQ(read(read_save_device_profile_input, R"({"name": "P", "root_path": "/r"})").value(),
            (SaveDeviceProfileInput{"P", "/r", std::nullopt, std::nullopt, std::nullopt}));
  // The empty format is kept, since the reader checks types and not content. A null template reads
  // like a missing one.
  EXPECT_EQ(read(read_save_device_profile_input,
                 R"({"name": "P", "root_path": "/r", "supported_formats": ["mp3", ""], "preset_id": "x",
                     "folder_template": null})")
                .value(),
            (SaveDeviceProfileInput{"P", "/r", std::vector<std::string>{"mp3", ""}, "x", std::nullopt}));
  EXPECT_EQ(error_of(read_save_device_profile_input, R"({"name": "P"})"),
            "missing field `root_path` of struct SaveDeviceProfileInput");
  EXPECT_EQ(error_of(read_save_device_profile_input, R"({"name": "P", "root_path": "/r", "supported_formats": [1]})"),
            "field `supported_formats`: element 0: expected a string, found the integer 1");

  // With all four filters optional, an empty object is a complete record equal to a default one.
  // The array form is stricter: the table of expectation texts has three nulls refused for lack of
  // a fourth element.
  EXPECT_EQ(read(read_search_filters, "{}").value(), SearchFilters{});
  // The lowest 32-bit year is accepted here, and 2147483648 further down is one above the highest.
  // A null filter and a missing one both read as unset.
  EXPECT_EQ(read(read_search_filters, R"({"artist": "A", "year": -2147483648, "genre": null})").value(),
            (SearchFilters{"A", std::nullopt, std::nullopt, INT32_MIN}));
  EXPECT_EQ(read(read_search_filters, R"([null, "B", null, 1999])").value(),
            (SearchFilters{std::nullopt, "B", std::nullopt, 1999}));
  EXPECT_EQ(error_of(read_search_filters, R"({"year": 2147483648})"),
            "field `year`: expected a 32-bit signed integer (-2147483648 to 2147483647), found the integer "
            "2147483648, out of range");

  // Leaves out limit_network, which has no default: a missing flag is an error, not false.
  const char* five = R"({"fix_albums": true, "fix_artists": false, "only_replace_missing": true,
                         "ask_when_uncertain": false, "replace_low_res": true})";
  EXPECT_EQ(error_of(read_art_fix_job_options, five), "missing field `limit_network` of struct ArtFixJobOptions");
  // The keys are given in reverse order and must come out in field order. The values alternate
  // between true and false, so mixing up two neighbouring flags changes the text.
  auto options = read(read_art_fix_job_options,
                      R"({"limit_network": true, "replace_low_res": false, "ask_when_uncertain": true,
                          "only_replace_missing": false, "fix_artists": true, "fix_albums": false})")
                     .value();
  EXPECT_EQ(
      to_json_text(options),
      R"({"fix_albums":false,"fix_artists":true,"only_replace_missing":false,"ask_when_uncertain":true,"replace_low_res":false,"limit_network":true})");
  EXPECT_EQ(read(read_art_fix_job_options, to_json_text(options)).value(), options);

  EXPECT_EQ(error_of(read_review_choice, R"({"accept": true, "candidate_mbid": "m"})"),
            "missing field `remember` of struct ReviewChoice");
  EXPECT_EQ(read(read_review_choice, R"({"accept": false, "remember": false})").value(),
            (ReviewChoice{false, std::nullopt, false}));
  // In the array form the optional candidate_mbid still takes up its place, so that remember is
  // found as the third element.
  EXPECT_EQ(read(read_review_choice, R"([true, "m", true])").value(), (ReviewChoice{true, "m", true}));
}

}  // namespace
}  // namespace velquin::models
