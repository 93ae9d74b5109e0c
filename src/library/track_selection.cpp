/*
 * Merges the tracks of several library reads into one list without repeats. gather_tracks reads
 * picked tracks, then albums, then playlists, and passes each result through append to add, where
 * the shared set of seen ids decides what is kept. With track 7 picked and an album giving 5, 7,
 * 9, the list becomes 7, 5, 9.
 */
#include "library/track_selection.h"

#include <utility>

#include "common/sqlite.h"

namespace velquin::track_selection {

// The id is claimed before anything is moved, so a duplicate leaves the list and the callback
// untouched.
void TrackGatherer::add(models::Track&& track) {
  if (!seen_.insert(track.id).second) return;
  // The initializer is positional: its order must follow the member order of models::SyncTrack.
  gathered_.push_back(SelectedTrack{track.id, std::move(track.path), std::move(track.title), std::move(track.artist),
                                    std::move(track.album), std::move(track.album_artist), track.track_no,
                                    track.file_size, std::move(track.mtime)});
  // The reference is to the element in the deque, not to the argument, whose strings were just
  // moved away.
  if (on_kept) on_kept(gathered_.back());
}

void TrackGatherer::add(models::SyncTrack&& track) {
  if (!seen_.insert(track.id).second) return;
  gathered_.push_back(std::move(track));
  if (on_kept) on_kept(gathered_.back());
}

void TrackGatherer::append(std::vector<models::Track>&& tracks) {
  for (models::Track& track : tracks) add(std::move(track));
}

void TrackGatherer::append(std::vector<models::SyncTrack>&& tracks) {
  for (models::SyncTrack& track : tracks) add(std::move(track));
}

// A failed read returns at once, and tracks gathered before it stay in the gatherer. An absent id
// list skips its step.
Status gather_tracks(db::Database& database, const models::SyncPlanInput& input, TrackGatherer& gatherer) {
  if (input.track_ids) {
    auto tracks = database.get_tracks_by_ids(*input.track_ids);
    if (!tracks) return Err("Failed to fetch tracks: " + tracks.error());
    gatherer.append(std::move(*tracks));
  }
  if (input.album_ids) {
    // Both look-ups use the connection's cached statements: a selection of
    // thousands of albums prepares each once, and reads them all in one
    // read transaction rather than two per album.
    sqlite::ReadSnapshot snapshot(database.connection());
    for (int64_t id : *input.album_ids) {
      auto album = database.get_album_by_id(id);
      if (!album) return Err("Failed to fetch album: " + album.error());
      // An id without an album is passed over, while a failed read ends the whole gathering.
      if (!*album) continue;
      // Album tracks are found by name and album artist, not by the album's id, hence the look-up
      // before.
      auto tracks = database.get_album_sync_tracks((*album)->name, (*album)->album_artist);
      if (!tracks) return Err("Failed to fetch album tracks: " + tracks.error());
      gatherer.append(std::move(*tracks));
    }
  }
  if (input.playlist_ids) {
    for (int64_t id : *input.playlist_ids) {
      auto tracks = database.get_playlist_tracks(id);
      if (!tracks) return Err("Failed to fetch playlist tracks: " + tracks.error());
      gatherer.append(std::move(*tracks));
    }
  }
  return Ok();
}

}  // namespace velquin::track_selection
