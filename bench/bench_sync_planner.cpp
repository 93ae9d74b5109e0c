// Driver for bench/sync_planner_bench.sh: plans syncs of a large library
// (50,000 tracks in 5,000 albums) in-process and prints the times.
//
//   bench_sync_planner setup <dir>                 makes the libraries, the players and the manifest
//   bench_sync_planner run <dir> <a-e> [runs]      plans `runs` times, prints each time, the peak resident
//                                                  memory of each plan and the medians
//   bench_sync_planner dump <dir> <a-e> <albums>   prints the JSON of one plan of the first albums,
//                                                   for comparing the plans of two builds byte for byte
//
// Players in <dir>: "empty" (nothing on it, scenario a) and "full" (every
// planned track at its path with its library size, a matching manifest,
// 5,000 extra files and every album's cover; scenarios b, c, d). Scenario e
// plans the one album of a library of its own, 50,000 tracks long (the
// speed journey's), onto the empty player "one".
// Selections are by album id: more than 32,766 single track ids would
// exceed SQLite's parameter limit.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "device/manifest.h"
#include "device/sanitize.h"
#include "device/sync_planner.h"
#include "library/art_cache_names.h"
#include "library/db.h"

namespace {

namespace fs = std::filesystem;
using velquin::db::Database;
using velquin::models::SyncPlanInput;

constexpr int kArtists = 1000;
constexpr int kAlbumsPerArtist = 5;
constexpr int kTracksPerAlbum = 10;
constexpr int kExtraFiles = 5000;
constexpr int64_t kCoverBytes = 30000;
constexpr const char* kMtime = "2024-03-01T12:00:00Z";

[[noreturn]] void fail(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(why.size()),
               why.data());
  std::exit(1);
}

template <class T>
T must(velquin::Result<T> result, std::string_view what) {
  if (!result) fail(what, result.error());
  return std::move(*result);
}
void must(velquin::Status status, std::string_view what) {
  if (!status) fail(what, status.error());
}

void place(const fs::path& path, int64_t size) {
  fs::create_directories(path.parent_path());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) fail("create", path.string());
  std::fclose(file);
  fs::resize_file(path, static_cast<std::uintmax_t>(size));  // sparse, like `truncate -s`
}

std::string artist_name(int a) { return "Artist Name " + std::to_string(a); }
std::string album_name(int a, int b) { return "Album Title " + std::to_string(a) + "-" + std::to_string(b); }
std::string title_of(int t) { return "Track Title Number " + std::to_string(t); }

constexpr int kOneAlbumTracks = 50000;

fs::path library_of(const fs::path& dir, char scenario) {
  return dir / (scenario == 'e' ? "one_album.db" : "library.db");
}

void setup_one_album(const fs::path& dir) {
  const fs::path one = fs::canonical(dir) / "one";
  fs::create_directories(one);
  Database db = must(Database::open_at(library_of(dir, 'e')), "open");
  must(db.save_device_profile("One", one.string(), R"(["mp3","flac"])", "{artist}/{album}", std::nullopt), "device");
  must(db.connection().exec("BEGIN"), "begin");
  for (int i = 1; i <= kOneAlbumTracks; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%05d", i);
    velquin::metadata::AudioMeta meta;
    meta.title = std::string("Bulk ") + number;
    meta.artist = "Bulk Artist";
    meta.album = "Bulk Album";
    meta.album_artist = meta.artist;
    meta.track_no = i;
    meta.duration_ms = 2000;
    meta.file_size = 1000 + i;
    meta.mtime = kMtime;
    must(db.upsert_track(std::string("/nowhere/bulk/") + number + ".flac", meta), "track");
  }
  must(db.connection().exec("COMMIT"), "commit");
}

void setup(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path full = fs::canonical(dir) / "full";
  const fs::path empty = fs::canonical(dir) / "empty";
  const fs::path art = fs::canonical(dir) / "art_cache";
  fs::create_directories(full);
  fs::create_directories(empty);
  fs::create_directories(art);
  Database db = must(Database::open_at(dir / "library.db"), "open");
  must(db.save_device_profile("Full", full.string(), R"(["mp3","flac"])", "{artist}/{album}", std::nullopt), "device");
  must(db.save_device_profile("Empty", empty.string(), R"(["mp3","flac"])", "{artist}/{album}", std::nullopt),
       "device");

  auto manifest = velquin::sync::manifest::SyncManifest::create(1);
  must(db.connection().exec("BEGIN"), "begin");
  int64_t serial = 0;
  for (int a = 0; a < kArtists; ++a) {
    for (int b = 0; b < kAlbumsPerArtist; ++b) {
      for (int t = 1; t <= kTracksPerAlbum; ++t) {
        velquin::metadata::AudioMeta meta;
        meta.title = title_of(t);
        meta.artist = artist_name(a);
        meta.album = album_name(a, b);
        meta.album_artist = meta.artist;
        meta.track_no = t;
        meta.year = 2000 + b;
        meta.duration_ms = 240000;
        meta.codec = "MP3";
        meta.bitrate = 320;
        meta.sample_rate = 44100;
        meta.file_size = 9000000 + (serial++);
        meta.mtime = kMtime;
        const std::string path = "/home/listener/Music/Library/" + meta.artist + "/" + meta.album + "/" +
                                 (t < 10 ? "0" : "") + std::to_string(t) + " " + meta.title + ".mp3";
        must(db.upsert_track(path, meta), "track");
        const fs::path dst = velquin::sanitize::build_device_track_path(full, meta.artist, meta.album, t, meta.title,
                                                                        "mp3");
        place(dst, meta.file_size);
        const int64_t id = db.connection().last_insert_rowid();
        manifest.set_entry(dst.string(), {id, path, dst.string(), meta.file_size, kMtime, std::nullopt});
      }
    }
  }
  must(db.connection().exec("COMMIT"), "commit");

  // Covers: a cached 300 px picture per album and its copy on the player.
  auto albums = must(db.get_album_list(), "albums");
  must(db.connection().exec("BEGIN"), "begin");
  for (const auto& album : albums) {
    place(art / velquin::art_cache_names::album_thumbnail(album.id, velquin::art_cache_names::kThumbnailLarge),
          kCoverBytes);
    must(db.update_album_art(album.id, "folder", art.string(), std::nullopt), "art");
    place(full / "Music" / velquin::sanitize::sanitize_filename(album.album_artist) /
              velquin::sanitize::sanitize_filename(album.name) / "cover.jpg",
          kCoverBytes);
  }
  must(db.connection().exec("COMMIT"), "commit");

  for (int i = 0; i < kExtraFiles; ++i) {
    place(full / "Music" / ("Old Artist " + std::to_string(i / 100)) / ("Old Album " + std::to_string(i / 10)) /
              (std::to_string(i) + " - Removed Song.mp3"),
          5000000);
  }
  must(manifest.save(full), "manifest");
  std::printf("manifest bytes: %ju\n", static_cast<std::uintmax_t>(fs::file_size(full / ".velquin/manifest.json")));
  setup_one_album(dir);
}

// User and system time of the whole process (all threads), in seconds.
double cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A line of /proc/self/status ("VmHWM", "VmRSS") in kilobytes.
long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  fail("status", field);
}

// Starts a peak measurement: memory freed by an earlier plan goes back to
// the system, then the kernel's peak resident size is reset to the current
// one. Answers the resident size the plan starts from.
long start_peak_measure() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) fail("clear_refs", "cannot reset the peak resident size");
  return status_kb("VmRSS");
}

SyncPlanInput scenario_input(Database& db, char scenario, std::size_t album_limit) {
  auto albums = must(db.get_album_list(), "albums");
  SyncPlanInput input;
  input.device_id = scenario == 'a' ? 2 : 1;  // scenario e: the only device of its library
  input.album_ids.emplace();
  for (const auto& album : albums) {
    if (input.album_ids->size() == album_limit) break;
    input.album_ids->push_back(album.id);
  }
  input.options.delete_extras = scenario == 'c';
  input.options.transcode_if_needed = true;
  input.options.include_album_art = scenario == 'd';
  return input;
}

void dump(const fs::path& dir, char scenario, std::size_t albums) {
  Database db = must(Database::open_at(library_of(dir, scenario)), "open");
  const SyncPlanInput input = scenario_input(db, scenario, albums);
  auto plan = must(velquin::sync::build_sync_plan(db, input), "plan");
  std::printf("%s\n", velquin::json::dump(velquin::models::to_json(plan)).c_str());
}

void run(const fs::path& dir, char scenario, int runs) {
  Database db = must(Database::open_at(library_of(dir, scenario)), "open");
  const SyncPlanInput input = scenario_input(db, scenario, SIZE_MAX);

  std::vector<double> seconds;
  std::vector<double> cpu_seconds;
  std::vector<long> peaks_kb;
  for (int i = 0; i < runs; ++i) {
    const long start_kb = start_peak_measure();
    const double cpu_start = cpu_time();
    const auto start = std::chrono::steady_clock::now();
    auto plan = must(velquin::sync::build_sync_plan(db, input), "plan");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_time() - cpu_start;
    const long peak_kb = status_kb("VmHWM");
    seconds.push_back(took.count());
    cpu_seconds.push_back(cpu);
    peaks_kb.push_back(peak_kb);
    std::printf("run %d: %.3f s cpu %.3f s peak %ld KB from %ld KB (copy %u skip %u delete %u art %u)\n", i + 1,
                took.count(), cpu, peak_kb, start_kb, plan.total_copy, plan.total_skip, plan.total_delete,
                plan.total_art);
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu_seconds.begin(), cpu_seconds.end());
  std::printf("median %.3f\n", seconds[seconds.size() / 2]);
  std::printf("median cpu %.3f\n", cpu_seconds[cpu_seconds.size() / 2]);
  std::sort(peaks_kb.begin(), peaks_kb.end());
  std::printf("median peak KB %ld\n", peaks_kb[peaks_kb.size() / 2]);
  std::printf("max peak KB %ld\n", peaks_kb.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "setup") {
    setup(fs::path(args[1]));
    return 0;
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "run" && args[2].size() == 1 &&
      std::string_view("abcde").find(args[2][0]) != std::string_view::npos) {
    run(fs::path(args[1]), args[2][0], args.size() == 4 ? std::atoi(std::string(args[3]).c_str()) : 5);
    return 0;
  }
  if (args.size() == 4 && args[0] == "dump" && args[2].size() == 1 &&
      std::string_view("abcde").find(args[2][0]) != std::string_view::npos) {
    dump(fs::path(args[1]), args[2][0], static_cast<std::size_t>(std::atoll(std::string(args[3]).c_str())));
    return 0;
  }
  std::fprintf(stderr, "usage: %s setup <dir> | run <dir> <a-e> [runs] | dump <dir> <a-e> <albums>\n", argv[0]);
  return 2;
}
