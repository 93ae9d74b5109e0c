#include "library/scanner.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <future>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/file_name.h"
#include "common/file_system.h"
#include "common/file_time.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/sqlite.h"
#include "common/task_pool.h"
#include "common/text_map.h"
#include "common/utf8.h"
#include "library/album_art_pass.h"
#include "library/folder_devices.h"
#include "library/metadata.h"
#include "library/security.h"

namespace velquin::scanner {
namespace fs = std::filesystem;

namespace {

using file_system::ListedEntry;

// ---------------------------------------------------------------- listing

std::string display(std::string_view raw_path) { return file_system::display_text(raw_path); }

// "dir" + "/" + name, without doubling the separator of the root "/". When
// `dir` is canonical and the entry is not a link, the result is canonical too,
// which spares a realpath per entry.
std::string join(const std::string& dir, const std::string& name) {
  std::string path = dir;
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

unsigned char type_from_mode(mode_t mode) {
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  return DT_UNKNOWN;  // sockets, pipes, devices: never used
}

bool is_audio_file_name(std::string_view name) {
  // An extension that is not valid UTF-8 comes back empty, which is no
  // audio extension.
  const std::string extension = file_name::split(name).extension;
  return !extension.empty() && metadata::is_audio_extension(extension);
}

struct DirectoryId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const DirectoryId&) const = default;
};

std::optional<struct stat> directory_status(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// One directory being walked: its entries, read whole before anything below
// it is entered, so no directory handle stays open per level.
struct Frame {
  std::string path;
  bool under_root;  // the directory lies under a root, so every child does
  std::vector<ListedEntry> entries;
  std::size_t next = 0;
};

}  // namespace

void collect_audio_files(const fs::path& directory, std::span<const std::string> allowed_roots, WalkOutput& output,
                         const file_system::DirectoryLister& list_directory) {
  std::set<DirectoryId> entered;
  std::vector<Frame> stack;

  // Lists `path` and pushes it, or records why it cannot be read. `status`:
  // the directory's, taken before the listing.
  auto enter = [&](std::string path, const std::optional<struct stat>& status) {
    auto listing = file_system::list_directory(list_directory, path);
    if (!listing) {
      output.error_lines.push_back("Cannot read " + display(path) + ": " + listing.error());
      output.unread_directories.push_back(std::move(path));
      return;
    }
    if (output.seen != nullptr && status) album_art_skip::see_folder(*output.seen, path, *status, *listing);
    const bool under_root = path_prefix::is_within_any(path, allowed_roots);
    stack.push_back(Frame{std::move(path), under_root, std::move(*listing), 0});
  };

  const std::string& start = directory.native();
  const auto start_status = directory_status(start);
  if (start_status) entered.insert(DirectoryId{start_status->st_dev, start_status->st_ino});
  enter(start, start_status);

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    const ListedEntry& entry = frame.entries[frame.next++];
    if (!entry.error.empty()) {
      output.error_lines.push_back("Entry error in " + display(frame.path) + ": " + entry.error);
      output.unread_directories.push_back(frame.path);
      continue;
    }
    std::string path = join(frame.path, entry.name);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat info{};
      if (::lstat(path.c_str(), &info) != 0) continue;
      type = type_from_mode(info.st_mode);
    }
    if (type == DT_DIR) {
      if (!frame.under_root && !path_prefix::is_within_any(path, allowed_roots)) continue;
      const auto status = directory_status(path);
      if (!status || !entered.insert(DirectoryId{status->st_dev, status->st_ino}).second) {
        continue;  // gone, or already walked (a loop)
      }
      enter(std::move(path), status);  // invalidates `frame`
    } else if (type == DT_REG) {
      if (!is_audio_file_name(entry.name)) continue;
      if (!frame.under_root && !path_prefix::is_within_any(path, allowed_roots)) continue;
      if (!utf8::is_valid(path)) continue;  // cannot be stored as text
      output.collected.push_back(std::move(path));
    }
    // Links, sockets, pipes and devices are passed over silently.
  }
}

namespace {

// ---------------------------------------------------------------- folders

struct FolderState {
  std::string stored;                    // the text in music_folders
  std::optional<std::string> canonical;  // when it validated
  bool read = false;                     // validated, a directory, and stored in canonical form
  std::size_t files = 0;                 // audio files its walk collected
  // Read, no audio file left, and on the file system its walk last found
  // files on: emptied, not a mount point left bare.
  bool emptied = false;
};

// Steps 4 of a scan: the change test, the tag read and the track write for
// every collected file. Writes go in transactions of kBatchSize files; a file
// counts as indexed only once its row is committed. When a batch's
// transaction is lost (a statement that rolls the whole transaction back, a
// full disk, a failing COMMIT) the batch is done again with every write
// committing by itself, so counts and lines stay those of single writes.
class FileIndexer {
 public:
  // Each COMMIT writes every page the batch dirtied to the WAL; with the
  // tracks table's indexes nearly every leaf is dirtied again by each batch,
  // so fewer, larger batches write much less (a tenth less wall time for
  // 10,000 files than batches of 256). Readers are not blocked meanwhile (WAL).
  static constexpr std::size_t kBatchSize = 2048;

  FileIndexer(db::Database& database, ScanSummary& summary, album_art_skip::SeenFiles* seen)
      : database_(database), summary_(summary), seen_(seen), stored_times_(database.get_track_mtimes(texts_)) {
    if (auto writer = db::TrackWriter::prepare(database)) writer_.emplace(std::move(*writer));
  }

  void run(const std::vector<std::string>& files) {
    if (seen_ != nullptr) seen_->status.reserve(seen_->status.size() + files.size());
    const std::vector<StatusAhead> ahead = look_at_stored_files(files);
    for (std::size_t first = 0; first < files.size(); first += kBatchSize) {
      const std::size_t end = std::min(files.size(), first + kBatchSize);
      std::vector<FileState> batch;
      batch.reserve(end - first);
      for (std::size_t i = first; i < end; ++i) {
        batch.push_back(FileState{&files[i], ahead.empty() ? nullptr : &ahead[i], std::nullopt, std::nullopt});
      }
      if (!run_in_transaction(batch)) run_one_by_one(batch);
    }
  }

 private:
  enum class Kind { kSkipped, kIndexed, kParseError, kDbError };
  struct Outcome {
    Kind kind;
    std::string line;
  };
  // A stored file's status, taken ahead of its turn.
  struct StatusAhead {
    bool taken = false;  // false: not a stored file, or no look ahead
    bool readable = false;
    struct stat info{};
  };
  // What is kept of a file between a lost batch and its redo: the tags are
  // not read twice.
  struct FileState {
    const std::string* path;
    const StatusAhead* ahead;  // null without a look ahead
    std::optional<std::string> current_time;
    std::optional<Result<metadata::AudioMeta>> meta;
  };
  using Undo = std::vector<std::pair<std::string_view, std::optional<std::string_view>>>;

  // Below this many files the statuses are taken one by one at each file's turn.
  static constexpr std::size_t kLookAheadFiles = 64;
  static constexpr std::size_t kLookAheadChunk = 256;
  static constexpr unsigned kLookAheadThreads = 8;

  // A rescan mostly finds every file as stored, and then the file statuses
  // are nearly all of its work: they are taken on a few threads at once
  // before the files' turns. Only the stored times are read meanwhile; every
  // write happens afterwards, at each file's turn, as without a look ahead.
  // A status taken a moment before its turn is the same as one taken by a
  // scan that ran a moment earlier: a change after it is found by the next
  // scan, whose status then differs from the time stored.
  std::vector<StatusAhead> look_at_stored_files(const std::vector<std::string>& files) const {
    const unsigned threads = task_pool::cores(kLookAheadThreads);
    if (files.size() < kLookAheadFiles || threads < 2 || stored_times_.size() < kLookAheadFiles) return {};
    std::vector<StatusAhead> ahead(files.size());
    task_pool::TaskPool pool(threads);
    std::vector<std::future<void>> chunks;
    for (std::size_t first = 0; first < files.size(); first += kLookAheadChunk) {
      const std::size_t end = std::min(files.size(), first + kLookAheadChunk);
      chunks.push_back(pool.submit([this, &files, &ahead, first, end] {
        for (std::size_t i = first; i < end; ++i) {
          if (!stored_times_.contains(files[i])) continue;
          ahead[i].taken = true;
          ahead[i].readable = ::stat(files[i].c_str(), &ahead[i].info) == 0;
        }
      }));
    }
    for (auto& chunk : chunks) chunk.get();
    return ahead;
  }

  // The file's time text ("" when it cannot be read); its status is kept
  // for the album-art pass.
  std::string current_time(const FileState& file) {
    struct stat info{};
    if (file.ahead != nullptr && file.ahead->taken) {
      if (!file.ahead->readable) return "";
      info = file.ahead->info;
    } else if (::stat(file.path->c_str(), &info) != 0) {
      return "";
    }
    if (seen_ != nullptr) seen_->status.insert_or_assign(*file.path, info);
    return file_time::text_from_stat(info);
  }

  bool transaction_open() const { return database_.connection().in_transaction(); }

  bool run_in_transaction(std::vector<FileState>& batch) {
    auto transaction = sqlite::Transaction::begin(database_.connection());
    if (!transaction) return false;
    std::vector<Outcome> outcomes;
    Undo undo;
    for (auto& file : batch) {
      outcomes.push_back(process(file, undo));
      if (outcomes.back().kind == Kind::kDbError && !transaction_open()) {
        restore(undo);
        return false;
      }
    }
    if (!transaction->commit()) {
      restore(undo);
      return false;
    }
    for (auto& outcome : outcomes) apply(std::move(outcome));
    return true;
  }

  void run_one_by_one(std::vector<FileState>& batch) {
    Undo undo;
    for (auto& file : batch) apply(process(file, undo));
  }

  Outcome process(FileState& file, Undo& undo) {
    const std::string& path = *file.path;
    const auto stored = stored_times_.find(path);
    if (stored != stored_times_.end()) {
      // Only a stored file needs its time now: a new one is read anyway, and
      // the tag reader takes the time from its own status of the file.
      if (!file.current_time) file.current_time = current_time(file);
      if (stored->second == *file.current_time) return {Kind::kSkipped, ""};
    }
    if (!file.meta) file.meta = metadata::parse_audio_file(path);
    if (!*file.meta) return {Kind::kParseError, "Parse error for " + path + ": " + file.meta->error()};
    const metadata::AudioMeta& meta = **file.meta;
    const Status written = writer_ ? writer_->write(path, meta) : database_.upsert_track(path, meta);
    if (!written) return {Kind::kDbError, "DB error for " + path + ": " + written.error()};
    // The copy follows the store, so a second visit of the same file
    // (nested folders) sees the time just written and skips it.
    undo.emplace_back(path, stored != stored_times_.end() ? std::optional(stored->second) : std::nullopt);
    stored_times_[path] = texts_.keep(meta.mtime);
    return {Kind::kIndexed, ""};
  }

  // Undoes what a lost transaction's files did to the in-memory state.
  void restore(Undo& undo) {
    if (writer_) writer_->forget_known_rows();
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->second) {
        stored_times_[it->first] = *it->second;
      } else {
        stored_times_.erase(it->first);
      }
    }
    undo.clear();
  }

  void apply(Outcome outcome) {
    switch (outcome.kind) {
      case Kind::kSkipped: ++summary_.skipped; break;
      case Kind::kIndexed: ++summary_.indexed; break;
      case Kind::kParseError:
        ++summary_.skipped;
        summary_.error_lines.push_back(std::move(outcome.line));
        break;
      case Kind::kDbError: summary_.error_lines.push_back(std::move(outcome.line)); break;
    }
  }

  db::Database& database_;
  ScanSummary& summary_;
  album_art_skip::SeenFiles* seen_;
  // The files' texts live as long as the indexer; the stored times' in texts_.
  text_map::TextStore texts_;
  db::Database::StoredTimes stored_times_;
  std::optional<db::TrackWriter> writer_;
};

// ---------------------------------------------------------------- removal

// Whether a track that this scan did not collect has provably gone:
// - it lies under at least one configured folder, every such folder was read
//   and either collected at least one audio file or was emptied (an
//   unmounted drive leaves an empty mount point, which must not empty the
//   library), or
// - it lies under no configured folder (the folder was removed from the
//   configuration) and every configured folder was read;
// and in both cases it lies under no directory that could not be listed or
// had an unreadable entry.
bool provably_gone(std::string_view path, const std::vector<FolderState>& folders,
                   const std::vector<std::string>& unread_directories) {
  for (const auto& directory : unread_directories) {
    if (path_prefix::is_within(path, directory)) return false;
  }
  bool in_some_folder = false;
  for (const auto& folder : folders) {
    const bool inside = path_prefix::is_within(path, folder.stored) ||
                        (folder.canonical && path_prefix::is_within(path, *folder.canonical));
    if (!inside) continue;
    in_some_folder = true;
    if (!folder.read || (folder.files == 0 && !folder.emptied)) return false;
  }
  if (in_some_folder) return true;
  for (const auto& folder : folders) {
    if (!folder.read) return false;
  }
  return true;
}

// A folder read with files records the file system they were on; one read
// without any is emptied only when it is still on that file system.
void note_file_system(FolderState& folder, folder_devices::FolderDevices& devices) {
  const auto current = folder_devices::file_system_of(*folder.canonical);
  if (!current) return;
  if (folder.files > 0) {
    devices.record(folder.stored, *current);
  } else {
    folder.emptied = devices.recorded(folder.stored) == current;
  }
}

Result<uint64_t> remove_vanished_tracks(db::Database& database, const std::vector<std::string>& collected,
                                        const std::vector<FolderState>& folders,
                                        const std::vector<std::string>& unread_directories) {
  const bool any_read = std::any_of(folders.begin(), folders.end(), [](const FolderState& f) { return f.read; });
  if (!any_read) return 0;
  text_map::TextStore paths;
  auto tracks = database.get_track_paths(paths);
  if (!tracks) return Err(tracks.error());
  const std::unordered_set<std::string_view> kept(collected.begin(), collected.end());
  std::vector<int64_t> ids;
  for (const auto& track : *tracks) {
    if (kept.contains(track.path)) continue;
    if (provably_gone(track.path, folders, unread_directories)) ids.push_back(track.id);
  }
  return database.delete_tracks(ids);
}

uint32_t clamp_count(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }

}  // namespace

namespace {

// The track phase; what it saw of the files goes to `seen` when given.
Result<ScanSummary> scan_tracks(db::Database& database, const ScanOptions& options, album_art_skip::SeenFiles* seen) {
  if (seen != nullptr) {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    seen->since_ns = album_art_skip::nanoseconds(now);
  }
  auto folders = database.list_music_folders();
  if (!folders) return Err(folders.error());
  std::vector<std::string> allowed_roots;
  for (const auto& folder : *folders) allowed_roots.push_back(folder.path);
  if (allowed_roots.empty()) return Err("No music folders configured. Add a folder first.");

  ScanSummary summary;
  std::vector<FolderState> states;
  auto devices = folder_devices::FolderDevices::load();
  WalkOutput walk;
  walk.seen = seen;
  for (const auto& root : allowed_roots) {
    FolderState state{root, std::nullopt, false, 0};
    auto canonical = security::validate_path(root);
    if (!canonical) {
      summary.error_lines.push_back("Invalid folder " + root + ": " + canonical.error());
      states.push_back(std::move(state));
      continue;
    }
    state.canonical = canonical->native();
    struct stat info{};
    if (::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      summary.error_lines.push_back("Not a directory: " + root);
      states.push_back(std::move(state));
      continue;
    }
    const std::size_t before = walk.collected.size();
    walk.error_lines.clear();
    collect_audio_files(*canonical, allowed_roots, walk, options.list_directory);
    for (auto& line : walk.error_lines) summary.error_lines.push_back(std::move(line));
    state.files = walk.collected.size() - before;
    state.read = *state.canonical == root;
    if (state.read) note_file_system(state, devices);
    states.push_back(std::move(state));
  }
  devices.keep_only(allowed_roots);

  FileIndexer(database, summary, seen).run(walk.collected);

  auto removed = remove_vanished_tracks(database, walk.collected, states, walk.unread_directories);
  if (removed) {
    summary.removed = clamp_count(*removed);
  } else {
    summary.error_lines.push_back("Removal error: " + removed.error());
  }

  devices.save();

  summary.found = clamp_count(walk.collected.size());
  // The status the indexer kept is keyed by views of these paths; moving
  // the vector leaves every string where it is.
  if (seen != nullptr) seen->paths = std::move(walk.collected);
  return summary;
}

}  // namespace

Result<ScanSummary> scan_tracks(db::Database& database, const ScanOptions& options) {
  return scan_tracks(database, options, nullptr);
}

Result<ScanSummary> scan_allowed_folders(db::Database& database, const ScanOptions& options) {
  album_art_skip::SeenFiles seen;
  auto summary = scan_tracks(database, options, &seen);
  if (!summary) return summary;
  // The pass runs on every scan, also when no file changed: art may have
  // been added, changed or removed beside unchanged tracks.
  auto art = album_art::process_all_album_art(database, album_art::default_art_threads(), &seen);
  if (art) {
    for (auto& line : art->album_errors) summary->error_lines.push_back(std::move(line));
    summary->albums_with_art = art->albums_cached;
  } else {
    summary->error_lines.push_back("Art processing error: " + art.error());
  }
  return summary;
}

}  // namespace velquin::scanner
