// Listing what a large player holds (50,000 tracks of a 50,000-track
// library, a 21 MB manifest): the content read on its own, and the whole
// command up to the answer text the page receives.
//
// Run by hand: build/bench/bench_device_content --benchmark_repetitions=3
// The cpu_s counter is the process's user + system time per iteration.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/commands_content.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "common/json_fields.h"
#include "device/manifest.h"
#include "device/sanitize.h"
#include "library/db.h"
#include "library/metadata.h"

namespace {

namespace fs = std::filesystem;
using velquin::sync::manifest::ManifestEntry;
using velquin::sync::manifest::SyncManifest;

// The product is the 50,000 in the benchmark names, and id_chunks() uses it as the last track id,
// so a changed count changes what those names promise. The 1000 x 5 albums add one cover entry
// each, which brings the manifest to 55,000 entries.
constexpr int kArtists = 1000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;

// Ends the process instead of skipping a benchmark: a half-built player would still give times,
// only for the wrong amount of data. std::exit also destroys finished statics, so a failure after
// setup still removes the player's folder.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "setup: %s\n", what.c_str());
  std::exit(1);
}

// A library and a player holding every one of its tracks (the manifest only:
// the listing reads no track file), plus a cover entry per album.
struct LargePlayer {
  fs::path dir;
  std::string root;
  std::shared_ptr<velquin::lib::AppState> state;

  LargePlayer() {
    std::string pattern = (fs::temp_directory_path() / "velquin-content-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    dir = fs::canonical(pattern);
    root = (dir / "player").string();
    fs::create_directories(root);

    auto db = velquin::db::Database::open_at(dir / "library.db");
    if (!db) fail(db.error());
    SyncManifest manifest = SyncManifest::create(1);
    if (!db->connection().exec("BEGIN")) fail("begin");
    for (int a = 0; a < kArtists; ++a) {
      for (int b = 0; b < kAlbumsPerArtist; ++b) {
        velquin::metadata::AudioMeta meta;
        meta.artist = "Artist Name " + std::to_string(a);
        meta.album = "Album Title " + std::to_string(a) + "-" + std::to_string(b);
        meta.album_artist = meta.artist;
        for (int t = 1; t <= kTracksPerAlbum; ++t) {
          meta.title = "Track Title Number " + std::to_string(t);
          meta.track_no = t;
          meta.file_size = 9000000 + t;
          meta.mtime = "2024-03-01T12:00:00Z";
          const std::string src = "/home/listener/Music/" + meta.artist + "/" + meta.album + "/" + std::to_string(t) +
                                  " " + meta.title + ".mp3";
          if (!db->upsert_track(src, meta)) fail("track");
          const std::string dst = velquin::sanitize::build_device_track_path(fs::path(root), meta.artist, meta.album, t,
                                                                             meta.title, "mp3")
                                      .string();
          // last_insert_rowid() tells of the latest insert on this connection, so it is read right
          // after the upsert. Each src is new, so each upsert inserts; one that updated a row
          // would leave an older id here.
          manifest.set_entry(dst, ManifestEntry{db->connection().last_insert_rowid(), src, dst, meta.file_size,
                                                "2024-03-01T12:00:00Z", std::nullopt});
        }
        const std::string cover = root + "/Music/" + meta.artist + "/" + meta.album + "/cover.jpg";
        // A cover belongs to no library track, so it has id -1 and an empty source; the ids looked
        // up in the library start at 1.
        manifest.set_entry(cover, ManifestEntry{-1, "", cover, 30000, "2024-03-01T12:00:00Z", std::nullopt});
      }
    }
    if (!db->connection().exec("COMMIT")) fail("commit");
    manifest.last_sync = "2024-03-01T12:00:00Z";
    if (!manifest.save(root)) fail("manifest");
    // The state takes over the open database, so db must not be used after this; the commit and
    // the manifest are both done by then.
    state = velquin::lib::AppState::create(std::move(*db), std::nullopt);
  }
  ~LargePlayer() { fs::remove_all(dir); }
};

// Built on the first call and shared, since the library may call a benchmark function several
// times while it settles on an iteration count. Callers fetch it before their timed loop, which
// keeps the setup out of the results.
LargePlayer& player() {
  static LargePlayer instance;
  return instance;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs body once per iteration and adds the mean processor time. The usage is first read after the
// caller's setup; 3 s spent over 4 iterations is reported as 0.75. It is that of the whole
// process, so work that body hands to other threads counts too.
template <class Body>
void timed(benchmark::State& state, Body body) {
  const double start = cpu_seconds();
  for (auto _ : state) body();
  state.counters["cpu_s"] = benchmark::Counter((cpu_seconds() - start) / static_cast<double>(state.iterations()));
}

void BM_DeviceContent50k(benchmark::State& state) {
  LargePlayer& p = player();
  timed(state, [&] {
    auto content = velquin::commands::get_device_content(*p.state, p.root);
    if (!content) state.SkipWithError(content.error().c_str());
    benchmark::DoNotOptimize(content);
  });
}
BENCHMARK(BM_DeviceContent50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stages on their own: the manifest read, and the library look-up of
// its 50,000 track ids in the command's chunks, by the labels the listing
// shows and by whole rows (what the listing read before).
void BM_ContentManifestLoad50k(benchmark::State& state) {
  LargePlayer& p = player();
  timed(state, [&] {
    auto manifest = SyncManifest::load(p.root);
    if (!manifest) state.SkipWithError(manifest.error().c_str());
    benchmark::DoNotOptimize(manifest);
  });
}
BENCHMARK(BM_ContentManifestLoad50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the listing reads of the same manifest in its place.
void BM_ContentManifestListing50k(benchmark::State& state) {
  LargePlayer& p = player();
  timed(state, [&] {
    auto listing = velquin::sync::manifest::ManifestListing::load(p.root);
    if (!listing) state.SkipWithError(listing.error().c_str());
    benchmark::DoNotOptimize(listing);
  });
}
BENCHMARK(BM_ContentManifestListing50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Splits the ids 1 to 50,000 in order, as a fresh library numbers its tracks. Starting with one
// empty chunk keeps back() valid, and a new one opens only when another id is waiting, so the last
// is never empty: with a chunk size of 3, ids 1 to 7 would give 3, 3 and 1.
std::vector<std::vector<int64_t>> id_chunks() {
  std::vector<std::vector<int64_t>> chunks(1);
  for (int64_t id = 1; id <= kArtists * kAlbumsPerArtist * kTracksPerAlbum; ++id) {
    if (chunks.back().size() == velquin::commands::kTrackIdChunk) chunks.emplace_back();
    chunks.back().push_back(id);
  }
  return chunks;
}

// Both look-ups run through here with the same chunks and locking, so their times differ by the
// query and the row type alone. The lock is taken once per iteration and held over every chunk;
// lock() answers a result around a guard, hence the two dereferences.
template <class Lookup>
void time_lookup(benchmark::State& state, Lookup lookup) {
  LargePlayer& p = player();
  const auto chunks = id_chunks();
  timed(state, [&] {
    auto database = p.state->database->lock();
    for (const auto& chunk : chunks) {
      auto rows = lookup(**database, chunk);
      if (!rows) state.SkipWithError(rows.error().c_str());
      benchmark::DoNotOptimize(rows);
    }
  });
}

void BM_ContentTrackLabels50k(benchmark::State& state) {
  time_lookup(state, [](velquin::db::Database& db, const std::vector<int64_t>& ids) {
    return db.get_track_labels_by_ids(ids);
  });
}
BENCHMARK(BM_ContentTrackLabels50k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContentWholeTrackRows50k(benchmark::State& state) {
  time_lookup(state,
              [](velquin::db::Database& db, const std::vector<int64_t>& ids) { return db.get_tracks_by_ids(ids); });
}
BENCHMARK(BM_ContentWholeTrackRows50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// With VELQUIN_BENCH_ANSWER set, the answer's text is also written to that
// file once, to compare the answers of two builds byte for byte.
void BM_DeviceContentAnswer50k(benchmark::State& state) {
  LargePlayer& p = player();
  velquin::commands::CommandTable table;
  velquin::commands::register_commands(table);
  const velquin::commands::CommandContext context{p.state, nullptr};
  std::string args = "{\"deviceRoot\":";
  // append_quoted writes the path as a JSON string, escapes included, so the text parses whatever
  // the temporary folder is called.
  velquin::json::append_quoted(args, p.root);
  args += "}";
  auto payload = velquin::json_fields::parse(args);
  if (!payload) fail(payload.error());
  bool written = false;
  timed(state, [&] {
    auto outcome = velquin::commands::invoke(table, context, "get_device_content", *payload);
    if (outcome.kind != velquin::commands::Outcome::Kind::Ok) state.SkipWithError(outcome.error.c_str());
    // answer_text() is called on an rvalue, so outcome is used up here; its kind and error must be
    // read first.
    std::string text = std::move(outcome).answer_text();
    // The write happens inside the timed loop, so the iteration that does it takes longer when the
    // variable is set.
    if (const char* out = std::getenv("VELQUIN_BENCH_ANSWER"); out != nullptr && !written) {
      std::FILE* file = std::fopen(out, "wb");
      if (file == nullptr) fail(out);
      std::fwrite(text.data(), 1, text.size(), file);
      std::fclose(file);
      written = true;
    }
    benchmark::DoNotOptimize(text);
  });
}
BENCHMARK(BM_DeviceContentAnswer50k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
