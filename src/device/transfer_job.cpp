#include "device/transfer_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "common/file_system.h"
#include "common/os_error.h"
#include "common/staged_write.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "device/conversion_queue.h"
#include "device/player_io.h"
#include "device/sanitize.h"
#include "device/transcode.h"
#include "library/job_status.h"

namespace velquin::transfer_job {

namespace fs = std::filesystem;
using job_status::ItemStatus;
using job_status::JobStatus;
using job_status::ProgressStatus;

namespace {

std::string path_text(const fs::path& path) { return utf8::to_valid_lossy(path.native()); }

// Row writes under the database lock; a broken lock or a failed statement
// skips the write. The job's end status leaves a job that already ended alone.
void write_job_status(Guarded<db::Database>& database, JobStatus status, int64_t job_id) {
  if (auto locked = database.lock()) (void)(*locked)->end_transfer_job(job_id, status);
}

void write_item_status(Guarded<db::Database>& database, ItemStatus status, int64_t bytes_done,
                       const std::optional<std::string>& error, int64_t item_id) {
  if (auto locked = database.lock()) (void)(*locked)->update_transfer_item_status(item_id, status, bytes_done, error);
}

using sync::transcode::Converted;
using sync::transcode::OutputFormat;

// The format of a conversion's destination, for its extension; none when
// FFmpeg cannot produce it.
std::optional<OutputFormat> output_format_of(const fs::path& destination) {
  return OutputFormat::from_extension(player_io::extension_text(destination));
}

// One conversion item after its own checks: `convert` runs FFmpeg (or
// hands over a conversion finished ahead), then the file is delivered onto
// the player and its size read back.
Result<uint64_t> transcode_onto(const fs::path& destination, const player_io::PlayerRoot& player,
                                const std::atomic<bool>* cancel,
                                const std::function<Result<Converted>(OutputFormat)>& convert,
                                StagedFileOps* ops = nullptr) {
  if (!sanitize::is_safe_device_path(destination, player.path())) return Err("Destination path escapes device root");
  auto format = output_format_of(destination);
  if (!format) return Err("Unsupported output format: ." + player_io::extension_text(destination));

  auto converted = convert(*format);
  if (!converted) return Err(std::move(converted.error()));
  auto delivered = sync::transcode::deliver_converted(std::move(*converted), destination, cancel,
                                                      sync::transcode::deliver_onto(player, destination, ops));
  if (!delivered) return Err(delivered.error());

  auto folder = player.open_parent(destination, false);
  if (!folder) return Err("Failed to read transcoded file: " + folder.error());
  struct stat written{};
  if (::fstatat(folder->get(), destination.filename().c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
    return Err("Failed to read transcoded file: " + last_os_error_text());
  }
  if (written.st_size == 0) return Err("Transcoded file is empty");
  return static_cast<uint64_t>(written.st_size);
}

// The music folders, resolved; none when the database cannot be read.
file_system::CanonicalFolders music_folders_of(Guarded<db::Database>& database) {
  auto locked = database.lock();
  if (!locked) return {};
  auto canonical = player_io::canonical_music_folders(**locked);
  return canonical ? std::move(*canonical) : file_system::CanonicalFolders{};
}

class Worker {
 public:
  Worker(TransferServices services, std::shared_ptr<job_control::JobHandle> handle, std::vector<TransferWorkItem> items,
         fs::path device_root)
      : services_(std::move(services)),
        handle_(std::move(handle)),
        items_(std::move(items)),
        root_(std::move(device_root)),
        total_(static_cast<uint32_t>(items_.size())) {
    // Every write of the job goes through this root; a root that cannot be
    // opened fails each item as the device gone.
    if (auto opened = player_io::PlayerRoot::open(root_)) player_ = std::move(*opened);
  }

  void run() {
    music_folders_ = music_folders_of(*services_.database);
    prepare_conversions();
    for (uint32_t k = 0; k < total_; ++k) {
      const TransferWorkItem& item = items_[k];
      if (handle_->cancel_asked()) return cancel_at(k);
      convert_ahead(k);
      emit(progress_for(item, item.transcode ? "transcoding" : "copying", ProgressStatus::InProgress, 0, std::nullopt,
                        k));

      Result<uint64_t> result = Err(std::string(player_io::kDeviceGoneText));
      // An unmounted card leaves its empty mount point: never fill that.
      if (player_.still_present()) {
        sweeper_.sweep(item.dst_path.parent_path());
        result = item.transcode
                     ? transcode_item(k)
                     : execute_copy(music_folders_, item.track.path, item.dst_path, player_, services_.file_ops);
      }
      if (ahead_) ahead_->drop(k);  // a conversion its item did not take
      // A killed conversion wrote nothing: the item stays "pending".
      if (!result && result.error() == sync::transcode::kCancelled) return cancel_at(k);

      if (result) {
        written_.push_back(item.dst_path);
        write_item_status(*services_.database, ItemStatus::Completed, static_cast<int64_t>(*result), std::nullopt,
                          item.item_id);
        emit(progress_for(item, "done", ProgressStatus::Completed, static_cast<int64_t>(*result), std::nullopt, k + 1));
      } else {
        write_item_status(*services_.database, ItemStatus::Failed, 0, result.error(), item.item_id);
        emit(progress_for(item, "error", ProgressStatus::Failed, 0, result.error(), k));
      }
    }

    ahead_.reset();  // its helper threads end with the items
    models::TransferProgress last;
    last.job_id = handle_->job_id;
    last.phase = "all_done";
    last.status = job_status::word(ProgressStatus::Completed);
    last.items_done = total_;
    last.items_total = total_;
    // The final event promises the data is on the player.
    if (auto flushed = player_io::flush_device(player_, written_); !flushed) {
      write_job_status(*services_.database, JobStatus::Failed, handle_->job_id);
      last.status = job_status::word(ProgressStatus::Failed);
      last.error = flushed.error();
    } else {
      write_job_status(*services_.database, JobStatus::Completed, handle_->job_id);
    }
    emit(last);
  }

 private:
  // The FFmpeg of the job's conversions, and the conversions started ahead
  // when more than one may run at once.
  void prepare_conversions() {
    const auto conversions = static_cast<std::size_t>(
        std::count_if(items_.begin(), items_.end(), [](const auto& i) { return i.transcode; }));
    if (conversions == 0) return;
    program_ = services_.ffmpeg_program.empty() ? sync::transcode::ffmpeg_program() : services_.ffmpeg_program;
    const unsigned threads = services_.conversion_threads > 0 ? services_.conversion_threads
                                                              : conversion_queue::configured_threads();
    if (threads <= 1 || !player_.still_present()) return;
    const auto pool = static_cast<unsigned>(std::min<std::size_t>(threads, conversions));
    ahead_ = std::make_unique<conversion_queue::ConversionQueue>(pool, handle_->cancel_flag());
  }

  // Starts the conversions of the items from `from` on, in order, while the
  // queue has room; an item whose format cannot be produced is left to its
  // turn, which reports it.
  void convert_ahead(uint32_t from) {
    if (!ahead_) return;
    ahead_cursor_ = std::max(ahead_cursor_, from);
    while (ahead_cursor_ < total_ && ahead_->has_room()) {
      const uint32_t k = ahead_cursor_++;
      const TransferWorkItem& item = items_[k];
      if (!item.transcode || !sanitize::is_safe_device_path(item.dst_path, player_.path())) continue;
      auto format = output_format_of(item.dst_path);
      if (!format) continue;
      ahead_->start(k, [this, &item, format = *format](const std::atomic<bool>* dropped) {
        return convert(item, format, dropped);
      });
    }
  }

  // FFmpeg's part of an item; on a helper thread when started ahead.
  Result<Converted> convert(const TransferWorkItem& item, OutputFormat format, const std::atomic<bool>* dropped) const {
    return sync::transcode::convert_with_program(program_, item.track.path, item.dst_path, format, player_.path(),
                                                 music_folders_, handle_->cancel_flag(), dropped);
  }

  Result<uint64_t> transcode_item(uint32_t k) {
    const TransferWorkItem& item = items_[k];
    return transcode_onto(
        item.dst_path, player_, handle_->cancel_flag(),
        [&](OutputFormat format) {
          if (!ahead_ || !ahead_->holds(k)) return convert(item, format, nullptr);
          auto converted = ahead_->take(k);
          convert_ahead(k + 1);  // the freed place goes to a later item
          return converted;
        },
        services_.file_ops);
  }

  void cancel_at(uint32_t k) {
    ahead_.reset();  // every FFmpeg ended and every waiting file removed first
    (void)player_io::flush_device(player_, written_);
    write_job_status(*services_.database, JobStatus::Cancelled, handle_->job_id);
    emit(progress_for(items_[k], "cancelled", ProgressStatus::Cancelled, 0, std::nullopt, k));
  }

  models::TransferProgress progress_for(const TransferWorkItem& item, std::string phase, ProgressStatus status,
                                        int64_t bytes_done, std::optional<std::string> error,
                                        uint32_t items_done) const {
    models::TransferProgress progress;
    progress.job_id = handle_->job_id;
    progress.item_id = item.item_id;
    progress.track_id = item.track.id;
    progress.track_title = item.track.title;
    progress.phase = std::move(phase);
    progress.bytes_done = bytes_done;
    progress.bytes_total = item.track.file_size;
    progress.status = job_status::word(status);
    progress.error = std::move(error);
    progress.items_done = items_done;
    progress.items_total = total_;
    return progress;
  }

  void emit(const models::TransferProgress& progress) {
    if (services_.app) services_.app->emit(events::kTransferProgress, models::to_json(progress));
  }

  TransferServices services_;
  std::shared_ptr<job_control::JobHandle> handle_;
  std::vector<TransferWorkItem> items_;
  fs::path root_;
  uint32_t total_;
  player_io::PlayerRoot player_;
  file_system::CanonicalFolders music_folders_;  // resolved once, when the worker starts
  player_io::StaleFileSweeper sweeper_;
  std::vector<fs::path> written_;
  std::string program_;        // the FFmpeg of the job's conversions
  uint32_t ahead_cursor_ = 0;  // the next item convert_ahead looks at
  // Last, so that it ends (and its threads stop reading the job) first.
  std::unique_ptr<conversion_queue::ConversionQueue> ahead_;
};

void transfer_job_thread(Worker& worker, job_control::JobHandle& handle, Guarded<db::Database>& database) {
  try {
    worker.run();
  } catch (...) {
    write_job_status(database, JobStatus::Failed, handle.job_id);
  }
  handle.end();  // after the last row and event
}

}  // namespace

FormatChoice choose_format(std::string_view track_path, const std::vector<std::string>& device_formats) {
  std::string ext = player_io::extension_text(fs::path(track_path));
  ext = ext.empty() ? "mp3" : unicode::to_lower(ext);
  if (device_formats.empty()) return {ext, false};
  for (const auto& format : device_formats) {
    if (unicode::to_lower(format) == ext) return {ext, false};
  }
  if (sync::transcode::is_transcodable_input(ext)) return {device_formats.front(), true};
  return {ext, false};
}

Result<int64_t> start_transfer_job(Guarded<db::Database>::Guard database, const TransferServices& services,
                                   int64_t device_id, const fs::path& device_root,
                                   const std::vector<std::string>& device_formats,
                                   const std::vector<models::Track>& tracks) {
  std::vector<db::NewTransferItem> rows;
  std::vector<TransferWorkItem> work;  // item ids filled in once the rows exist
  std::vector<std::size_t> work_rows;  // the row of each work item
  std::set<std::string> destinations;
  rows.reserve(tracks.size());
  for (const auto& track : tracks) {
    const FormatChoice choice = choose_format(track.path, device_formats);
    fs::path dst = sanitize::build_device_track_path(device_root, track.artist, track.album, track.track_no,
                                                     track.title, choice.extension);
    db::NewTransferItem row{track.id, track.path, path_text(dst), track.file_size, std::nullopt};
    if (!sanitize::is_safe_device_path(dst, device_root)) {
      row.refusal = "Unsafe destination path";
    } else if (!destinations.insert(dst.native()).second) {
      // Two tracks would overwrite each other's file: the later one fails.
      row.refusal = "Duplicate destination path";
    } else {
      work_rows.push_back(rows.size());
      work.push_back(TransferWorkItem{0, track, std::move(dst), choice.transcode});
    }
    rows.push_back(std::move(row));
  }
  auto created = database->create_transfer_job_with_items(device_id, rows);
  if (!created) return Err(created.error());
  const int64_t job_id = created->job_id;
  for (std::size_t k = 0; k < work.size(); ++k) work[k].item_id = created->item_ids[work_rows[k]];
  database.unlock();

  auto handle = std::make_shared<job_control::JobHandle>(job_control::JobKind::Transfer, job_id,
                                                         path_text(device_root));
  auto mark_failed = [&] {
    handle->end();
    write_job_status(*services.database, JobStatus::Failed, job_id);
  };
  if (auto added = job_control::add(*services.jobs, handle); !added) {
    mark_failed();
    return Err(added.error());
  }

  auto worker = std::make_shared<Worker>(services, handle, std::move(work), device_root);
  auto started = services.start_thread(
      "transfer-" + std::to_string(job_id),
      [worker, handle, database = services.database] { transfer_job_thread(*worker, *handle, *database); });
  if (!started) {
    mark_failed();
    return Err(started.error());
  }
  return job_id;
}

Status cancel(job_control::Registry& jobs, Guarded<db::Database>& database, int64_t job_id) {
  auto handle = job_control::find(jobs, job_control::JobKind::Transfer, job_id);
  if (!handle) return Err(handle.error());
  if (*handle) (void)(*handle)->cancel();  // an ended job stays as it ended
  auto locked = database.lock();
  if (!locked) return Err(locked.error());
  // A job that already ended keeps its status. A failed write is answered:
  // the page must not show a job as cancelled that was not.
  return (*locked)->cancel_transfer_job(job_id);
}

Result<bool> is_running(job_control::Registry& jobs, int64_t job_id) {
  auto handle = job_control::find(jobs, job_control::JobKind::Transfer, job_id);
  if (!handle) return Err(handle.error());
  return *handle && !(*handle)->ended();
}

Result<uint64_t> execute_copy(const file_system::CanonicalFolders& music_folders, const fs::path& source,
                              const fs::path& destination, const player_io::PlayerRoot& player, StagedFileOps* ops) {
  const fs::path& device_root = player.path();
  struct stat entry{};
  if (::lstat(source.c_str(), &entry) != 0) return Err("Source not found: " + path_text(source));
  if (!sanitize::is_safe_device_path(destination, device_root)) return Err("Destination path escapes device root");
  // Opening a FIFO or a device would block or read without end; a link, or a
  // folder on the way swapped for one, would copy a file from anywhere.
  auto opened = file_system::open_file_within(source.native(), music_folders);
  if (!opened) return Err("Source refused: " + opened.error().text);

  auto target = player_io::open_target(player, destination);
  if (!target) return Err("Failed to create dirs: " + target.error());
  if (auto own = player_io::entry_at(*target); own && S_ISLNK(own->st_mode)) return Err("Destination is a symlink");
  // The staged writer replaces the destination only with a complete copy of
  // the source's size; anything else leaves the previous file.
  StagedWriteOptions options;
  options.ops = ops;
  auto copied = staged_copy_open_file_at(opened->fd(), source, target->target, options);
  if (!copied) return Err("Copy failed: " + copied.error());

  struct stat written{};
  if (::fstatat(target->folder.get(), target->target.name.c_str(), &written, AT_SYMLINK_NOFOLLOW) != 0) {
    return Err("Failed to read dest metadata: " + last_os_error_text());
  }
  if (static_cast<uint64_t>(written.st_size) != *copied) {
    return Err("Size mismatch: src=" + std::to_string(*copied) + " dst=" + std::to_string(written.st_size));
  }
  return static_cast<uint64_t>(written.st_size);
}

Result<uint64_t> execute_transcode(const file_system::CanonicalFolders& music_folders, const fs::path& source,
                                   const fs::path& destination, const player_io::PlayerRoot& player,
                                   const std::atomic<bool>* cancel, const std::string& ffmpeg_program) {
  const std::string program = ffmpeg_program.empty() ? sync::transcode::ffmpeg_program() : ffmpeg_program;
  return transcode_onto(destination, player, cancel, [&](OutputFormat format) {
    return sync::transcode::convert_with_program(program, source, destination, format, player.path(), music_folders,
                                                 cancel);
  });
}

}  // namespace velquin::transfer_job
