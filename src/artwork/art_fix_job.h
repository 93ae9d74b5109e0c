#pragma once
// The art-fix job: repairs missing album art (folder picture, embedded
// picture, online lookup) and artist images (online lookup) on a worker
// thread of its own. It fixes its lists of albums and artists when it starts,
// writes one item row per album and artist, rewrites the job's progress after
// every item, broadcasts "art-fix-progress" at every phase change and before
// and after every item, and parks uncertain artist matches for review.
//
// Steering, registry and end follow library/job_control.h: the job can be
// paused and resumed as well as cancelled, and its worker's one exchange to
// Ended, on every way out, also decides whether the job ended "cancelled" or
// "completed". Every status write of the job and of the pause and resume
// commands only changes a row that is still "running" or "paused".
//
// Locks: the database is taken per step (the listing, the item inserts, one
// album's local-art step, each online write, each status step) and never
// across a lookup, a download or the artist image write. The lock is granted
// in arrival order, so a command that reads the job's row meanwhile waits
// for the step under way, not for the rest of the job.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/http_client.h"
#include "common/event_sink.h"
#include "common/guarded.h"
#include "common/result.h"
#include "common/worker.h"
#include "library/db.h"
#include "library/job_control.h"
#include "library/job_models.h"
#include "library/job_status.h"

namespace velquin::art_fix_job {

// How long a paused worker sleeps before it reads the control value again.
inline constexpr auto kPausePoll = std::chrono::milliseconds(200);

inline constexpr std::string_view kJobNotFoundOrCompleted = "Job not found or completed";

// The reason of a job that ended because the services could not be reached;
// libcurl's description follows it.
inline constexpr std::string_view kUnreachablePrefix = "Could not reach the online services: ";

// What the job asks of the network side: the two online lookups and the
// shared writer of the artist's image. Called without any lock held, from the
// worker thread. A lookup error whose `unreachable` is set means the online
// services could not be reached at all: the job then ends "failed" at once.
class ArtSources {
 public:
  struct AlbumArt {
    std::optional<std::vector<std::uint8_t>> image;  // as fetched, not decoded
    std::string source;                              // the lookup's source word
  };
  struct ArtistImage {
    std::vector<models::ArtFixCandidate> candidates;  // in lookup order
    std::optional<models::ArtFixCandidate> chosen;    // whose image was fetched
    std::optional<std::vector<std::uint8_t>> image;
    bool confident = false;
  };

  virtual ~ArtSources() = default;
  virtual http_client::Fetched<AlbumArt> lookup_album_art(const std::string& album_name,
                                                          const std::string& album_artist,
                                                          std::uint64_t track_count) = 0;
  virtual http_client::Fetched<ArtistImage> lookup_artist_image(const std::string& artist_name,
                                                                const std::optional<std::string>& known_mbid) = 0;
  virtual Status write_artist_image(std::span<const std::uint8_t> image, const std::filesystem::path& destination) = 0;
};

// Everything a job needs besides its options.
struct JobServices {
  std::shared_ptr<Guarded<db::Database>> database;
  std::shared_ptr<events::EventSink> app;
  std::shared_ptr<ArtSources> sources;
  std::shared_ptr<job_control::Registry> jobs;
  worker::ThreadStarter start_thread = worker::spawn;
};

// Creates the job row ("running", the starting progress), registers its
// handle, starts the worker and answers the handle. Errors: the
// poisoned-lock text, the database's message, and the launcher's "failed to
// spawn thread: ..." (the row is then "failed" and the handle ended). The
// first event may come before this returns.
Result<std::shared_ptr<job_control::JobHandle>> start_art_fix_job(const JobServices& services,
                                                                  const models::ArtFixJobOptions& options);

// The worker's body; start_art_fix_job runs it on the new thread.
void run_job(const JobServices& services, const models::ArtFixJobOptions& options,
             const std::shared_ptr<job_control::JobHandle>& handle);

// The job's status (and updated_at) while it is still "running" or "paused",
// under its own hold of the lock; a broken lock or a failed statement writes
// nothing and is not reported.
void update_job_status(Guarded<db::Database>& database, int64_t job_id, job_status::JobStatus status);

}  // namespace velquin::art_fix_job
