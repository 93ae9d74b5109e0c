// Loading and saving a large device manifest (50,000 entries, about 21 MB in
// the two-space layout), the size of a big library synced to one player.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "device/manifest.h"

namespace {

using velquin::sync::manifest::ManifestEntry;
using velquin::sync::manifest::SyncManifest;
namespace fs = std::filesystem;

// Both benchmarks share one temporary player folder. Its constructor fills the manifest in memory
// and saves it once, so the load benchmark has a file to read even when it runs alone, while the
// save benchmark rewrites that file from the same entries.
struct Player {
  fs::path root;
  SyncManifest manifest;
  Player() {
    std::string pattern = (fs::temp_directory_path() / "velquin-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    root = mkdtemp(pattern.data());
    manifest = SyncManifest::create(1);
    const std::string padding(64, 'x');
    for (int i = 0; i < 50000; ++i) {
      // The running number keeps every path, and so every key, distinct while folders repeat: i =
      // 4500 gives "Artist 0/Album 500/4500 - ...".
      const std::string dst = root.string() + "/Music/Artist " + std::to_string(i % 900) + "/Album " +
                              std::to_string(i % 4000) + "/" + std::to_string(i) + " - " + padding + ".flac";
      manifest.set_entry(dst, ManifestEntry{i, "/home/user/Music/" + padding + std::to_string(i) + ".flac", dst,
                                            40000000 + i, "2024-01-02T03:04:05Z", std::nullopt});
    }
    manifest.save(root).value();
  }
  ~Player() { fs::remove_all(root); }
};

Player& player() {
  // Built on the first call, which both benchmarks make before their timed loops, so setup is not
  // measured; the folder is removed at normal process exit.
  static Player instance;
  return instance;
}

void BM_LoadManifest50k(benchmark::State& state) {
  Player& p = player();
  state.counters["bytes"] = static_cast<double>(fs::file_size(p.root / ".velquin" / "manifest.json"));
  for (auto _ : state) {
    auto loaded = SyncManifest::load(p.root);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadManifest50k)->Unit(benchmark::kMillisecond);

void BM_SaveManifest50k(benchmark::State& state) {
  Player& p = player();
  for (auto _ : state) p.manifest.save(p.root).value();
}
BENCHMARK(BM_SaveManifest50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
