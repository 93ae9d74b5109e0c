/*
 * Pins the JSON that commands answer with, from three sides. Filled records are compared with
 * literal bytes, the direct text writer is compared with the dump of the same record's value, and
 * default records are checked for their key names and order. The first check anchors the second,
 * which by itself would accept an error made in both writers. The tests share no state and touch
 * neither disk nor database.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "device/dap_presets.h"
#include "device/manifest.h"
#include "device/volumes.h"
#include "library/album_art_info.h"
#include "library/job_models.h"
#include "library/models.h"

namespace velquin::commands {
namespace {

TEST(AnswerRecords, AreWrittenCompactWithEveryKeyInOrder) {
  // The fields are filled by position, so the numbers differ from each other: two swapped keys
  // would change the expected bytes.
  ScanResponse scan{12, 5, 6, 1, 3, {"Parse error for /m/a.mp3: bad frame", "Art error for 'X': gone"}};
  ScanResponse clean{};

  // The largest int64 and the largest uint64. A detour through double or a signed type would
  // change these digits; 18446744073709551615, for one, does not fit an int64.
  SyncedContentIds synced{{4, 9223372036854775807LL}, {-1}, 18446744073709551615ULL};

  DeviceTrackEntry known{"/Volumes/P/Music/A/B/01 - T.flac", 7, "/m/A/B/01.flac", 123456789012LL, "T", "A", "B"};
  // The three unset tags must come out as null with their keys present, not be left out.
  DeviceTrackEntry deleted{"/Volumes/P/Music/x.mp3", 8, "/m/x.mp3", 0, std::nullopt, std::nullopt, std::nullopt};
  sync::manifest::PlaylistManifestEntry playlist{2, "Road", "/Volumes/P/Playlists/Road.m3u", 3};
  DeviceContentResult content{{known, deleted}, {playlist}, "2026-12-17T04:00:00+00:00"};
  // Nothing is set here: the lists must be written as [] rather than null, and last_sync as null.
  DeviceContentResult no_manifest{};

  ArtCacheDiagnostics healthy{"/d/velquin/art_cache", true, true, 42, std::nullopt};
  ArtCacheDiagnostics broken{"/d/velquin/art_cache", false, false, 0, "Art cache directory does not exist"};

  struct Case {
    const char* name;
    json::Json value;
    std::string bytes;
  };
  // The values are converted while the table is built and dumped in the loop below. The two album
  // rows also show has_art being derived: the source "none" without a hash gives false,
  // "online:caa" with a hash gives true.
  const Case cases[] = {
      {"scan with errors", to_json(scan),
       R"({"files_found":12,"files_indexed":5,"files_skipped":6,"files_removed":1,"art_found":3,)"
       R"("errors":["Parse error for /m/a.mp3: bad frame","Art error for 'X': gone"]})"},
      {"scan without problems", to_json(clean),
       R"({"files_found":0,"files_indexed":0,"files_skipped":0,"files_removed":0,"art_found":0,"errors":[]})"},
      {"synced content ids", to_json(synced),
       R"({"album_ids":[4,9223372036854775807],"playlist_ids":[-1],"track_count":18446744073709551615})"},
      {"device track of a deleted library track", to_json(deleted),
       R"({"dest_path":"/Volumes/P/Music/x.mp3","track_id":8,"src_path":"/m/x.mp3","file_size":0,)"
       R"("title":null,"artist":null,"album":null})"},
      {"device content", to_json(content),
       R"({"tracks":[{"dest_path":"/Volumes/P/Music/A/B/01 - T.flac","track_id":7,"src_path":"/m/A/B/01.flac",)"
       R"("file_size":123456789012,"title":"T","artist":"A","album":"B"},)"
       R"({"dest_path":"/Volumes/P/Music/x.mp3","track_id":8,"src_path":"/m/x.mp3","file_size":0,)"
       R"("title":null,"artist":null,"album":null}],)"
       R"("playlists":[{"playlist_id":2,"name":"Road","dest_path":"/Volumes/P/Playlists/Road.m3u","track_count":3}],)"
       R"("last_sync":"2026-12-17T04:00:00+00:00"})"},
      {"device content without manifest time", to_json(no_manifest),
       R"({"tracks":[],"playlists":[],"last_sync":null})"},
      {"healthy art cache", to_json(healthy),
       R"({"cache_dir":"/d/velquin/art_cache","exists":true,"writable":true,"file_count":42,"error":null})"},
      {"broken art cache", to_json(broken),
       R"({"cache_dir":"/d/velquin/art_cache","exists":false,"writable":false,"file_count":0,)"
       R"("error":"Art cache directory does not exist"})"},
      {"album without art", to_json(models::make_album_art_info(5, "none", std::nullopt)),
       R"({"album_id":5,"art_source":"none","art_hash":null,"has_art":false})"},
      {"album with online art", to_json(models::make_album_art_info(6, "online:caa", std::string(64, 'a'))),
       R"({"album_id":6,"art_source":"online:caa","art_hash":")" + std::string(64, 'a') + R"(","has_art":true})"},
  };
  // Comparing dumped text rather than values makes spacing, key order and number format part of
  // the check.
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.bytes) << c.name;
}

// The content answer is written as text; its bytes are those of the value.
TEST(AnswerRecords, DeviceContentTextMatchesTheValue) {
  // Each field carries another hazard: quote, backslash, tab and a control character; a negative
  // id; UTF-8 sequences of two and four bytes; the smallest int64; an empty title, which is not
  // null; a line feed and DEL; bytes that are not UTF-8. The smallest int64 is spelled as a
  // subtraction because 9223372036854775808 has no signed literal. A hex escape takes in every hex
  // digit after it, so the character behind each one here must not be such a digit.
  DeviceTrackEntry escaped{"/P/Music/\"Q\"/a\\b\t\x01.flac",
                           -3,
                           "/m/\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5.flac",
                           -9223372036854775807LL - 1,
                           "",
                           "Ti\ntle \x7F",
                           "\xFF\xFE broken"};
  // The counterpart to the record above: the largest id, an empty source path, and two nulls
  // followed by a set album.
  DeviceTrackEntry untagged{"/P/Music/x.mp3", 9223372036854775807LL, "", 0, std::nullopt, std::nullopt, "B"};
  const std::vector<sync::manifest::PlaylistManifestEntry> playlists{{2, "Road \"trip\"", "/P/Playlists/R.m3u", 3},
                                                                     {-1, "", "", 0}};
  // No element, one element and several elements: together they cover the brackets of empty lists
  // and the commas between entries. The last result holds the same track twice, and both copies
  // must be written.
  const DeviceContentResult results[] = {
      DeviceContentResult{},
      DeviceContentResult{{escaped}, {}, std::nullopt},
      DeviceContentResult{{escaped, untagged, escaped}, playlists, "2026-12-17T04:00:00+00:00"},
  };
  for (const auto& result : results) {
    // The dump of the value is the reference here; its own bytes are fixed by the test above.
    EXPECT_EQ(to_json_text(result), json::dump(to_json(result)));
  }
}

// The byte 0xFF cannot occur in valid UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the text
// around it stays; a file name in any old encoding must not make the whole answer fail.
TEST(AnswerRecords, InvalidUtf8IsWrittenAsReplacementCharacter) {
  ScanResponse scan{};
  scan.errors.emplace_back("Cannot read /m/\xFF.mp3");
  EXPECT_EQ(json::dump(to_json(scan)),
            "{\"files_found\":0,\"files_indexed\":0,\"files_skipped\":0,\"files_removed\":0,\"art_found\":0,"
            "\"errors\":[\"Cannot read /m/\xEF\xBF\xBD.mp3\"]}");
}

// True when a floating-point number sits at any depth.
bool holds_float(const json::Json& value) {
  if (value.is_number_float()) return true;
  for (const auto& element : value) {
    // Iterating over a string, boolean or number yields that same value once, so descending
    // without this filter would never end for a plain integer or string.
    if ((element.is_structured() || element.is_number_float()) && holds_float(element)) return true;
  }
  return false;
}

// Collects the top-level keys in stored order and does not descend: a job detail gives just "job"
// and "items". Expected lists such as id, path, title are not alphabetical, so they can match only
// while the JSON type keeps insertion order.
std::vector<std::string> keys_of(const json::Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The page reads these keys in this order; a renamed or moved field breaks it.
TEST(AnswerRecords, EveryAnsweredRecordHasItsContractKeys) {
  using K = std::vector<std::string>;
  struct Contract {
    const char* record;
    json::Json written;
    K keys;
  };
  // Default records are enough because each key has to be written even when its value is unset. A
  // record that gains, loses or moves a field needs the same change in its list here.
  const Contract contracts[] = {
      {"Track", models::to_json(models::Track{}),
       K{"id", "path", "title", "artist", "album", "album_artist", "track_no", "disc_no", "year", "genre",
         "duration_ms", "codec", "bitrate", "sample_rate", "file_size", "mtime", "added_at"}},
      {"Album", models::to_json(models::Album{}),
       K{"id", "name", "album_artist", "year", "art_path", "art_source", "art_cache_path", "art_hash",
         "art_cache_name"}},
      {"Artist", models::to_json(models::Artist{}),
       K{"id", "name", "mbid", "image_source", "image_cache_path", "image_cache_name"}},
      {"MusicFolder", models::to_json(models::MusicFolder{}), K{"id", "path", "created_at"}},
      {"Playlist", models::to_json(models::Playlist{}), K{"id", "name", "created_at"}},
      {"LibraryStats", models::to_json(models::LibraryStats{}),
       K{"total_tracks", "total_artists", "total_albums", "total_playlists", "total_folders"}},
      {"DeviceProfile", models::to_json(models::DeviceProfile{}),
       K{"id", "name", "root_path", "supported_formats", "folder_template", "preset_id", "created_at"}},
      {"SyncPlanAction", models::to_json(models::SyncPlanAction{}),
       K{"action", "src", "dst", "track_id", "playlist_id", "bytes", "reason"}},
      {"SyncPlan", models::to_json(models::SyncPlan{}),
       K{"device_id", "device_name", "device_root", "actions", "total_bytes", "total_copy", "total_skip",
         "total_delete", "total_transcode", "total_playlist", "total_art"}},
      {"SyncJob", models::to_json(models::SyncJob{}), K{"id", "device_id", "status", "created_at", "updated_at"}},
      {"SyncJobItem", models::to_json(models::SyncJobItem{}),
       K{"job_id", "action", "src", "dst", "status", "bytes_total", "bytes_done"}},
      {"SyncJobDetail", models::to_json(models::SyncJobDetail{}), K{"job", "items"}},
      {"SyncProgressEvent", models::to_json(models::SyncProgressEvent{}),
       K{"job_id", "action_index", "total_actions", "current_action", "current_file", "bytes_done", "bytes_total",
         "status", "error"}},
      {"TransferJob", models::to_json(models::TransferJob{}),
       K{"id", "device_id", "status", "created_at", "updated_at"}},
      {"TransferJobItem", models::to_json(models::TransferJobItem{}),
       K{"id", "job_id", "track_id", "src_path", "dst_path", "status", "bytes_total", "bytes_done", "error"}},
      {"TransferJobDetail", models::to_json(models::TransferJobDetail{}), K{"job", "items"}},
      {"TransferProgress", models::to_json(models::TransferProgress{}),
       K{"job_id", "item_id", "track_id", "track_title", "phase", "bytes_done", "bytes_total", "status", "error",
         "items_done", "items_total"}},
      {"ArtFixProgress", models::to_json(models::ArtFixProgress{}),
       K{"total_albums", "total_artists", "processed", "fixed", "skipped", "needs_review", "failed", "current_item",
         "phase", "error"}},
      {"ArtFixJob", models::to_json(models::ArtFixJob{}),
       K{"id", "status", "options_json", "created_at", "updated_at", "progress_json"}},
      {"ArtFixJobItem", models::to_json(models::ArtFixJobItem{}),
       K{"id", "job_id", "kind", "entity_id", "entity_name", "status", "reason", "candidate_json"}},
      {"DapPreset", dap_presets::to_json(dap_presets::DapPreset{}),
       K{"id", "brand", "model", "supported_formats", "transcode_target", "folder_template", "confidence"}},
      {"DetectedVolume", volumes::to_json(volumes::DetectedVolume{}),
       K{"name", "mount_point", "total_bytes", "free_bytes", "is_removable", "is_writable", "filesystem"}},
      {"PlaylistManifestEntry", sync::manifest::to_json(sync::manifest::PlaylistManifestEntry{}),
       K{"playlist_id", "name", "dest_path", "track_count"}},
      {"ManifestEntry", sync::manifest::to_json(sync::manifest::ManifestEntry{}),
       K{"track_id", "src_path", "dest_path", "file_size", "mtime", "hash"}},
      {"ArtFixCandidate", models::to_json(models::ArtFixCandidate{}),
       K{"mbid", "name", "disambiguation", "score", "image_url"}},
      {"AlbumArtInfo", models::to_json(models::AlbumArtInfo{}), K{"album_id", "art_source", "art_hash", "has_art"}},
      {"ScanResponse", to_json(ScanResponse{}),
       K{"files_found", "files_indexed", "files_skipped", "files_removed", "art_found", "errors"}},
      {"SyncedContentIds", to_json(SyncedContentIds{}), K{"album_ids", "playlist_ids", "track_count"}},
      {"DeviceContentResult", to_json(DeviceContentResult{}), K{"tracks", "playlists", "last_sync"}},
      {"DeviceTrackEntry", to_json(DeviceTrackEntry{}),
       K{"dest_path", "track_id", "src_path", "file_size", "title", "artist", "album"}},
      {"ArtCacheDiagnostics", to_json(ArtCacheDiagnostics{}),
       K{"cache_dir", "exists", "writable", "file_count", "error"}},
  };
  for (const auto& c : contracts) {
    EXPECT_EQ(keys_of(c.written), c.keys) << c.record;
    // The check asks for the kind of number, not its value, so a plain floating-point field is
    // caught even while it holds 0.0.
    EXPECT_FALSE(holds_float(c.written)) << c.record;
  }
}

}  // namespace
}  // namespace velquin::commands
