// Writing and reading library records in bulk: the track list answers and the
// scanner's reads go through these paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/sqlite.h"
#include "library/models.h"

namespace {

using velquin::models::Track;

std::vector<Track> sample_tracks(int count) {
  std::vector<Track> tracks;
  tracks.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Track t;
    t.id = i + 1;
    t.path = "/music/Artist " + std::to_string(i % 200) + "/Album/" + std::to_string(i) + " - Title.flac";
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
  for (const auto& t : sample_tracks(static_cast<int>(state.range(0)))) {
    (void)velquin::sqlite::execute(*db, "INSERT INTO tracks VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
                                   t.id, t.path, t.title, t.artist, t.album, t.album_artist, t.track_no, t.disc_no,
                                   t.year, t.genre, t.duration_ms, t.codec, t.bitrate, t.sample_rate, t.file_size,
                                   t.mtime, t.added_at);
  }
  (void)db->exec("COMMIT");
  const std::string sql = std::string("SELECT ") + velquin::models::kTrackColumns + " FROM tracks";
  for (auto _ : state) {
    auto statement = db->prepare(sql);
    auto rows = velquin::sqlite::read_all<Track>(*statement, velquin::models::read_track);
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadTrackRows)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
