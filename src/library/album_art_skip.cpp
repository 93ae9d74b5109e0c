#include "library/album_art_skip.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>

#include "common/file_name.h"
#include "common/file_read.h"
#include "common/file_system.h"
#include "common/hash.h"
#include "common/paths.h"
#include "common/staged_write.h"
#include "library/album_art.h"

namespace velquin::album_art_skip {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkipFormat = "album-art-pass skip digests 2";

fs::path skip_file_path() { return paths::app_cache_dir() / "album_art_skip"; }

}  // namespace

int64_t nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<int64_t>(time.tv_nsec);
}

// Fields appended with their lengths, so no two different lists of fields
// give the same text.
class DigestText {
 public:
  void add(std::string_view field) {
    text_ += std::to_string(field.size());
    text_ += ':';
    text_ += field;
  }
  void add(int64_t value) { add(std::string_view(std::to_string(value))); }
  void add(const std::optional<std::string>& field) {
    add(std::string_view(field ? "+" : "-"));
    if (field) add(std::string_view(*field));
  }
  std::string digest() const { return hash::sha256_hex(text_); }

 private:
  std::string text_;
};

void put_in_order(AlbumTracks& tracks) {
  std::sort(tracks.begin(), tracks.end(), [](const models::TrackKey& a, const models::TrackKey& b) {
    return std::tie(a.disc_no, a.track_no, a.id) < std::tie(b.disc_no, b.track_no, b.id);
  });
}

AlbumTracks keys_of(const std::vector<models::Track>& tracks) {
  AlbumTracks keys;
  for (const auto& track : tracks) keys.push_back(models::TrackKey{track.id, track.path, track.disc_no, track.track_no});
  put_in_order(keys);
  return keys;
}

bool CanonicalFolders::is_canonical(const std::string& path) {
  if (path == "/") return true;
  if (!path.starts_with('/') || path.ends_with('/')) return false;
  if (auto known = known_.find(path); known != known_.end()) return known->second;
  const std::size_t slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash + 1);
  bool canonical = !name.empty() && name != "." && name != ".." &&
                   is_canonical(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (canonical) {
    struct stat info {};
    canonical = ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  known_.emplace(path, canonical);
  return canonical;
}

Observer::Observer(fs::path cache_folder, std::string cache_text, std::span<const std::string> allowed_roots,
                   int64_t racy_after_ns, const SeenFiles* seen)
    : cache_folder_(std::move(cache_folder)),
      cache_text_(std::move(cache_text)),
      allowed_roots_(allowed_roots),
      racy_after_ns_(racy_after_ns),
      seen_(seen) {
  // The cache folder is listed once: a name in it is a file that exists.
  if (auto listing = file_system::list_directory(cache_folder_)) {
    for (auto& entry : *listing) {
      if (!entry.error.empty()) {
        cache_listed_ = false;
        break;
      }
      cache_names_.insert(std::move(entry.name));
    }
  } else {
    cache_listed_ = false;
  }
}

Observed Observer::observe(int64_t album_id, const AlbumTracks& tracks) {
  DigestText text;
  Observed observed;
  text.add(kSkipFormat);
  text.add(std::string_view(cache_text_));
  for (const auto& root : allowed_roots_) text.add(std::string_view(root));
  text.add(album_id);
  std::set<std::string> folders;
  for (const auto& track : tracks) {
    text.add(track.id);
    text.add(std::string_view(track.path));
    text.add(track.disc_no.value_or(-1));
    text.add(track.track_no.value_or(-1));
    add_track_file(text, observed, track.path);
    folders.insert(fs::path(track.path).parent_path().native());
  }
  // Whichever track comes first, its folder is among these.
  for (const auto& folder : folders) add_folder(text, observed, folder);
  for (const auto& name : {album_art::album_file_name(album_id),
                           album_art::album_thumbnail_name(album_id, album_art::kThumbnailSmall),
                           album_art::album_thumbnail_name(album_id, album_art::kThumbnailLarge)}) {
    text.add(static_cast<int64_t>(cache_file_exists(name)));
  }
  observed.digest = text.digest();
  return observed;
}

bool Observer::cache_file_exists(const std::string& name) const {
  if (!cache_listed_) {
    struct stat info {};
    return ::stat((cache_folder_ / name).c_str(), &info) == 0;
  }
  return cache_names_.contains(name);
}

void Observer::add_track_file(DigestText& text, Observed& observed, const std::string& path) {
  if (seen_ != nullptr) {
    if (auto found = seen_->status.find(path); found != seen_->status.end()) {
      add_status(text, observed, found->second, seen_->since_ns - kRacyWindowNs);
      return;
    }
  }
  add_file(text, observed, path, ::stat);
}

void Observer::add_file(DigestText& text, Observed& observed, const std::string& path, StatCall stat_call) const {
  struct stat info {};
  if (stat_call(path.c_str(), &info) != 0) {
    text.add(std::string_view("missing"));
    return;
  }
  add_status(text, observed, info, racy_after_ns_);
}

void Observer::add_status(DigestText& text, Observed& observed, const struct stat& info, int64_t racy_after_ns) {
  for (const int64_t value : {static_cast<int64_t>(info.st_dev), static_cast<int64_t>(info.st_ino),
                              static_cast<int64_t>(info.st_mode), static_cast<int64_t>(info.st_size),
                              nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)}) {
    text.add(value);
  }
  if (nanoseconds(info.st_mtim) >= racy_after_ns || nanoseconds(info.st_ctim) >= racy_after_ns) {
    observed.settled = false;
  }
}

// Whether a folder lies where it was stored and the images it offers, in
// listing order. (Whether the first track's file is there is in its own
// status.)
void Observer::add_folder(DigestText& text, Observed& observed, const std::string& folder_text) {
  const fs::path folder(folder_text);
  text.add(std::string_view(folder_text));
  if (folder.empty()) return;
  const bool where_it_was = folders_.is_canonical(folder_text);
  text.add(static_cast<int64_t>(where_it_was));
  if (!where_it_was) return;
  auto listing = file_system::list_directory(folder);
  if (!listing) {
    text.add(std::string_view("unlisted"));
    return;
  }
  for (const auto& entry : *listing) {
    if (!entry.error.empty()) {
      text.add(std::string_view("unread"));
      break;
    }
    if (!album_art::is_image_extension(file_name::split(std::string_view(entry.name)).extension)) continue;
    text.add(std::string_view(entry.name));
    add_file(text, observed, (folder / entry.name).native(), ::lstat);
  }
}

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

void SkipDigests::load() {
  auto bytes = file_read::read_whole_file(skip_file_path());
  if (!bytes) return;
  std::istringstream lines(*bytes);
  std::string line;
  if (!std::getline(lines, line) || line != kSkipFormat) return;
  while (std::getline(lines, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    int64_t id = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + space, id);
    if (error != std::errc() || end != line.data() + space) continue;
    previous_[id] = line.substr(space + 1);
  }
}

bool SkipDigests::matches(int64_t album_id, const std::string& digest) const {
  const auto found = previous_.find(album_id);
  return found != previous_.end() && found->second == digest;
}

void SkipDigests::keep(int64_t album_id, std::string digest) { next_[album_id] = std::move(digest); }

void SkipDigests::save() const {
  std::string text(kSkipFormat);
  text += '\n';
  for (const auto& [id, digest] : next_) {
    text += std::to_string(id);
    text += ' ';
    text += digest;
    text += '\n';
  }
  std::error_code ignored;
  fs::create_directories(skip_file_path().parent_path(), ignored);
  (void)staged_write_bytes(skip_file_path(), text);
}

}  // namespace velquin::album_art_skip
