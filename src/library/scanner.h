#pragma once
// The folder scanner: brings the library in line with the audio files under
// the music folders. One scan walks every folder, reads the tags of new and
// changed files, stores their tracks, removes the tracks whose files are
// provably gone, and runs the album-art pass. Problems with single folders,
// directories and files never stop a scan: they become error lines.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "common/result.h"
#include "library/album_art_skip.h"
#include "library/db.h"

namespace velquin::scanner {

struct ScanSummary {
  std::vector<std::string> error_lines;
  uint32_t found = 0;    // collected files, a file reached through two folders counted twice
  uint32_t indexed = 0;  // files whose track row was stored (and committed)
  uint32_t skipped = 0;  // unchanged files plus files whose metadata could not be read
  uint32_t removed = 0;  // track rows deleted
  uint32_t albums_with_art = 0;
};

// What a scan reads the music folders through.
struct ScanOptions {
  // The walk's directory listings; empty: file_system::read_directory. Tests
  // make a listing or one of its entries fail here.
  file_system::DirectoryLister list_directory;
};

// The whole scan. Fails only when the folder list cannot be read (SQLite's
// text) or there is no folder ("No music folders configured. Add a folder
// first."); then nothing is walked, written or removed.
Result<ScanSummary> scan_allowed_folders(db::Database& database, const ScanOptions& options = {});

// The scan without its album-art pass: walk, change test, tag reads, track
// writes and the removal of vanished tracks. albums_with_art stays 0.
Result<ScanSummary> scan_tracks(db::Database& database, const ScanOptions& options = {});

// What one walk found.
struct WalkOutput {
  std::vector<std::string> collected;    // canonical paths of audio files, in walk order
  std::vector<std::string> error_lines;  // "Cannot read ..." and "Entry error in ..." lines
  // Directories whose listing failed or one of whose entries could not be
  // read (raw path bytes): what lies under them was not seen.
  std::vector<std::string> unread_directories;
  // When set, receives every directory entered, with its status and the
  // entries the album-art pass looks at.
  album_art_skip::SeenFiles* seen = nullptr;
};

// Walks one directory, given as a canonical path, and everything below it,
// depth first in listing order. A subdirectory is entered and a file is
// collected only when its canonical path lies under one of `allowed_roots`;
// the start directory itself is not tested. Links are never followed, and a
// directory already entered in this walk (same device and inode, as a bind
// mount of a folder inside itself gives) is not entered again.
void collect_audio_files(const std::filesystem::path& directory, std::span<const std::string> allowed_roots,
                         WalkOutput& output, const file_system::DirectoryLister& list_directory = {});

}  // namespace velquin::scanner
