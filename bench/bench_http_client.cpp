// Transfers of the HTTP client overlap once the spacing lets them through:
// four 5 MB images, each from its own media host and each answered after a
// 1 s delay by the local fake services, fetched one after another and on
// four threads at once. The threaded run should take under half the serial
// time (the spacing lock is held only while waiting, never during a
// transfer).
//
//   bench_http_client [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "artwork/http_client.h"
#include "support/fake_services.h"

namespace {

using namespace std::chrono_literals;
using velquin::testing::FakeServices;

constexpr std::size_t kImageBytes = 5 * 1000 * 1000;
const char* const kHosts[] = {"coverartarchive.test", "ia800.archive.test", "upload.wikimedia.test",
                              "en.wikipedia.test"};

FakeServices& services() {
  static FakeServices* fake = [] {
    auto* server = new FakeServices();
    for (const char* host : kHosts) {
      server->add_route(
          {.host = host, .path_prefix = "/", .content_type = "image/jpeg", .generated_jpeg = kImageBytes, .delay = 1s});
    }
    return server;
  }();
  return *fake;
}

void fetch(const char* host) {
  const auto image = velquin::http_client::fetch_image_following_redirects(
      services().settings(), std::string("http://") + host + "/image.jpg");
  if (!image || image->size() != kImageBytes) std::abort();
}

void BM_FourImagesOneAfterAnother(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* host : kHosts) fetch(host);
  }
}

void BM_FourImagesOnFourThreads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (const char* host : kHosts) threads.emplace_back([host] { fetch(host); });
    for (auto& thread : threads) thread.join();
  }
}

BENCHMARK(BM_FourImagesOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_FourImagesOnFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
