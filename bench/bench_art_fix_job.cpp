// The art-fix job against its yardsticks, on a real library.db under a
// temporary XDG_DATA_HOME, one-track albums retagged from the test corpus's
// MP3, one 600x600 cover made by ffmpeg, and the tests' fake online services
// on 127.0.0.1. Jobs are started and polled through the command table, as
// the page does.
//
//   BM_FolderArtJobAgainstPass/2000   a limit_network job over 2,000 albums
//       with a cover.jpg each against the album-art pass on one art thread,
//       alternating on the same library (every album's art cleared before
//       each run). Target: job_s / pass_s <= 1.5.
//   BM_OnlineAlbumsAgainstSpacingFloor/20   20 albums without local art, each
//       found online by undelayed fake services with the real request
//       spacings. Floor: metadata requests x 1.1 s. Target: job_s / floor_s
//       <= 1.1.
//   BM_StatusPollsDuringJob/200   get_art_fix_status polled every 5 ms (the
//       page polls every 2 s; denser polling finds the worst wait) during a
//       limit_network job over 200 albums with folder art. Reports the
//       longest poll beside the longest item (before-event to after-event:
//       the local step plus the status step). Target: a poll waits at most
//       about one item.
//
// Every run checks that each album's item is "fixed" and that the items ran
// in the order of the job's list.
//
//   bench_art_fix_job [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/lib.h"
#include "artwork/http_client.h"
#include "artwork/service_settings.h"
#include "common/event_sink.h"
#include "common/json_fields.h"
#include "common/sqlite.h"
#include "common/worker.h"
#include "library/album_art.h"
#include "library/album_art_pass.h"
#include "support/audio_corpus.h"
#include "support/fake_services.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using namespace velquin;
using Clock = std::chrono::steady_clock;
namespace fixtures = velquin::testing;  // the tests' support code

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_art_fix_job: %s\n", message.c_str());
  std::abort();
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// One 600x600 JPEG with photographic-like content, made once.
const std::string& cover_bytes() {
  static const std::string bytes = [] {
    fixtures::TempDir dir;
    const fs::path cover = dir.path() / "cover.jpg";
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "'testsrc2=size=600x600:rate=1:duration=1' -frames:v 1 -q:v 3 '" +
        cover.string() + "'";
    if (fixtures::run_shell(command) != 0) die("ffmpeg could not make the cover");
    return fixtures::read_file(cover);
  }();
  return bytes;
}

// Events kept with their arrival times.
class TimedSink final : public events::EventSink {
 public:
  struct Event {
    Clock::time_point at;
    std::string payload;
  };
  std::vector<Event> take() {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::exchange(events_, {});
  }

 protected:
  void deliver(std::string_view, std::string payload_text) override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back({now, std::move(payload_text)});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

constexpr const char* kAlbumArtist = "Corpus Album Artist";

// A music folder of one-track albums "Album 0000", ... (album artist from
// the corpus file), added to a fresh library and scanned, with the command
// table and state the application would have.
class BenchLibrary {
 public:
  BenchLibrary(int albums, bool with_covers) {
    setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
    const fs::path music = home_.path() / "music";
    for (int i = 0; i < albums; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Album %04d", i);
      const fs::path track = music / name / "01.mp3";
      fs::create_directories(track.parent_path());
      fs::copy_file(fixtures::corpus_file("tagged.mp3"), track);
      TagLib::FileRef file(track.c_str());
      if (file.isNull()) die("cannot retag " + track.string());
      file.tag()->setAlbum(TagLib::String(name, TagLib::String::UTF8));
      file.save();
      if (with_covers) fixtures::write_file(track.parent_path() / "cover.jpg", cover_bytes());
    }
    auto database = db::Database::open();
    if (!database) die(database.error());
    state_ = lib::AppState::create(std::move(*database), std::nullopt);
    commands::register_commands(table_);
    call("add_music_folder", "{\"path\":\"" + music.string() + "\"}");
    call("scan_library", "{}");
  }

  json::Json call(const std::string& name, const std::string& args) {
    auto payload = json_fields::parse(args);
    if (!payload) die(payload.error());
    auto outcome = commands::invoke(table_, {state_, sink_}, name, *payload);
    if (outcome.kind != commands::Outcome::Kind::Ok) die(name + ": " + outcome.error);
    return outcome.value;
  }

  // Every album back to "no art", its cache files gone.
  void clear_art() {
    sql("UPDATE albums SET art_source = 'none', art_cache_path = NULL, art_hash = NULL");
    std::error_code ignored;
    fs::remove_all(album_art::get_art_cache_dir(), ignored);
  }

  // The album-art pass on one art thread; answers the albums with art.
  uint32_t run_pass() {
    auto guard = state_->database->lock();
    if (!guard) die(guard.error());
    auto result = album_art::process_all_album_art(**guard, 1);
    if (!result) die(result.error());
    return result->albums_cached;
  }

  // Starts a job of albums only and answers its id; job_ended() tells when
  // its worker is done.
  int64_t start_job(bool limit_network) {
    const std::string options = std::string(R"({"options":{"fix_albums":true,"fix_artists":false,)") +
                                R"("only_replace_missing":true,"ask_when_uncertain":true,"replace_low_res":false,)" +
                                R"("limit_network":)" + (limit_network ? "true" : "false") + "}}";
    sink_->take();
    return call("start_art_fix", options)["id"].get<int64_t>();
  }

  void wait_job() {
    if (!worker::wait_idle(std::chrono::minutes(30))) die("the job did not end");
  }

  std::string job_status(int64_t job_id) {
    return call("get_art_fix_status", "{\"jobId\":" + std::to_string(job_id) + "}")["status"].get<std::string>();
  }

  // Checks the ended job: completed, every item fixed, and the items worked
  // in list order (the before-item events name them in item id order).
  // Answers the job's events.
  std::vector<TimedSink::Event> check_job(int64_t job_id, int albums) {
    if (job_status(job_id) != "completed") die("job " + std::to_string(job_id) + " did not complete");
    auto guard = state_->database->lock();
    if (!guard) die(guard.error());
    auto items = (*guard)->get_art_fix_job_items(job_id);
    guard->unlock();
    if (!items || items->size() != static_cast<size_t>(albums)) die("the job did not list every album");
    auto events = sink_->take();
    // preparing, albums, before and after each item, completed
    if (events.size() != 2 + 2 * items->size() + 1) die("unexpected number of events");
    for (size_t i = 0; i < items->size(); ++i) {
      const auto& item = (*items)[i];
      if (item.status != "fixed") die(item.entity_name + " ended " + item.status);
      const std::string current = "\"current_item\":\"" + std::string(kAlbumArtist) + " - " + item.entity_name + "\"";
      if (events[2 + 2 * i].payload.find(current) == std::string::npos)
        die("items out of order at " + item.entity_name);
    }
    return events;
  }

  // The longest time from an item's before-event to its after-event.
  static double longest_item_seconds(const std::vector<TimedSink::Event>& events) {
    double longest = 0;
    for (size_t i = 2; i + 1 < events.size(); i += 2) {
      longest = std::max(longest, seconds_between(events[i].at, events[i + 1].at));
    }
    return longest;
  }

 private:
  void sql(const std::string& statements) {
    auto guard = state_->database->lock();
    if (!guard) die(guard.error());
    if (auto done = (*guard)->connection().exec(statements); !done) die(done.error());
  }

  fixtures::TempDir home_;
  std::shared_ptr<lib::AppState> state_;
  std::shared_ptr<TimedSink> sink_ = std::make_shared<TimedSink>();
  commands::CommandTable table_;
};

void BM_FolderArtJobAgainstPass(benchmark::State& state) {
  const int albums = static_cast<int>(state.range(0));
  BenchLibrary library(albums, true);
  double pass_total = 0, job_total = 0;
  for (auto _ : state) {
    library.clear_art();
    auto started = Clock::now();
    if (library.run_pass() != static_cast<uint32_t>(albums)) die("the pass missed albums");
    pass_total += seconds_between(started, Clock::now());

    library.clear_art();
    started = Clock::now();
    const int64_t job = library.start_job(true);
    library.wait_job();
    const double job_seconds = seconds_between(started, Clock::now());
    job_total += job_seconds;
    library.check_job(job, albums);
    state.SetIterationTime(job_seconds);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["pass_s"] = pass_total / runs;
  state.counters["job_s"] = job_total / runs;
  state.counters["job/pass"] = job_total / pass_total;
  state.SetLabel("target job/pass <= 1.5");
}
BENCHMARK(BM_FolderArtJobAgainstPass)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_OnlineAlbumsAgainstSpacingFloor(benchmark::State& state) {
  const int albums = static_cast<int>(state.range(0));
  http_client::init();
  BenchLibrary library(albums, false);
  fixtures::FakeServices fake;
  fake.add_route({.host = "musicbrainz.test",
                  .path_prefix = "/ws/2/release",
                  .body = R"({"releases":[{"id":"rel-1","score":100,"track-count":1}]})"});
  fake.add_route({.host = "coverartarchive.test",
                  .path_prefix = "/release/",
                  .content_type = "image/jpeg",
                  .body = cover_bytes()});
  // The real spacings: only the connection goes to the fake services.
  service_settings::set_current(fake.settings());
  double job_total = 0, floor_total = 0;
  size_t metadata_requests = 0;
  for (auto _ : state) {
    library.clear_art();
    fake.clear_requests();
    const auto started = Clock::now();
    const int64_t job = library.start_job(false);
    library.wait_job();
    const double job_seconds = seconds_between(started, Clock::now());
    library.check_job(job, albums);
    metadata_requests = fake.requests_to("musicbrainz.test").size();
    job_total += job_seconds;
    floor_total += static_cast<double>(metadata_requests) * 1.1;
    state.SetIterationTime(job_seconds);
  }
  service_settings::set_current(service_settings::ServiceSettings::deny_all());
  state.counters["metadata_requests"] = static_cast<double>(metadata_requests);
  state.counters["floor_s"] = floor_total / static_cast<double>(state.iterations());
  state.counters["job/floor"] = job_total / floor_total;
  state.SetLabel("target job/floor <= 1.1");
}
BENCHMARK(BM_OnlineAlbumsAgainstSpacingFloor)->Arg(20)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void BM_StatusPollsDuringJob(benchmark::State& state) {
  const int albums = static_cast<int>(state.range(0));
  BenchLibrary library(albums, true);
  double longest_poll = 0, longest_item = 0, poll_total = 0;
  size_t polls = 0;
  for (auto _ : state) {
    library.clear_art();
    const auto started = Clock::now();
    const int64_t job = library.start_job(true);
    std::vector<double> waits;
    for (;;) {
      const auto asked = Clock::now();
      const std::string status = library.job_status(job);
      waits.push_back(seconds_between(asked, Clock::now()));
      if (status != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    library.wait_job();
    state.SetIterationTime(seconds_between(started, Clock::now()));
    const auto events = library.check_job(job, albums);
    longest_item = std::max(longest_item, BenchLibrary::longest_item_seconds(events));
    longest_poll = std::max(longest_poll, *std::max_element(waits.begin(), waits.end()));
    for (double wait : waits) poll_total += wait;
    polls += waits.size();
  }
  state.counters["polls"] = static_cast<double>(polls);
  state.counters["mean_poll_ms"] = poll_total / static_cast<double>(polls) * 1000;
  state.counters["longest_poll_ms"] = longest_poll * 1000;
  state.counters["longest_item_ms"] = longest_item * 1000;
  state.SetLabel("target longest_poll ~<= longest_item");
}
BENCHMARK(BM_StatusPollsDuringJob)->Arg(200)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
