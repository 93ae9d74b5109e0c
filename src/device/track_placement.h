#pragma once
// Placing a plan's tracks on the player while the library is still being
// read: batches of gathered tracks go in turn to helper threads, each with
// its own shard (link-check memo, album folder cache, planned destinations),
// and the shards are folded into one once every track is placed.
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/task_pool.h"
#include "common/text_map.h"
#include "device/sanitize.h"
#include "device/track_path.h"
#include "library/track_selection.h"

namespace velquin::track_placement {

// A file on the player told apart from every other, whatever names lead to
// it: on case-insensitive file systems "ABBA/x.mp3" and "Abba/x.mp3" are one.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};
struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const;
};
using FileIdentitySet = std::unordered_set<FileIdentity, FileIdentityHash>;

// A gathered track with a safe destination, before the manifest decides.
// Tens of thousands are held at once: it keeps of the destination's status
// only what the decision reads.
struct Placement {
  const track_selection::SelectedTrack* track;
  std::size_t order;      // place in the gathered list
  std::string extension;  // lower-cased; "mp3" when the file name has none
  std::string dst_text;
  std::int64_t device_file_size;  // when it exists
  bool device_file_exists;
  bool supported;
  bool transcode;  // not supported, and transcoding is wanted
};

// What one placing thread works with: its own link-check memo and album
// folder cache, and the destinations it planned.
struct PlacementShard {
  PlacementShard(std::string_view root_text, const std::filesystem::path& root);

  // Records a destination (and, when it exists, the file it names) as
  // planned, so that it is never deleted.
  void plan_destination(std::string text, const sanitize::EntryStatus& status);
  // Whether a file on the player is a planned destination, by its path text
  // or by what it is.
  bool is_planned(std::string_view text, const struct stat& info) const;

  sanitize::DevicePathChecker checker;
  track_path::TrackPathBuilder track_paths;
  text_map::TextSet planned;
  FileIdentitySet identities;
  std::vector<Placement> placements;  // in gathering order
};

// Hands gathered tracks to the placing threads. Threads start with the first
// track, so an empty selection starts none.
class PlacementPool {
 public:
  // Places one track into the shard of the thread that runs it.
  using PlaceTrack =
      std::function<void(const track_selection::SelectedTrack& track, std::size_t order, PlacementShard& shard)>;

  PlacementPool(std::string_view root_text, const std::filesystem::path& root, PlaceTrack place);

  // Queues a gathered track; it must stay where it is until merge().
  void add(const track_selection::SelectedTrack& track);

  // Hands over the last batch, waits for every batch and joins the threads.
  // A placing thread's failure is rethrown here.
  void finish();

  // Folds every shard into the first and answers the placements in
  // gathering order. After finish().
  std::vector<Placement> merge();

  // The first shard: after merge(), every planned destination and the
  // link-check memo the later steps use.
  PlacementShard& merged() { return *shards_.front(); }

 private:
  struct Item {
    const track_selection::SelectedTrack* track;
    std::size_t order;
  };
  void hand_over();

  static constexpr std::size_t kPlacers = 2;
  static constexpr std::size_t kBatch = 256;

  PlaceTrack place_;
  // Declared before the threads, which use them until they are joined.
  std::vector<std::unique_ptr<PlacementShard>> shards_;
  // One thread per shard, so that a shard's batches are placed one after
  // the other in the order they were handed over.
  std::array<std::optional<task_pool::TaskPool>, kPlacers> placers_;
  std::vector<std::future<void>> placing_;
  std::vector<Item> batch_;
  std::size_t kept_ = 0;
  std::size_t next_placer_ = 0;
};

}  // namespace velquin::track_placement
