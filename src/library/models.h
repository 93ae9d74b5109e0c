#pragma once
// The plain records of the library, with their JSON writers and strict row
// readers.
//
// JSON: one compact object per record, keys = field names in declared order,
// every key always present, an absent optional written as null.
// Rows: column i fills field i, read strictly (see common/sqlite.h); the
// first column that does not fit fails the whole read with an error naming
// its position. No defaults, caps or trimming are applied.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace velquin::models {

// Reads the fields of one row in column order: call it once per field, then
// finish(). The first column that fails is remembered and every later call is
// a no-op, so a reader is a plain list of fields.
class RowReader {
 public:
  explicit RowReader(const sqlite::Statement& row) : row_(row), column_count_(row.column_count()) {}

  template <class T>
  RowReader& operator()(T& field) {
    if (error_.empty()) {
      if (column_ >= column_count_) {
        error_ = "Query returned " + std::to_string(column_count_) + " columns, expected more than " +
                 std::to_string(column_);
      } else if (auto value = row_.read<T>(column_)) {
        field = std::move(*value);
      } else {
        error_ = std::move(value.error());
      }
    }
    ++column_;
    return *this;
  }

  template <class Record>
  Result<Record> finish(Record record) {
    if (!error_.empty()) return Err(std::move(error_));
    return record;
  }

 private:
  const sqlite::Statement& row_;
  int column_count_;
  int column_ = 0;
  std::string error_;
};

// One audio file of the library (a row of `tracks`).
struct Track {
  int64_t id = 0;
  std::string path;
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::optional<int32_t> track_no;
  std::optional<int32_t> disc_no;
  std::optional<int32_t> year;
  std::optional<std::string> genre;
  int64_t duration_ms = 0;
  std::string codec;
  std::optional<int32_t> bitrate;
  std::optional<int32_t> sample_rate;
  int64_t file_size = 0;
  std::string mtime;
  std::string added_at;

  bool operator==(const Track&) const = default;
};

// What the art pass's no-change test takes of a track.
struct TrackKey {
  int64_t id = 0;
  std::string path;
  std::optional<int32_t> disc_no;
  std::optional<int32_t> track_no;

  bool operator==(const TrackKey&) const = default;
};

// What a sync plan reads of a track. Tens of thousands are held at once, so
// only these of the row's columns are read and kept.
struct SyncTrack {
  int64_t id = 0;
  std::string path;
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::optional<int32_t> track_no;
  int64_t file_size = 0;
  std::string mtime;

  bool operator==(const SyncTrack&) const = default;
};

// What a player's listing shows of a library track.
struct TrackLabel {
  int64_t id = 0;
  std::string title;
  std::string artist;
  std::string album;

  bool operator==(const TrackLabel&) const = default;
};

// An album, unique by name and album artist (a row of `albums`).
struct Album {
  int64_t id = 0;
  std::string name;
  std::string album_artist;
  std::optional<int32_t> year;
  std::optional<std::string> art_path;
  std::string art_source;
  std::optional<std::string> art_cache_path;
  std::optional<std::string> art_hash;

  bool operator==(const Album&) const = default;
};

// An artist, unique by name (a row of `artists`).
struct Artist {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> mbid;
  std::optional<std::string> image_source;
  std::optional<std::string> image_cache_path;

  bool operator==(const Artist&) const = default;
};

// A root folder of the library (a row of `music_folders`).
struct MusicFolder {
  int64_t id = 0;
  std::string path;
  std::string created_at;

  bool operator==(const MusicFolder&) const = default;
};

// A named, ordered list of tracks (a row of `playlists`); the tracks are read
// separately, in position order.
struct Playlist {
  int64_t id = 0;
  std::string name;
  std::string created_at;

  bool operator==(const Playlist&) const = default;
};

// The library's counts, one COUNT(*) per table.
struct LibraryStats {
  uint32_t total_tracks = 0;
  uint32_t total_artists = 0;
  uint32_t total_albums = 0;
  uint32_t total_playlists = 0;
  uint32_t total_folders = 0;

  bool operator==(const LibraryStats&) const = default;
};

// The columns each reader expects, in order; queries select exactly these.
inline constexpr const char* kTrackColumns =
    "id, path, title, artist, album, album_artist, track_no, disc_no, year, genre, duration_ms, codec, "
    "bitrate, sample_rate, file_size, mtime, added_at";
inline constexpr const char* kTrackLabelColumns = "id, title, artist, album";
inline constexpr const char* kSyncTrackColumns =
    "id, path, title, artist, album, album_artist, track_no, file_size, mtime";
inline constexpr const char* kAlbumColumns =
    "id, name, album_artist, year, art_path, art_source, art_cache_path, art_hash";
inline constexpr const char* kArtistColumns = "id, name, mbid, image_source, image_cache_path";
inline constexpr const char* kMusicFolderColumns = "id, path, created_at";
inline constexpr const char* kPlaylistColumns = "id, name, created_at";

json::Json to_json(const Track& track);
// The same answer as JSON text, written without the value tree: the track
// list commands answer tens of thousands of tracks this way.
void append_json(std::string& out, const Track& track);
std::string to_json_text(const std::vector<Track>& tracks);
// An album's answer also names the cache file the page shows for it
// ("art_cache_name"), an artist's the file of its image ("image_cache_name"):
// the page puts these names in its media URLs and never spells them itself.
json::Json to_json(const Album& album);
json::Json to_json(const Artist& artist);
json::Json to_json(const MusicFolder& folder);
json::Json to_json(const Playlist& playlist);
json::Json to_json(const LibraryStats& stats);

// nlohmann's hooks, so that `json::Json value = records;` writes a list as an
// array of the objects above.
inline void to_json(json::Json& out, const Track& value) { out = to_json(value); }
inline void to_json(json::Json& out, const Album& value) { out = to_json(value); }
inline void to_json(json::Json& out, const Artist& value) { out = to_json(value); }
inline void to_json(json::Json& out, const MusicFolder& value) { out = to_json(value); }
inline void to_json(json::Json& out, const Playlist& value) { out = to_json(value); }
inline void to_json(json::Json& out, const LibraryStats& value) { out = to_json(value); }

Result<Track> read_track(const sqlite::Statement& row);
Result<TrackLabel> read_track_label(const sqlite::Statement& row);
Result<SyncTrack> read_sync_track(const sqlite::Statement& row);
Result<Album> read_album(const sqlite::Statement& row);
Result<Artist> read_artist(const sqlite::Statement& row);
Result<MusicFolder> read_music_folder(const sqlite::Statement& row);
Result<Playlist> read_playlist(const sqlite::Statement& row);
// Five unsigned 32-bit columns in field order.
Result<LibraryStats> read_library_stats(const sqlite::Statement& row);

// An optional value as JSON: null when absent. Shared with the other record
// writers.
template <class T>
json::Json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return json::Json(*value);
}

}  // namespace velquin::models
