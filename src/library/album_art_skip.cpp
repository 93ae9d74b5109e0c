/*
 * Reduces what can be seen of an album to one SHA-256 digest, so that a pass can tell an album it
 * may leave alone by comparing two strings. Observer::observe digests the track keys, the file and
 * folder statuses and which cache files exist, and state_digest then folds in the album row and a
 * flag per track. Both write their fields through DigestText, so the order of fields and tracks is
 * part of the result. SkipDigests holds the digests read from disk apart from those of the current
 * pass: load comes before matches, keep collects, and save writes only what was kept.
 */
#include "library/album_art_skip.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

#include "common/file_name.h"
#include "common/file_read.h"
#include "common/file_system.h"
#include "common/hash.h"
#include "common/staged_write.h"
#include "library/album_art.h"
#include "library/art_cache_names.h"

namespace velquin::album_art_skip {
namespace fs = std::filesystem;

namespace {

// Serves both as the first line of the saved file and as the first field of each observation.
// Changing it makes load ignore an older file and makes every digest differ, so all albums are
// looked at again.
constexpr std::string_view kSkipFormat = "album-art-pass skip digests 3";

}  // namespace

// One integer per time lets times be digested and compared directly with the racy bound: 2 s and 5
// ns give 2000000005.
int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<int64_t>(time.tv_nsec);
}

// Fields appended with their lengths, so no two different lists of fields
// give the same text.
class DigestText {
 public:
  DigestText() { text_.reserve(1024); }
  // The fields "ab", "c" become "2:ab1:c" while "a", "bc" become "1:a2:bc"; without the lengths
  // both would read "abc".
  void add(std::string_view field) {
    add_number(static_cast<int64_t>(field.size()));
    text_ += ':';
    text_ += field;
  }
  // A number is added as its decimal text, so 42 becomes "2:42", the same as the string "42". The
  // buffer suffices, as the longest int64_t takes 20 characters.
  void add(int64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    add(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // The marker keeps an absent value ("1:-") apart from an empty string ("1:+0:").
  void add(const std::optional<std::string>& field) {
    add(std::string_view(field ? "+" : "-"));
    if (field) add(std::string_view(*field));
  }
  std::string digest() const { return hash::sha256_hex(text_); }

 private:
  // Writes bare digits without a length. The string overload needs this for its own prefix;
  // calling add(int64_t) there would recurse without end.
  void add_number(int64_t value) {
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    text_.append(digits, end);
  }

  std::string text_;
};

// An absent disc or track number sorts before any value. The id breaks ties, so the digest does
// not depend on the order in which the rows arrived.
void put_in_order(AlbumTracks& tracks) {
  std::sort(tracks.begin(), tracks.end(), [](const models::TrackKey& a, const models::TrackKey& b) {
    return std::tie(a.disc_no, a.track_no, a.id) < std::tie(b.disc_no, b.track_no, b.id);
  });
}

AlbumTracks keys_of(const std::vector<models::Track>& tracks) {
  AlbumTracks keys;
  for (const auto& track : tracks)
    keys.push_back(models::TrackKey{track.id, track.path, track.disc_no, track.track_no});
  put_in_order(keys);
  return keys;
}

void see_folder(SeenFiles& seen, const std::string& path, const struct stat& status,
                std::span<const file_system::ListedEntry> listing) {
  SeenFolder& folder = seen.folders[path];
  // A second look at the same path replaces the first instead of adding to its images.
  folder = SeenFolder{status, {}, false};
  for (const auto& entry : listing) {
    if (!entry.error.empty()) {
      // Images after the failed entry are left out, just as add_folder stops there when it lists a
      // folder itself, so both ways give the same fields for the same folder.
      folder.unread = true;
      break;
    }
    if (!album_art::has_image_extension(entry.name)) continue;
    struct stat info{};
    // lstat describes a link itself, not its target, matching the direct look in add_folder. An
    // image gone since the listing keeps its name but has no status.
    const bool found = ::lstat(file_system::join_name(path, entry.name).c_str(), &info) == 0;
    folder.images.push_back(SeenImage{entry.name, found ? std::optional(info) : std::nullopt});
  }
}

// Gives the folder's status only if no part of the path is a symbolic link, "." or "..", and each
// part is a directory. It works upwards by recursion: "/music/a" needs "/music", which needs "/".
// Relative paths and trailing slashes are refused at once.
std::optional<struct stat> CanonicalFolderCheck::canonical_status(const std::string& path) {
  if (!path.starts_with('/') || (path.ends_with('/') && path != "/")) return std::nullopt;
  if (auto known = known_.find(path); known != known_.end()) return known->second;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash + 1);
  bool canonical = path == "/" || (name != "." && name != ".." && !name.empty() &&
                                   canonical_status(slash == 0 ? std::string("/") : path.substr(0, slash)));
  std::optional<struct stat> status;
  if (canonical) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) status = info;
  }
  // Failures are remembered too. Albums under one parent share its check, and a folder that
  // changes later is not looked at again by this object.
  known_.emplace(path, status);
  return status;
}

Observer::Observer(fs::path cache_folder, std::string cache_text, std::span<const std::string> allowed_roots,
                   int64_t racy_after_ns, const SeenFiles* seen)
    : cache_folder_(std::move(cache_folder)),
      cache_text_(std::move(cache_text)),
      allowed_roots_(allowed_roots),
      racy_after_ns_(racy_after_ns),
      seen_(seen) {
  // The cache folder is listed once: a name in it is a file that exists.
  if (auto listing = file_system::read_directory(cache_folder_)) {
    for (auto& entry : *listing) {
      if (!entry.error.empty()) {
        // After a failed entry, a name absent from the set proves nothing, so cache_file_exists
        // asks the disk for each file instead.
        cache_listed_ = false;
        break;
      }
      cache_names_.insert(std::move(entry.name));
    }
  } else {
    cache_listed_ = false;
  }
}

// The tracks must come in the order put_in_order gives, or an unchanged album would get another
// digest.
Observed Observer::observe(int64_t album_id, const AlbumTracks& tracks, CanonicalFolderCheck& folder_check) const {
  DigestText text;
  Observed observed;
  text.add(kSkipFormat);
  text.add(std::string_view(cache_text_));
  for (const auto& root : allowed_roots_) text.add(std::string_view(root));
  text.add(album_id);
  std::vector<std::string_view> track_folders;
  track_folders.reserve(tracks.size());
  for (const auto& track : tracks) {
    text.add(track.id);
    text.add(std::string_view(track.path));
    // An absent number is digested as -1.
    text.add(track.disc_no.value_or(-1));
    text.add(track.track_no.value_or(-1));
    add_track_file(text, observed, track.path);
    // The parent folder as std::filesystem::path::parent_path gives it for
    // these absolute paths: all before the last slash, "/" for a file in "/".
    const std::string_view path(track.path);
    const std::size_t slash = path.rfind('/');
    track_folders.push_back(slash == std::string_view::npos ? std::string_view()
                            : slash == 0                    ? path.substr(0, 1)
                                                            : path.substr(0, slash));
  }
  // Whichever track comes first, its folder is among these.
  std::sort(track_folders.begin(), track_folders.end());
  // unique drops only neighbouring duplicates, hence the sort before it. Ten tracks in one folder
  // cost one folder look.
  track_folders.erase(std::unique(track_folders.begin(), track_folders.end()), track_folders.end());
  for (const auto folder : track_folders) add_folder(text, observed, std::string(folder), folder_check);
  for (const auto& name : art_cache_names::album_files(album_id)) {
    // Only presence counts here, as 1 or 0; the size and times of a cache file do not enter the
    // digest.
    text.add(static_cast<int64_t>(cache_file_exists(name)));
  }
  observed.digest = text.digest();
  return observed;
}

bool Observer::cache_file_exists(const std::string& name) const {
  if (!cache_listed_) {
    struct stat info{};
    return ::stat((cache_folder_ / name).c_str(), &info) == 0;
  }
  return cache_names_.contains(name);
}

void Observer::add_track_file(DigestText& text, Observed& observed, const std::string& path) const {
  if (seen_ != nullptr) {
    if (auto found = seen_->status.find(path); found != seen_->status.end()) {
      // The walk's look is older than this pass's own, so it is judged by the bound that belongs
      // to it.
      add_status(text, observed, found->second, seen_racy_after_ns());
      return;
    }
  }
  add_file(text, observed, path, ::stat);
}

// The caller picks the call: stat follows a linked track to its target, lstat takes a folder image
// as it stands. Any failure, not just absence, is digested as "missing" and leaves settled alone.
void Observer::add_file(DigestText& text, Observed& observed, const std::string& path, StatCall stat_call) const {
  struct stat info{};
  if (stat_call(path.c_str(), &info) != 0) {
    text.add(std::string_view("missing"));
    return;
  }
  add_status(text, observed, info, racy_after_ns_);
}

// The change time is included because a file can be rewritten at the same size and have its
// modification time put back.
void Observer::add_status(DigestText& text, Observed& observed, const struct stat& info, int64_t racy_after_ns) {
  for (const int64_t value :
       {static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino), static_cast<int64_t>(info.st_mode),
        static_cast<int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)}) {
    text.add(value);
  }
  // A file touched at or after the bound could change again within the same clock tick and show
  // the same status. With a bound of 1000, a time of 1000 unsettles the album and 999 does not.
  // The flag is only ever cleared, so one recent file decides for the whole album.
  if (nanoseconds(info.st_mtim) >= racy_after_ns || nanoseconds(info.st_ctim) >= racy_after_ns) {
    observed.settled = false;
  }
}

// Whether a folder lies where it was stored, its own status (an entry added
// or removed changes its times) and the images it offers, in listing order.
// (Whether the first track's file is there is in its own status.)
//
// A folder the walk entered is taken as the walk saw it. That is older than
// what this pass's processing will read, as a look taken by a scan that ran a
// moment earlier would be: whatever changed since changed the folder's or the
// image's times, so the next scan's digest differs and it looks again.
void Observer::add_folder(DigestText& text, Observed& observed, const std::string& folder_text,
                          CanonicalFolderCheck& folder_check) const {
  text.add(std::string_view(folder_text));
  if (folder_text.empty()) return;
  if (seen_ != nullptr) {
    if (auto found = seen_->folders.find(folder_text); found != seen_->folders.end()) {
      const SeenFolder& folder = found->second;
      text.add(int64_t{1});
      add_status(text, observed, folder.status, seen_racy_after_ns());
      for (const auto& image : folder.images) {
        text.add(std::string_view(image.name));
        if (image.status) {
          add_status(text, observed, *image.status, seen_racy_after_ns());
        } else {
          text.add(std::string_view("missing"));
        }
      }
      if (folder.unread) text.add(std::string_view("unread"));
      return;
    }
  }
  const auto status = folder_check.canonical_status(folder_text);
  // A folder that is absent or reached through a link adds 0 and is not listed.
  text.add(static_cast<int64_t>(status.has_value()));
  if (!status) return;
  add_status(text, observed, *status, racy_after_ns_);
  auto listing = file_system::read_directory(folder_text);
  if (!listing) {
    text.add(std::string_view("unlisted"));
    return;
  }
  for (const auto& entry : *listing) {
    if (!entry.error.empty()) {
      text.add(std::string_view("unread"));
      break;
    }
    if (!album_art::has_image_extension(entry.name)) continue;
    text.add(std::string_view(entry.name));
    add_file(text, observed, file_system::join_name(folder_text, entry.name), ::lstat);
  }
}

// Only the digest of the observation is used; settled does not enter the result, so a caller that
// cares must check it separately.
std::string state_digest(const Observed& observed, const models::Album& row, const AlbumTracks& tracks,
                         const FlagState& flag_state) {
  DigestText text;
  text.add(std::string_view(observed.digest));
  text.add(std::string_view(row.art_source));
  text.add(row.art_cache_path);
  text.add(row.art_hash);
  for (const auto& track : tracks) {
    text.add(track.id);
    const char state = flag_state(track.id);
    text.add(std::string_view(&state, 1));
  }
  return text.digest();
}

// An unreadable file or a different first line loads nothing, and then no album matches.
void SkipDigests::load() {
  auto bytes = file_read::read_whole_file(file_);
  if (!bytes) return;
  std::istringstream lines(*bytes);
  std::string line;
  if (!std::getline(lines, line) || line != kSkipFormat) return;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    int64_t id = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + space, id);
    // The number must fill everything before the space: "12 abc" is taken, "12x abc" is skipped. A
    // skipped line only means that its album does not match.
    if (error != std::errc() || end != line.data() + space) continue;
    previous_[id] = line.substr(space + 1);
  }
}

// Compares with the loaded digests only; what keep stored during this pass has no effect here.
bool SkipDigests::matches(int64_t album_id, const std::string& digest) const {
  const auto found = previous_.find(album_id);
  return found != previous_.end() && found->second == digest;
}

// An album passed over must be kept as well, since save drops every album not kept.
void SkipDigests::keep(int64_t album_id, std::string digest) { next_[album_id] = std::move(digest); }

void SkipDigests::save() const {
  // A pass that passed over every album leaves what the file holds.
  const auto kept_as_loaded = [this](const auto& entry) {
    const auto found = previous_.find(entry.first);
    return found != previous_.end() && found->second == entry.second;
  };
  // With equal sizes and unique ids, finding each new entry among the old ones proves the two maps
  // equal. The size test catches a removed album: three loaded and two kept still causes a write.
  if (next_.size() == previous_.size() && std::all_of(next_.begin(), next_.end(), kept_as_loaded)) return;
  std::string text(kSkipFormat);
  text += '\n';
  for (const auto& [id, digest] : next_) {
    text += std::to_string(id);
    text += ' ';
    text += digest;
    text += '\n';
  }
  std::error_code ignored;
  fs::create_directories(file_.parent_path(), ignored);
  (void)staged_write_bytes(file_, text);  // a record not written only costs the next pass time
}

}  // namespace velquin::album_art_skip
