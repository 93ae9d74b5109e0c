/*
 * Turns a track's tags into its destination path on the player, and takes the extension from a
 * source path. The builder remembers the last artist and album folder, so consecutive tracks of
 * one album only need their file names built. Each build may change that memo, so threads must not
 * share a builder without locking.
 */
#include "device/track_path.h"

#include <utility>

#include "common/unicode_case.h"
#include "common/utf8.h"
#include "device/sanitize.h"

namespace velquin::track_path {

namespace fs = std::filesystem;

std::string track_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot is no extension: ".flac" gets the default, "Song.FLAC" gives "flac" and "song."
  // an empty string.
  if (dot == std::string_view::npos || dot == 0) return std::string(kDefaultExtension);
  const std::string_view extension = name.substr(dot + 1);
  if (!utf8::is_valid(extension)) return std::string(kDefaultExtension);
  return unicode::to_lower(extension);
}

TrackPathBuilder::TrackPathBuilder(fs::path root)
    : root_(std::move(root)),
      bare_prefix_((fs::path("Music") / sanitize::sanitize_filename("") / sanitize::sanitize_filename("")).native() +
                   "/") {}

std::string TrackPathBuilder::build(const models::Track& track, std::string_view extension) {
  return build(track.artist, track.album, track.track_no, track.title, extension);
}

std::string TrackPathBuilder::build(const track_selection::SelectedTrack& track, std::string_view extension) {
  return build(track.artist, track.album, track.track_no, track.title, extension);
}

std::string TrackPathBuilder::build(const std::string& artist, const std::string& album,
                                    std::optional<int32_t> track_no, const std::string& title,
                                    std::string_view extension) {
  // With an empty root, artist and album, whatever follows bare_prefix_ is the sanitized file
  // name.
  const fs::path bare = sanitize::build_device_track_path(fs::path(), "", "", track_no, title, extension);
  // A file name that does not sit under the bare folders gets the whole
  // build rather than a spliced one.
  if (!bare.native().starts_with(bare_prefix_)) {
    return sanitize::build_device_track_path(root_, artist, album, track_no, title, extension).native();
  }
  // The unset folder_ is tested first, so a first track with empty artist and album still builds
  // its folder.
  if (!folder_ || artist != artist_ || album != album_) {
    folder_ = (root_ / "Music" / sanitize::sanitize_filename(artist) / sanitize::sanitize_filename(album)).native();
    artist_ = artist;
    album_ = album;
  }
  std::string dst;
  dst.reserve(folder_->size() + 1 + bare.native().size() - bare_prefix_.size());
  dst.append(*folder_).push_back('/');
  // bare_prefix_ ends in a slash, so the copy starts at the file name itself.
  dst.append(bare.native(), bare_prefix_.size());
  return dst;
}

}  // namespace velquin::track_path
