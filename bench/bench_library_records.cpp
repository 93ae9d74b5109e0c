// Writing and reading library records in bulk: the track list answers and the
// scanner's reads go through these paths.
//
// Run by hand: build/bench/bench_library_records --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "library/db.h"
#include "library/models.h"

namespace {

using velquin::models::Track;

// Fills the records from i alone, so each run measures the same data. Artists repeat every 200
// tracks and albums every 1000: i = 1234 gives id 1235, Artist 34, Album 234, track 15 and year
// 1994. disc_no and genre are left as a new Track has them.
std::vector<Track> sample_tracks(int count) {
  std::vector<Track> tracks;
  tracks.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Track t;
    t.id = i + 1;
    t.path = "/music/Artist " + std::to_string(i % 200) + "/Album/" + std::to_string(i) + " - Title.flac";
    // The quotes inside the title make the JSON writer escape something in every record.
    t.title = "Title \"" + std::to_string(i) + "\"";
    t.artist = "Artist " + std::to_string(i % 200);
    t.album = "Album " + std::to_string(i % 1000);
    t.album_artist = t.artist;
    t.track_no = i % 20 + 1;
    t.year = 1990 + i % 30;
    t.duration_ms = 200000 + i;
    t.codec = "FLAC";
    t.bitrate = 900;
    t.sample_rate = 44100;
    t.file_size = 30000000 + i;
    t.mtime = "2024-01-01T00:00:00Z";
    t.added_at = "2024-01-01 00:00:00";
    tracks.push_back(std::move(t));
  }
  return tracks;
}

void BM_TrackListToJson(benchmark::State& state) {
  const auto tracks = sample_tracks(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string text = velquin::json::dump(velquin::json::Json(tracks));
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrackListToJson)->Arg(1000)->Arg(20000);

void BM_ReadTrackRows(benchmark::State& state) {
  // An in-memory database lives only as long as its connection, so every call of this function
  // fills a new one, and no library file on disk enters the times.
  auto db = velquin::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  (void)db->exec(
      "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT, title TEXT, artist TEXT, album TEXT, album_artist TEXT,"
      " track_no INTEGER, disc_no INTEGER, year INTEGER, genre TEXT, duration_ms INTEGER, codec TEXT, bitrate INTEGER,"
      " sample_rate INTEGER, file_size INTEGER, mtime TEXT, added_at TEXT)");
  (void)db->exec("BEGIN");
  // The 17 parameters go in by position, so their order must be that of the CREATE TABLE above; a
  // column added there needs a parameter here as well.
  for (const auto& t : sample_tracks(static_cast<int>(state.range(0)))) {
    (void)velquin::sqlite::execute(
        *db, "INSERT INTO tracks VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)", t.id, t.path,
        t.title, t.artist, t.album, t.album_artist, t.track_no, t.disc_no, t.year, t.genre, t.duration_ms, t.codec,
        t.bitrate, t.sample_rate, t.file_size, t.mtime, t.added_at);
  }
  (void)db->exec("COMMIT");
  // The hand-made table must have every column that kTrackColumns names, or the prepare below
  // fails.
  const std::string sql = std::string("SELECT ") + velquin::models::kTrackColumns + " FROM tracks";
  for (auto _ : state) {
    auto statement = db->prepare(sql);
    auto rows = velquin::sqlite::read_all<Track>(*statement, velquin::models::read_track);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadTrackRows)->Arg(20000);

// A library file holding one artist's album of 50,000 tracks beside 1,000
// albums of ten tracks by other artists, as the scanner stores them.
struct LargeArtist {
  std::filesystem::path dir;
  // Optional so that it can be filled once the folder exists and closed before the folder is
  // removed.
  std::optional<velquin::db::Database> db;

  LargeArtist() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velquin-records-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = velquin::db::Database::open_at(dir / "library.db");
    if (!opened) std::abort();
    db.emplace(std::move(*opened));
    auto add = [this](int i, const std::string& artist, const std::string& album, int track_no) {
      velquin::metadata::AudioMeta meta;
      meta.title = "Track Title " + std::to_string(i);
      meta.artist = artist;
      meta.album = album;
      meta.album_artist = artist;
      meta.track_no = track_no;
      meta.year = 2001;
      meta.duration_ms = 240000;
      meta.codec = "FLAC";
      meta.bitrate = 900;
      meta.sample_rate = 44100;
      meta.file_size = 30000000 + i;
      meta.mtime = "2024-03-01T12:00:00Z";
      if (!db->upsert_track("/home/listener/Music/" + artist + "/" + album + "/" + std::to_string(i) + ".flac", meta)) {
        std::abort();
      }
    };
    // Without the surrounding transaction SQLite would commit each of the 60,000 upserts on its
    // own.
    if (!db->connection().exec("BEGIN")) std::abort();
    for (int i = 0; i < 50000; ++i) add(i, "Bulk Artist", "Bulk Album", i + 1);
    // The numbers go on from 50,000, so no title or path repeats. i / 10 is the album and its
    // remainder by 300 the artist: i = 3057 gives Album 305 by Artist 5, track 8. Artists 0 to 99
    // get four albums, the rest three.
    for (int i = 0; i < 10000; ++i)
      add(50000 + i, "Artist " + std::to_string(i / 10 % 300), "Album " + std::to_string(i / 10), i % 10 + 1);
    if (!db->connection().exec("COMMIT")) std::abort();
  }
  ~LargeArtist() {
    // Closes the connection before its file is deleted; members would otherwise be destroyed only
    // after this body.
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// Made on first use, so runs filtered to the benchmarks above skip its 60,000 inserts, and kept
// until exit for the three benchmarks below.
LargeArtist& large_artist() {
  static LargeArtist instance;
  return instance;
}

// The artist's and the album's lists (the query and the rows read), and
// the artist's answer text.
void BM_ArtistTracks50k(benchmark::State& state) {
  auto& db = *large_artist().db;
  for (auto _ : state) {
    auto tracks = db.get_artist_tracks("Bulk Artist");
    if (!tracks) state.SkipWithError(tracks.error().c_str());
    benchmark::DoNotOptimize(tracks);
  }
}
BENCHMARK(BM_ArtistTracks50k)->Unit(benchmark::kMillisecond);

void BM_AlbumTracks50k(benchmark::State& state) {
  // Bulk Artist has this one album, so the artist's and the album's lists hold the same 50,000
  // tracks and a difference in time comes from the query.
  auto& db = *large_artist().db;
  for (auto _ : state) {
    auto tracks = db.get_album_tracks("Bulk Album", "Bulk Artist");
    if (!tracks) state.SkipWithError(tracks.error().c_str());
    benchmark::DoNotOptimize(tracks);
  }
}
BENCHMARK(BM_AlbumTracks50k)->Unit(benchmark::kMillisecond);

void BM_ArtistTracksAnswerText50k(benchmark::State& state) {
  // The rows are read once before the loop, so only the writing of the text is timed.
  auto tracks = large_artist().db->get_artist_tracks("Bulk Artist");
  if (!tracks) {
    state.SkipWithError(tracks.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::string text = velquin::models::to_json_text(*tracks);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ArtistTracksAnswerText50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
