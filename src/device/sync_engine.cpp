#include "device/sync_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/file_system.h"
#include "common/file_time.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/paths.h"
#include "common/staged_write.h"
#include "common/unicode_case.h"
#include "device/conversion_queue.h"
#include "device/manifest.h"
#include "device/player_io.h"
#include "device/sanitize.h"
#include "device/transcode.h"
#include "device/volumes.h"
#include "library/job_status.h"
#include "library/plan_action.h"

namespace velquin::sync {

namespace fs = std::filesystem;
using job_status::ItemStatus;
using job_status::JobStatus;
using job_status::ProgressStatus;
using manifest::ManifestEntry;
using manifest::SyncManifest;
using plan_action::PlanAction;

namespace {

// The run's end status; a status someone else already set to an end state
// is kept. A failed write leaves the row as it was.
void set_job_status(db::Database& database, int64_t job_id, JobStatus status) {
  (void)database.end_sync_job(job_id, status);
}

// The file's own entry (links not followed); nullopt when it cannot be read.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

std::optional<struct stat> stat_of(const fs::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool is_symlink(const std::optional<struct stat>& info) { return info && S_ISLNK(info->st_mode); }

// The extension a track keeps on the player: its own, lower-cased; "mp3"
// when it has none.
std::string device_extension_of(std::string_view track_path) {
  std::string ext = player_io::extension_text(fs::path(track_path));
  if (ext.empty()) return "mp3";
  return unicode::to_lower(ext);
}

// One action's end: done, failed with a message, or stopped by a cancel
// before it changed anything (a killed conversion).
struct Outcome {
  enum Kind { Done, Failed, Cancelled } kind = Done;
  std::string message;

  static Outcome done() { return {}; }
  static Outcome failed(std::string message) { return {Failed, std::move(message)}; }
  static Outcome cancelled() { return {Cancelled, {}}; }
};

}  // namespace

models::SyncProgressEvent error_event(int64_t job_id, std::string message) {
  models::SyncProgressEvent event;
  event.job_id = job_id;
  event.current_action = "ERROR";
  event.status = job_status::word(ProgressStatus::Failed);
  event.error = std::move(message);
  return event;
}

SyncEngine::SyncEngine(std::shared_ptr<job_control::JobHandle> handle) : handle_(std::move(handle)) {
  if (!handle_) handle_ = std::make_shared<job_control::JobHandle>(job_control::JobKind::Sync, 0);
}

// One run of a plan; lives for the call to execute.
class SyncEngine::Run {
 public:
  Run(SyncEngine& engine, db::Database& database, const models::SyncPlan& plan, int64_t job_id,
      const ProgressFn& progress)
      : engine_(engine),
        database_(database),
        plan_(plan),
        job_id_(job_id),
        progress_(progress),
        root_(plan.device_root),
        music_dir_(root_ / "Music"),
        playlists_dir_(root_ / "Playlists"),
        total_(static_cast<uint32_t>(plan.actions.size())) {}

  Status go() {
    if (auto checked = start_checks(); !checked) return checked;
    load_item_ids();
    auto loaded = SyncManifest::load(root_);
    manifest_ = loaded ? std::move(*loaded) : SyncManifest::create(plan_.device_id);
    std::size_t conversions = 0;
    for (const auto& action : plan_.actions) {
      if (plan_action::from_word(action.action) != PlanAction::TranscodeCopy) continue;
      ++conversions;
      if (action.track_id) transcode_destinations_.emplace(*action.track_id, action.dst);
    }
    if (conversions > 0) prepare_conversions(conversions);

    for (uint32_t i = 0; i < total_; ++i) {
      const auto& action = plan_.actions[i];
      if (cancel_requested()) return cancel_at(i);
      if (!player_.still_present()) return device_gone();
      convert_ahead(i);
      report(i, action, 0, ProgressStatus::InProgress, std::nullopt);
      Outcome outcome = perform(action, i);
      if (outcome.kind == Outcome::Cancelled) return cancel_at(i);
      const bool ok = outcome.kind == Outcome::Done;
      set_item(i, ok ? ItemStatus::Completed : ItemStatus::Failed, action.bytes);
      report(i, action, action.bytes, ok ? ProgressStatus::Completed : ProgressStatus::Failed,
             ok ? std::nullopt : std::optional<std::string>(std::move(outcome.message)));
    }

    if (!player_.still_present()) return device_gone();
    if (auto flushed = player_io::flush_device(player_, written_); !flushed) return flushed;
    manifest_.last_sync = player_io::now_rfc3339();
    if (player_.still_present()) (void)manifest_.save_at(player_.fd(), root_, engine_.file_ops_);
    set_job_status(database_, job_id_, JobStatus::Completed);
    models::SyncProgressEvent done;
    done.job_id = job_id_;
    done.action_index = total_;
    done.total_actions = total_;
    done.current_action = "DONE";
    done.status = job_status::word(ProgressStatus::Completed);
    progress_(std::move(done));
    return Ok();
  }

 private:
  // The plan must name a stored device whose root is the plan's root, and
  // that root must not overlap the library.
  Status start_checks() {
    if (!stat_of(root_)) return Err(std::string(player_io::kDeviceGoneText));
    auto canonical = volumes::validate_device_root(plan_.device_root);
    if (!canonical) return Err(canonical.error());

    auto device = database_.get_device_by_id(plan_.device_id);
    if (!device) return Err("Failed to load device: " + device.error());
    if (!*device) return Err("Device not found");
    if (*canonical != plan_.device_root) return Err(std::string(kPlanMismatchText));
    if ((*device)->root_path != plan_.device_root) {
      auto stored = volumes::validate_device_root((*device)->root_path);
      if (!stored || *stored != plan_.device_root) return Err(std::string(kPlanMismatchText));
    }

    auto folders = database_.list_music_folders();
    if (!folders) return Err("Failed to load music folders: " + folders.error());
    std::vector<std::string> folder_paths;
    for (const auto& folder : *folders) folder_paths.push_back(folder.path);
    if (auto outside = volumes::check_root_outside_music_folders(plan_.device_root, folder_paths); !outside) {
      return outside;
    }
    // Resolved once for the whole run, not once per track.
    music_folders_ = file_system::CanonicalFolders::resolve(folder_paths);
    const fs::path art_dir = engine_.art_cache_dir_ ? *engine_.art_cache_dir_ : paths::app_data_dir() / "art_cache";
    folder_paths.insert(folder_paths.begin(), art_dir.native());
    art_source_folders_ = file_system::CanonicalFolders::resolve(folder_paths);

    // From here on every write goes through this descriptor.
    auto opened = player_io::PlayerRoot::open(root_);
    if (!opened) return Err(opened.error());
    player_ = std::move(*opened);
    if (!player_.still_present()) return Err(std::string(player_io::kDeviceGoneText));
    return Ok();
  }

  // Row i is addressed by the id read once here, not by an OFFSET per update.
  void load_item_ids() {
    if (auto ids = database_.get_sync_job_item_ids(job_id_)) item_ids_ = std::move(*ids);
  }

  void set_item(uint32_t index, ItemStatus status, int64_t bytes) {
    if (index >= item_ids_.size()) return;
    (void)database_.update_sync_item_status(item_ids_[index], status, bytes);
  }

  bool cancel_requested() const { return engine_.handle_->cancel_asked(); }

  // The FFmpeg to run, and the conversions started ahead when more than one
  // may run at once.
  void prepare_conversions(std::size_t conversions) {
    program_ = engine_.ffmpeg_program_ ? *engine_.ffmpeg_program_ : transcode::ffmpeg_program();
    const unsigned threads = engine_.conversion_threads_.value_or(conversion_queue::configured_threads());
    if (threads <= 1) return;
    const auto pool = static_cast<unsigned>(std::min<std::size_t>(threads, conversions));
    ahead_ = std::make_unique<conversion_queue::ConversionQueue>(pool, engine_.handle_->cancel_flag());
  }

  // Starts the conversions of the actions from `from` on, in plan order,
  // while the queue has room. An action that would fail its checks now is
  // left to its turn, which reports the failure.
  void convert_ahead(uint32_t from) {
    if (!ahead_) return;
    ahead_cursor_ = std::max(ahead_cursor_, from);
    while (ahead_cursor_ < total_ && ahead_->has_room()) {
      const uint32_t index = ahead_cursor_++;
      const models::SyncPlanAction& action = plan_.actions[index];
      if (plan_action::from_word(action.action) != PlanAction::TranscodeCopy) continue;
      auto format = transcode_checks(action);
      if (!format) continue;
      ahead_->start(index, [this, &action, format = *format](const std::atomic<bool>* dropped) {
        return convert(action, format, dropped);
      });
    }
  }

  // FFmpeg's part of a conversion; runs on a helper thread when started
  // ahead, so it reads only what stays fixed during the run.
  Result<transcode::Converted> convert(const models::SyncPlanAction& action, transcode::OutputFormat format,
                                       const std::atomic<bool>* dropped) const {
    return transcode::convert_with_program(program_, action.src, fs::path(action.dst), format, root_, music_folders_,
                                           engine_.handle_->cancel_flag(), dropped);
  }

  // Every conversion still running is ended and every waiting file removed,
  // before the run's last word.
  void stop_conversions() { ahead_.reset(); }

  Status device_gone() {
    stop_conversions();
    return Err(std::string(player_io::kDeviceGoneText));
  }

  Status cancel_at(uint32_t index) {
    stop_conversions();
    // What the run completed stays on the player, and the manifest says so:
    // the files it placed are recorded and those it deleted are gone from
    // it, so the device's content and the next plan see the player as it is.
    // Its last sync time stays that of the last run that reached its end.
    (void)player_io::flush_device(player_, written_);
    if (index > 0 && player_.still_present()) (void)manifest_.save_at(player_.fd(), root_, engine_.file_ops_);
    set_job_status(database_, job_id_, JobStatus::Cancelled);
    report(index, plan_.actions[index], 0, ProgressStatus::Cancelled, std::nullopt);
    return Ok();
  }

  void report(uint32_t index, const models::SyncPlanAction& action, int64_t bytes_done, ProgressStatus status,
              std::optional<std::string> error) {
    models::SyncProgressEvent event;
    event.job_id = job_id_;
    event.action_index = index;
    event.total_actions = total_;
    event.current_action = action.action;
    event.current_file = action.dst;
    event.bytes_done = bytes_done;
    event.bytes_total = action.bytes;
    event.status = job_status::word(status);
    event.error = std::move(error);
    progress_(std::move(event));
  }

  Outcome perform(const models::SyncPlanAction& action, uint32_t index) {
    const std::optional<PlanAction> kind = plan_action::from_word(action.action);
    if (!kind) return Outcome::failed("Unknown action: " + action.action);
    switch (*kind) {
      case PlanAction::Copy: return copy(action);
      case PlanAction::TranscodeCopy: return transcode(action, index);
      case PlanAction::Skip: return Outcome::done();
      case PlanAction::Delete: return remove(action);
      case PlanAction::CreatePlaylistM3u: return write_playlist(action);
      case PlanAction::CopyArt: return copy_art(action);
    }
    return Outcome::failed("Unknown action: " + action.action);
  }

  bool safe(const fs::path& dst) const { return sanitize::is_safe_device_path(dst, root_); }
  // The options of every staged write onto the player: the engine's operations.
  StagedWriteOptions writes() const {
    StagedWriteOptions options;
    options.ops = engine_.file_ops_;
    return options;
  }
  bool in_music(const std::string& dst) const { return path_prefix::is_strictly_below(dst, music_dir_.native()); }

  // A track source: a path stored in the library, opened as a regular file
  // that lies in a music folder (never a link, a device, a FIFO or a folder
  // someone put in a forged plan, nor a file reached through a folder
  // swapped for a link). The copy reads from the opened descriptor.
  Result<file_system::OpenedFile> open_track_source(const std::string& src) {
    auto known = player_io::is_library_track(database_, src);
    if (!known) return Err("Failed to check the source: " + known.error());
    auto opened = file_system::open_file_within(src, music_folders_);
    if (!opened && opened.error().kind == file_system::OpenRefusal::Missing) {
      return Err("Source file not found: " + src);
    }
    if (!*known) return Err("Source is not a library track: " + src);
    if (!opened) return Err("Source refused: " + opened.error().text);
    return std::move(*opened);
  }

  Outcome copy(const models::SyncPlanAction& action) {
    const fs::path dst(action.dst);
    if (!safe(dst)) return Outcome::failed("Destination path escapes device root");
    if (!lstat_of(action.src)) return Outcome::failed("Source file not found: " + action.src);
    if (!in_music(action.dst)) return Outcome::failed("Destination is outside the device's Music folder");
    auto source = open_track_source(action.src);
    if (!source) return Outcome::failed(std::move(source.error()));

    auto target = player_io::open_target(player_, dst);
    if (!target) return Outcome::failed("Failed to create directories: " + target.error());
    if (is_symlink(player_io::entry_at(*target))) {
      return Outcome::failed("Destination is a symlink, refusing to overwrite");
    }
    sweeper_.sweep(dst.parent_path());
    auto copied = staged_copy_open_file_at(source->fd(), action.src, target->target, writes());
    if (!copied) return Outcome::failed("Failed to copy file: " + copied.error());
    written_.push_back(dst);

    // Size and file time from one read of the copied file, after the copy.
    struct stat after{};
    if (::fstat(source->fd(), &after) == 0) {
      record_track(action, static_cast<int64_t>(after.st_size), file_time::text_from_stat(after));
    } else {
      record_track(action, action.bytes, "");
    }
    return Outcome::done();
  }

  // The engine's own checks of a conversion, before FFmpeg: the output
  // format, or the action's failure text.
  Result<transcode::OutputFormat> transcode_checks(const models::SyncPlanAction& action) {
    const fs::path dst(action.dst);
    if (!safe(dst)) return Err("Destination path escapes device root");
    const std::string ext = player_io::extension_text(dst);
    auto format = transcode::OutputFormat::from_extension(ext);
    if (!format) return Err("Unsupported transcode output format: ." + ext);
    if (!in_music(action.dst)) return Err("Destination is outside the device's Music folder");
    // A missing source is left to the conversion, which names it.
    if (lstat_of(action.src)) {
      if (auto source = open_track_source(action.src); !source) return Err(std::move(source.error()));
    }
    return *format;
  }

  Outcome transcode(const models::SyncPlanAction& action, uint32_t index) {
    const fs::path dst(action.dst);
    auto format = transcode_checks(action);
    if (!format) {
      if (ahead_) ahead_->drop(index);
      return Outcome::failed(std::move(format.error()));
    }

    sweeper_.sweep(dst.parent_path());
    const std::atomic<bool>* cancel = engine_.handle_->cancel_flag();
    // Started ahead and perhaps finished long ago, or converted now.
    auto converted = ahead_ && ahead_->holds(index) ? ahead_->take(index) : convert(action, *format, nullptr);
    convert_ahead(index + 1);  // the freed place goes to a later conversion
    if (!converted && converted.error() == transcode::kCancelled) return Outcome::cancelled();
    if (!converted) return Outcome::failed(std::move(converted.error()));
    // After a long conversion the player may be gone: the copy goes onto the
    // root opened at the start, and only while its path still names it.
    auto delivered = transcode::deliver_converted(std::move(*converted), dst, cancel,
                                                  transcode::deliver_onto(player_, dst, engine_.file_ops_));
    if (transcode::is_cancelled(delivered)) return Outcome::cancelled();
    if (!delivered) return Outcome::failed(delivered.error());
    written_.push_back(dst);

    // The size of what landed, read through the run's root, never by path.
    std::optional<struct stat> written;
    if (auto folder = player_.open_parent(dst, false)) {
      written = player_io::entry_at(folder->get(), dst.filename().native());
    }
    record_track(action, written ? static_cast<int64_t>(written->st_size) : 0, player_io::now_rfc3339());
    return Outcome::done();
  }

  // The manifest entry of a track the run placed (actions without a track
  // id place nothing the planner looks up).
  void record_track(const models::SyncPlanAction& action, int64_t file_size, std::string mtime) {
    if (!action.track_id) return;
    ManifestEntry entry;
    entry.track_id = *action.track_id;
    entry.src_path = action.src;
    entry.dest_path = action.dst;
    entry.file_size = file_size;
    entry.mtime = std::move(mtime);
    manifest_.set_entry(action.dst, std::move(entry));
  }

  Outcome remove(const models::SyncPlanAction& action) {
    const fs::path dst(action.dst);
    if (!safe(dst)) return Outcome::failed("Delete path escapes device root");
    auto own = lstat_of(dst);
    if (is_symlink(own)) return Outcome::failed("Refusing to delete symlink");
    // Besides tracks, only a playlist file the manifest records may go.
    const bool playlist_file = path_prefix::is_strictly_below(action.dst, playlists_dir_.native()) &&
                               manifest_.is_playlist_file(action.dst);
    if ((!in_music(action.dst) && !playlist_file) || (own && !S_ISREG(own->st_mode))) {
      return Outcome::failed("Delete path is outside the device's Music folder");
    }
    if (own) {
      auto folder = player_.open_parent(dst, false);
      if (!folder) return Outcome::failed("Failed to delete: " + folder.error());
      if (::unlinkat(folder->get(), dst.filename().c_str(), 0) != 0 && errno != ENOENT) {
        return Outcome::failed("Failed to delete: " + last_os_error_text());
      }
    }
    manifest_.tracks.erase(action.dst);
    manifest_.remove_playlist_file(action.dst);
    prune_empty_folders(dst.parent_path());
    return Outcome::done();
  }

  // Removes empty folders upwards, never the root and never a folder that
  // still holds anything (rmdir refuses those).
  void prune_empty_folders(fs::path folder) {
    while (!folder.empty() && path_prefix::is_strictly_below(folder.native(), root_.native())) {
      auto parent_fd = player_.open_parent(folder, false);
      if (!parent_fd || ::unlinkat(parent_fd->get(), folder.filename().c_str(), AT_REMOVEDIR) != 0) return;
      fs::path parent = folder.parent_path();
      if (parent == folder) return;
      folder = std::move(parent);
    }
  }

  Outcome copy_art(const models::SyncPlanAction& action) {
    const fs::path dst(action.dst);
    if (!safe(dst)) return Outcome::failed("Art destination path escapes device root");
    if (!lstat_of(action.src)) return Outcome::failed("Art source file not found: " + action.src);
    if (!in_music(action.dst)) return Outcome::failed("Destination is outside the device's Music folder");
    // A cover comes from the art cache or a music folder, and is no link:
    // both decided on the opened file.
    auto source = file_system::open_file_within(action.src, art_source_folders_);
    if (!source) {
      switch (source.error().kind) {
        case file_system::OpenRefusal::Link: return Outcome::failed("Art source is a symlink, refusing to copy");
        case file_system::OpenRefusal::Outside:
          return Outcome::failed("Art source is outside the art cache: " + action.src);
        default: return Outcome::failed("Art source refused: " + source.error().text);
      }
    }

    auto target = player_io::open_target(player_, dst);
    if (!target) return Outcome::failed("Failed to create art directory: " + target.error());
    if (is_symlink(player_io::entry_at(*target))) {
      return Outcome::failed("Art destination is a symlink, refusing to overwrite");
    }
    sweeper_.sweep(dst.parent_path());
    auto copied = staged_copy_open_file_at(source->fd(), action.src, target->target, writes());
    if (!copied) return Outcome::failed("Failed to copy album art: " + copied.error());
    written_.push_back(dst);

    ManifestEntry entry;
    entry.track_id = -1;
    entry.src_path = action.src;
    entry.dest_path = action.dst;
    entry.file_size = static_cast<int64_t>(*copied);
    entry.mtime = player_io::now_rfc3339();
    manifest_.set_entry(action.dst, std::move(entry));
    return Outcome::done();
  }

  Outcome write_playlist(const models::SyncPlanAction& action) {
    const fs::path dst(action.dst);
    if (!safe(dst)) return Outcome::failed("Playlist path escapes device root");
    if (!path_prefix::is_strictly_below(action.dst, playlists_dir_.native())) {
      return Outcome::failed("Playlist path is outside the device's Playlists folder");
    }
    if (!action.playlist_id) return Outcome::failed("Missing playlist_id for M3U action");
    auto tracks = database_.get_playlist_tracks(*action.playlist_id);
    if (!tracks) return Outcome::failed("Failed to get playlist tracks: " + tracks.error());

    std::vector<sanitize::M3uEntry> entries;
    entries.reserve(tracks->size());
    for (const auto& track : *tracks) {
      fs::path on_device;
      if (auto converted = transcode_destinations_.find(track.id); converted != transcode_destinations_.end()) {
        on_device = converted->second;
      } else {
        on_device = sanitize::build_device_track_path(root_, track.artist, track.album, track.track_no, track.title,
                                                      device_extension_of(track.path));
      }
      entries.emplace_back(track.title, sanitize::make_relative_path(playlists_dir_, on_device));
    }
    const std::string text = sanitize::generate_m3u_content(entries);

    auto target = player_io::open_target(player_, dst);
    if (!target) return Outcome::failed("Failed to create Playlists dir: " + target.error());
    sweeper_.sweep(dst.parent_path());
    if (auto saved = staged_write_bytes_at(target->target, text, writes()); !saved) {
      return Outcome::failed("Failed to write playlist: " + saved.error());
    }
    written_.push_back(dst);
    auto playlist = database_.get_playlist_by_id(*action.playlist_id);
    manifest_.set_playlist(
        {*action.playlist_id, playlist && *playlist ? (*playlist)->name : std::string(), action.dst, tracks->size()});
    return Outcome::done();
  }

  SyncEngine& engine_;
  db::Database& database_;
  const models::SyncPlan& plan_;
  int64_t job_id_;
  const ProgressFn& progress_;
  const fs::path root_;
  const fs::path music_dir_;
  const fs::path playlists_dir_;
  const uint32_t total_;

  player_io::PlayerRoot player_;
  file_system::CanonicalFolders music_folders_;
  file_system::CanonicalFolders art_source_folders_;  // the art cache, then the music folders
  std::vector<int64_t> item_ids_;
  SyncManifest manifest_;
  std::unordered_map<int64_t, std::string> transcode_destinations_;
  player_io::StaleFileSweeper sweeper_;
  std::vector<fs::path> written_;
  std::string program_;  // the FFmpeg of the run's conversions
  uint32_t ahead_cursor_ = 0;  // the next action convert_ahead looks at
  // Last, so that it ends (and its threads stop reading the run) first.
  std::unique_ptr<conversion_queue::ConversionQueue> ahead_;
};

Status SyncEngine::execute(db::Database& database, const models::SyncPlan& plan, int64_t job_id,
                           const ProgressFn& progress) {
  Run run(*this, database, plan, job_id, progress);
  return run.go();
}

ProgressFn sync_progress_callback(std::shared_ptr<events::EventSink> app) {
  return [app = std::move(app)](const models::SyncProgressEvent& event) {
    if (app) app->emit(events::kSyncProgress, models::to_json(event));
  };
}

void sync_job_thread(SyncRunContext context) {
  auto progress = sync_progress_callback(context.app);
  auto emit_error = [&](std::string message) noexcept {
    try {
      progress(error_event(context.job_id, std::move(message)));
    } catch (...) {
    }
  };
  try {
    auto database = context.database->lock();
    if (!database) {
      // No row can be written; the page still learns that the run ended.
      emit_error(database.error());
      context.engine->handle()->end();
      return;
    }
    Status result = Ok();
    try {
      result = context.engine->execute(**database, context.plan, context.job_id, progress);
    } catch (const std::exception& failure) {
      result = Err(std::string("Sync failed: ") + failure.what());
    } catch (...) {
      result = Err(std::string("Sync failed: unknown error"));
    }
    if (!result) {
      set_job_status(**database, context.job_id, JobStatus::Failed);
      emit_error(result.error());
    }
    // Still under the database lock, after the last row and event.
    context.engine->handle()->end();
  } catch (...) {
    // Out of memory or a failing lock: nothing more can be reported, but the
    // job no longer runs.
    context.engine->handle()->end();
  }
}

Result<models::SyncJob> start_sync_run(const std::shared_ptr<Guarded<db::Database>>& database,
                                       const std::shared_ptr<job_control::Registry>& jobs,
                                       std::shared_ptr<events::EventSink> app, models::SyncPlan plan,
                                       const worker::ThreadStarter& start_thread, StagedFileOps* file_ops) {
  models::SyncJob job;
  {
    auto locked = database->lock();
    if (!locked) return Err(locked.error());
    auto created = (*locked)->create_sync_job_with_items(plan.device_id, plan.actions);
    if (!created) return Err(created.error());
    job = std::move(*created);
  }

  auto handle = std::make_shared<job_control::JobHandle>(job_control::JobKind::Sync, job.id, plan.device_root);
  auto fail = [&](std::string error) -> Result<models::SyncJob> {
    handle->end();
    if (auto locked = database->lock()) set_job_status(**locked, job.id, JobStatus::Failed);
    return Err(std::move(error));
  };
  if (auto added = job_control::add(*jobs, handle); !added) return fail(added.error());

  SyncRunContext context;
  context.database = database;
  context.engine = std::make_shared<SyncEngine>(handle);
  context.engine->set_file_ops(file_ops);
  context.plan = std::move(plan);
  context.job_id = job.id;
  context.app = std::move(app);
  auto started = start_thread("sync-" + std::to_string(job.id),
                              [context = std::move(context)]() mutable { sync_job_thread(std::move(context)); });
  if (!started) return fail(started.error());
  return job;
}

}  // namespace velquin::sync
