// Cost of caching one album's art: decode, two fitted thumbnails and three
// JPEG encodes, written to a temporary cache folder. Covers are 600x600 and
// 1500x1500 JPEGs with photographic-like content. Also times the thumbnail
// step alone, which dominates for large covers, and the artist image writer.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "artwork/artist_image.h"
#include "library/album_art.h"
#include "library/image.h"

namespace {

namespace fs = std::filesystem;

// Smooth gradients with some texture: closer to a real cover than noise
// (which no JPEG encoder meets in practice) or a flat colour.
velquin::image::Image synthetic_cover(int side) {
  velquin::image::Image image;
  image.width = image.height = side;
  image.rgb.resize(static_cast<std::size_t>(side) * side * 3);
  std::uint32_t state = 1;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      state = state * 1664525u + 1013904223u;
      const int grain = static_cast<int>(state >> 28) - 8;
      const std::size_t at = (static_cast<std::size_t>(y) * side + x) * 3;
      const double fx = static_cast<double>(x) / side, fy = static_cast<double>(y) / side;
      image.rgb[at] = static_cast<std::uint8_t>(std::clamp(int(255 * fx) + grain, 0, 255));
      image.rgb[at + 1] = static_cast<std::uint8_t>(
          std::clamp(int(128 + 100 * std::sin(fx * 12 + fy * 7)) + grain, 0, 255));
      image.rgb[at + 2] = static_cast<std::uint8_t>(std::clamp(int(255 * fy) + grain, 0, 255));
    }
  }
  return image;
}

std::vector<std::uint8_t> cover_jpeg(int side) {
  auto jpeg = velquin::image::encode_jpeg(synthetic_cover(side), 92, velquin::image::ChromaSubsampling::k420);
  if (!jpeg) std::abort();
  return *jpeg;
}

struct TempCache {
  fs::path root;
  TempCache() {
    std::string pattern = (fs::temp_directory_path() / "velquin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~TempCache() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void BM_CacheAlbumArt(benchmark::State& state) {
  TempCache cache;
  const auto jpeg = cover_jpeg(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = velquin::album_art::cache_art_from_bytes(jpeg, 1);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetLabel("ms per album = Time");
}
BENCHMARK(BM_CacheAlbumArt)->Arg(600)->Arg(1500)->Unit(benchmark::kMillisecond);

// The artist image from the same covers: one 300-pixel size and one file, so
// it should never take longer than an album's three.
void BM_CacheArtistImage(benchmark::State& state) {
  TempCache cache;
  const auto jpeg = cover_jpeg(static_cast<int>(state.range(0)));
  const fs::path destination = velquin::album_art::artist_image_path(1);
  for (auto _ : state) {
    auto result = velquin::artist_image::write_artist_image(jpeg, destination);
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetLabel("ms per artist = Time");
}
BENCHMARK(BM_CacheArtistImage)->Arg(600)->Arg(1500)->Unit(benchmark::kMillisecond);

void BM_Thumbnails(benchmark::State& state) {
  const auto cover = synthetic_cover(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(velquin::image::fit(cover, 64));
    benchmark::DoNotOptimize(velquin::image::fit(cover, 300));
  }
}
BENCHMARK(BM_Thumbnails)->Arg(600)->Arg(1500)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const auto jpeg = cover_jpeg(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velquin::image::decode(jpeg));
}
BENCHMARK(BM_Decode)->Arg(600)->Arg(1500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
