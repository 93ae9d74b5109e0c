/*
 * Places tracks in batches on two worker threads and gathers what they record. Tracks pass from
 * add() through hand_over() to alternating shards; a single thread works each shard, so the shards
 * carry no locks. Callers add the tracks, then call finish(), then merge(), which reads the shards
 * unlocked and so relies on the threads having been joined.
 */
#include "device/track_placement.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace velquin::track_placement {

std::size_t FileIdentityHash::operator()(const FileIdentity& id) const {
  const std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.inode));
  return h ^ (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.device)) + 0x9e3779b97f4a7c15ULL + (h << 6) +
              (h >> 2));
}

PlacementShard::PlacementShard(std::string_view root_text, const std::filesystem::path& root)
    : checker(root_text), track_paths(root) {}

void PlacementShard::plan_destination(std::string text, const sanitize::EntryStatus& status) {
  // A destination that does not exist yet has no identity to record, so it is remembered by its
  // text alone.
  if (status.exists) identities.insert(FileIdentity{status.info.st_dev, status.info.st_ino});
  planned.insert(std::move(text));
}

bool PlacementShard::is_planned(std::string_view text, const struct stat& info) const {
  return planned.contains(text) || identities.contains(FileIdentity{info.st_dev, info.st_ino});
}

PlacementPool::PlacementPool(std::string_view root_text, const std::filesystem::path& root, PlaceTrack place)
    : place_(std::move(place)) {
  for (std::size_t i = 0; i < kPlacers; ++i) shards_.push_back(std::make_unique<PlacementShard>(root_text, root));
}

void PlacementPool::add(const track_selection::SelectedTrack& track) {
  batch_.push_back({&track, kept_++});
  // With 600 tracks this hands over 256 and 256; finish() sends the remaining 88.
  if (batch_.size() >= kBatch) hand_over();
}

void PlacementPool::hand_over() {
  PlacementShard& shard = *shards_[next_placer_];
  std::optional<task_pool::TaskPool>& placer = placers_[next_placer_];
  if (!placer) placer.emplace(1);
  // The closure owns the items but holds the shard by reference, which stays valid because each
  // shard lives behind its own unique_ptr.
  placing_.push_back(placer->submit([this, &shard, items = std::move(batch_)] {
    for (const Item& item : items) place_(*item.track, item.order, shard);
  }));
  batch_ = {};
  next_placer_ = (next_placer_ + 1) % kPlacers;
}

void PlacementPool::finish() {
  if (!batch_.empty()) hand_over();
  // Every batch ends before the threads are joined, a failed one included.
  std::exception_ptr failure;
  for (auto& batch_placed : placing_) {
    try {
      batch_placed.get();
    } catch (...) {
      // Of several failures, the one from the earliest handed-over batch is kept.
      if (!failure) failure = std::current_exception();
    }
  }
  for (auto& placer : placers_) placer.reset();
  if (failure) std::rethrow_exception(failure);
}

std::vector<Placement> PlacementPool::merge() {
  PlacementShard& first = *shards_.front();
  // The list is moved out, so merge() can answer the placements only once.
  std::vector<Placement> placements = std::move(first.placements);
  for (std::size_t i = 1; i < shards_.size(); ++i) {
    PlacementShard& other = *shards_[i];
    first.planned.merge(other.planned);
    first.identities.merge(other.identities);
    // Each shard placed its batches in order: one linear merge.
    std::vector<Placement> merged;
    merged.reserve(placements.size() + other.placements.size());
    // If all of 600 tracks were placed, the first shard holds orders 0-255 and 512-599 and the
    // second 256-511; merging restores 0-599.
    std::merge(std::make_move_iterator(placements.begin()), std::make_move_iterator(placements.end()),
               std::make_move_iterator(other.placements.begin()), std::make_move_iterator(other.placements.end()),
               std::back_inserter(merged), [](const Placement& a, const Placement& b) { return a.order < b.order; });
    placements = std::move(merged);
    other.placements.clear();
  }
  return placements;
}

}  // namespace velquin::track_placement
