#pragma once
// The tracks a sync selection names, read from the library in the order the
// plan lists them: the tracks picked one by one, then each album's, then each
// playlist's. A track named twice keeps its first place.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "library/db.h"
#include "library/job_models.h"
#include "library/models.h"

namespace velquin::track_selection {

// What a plan reads of a track.
using SelectedTrack = models::SyncTrack;

// A deque grows without moving its tracks, so a kept track stays where it is
// while later ones are added.
using TrackList = std::deque<SelectedTrack>;

// Appends tracks not gathered yet, in order.
class TrackGatherer {
 public:
  // Called with every track kept, as soon as it is kept.
  std::function<void(const SelectedTrack&)> on_kept;

  void add(models::Track&& track);
  void add(models::SyncTrack&& track);
  void append(std::vector<models::Track>&& tracks);
  void append(std::vector<models::SyncTrack>&& tracks);
  TrackList& tracks() { return gathered_; }

 private:
  std::unordered_set<int64_t> seen_;
  TrackList gathered_;
};

// Reads the selection's tracks into the gatherer. The error texts name the
// read that failed ("Failed to fetch album tracks: ...").
Status gather_tracks(db::Database& database, const models::SyncPlanInput& input, TrackGatherer& gatherer);

}  // namespace velquin::track_selection
