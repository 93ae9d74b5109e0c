#include "artwork/art_fix_job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "artwork/artist_image.h"
#include "common/utf8.h"
#include "library/album_art.h"
#include "library/album_art_pass.h"
#include "library/art_cache_names.h"

namespace velquin::art_fix_job {
namespace {

namespace fs = std::filesystem;
using job_status::ItemStatus;
using job_status::JobStatus;
using models::ArtFixProgress;

// The finished item: a status with its reason, or NeedsReview with the
// candidates.
struct Outcome {
  ItemStatus status;
  std::string reason;
  std::vector<models::ArtFixCandidate> candidates;
};

Outcome fixed(std::string reason) { return {ItemStatus::Fixed, std::move(reason), {}}; }
Outcome skipped(std::string reason) { return {ItemStatus::Skipped, std::move(reason), {}}; }
Outcome failed(std::string reason) { return {ItemStatus::Failed, std::move(reason), {}}; }

// An album's or artist's art that is cached but could not be recorded in its
// row: the row does not claim it, so the item has failed.
Outcome not_saved(const std::string& error) { return failed("Failed to save art: " + error); }

// Writes whose failure the job passes over leave a line for whoever looks.
void note_dropped(const char* what, int64_t id, const Status& written) {
  if (written) return;
  std::fprintf(stderr, "[art] Could not write %s %lld: %s\n", what, static_cast<long long>(id),
               written.error().c_str());
}

// The progress as the job's progress_json; a failed write is passed over.
void save_progress(db::Database& database, int64_t job_id, const ArtFixProgress& progress) {
  note_dropped("the progress of job", job_id, database.save_art_fix_progress(job_id, models::to_json_text(progress)));
}

bool path_exists(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether an album's cached art is on disk: the 300 or the full-size file in
// the cache folder, or the stored path itself when it names no folder.
bool cached_art_exists(const models::Album& album) {
  const fs::path path = *album.art_cache_path;
  if (!is_folder(path)) return path_exists(path);
  const auto names = art_cache_names::album_picture_files(album.id);
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return path_exists(path / name); });
}

class Worker {
 public:
  Worker(const JobServices& services, const models::ArtFixJobOptions& options,
         std::shared_ptr<job_control::JobHandle> handle)
      : services_(services), job_id_(handle->job_id), options_(options), handle_(std::move(handle)) {}

  void run() {
    progress_.phase = "preparing";
    emit();
    if (!list_work()) return;

    progress_.total_albums = static_cast<uint32_t>(albums_.size());
    progress_.total_artists = static_cast<uint32_t>(artists_.size());
    progress_.phase = "albums";
    emit();
    if (!insert_items()) return;

    // An item whose lookup found the services unreachable is not counted:
    // the job ends there, and the rest stays "pending".
    for (const auto& album : albums_) {
      if (!may_start_item()) break;
      progress_.current_item = album.album_artist + " - " + album.name;
      emit();
      Outcome outcome = work_album(album);
      if (unreachable_ || !record("album", album.id, outcome)) break;
    }
    if (options_.fix_artists && !unreachable_ && !handle_->cancel_asked()) {
      progress_.phase = "artists";
      emit();
      for (const auto& artist : artists_) {
        if (!may_start_item()) break;
        progress_.current_item = artist.name;
        emit();
        Outcome outcome = work_artist(artist);
        if (unreachable_ || !record("artist", artist.id, outcome)) break;
      }
    }
    finish();
  }

 private:
  void emit() { services_.app->emit(events::kArtFixProgress, models::to_json(progress_)); }

  // Ends the handle; true when a cancel was asked before that.
  bool mark_ended() { return handle_->end(); }

  void finish() {
    // The last phase is named after the job's end status. A cancel asked
    // while the services were found unreachable is still what the user asked.
    const bool cancelled = mark_ended();
    const JobStatus end = cancelled ? JobStatus::Cancelled : unreachable_ ? JobStatus::Failed : JobStatus::Completed;
    progress_.phase = job_status::word(end);
    progress_.current_item.reset();
    if (end == JobStatus::Failed) {
      progress_.error = std::string(kUnreachablePrefix) + *unreachable_;
      std::fprintf(stderr, "[art] Art-fix job %lld ended: %s\n", static_cast<long long>(job_id_),
                   progress_.error->c_str());
      emit();
      // The reason is stored too, so a page that polls the row shows it.
      if (auto guard = services_.database->lock()) {
        save_progress(**guard, job_id_, progress_);
        (void)(*guard)->set_art_fix_job_status_if_active(job_id_, end);
      }
      return;
    }
    emit();
    update_job_status(*services_.database, job_id_, end);
  }

  // A listing that could not be read ends the job "failed" before any item.
  void fail_listing() {
    mark_ended();
    progress_.phase = job_status::word(JobStatus::Failed);
    progress_.current_item.reset();
    emit();
    update_job_status(*services_.database, job_id_, JobStatus::Failed);
  }

  // Reads both lists and the library roots in one hold; false when the job
  // ended here.
  bool list_work() {
    auto guard = services_.database->lock();
    if (!guard) {
      mark_ended();
      update_job_status(*services_.database, job_id_, JobStatus::Failed);  // writes nothing while the lock is broken
      return false;
    }
    db::Database& database = **guard;
    bool listed = true;
    if (options_.fix_albums) {
      auto albums = options_.only_replace_missing ? database.list_albums_missing_art() : database.get_album_list();
      if (albums) albums_ = std::move(*albums);
      listed = listed && albums.has_value();
    }
    if (options_.fix_artists) {
      auto artists = options_.only_replace_missing ? database.list_artists_missing_image() : database.get_artist_list();
      if (artists) artists_ = std::move(*artists);
      listed = listed && artists.has_value();
    }
    auto folders = database.list_music_folders();
    if (folders) {
      for (auto& folder : *folders) roots_.push_back(std::move(folder.path));
    }
    listed = listed && folders.has_value();
    guard->unlock();
    if (!listed) {
      albums_.clear();
      artists_.clear();
      fail_listing();
      return false;
    }
    return true;
  }

  // One "pending" row per album, then per artist; a failed insert is passed
  // over. False when the lock is broken: the job then ends without a further
  // event or status.
  bool insert_items() {
    auto guard = services_.database->lock();
    if (!guard) {
      mark_ended();
      return false;
    }
    db::Database& database = **guard;
    for (const auto& album : albums_) {
      note_dropped("the item row of album", album.id,
                   database.add_art_fix_job_item(job_id_, "album", album.id, album.name));
    }
    for (const auto& artist : artists_) {
      note_dropped("the item row of artist", artist.id,
                   database.add_art_fix_job_item(job_id_, "artist", artist.id, artist.name));
    }
    return true;
  }

  // Before every item: false when the job is to stop; a paused job waits
  // here, reading the control value every kPausePoll.
  bool may_start_item() {
    for (;;) {
      const job_control::Control control = handle_->control();
      if (control == job_control::Control::Run) return true;
      if (control != job_control::Control::Paused) return false;
      std::this_thread::sleep_for(kPausePoll);
    }
  }

  // The status step: the outcome counted, written to its row and to the
  // progress under one hold, then broadcast. False when the lock is broken:
  // the current loop then ends without counting anything.
  bool record(std::string_view kind, int64_t entity_id, const Outcome& outcome) {
    auto guard = services_.database->lock();
    if (!guard) return false;
    db::Database& database = **guard;
    // An item whose row cannot be read is counted all the same.
    const auto item_id = database.find_art_fix_job_item_id(job_id_, kind, entity_id);
    count(outcome.status);
    if (item_id && *item_id) {
      const int64_t id = **item_id;
      note_dropped("the outcome of item", id,
                   outcome.status == ItemStatus::NeedsReview
                       ? database.set_art_fix_item_needs_review(id, models::to_json_text(outcome.candidates))
                       : database.update_art_fix_item_status(id, outcome.status, outcome.reason));
    }
    save_progress(database, job_id_, progress_);
    guard->unlock();
    emit();
    return true;
  }

  void count(ItemStatus status) {
    ++progress_.processed;
    switch (status) {
      case ItemStatus::Fixed: ++progress_.fixed; break;
      case ItemStatus::Skipped: ++progress_.skipped; break;
      case ItemStatus::NeedsReview: ++progress_.needs_review; break;
      default: ++progress_.failed; break;
    }
  }

  Outcome work_album(const models::Album& album) {
    if (options_.only_replace_missing && album.art_source != "none" && album.art_cache_path &&
        !album.art_cache_path->empty() && cached_art_exists(album)) {
      return skipped("Already has art");
    }
    uint64_t track_count = 0;
    if (auto local = fix_from_local_art(album, track_count)) return std::move(*local);
    if (options_.limit_network) return failed("No local art found, network limited");

    auto found = services_.sources->lookup_album_art(album.name, album.album_artist, track_count);
    if (!found) return lookup_failed("Online lookup failed: ", found.error());
    if (!found->image) return failed("No art found online");
    auto cache_dir = album_art::cache_art_from_bytes(*found->image, album.id);
    if (!cache_dir) return failed(cache_dir.error());
    const std::string hash = album_art::compute_hash(*found->image);
    auto guard = services_.database->lock();
    if (!guard) return failed("DB lock failed");
    if (auto stored = (*guard)->update_album_art(album.id, "online:" + found->source, *cache_dir, hash); !stored) {
      return not_saved(stored.error());
    }
    return fixed("Art found and cached");
  }

  // A failed lookup: the item's failure, or, when the services could not be
  // reached at all, the end of the job (the outcome is then not recorded).
  Outcome lookup_failed(std::string_view prefix, const http_client::FetchError& error) {
    if (error.unreachable) unreachable_ = *error.unreachable;
    return failed(std::string(prefix) + error.text);
  }

  // The local-art step under one hold: the album's tracks, its folder
  // picture, else the first embedded picture that caches. None when there
  // was no local art (track_count then holds the number of tracks).
  std::optional<Outcome> fix_from_local_art(const models::Album& album, uint64_t& track_count) {
    auto guard = services_.database->lock();
    if (!guard) return failed("DB lock failed");
    db::Database& database = **guard;
    auto tracks = database.get_tracks_for_album_id(album.id);
    if (!tracks || tracks->empty()) return skipped("No tracks");
    track_count = tracks->size();

    const fs::path folder = fs::path(tracks->front().path).parent_path();
    if (auto picture = album_art::find_folder_art(folder, roots_)) {
      if (auto cached = album_art::cache_art_from_file(*picture, album.id)) {
        auto stored = database.update_album_art(album.id, "folder", cached->cache_dir, cached->hash);
        return stored ? fixed("Art found and cached") : not_saved(stored.error());
      }
    }
    for (const auto& track : *tracks) {
      auto picture = album_art::extract_embedded_art(track.path);
      if (!picture) continue;
      auto cache_dir = album_art::cache_art_from_bytes(*picture, album.id);
      if (!cache_dir) continue;
      auto stored = database.update_album_art(album.id, "embedded", *cache_dir, album_art::compute_hash(*picture));
      return stored ? fixed("Art found and cached") : not_saved(stored.error());
    }
    return std::nullopt;
  }

  Outcome work_artist(const models::Artist& artist) {
    if (options_.only_replace_missing && artist.image_source && *artist.image_source != "none" &&
        artist.image_cache_path && !artist.image_cache_path->empty() && path_exists(*artist.image_cache_path)) {
      return skipped("Already has image");
    }
    if (options_.limit_network) return skipped("Network limited");

    auto found = services_.sources->lookup_artist_image(artist.name, artist.mbid);
    if (!found) return lookup_failed("Lookup failed: ", found.error());
    if (found->confident && found->image) {
      const fs::path destination = album_art::artist_image_path(artist.id);
      auto written = services_.sources->write_artist_image(*found->image, destination);
      if (written) return record_artist_image(artist.id, destination, found->chosen);
      // A good image the cache could not take is this artist's failure; an
      // image that cannot be used counts as no confident match.
      if (written.error().starts_with(artist_image::kStoreFailurePrefix)) return failed(written.error());
    }
    // Uncertain, or a confident image that could not be used.
    if (!found->candidates.empty() && options_.ask_when_uncertain) {
      return {ItemStatus::NeedsReview, {}, std::move(found->candidates)};
    }
    return failed("No confident match found");
  }

  // The written artist image in the artist's row, and the chosen identifier
  // with it (a failure to remember that leaves the image in place).
  Outcome record_artist_image(int64_t artist_id, const fs::path& image,
                              const std::optional<models::ArtFixCandidate>& chosen) {
    auto guard = services_.database->lock();
    if (!guard) return failed("DB lock failed");
    if (auto stored = (*guard)->update_artist_image(artist_id, "online", utf8::to_valid_lossy(image.string()));
        !stored) {
      return not_saved(stored.error());
    }
    if (chosen)
      note_dropped("the identifier of artist", artist_id, (*guard)->update_artist_mbid(artist_id, chosen->mbid));
    return fixed("Image found");
  }

  const JobServices& services_;
  const int64_t job_id_;
  const models::ArtFixJobOptions options_;
  const std::shared_ptr<job_control::JobHandle> handle_;
  ArtFixProgress progress_;
  std::vector<models::Album> albums_;
  std::vector<models::Artist> artists_;
  std::vector<std::string> roots_;
  // libcurl's description once a lookup found the services unreachable.
  std::optional<std::string> unreachable_;
};

}  // namespace

void update_job_status(Guarded<db::Database>& database, int64_t job_id, JobStatus status) {
  auto guard = database.lock();
  if (!guard) return;
  (void)(*guard)->set_art_fix_job_status_if_active(job_id, status);
}

void run_job(const JobServices& services, const models::ArtFixJobOptions& options,
             const std::shared_ptr<job_control::JobHandle>& handle) {
  try {
    Worker(services, options, handle).run();
  } catch (...) {
    // The handle ends with the worker whatever happened; the launcher writes
    // the failure's line.
    handle->end();
    update_job_status(*services.database, handle->job_id, JobStatus::Failed);
    throw;
  }
}

Result<std::shared_ptr<job_control::JobHandle>> start_art_fix_job(const JobServices& services,
                                                                  const models::ArtFixJobOptions& options) {
  const std::string options_text = models::to_json_text(options);
  const std::string progress_text = models::to_json_text(models::ArtFixProgress{});
  int64_t job_id = 0;
  {
    auto guard = services.database->lock();
    if (!guard) return Err(guard.error());
    auto job = (*guard)->create_art_fix_job(options_text, progress_text);
    if (!job) return Err(job.error());
    job_id = job->id;
  }
  auto handle = std::make_shared<job_control::JobHandle>(job_control::JobKind::ArtFix, job_id);
  auto fail = [&](std::string error) -> Result<std::shared_ptr<job_control::JobHandle>> {
    handle->end();
    update_job_status(*services.database, job_id, JobStatus::Failed);
    return Err(std::move(error));
  };
  if (auto added = job_control::add(*services.jobs, handle); !added) return fail(added.error());
  auto started = services.start_thread("art-fix-" + std::to_string(job_id),
                                       [services, options, handle] { run_job(services, options, handle); });
  if (!started) return fail(started.error());
  return handle;
}

}  // namespace velquin::art_fix_job
