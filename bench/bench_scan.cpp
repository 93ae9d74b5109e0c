// The scan benchmark's driver, run by bench/scan.sh under /usr/bin/time:
//   bench_scan tracks <music folder>   walk, change test, tag reads, writes, removal
//   bench_scan art                     the album-art pass alone
//   bench_scan whole <music folder>    the whole scan
//   bench_scan taglib <file list>      bare TagLib reads (FileRef, properties, tags)
//   bench_scan parse <file>...         the scanner's own tag read of each file, timed
// The library lives under XDG_DATA_HOME, which the script points at a
// folder of its own. Prints one line of counts for the script to check.
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "library/album_art_pass.h"
#include "library/db.h"
#include "library/metadata.h"
#include "library/scanner.h"
#include "library/security.h"

namespace {

using namespace velquin;

int fail(const std::string& message) {
  std::fprintf(stderr, "bench_scan: %s\n", message.c_str());
  return 1;
}

void print_summary(const scanner::ScanSummary& summary) {
  std::printf("found=%u indexed=%u skipped=%u removed=%u art_found=%u errors=%zu\n", summary.found, summary.indexed,
              summary.skipped, summary.removed, summary.albums_with_art, summary.error_lines.size());
  for (const auto& line : summary.error_lines) std::fprintf(stderr, "%s\n", line.c_str());
}

int read_with_taglib(const char* list_path) {
  std::ifstream list(list_path);
  std::string path;
  unsigned files = 0, with_tags = 0;
  long long total_ms = 0;
  while (std::getline(list, path)) {
    TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
    ++files;
    if (file.isNull()) continue;
    if (const TagLib::Tag* tag = file.tag()) {
      with_tags += !tag->title().isEmpty() || !tag->artist().isEmpty() || !tag->album().isEmpty();
      (void)tag->genre();
      (void)tag->year();
      (void)tag->track();
    }
    if (const TagLib::AudioProperties* properties = file.audioProperties()) {
      total_ms += properties->lengthInMilliseconds();
      (void)properties->bitrate();
      (void)properties->sampleRate();
    }
  }
  std::printf("files=%u tagged=%u total_ms=%lld\n", files, with_tags, total_ms);
  return 0;
}

// One line per file: the seconds its tag read took and what it gave. Shows
// how long one hostile file (zero-filled, preallocated, sparse) holds a scan.
int parse_files(int count, char** paths) {
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto meta = metadata::parse_audio_file(paths[i]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!meta) {
      std::printf("%.3f s  %s  error: %s\n", took.count(), paths[i], meta.error().c_str());
      continue;
    }
    std::printf("%.3f s  %s  codec=%s duration_ms=%lld\n", took.count(), paths[i], meta->codec.c_str(),
                static_cast<long long>(meta->duration_ms));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: bench_scan tracks|art|whole <music folder> | taglib <file list> | parse <file>...");
  const std::string_view mode = argv[1];
  if (mode == "taglib") return argc == 3 ? read_with_taglib(argv[2]) : fail("taglib needs a file list");
  if (mode == "parse") return parse_files(argc - 2, argv + 2);

  auto database = db::Database::open();
  if (!database) return fail("cannot open the library: " + database.error());
  if (mode == "art") {
    // VELQUIN_ART_THREADS is the benchmark's own knob, not the system's.
    const char* threads = std::getenv("VELQUIN_ART_THREADS");
    auto result = threads != nullptr ? album_art::process_all_album_art(*database, std::stoul(threads))
                                     : album_art::process_all_album_art(*database);
    if (!result) return fail(result.error());
    std::printf("art_found=%u errors=%zu\n", result->albums_cached, result->album_errors.size());
    return 0;
  }
  if (argc != 3) return fail("this mode needs the music folder");
  auto folder = security::validate_path(argv[2]);
  if (!folder) return fail(folder.error());
  if (auto added = database->add_music_folder(folder->native()); !added) return fail(added.error());
  auto summary = mode == "tracks" ? scanner::scan_tracks(*database) : scanner::scan_allowed_folders(*database);
  if (!summary) return fail(summary.error());
  print_summary(*summary);
  return 0;
}
