#include "device/track_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device/sanitize.h"

namespace velquin::track_path {
namespace {

models::Track named(std::string artist, std::string album, std::string title, std::optional<int32_t> track_no) {
  models::Track track;
  track.artist = std::move(artist);
  track.album = std::move(album);
  track.title = std::move(title);
  track.track_no = track_no;
  return track;
}

// One builder over a run of tracks gives what the whole build gives for each,
// whichever album came before: the folder it keeps must follow both artist
// and album, and a return to an earlier album.
TEST(TrackPathBuilder, EveryTrackGetsTheWholeBuildsPathWhateverCameBefore) {
  const std::vector<models::Track> run = {
      named("AC/DC", "Back: In Black?", "Hells Bells", 1),
      named("AC/DC", "Back: In Black?", "Shoot.mp3 to .mp3 Thrill", 123),
      named("AC/DC", "Powerage", "Riff Raff", std::nullopt),
      named("Other", "Powerage", "Riff Raff", 2),
      named("AC/DC", "Back: In Black?", "Hells Bells", 1),
      named("", " . ", "...", 7),
      named("Sigur R\xC3\xB3s", "( )", std::string(300, 'x'), -4),
      named("Sigur R\xC3\xB3s", "( )", "", 0),
  };
  for (const std::string extension : {"mp3", "flac", ""}) {
    TrackPathBuilder builder("/media/player");
    for (const models::Track& track : run) {
      SCOPED_TRACE(track.artist + " / " + track.album + " / " + track.title + " ." + extension);
      EXPECT_EQ(builder.build(track, extension),
                sanitize::build_device_track_path("/media/player", track.artist, track.album, track.track_no,
                                                  track.title, extension)
                    .native());
    }
  }
}

}  // namespace
}  // namespace velquin::track_path
