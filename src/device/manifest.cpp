/*
 * Reads and writes the JSON record of what has been synced to a player, kept in a folder under the
 * player's root. All readings share read_manifest, which puts the small fields into a head
 * manifest and hands each track entry to a sink. The sink decides what is kept: SyncManifest holds
 * whole entries, ManifestIndex only size and mtime, ManifestListing what a list shows. Each reader
 * tries a streaming pass first and turns to a slower full reading when that pass does not end
 * well. Saving goes through open folder descriptors and a staged write.
 */
#include "device/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

#include "common/file_read.h"
#include "common/file_system.h"
#include "common/json_tokens.h"
#include "common/os_error.h"
#include "common/staged_write.h"
#include "common/utf8.h"

namespace velquin::sync::manifest {

namespace fs = std::filesystem;
using json_tokens::Reader;

namespace {

constexpr std::string_view kFolderName = ".velquin";
constexpr std::string_view kFileName = "manifest.json";

// Reads one record: each known key once, unknown keys skipped with their
// values, then every required key checked in declared order.
template <std::size_t N>
Status read_record(Reader& reader, std::string_view what, const std::array<std::string_view, N>& names,
                   const std::array<bool, N>& required, const std::function<Status(std::size_t field)>& read_field) {
  if (auto begun = reader.begin_object(what); !begun) return begun;
  std::array<bool, N> seen{};
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const auto found = std::find(names.begin(), names.end(), **key);
    if (found == names.end()) {
      reader.skip_value();
      continue;
    }
    const auto field = static_cast<std::size_t>(found - names.begin());
    if (seen[field]) return Err(reader.duplicate_field(names[field]));
    seen[field] = true;
    if (auto read = read_field(field); !read) return read;
  }
  // With several required keys absent, the one declared first is named, wherever the others would
  // have stood in the text.
  for (std::size_t field = 0; field < N; ++field) {
    if (required[field] && !seen[field]) return Err(reader.missing_field(names[field]));
  }
  return Ok();
}

// Stores a read value into a field, or passes the error on.
template <class T, class Value>
Status store(Result<Value> value, T& field) {
  if (!value) return std::unexpected(std::move(value.error()));
  field = std::move(*value);
  return Ok();
}

// The case numbers are positions in kNames, so the names, the required flags and the switch must
// change together. Only hash may be absent; the entry then keeps its default for it.
Result<ManifestEntry> read_entry(Reader& reader) {
  static constexpr std::array<std::string_view, 6> kNames = {"track_id",  "src_path", "dest_path",
                                                             "file_size", "mtime",    "hash"};
  static constexpr std::array<bool, 6> kRequired = {true, true, true, true, true, false};
  ManifestEntry entry;
  auto read = read_record(reader, "struct ManifestEntry", kNames, kRequired, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return store(reader.read_int64(), entry.track_id);
      case 1: return store(reader.read_string(), entry.src_path);
      case 2: return store(reader.read_string(), entry.dest_path);
      case 3: return store(reader.read_int64(), entry.file_size);
      case 4: return store(reader.read_string(), entry.mtime);
      default: return store(reader.read_optional_string(), entry.hash);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

// Follows the same position scheme as read_entry, with all four keys required; the default case is
// position 3, track_count.
Result<PlaylistManifestEntry> read_playlist(Reader& reader) {
  static constexpr std::array<std::string_view, 4> kNames = {"playlist_id", "name", "dest_path", "track_count"};
  static constexpr std::array<bool, 4> kRequired = {true, true, true, true};
  PlaylistManifestEntry playlist;
  auto read = read_record(reader, "struct PlaylistManifestEntry", kNames, kRequired, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return store(reader.read_int64(), playlist.playlist_id);
      case 1: return store(reader.read_string(), playlist.name);
      case 2: return store(reader.read_string(), playlist.dest_path);
      default: return store(reader.read_uint64(), playlist.track_count);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return playlist;
}

// Receives each entry of `tracks` as it is read, with its key.
using EntrySink = std::function<void(std::string&& key, ManifestEntry&& entry)>;

// `tracks`: a map in which a key given twice keeps the later value.
Status read_tracks(Reader& reader, const EntrySink& on_entry) {
  if (auto begun = reader.begin_object("a map of manifest entries"); !begun) return begun;
  for (;;) {
    auto key = reader.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return Ok();
    // The entry is read in full before the sink sees it, so a broken entry is never handed over.
    // Entries before it already have been, which is why a failed reading's target has to be thrown
    // away.
    auto entry = read_entry(reader);
    if (!entry) return std::unexpected(std::move(entry.error()));
    on_entry(std::move(**key), std::move(*entry));
  }
}

// Appends in the order of the text and does not look for repeated ids or paths; set_playlist does
// that when a record is added later.
Status read_playlists(Reader& reader, std::vector<PlaylistManifestEntry>& playlists) {
  if (auto begun = reader.begin_array("a sequence of playlist entries"); !begun) return begun;
  while (reader.next_element()) {
    auto playlist = read_playlist(reader);
    if (!playlist) return std::unexpected(std::move(playlist.error()));
    playlists.push_back(std::move(*playlist));
  }
  return Ok();
}

// The whole manifest: everything but the entries into `head`, each entry to
// `on_entry` in the order of the text.
Status read_manifest(Reader& reader, SyncManifest& head, const EntrySink& on_entry) {
  // Keys may come in any order, so the tracks can reach the sink before device_id is known.
  // Callers can judge head only after the whole reading. A last_sync that is absent is accepted;
  // the other four keys are required.
  static constexpr std::array<std::string_view, 5> kNames = {"version", "device_id", "last_sync", "tracks",
                                                             "playlists"};
  static constexpr std::array<bool, 5> kRequired = {true, true, false, true, true};
  return read_record(reader, "struct SyncManifest", kNames, kRequired, [&](std::size_t field) -> Status {
    switch (field) {
      case 0: return store(reader.read_uint32(), head.version);
      case 1: return store(reader.read_int64(), head.device_id);
      case 2: return store(reader.read_optional_string(), head.last_sync);
      case 3: return read_tracks(reader, on_entry);
      default: return read_playlists(reader, head.playlists);
    }
  });
}

// The sink holds a reference, so the manifest must outlive it. Going through set_entry is what
// lets the later of two equal keys win.
EntrySink into(SyncManifest& manifest) {
  return
      [&manifest](std::string&& key, ManifestEntry&& entry) { manifest.set_entry(std::move(key), std::move(entry)); };
}

// Strict UTF-8 validation that skips ASCII eight bytes at a time: manifests
// run to tens of megabytes and are mostly ASCII.
bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos >= 8) {
      // memcpy reads the eight bytes without needing an aligned address. The mask tests the top
      // bit of each byte, which is clear in ASCII. In a text of ten ASCII bytes, the first eight
      // pass here in one step and the last two one at a time below.
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + pos, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // Reached only at a byte of 0x80 or above. The loop relies on decode_next moving pos past the
    // character; the eight-byte step is then tried again from there.
    if (!utf8::decode_next(text, pos)) return false;
  }
  return true;
}

}  // namespace

SyncManifest SyncManifest::create(std::int64_t device_id) {
  SyncManifest manifest;
  manifest.version = 1;
  manifest.device_id = device_id;
  return manifest;
}

fs::path manifest_path(const fs::path& device_root) { return device_root / kFolderName / kFileName; }

namespace {

// The manifest file's text, or nullopt when there is none: nothing there (a
// dangling link included) is a player never synced. Anything else that is no
// regular file (a FIFO, a link to a device) is refused by the read, at once
// and without blocking.
bool has_manifest_file(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

// Three outcomes: an error when the file is there but cannot be read, an empty optional when there
// is no file, and otherwise the text, which may itself be empty.
Result<std::optional<std::string>> read_manifest_text(const fs::path& device_root) {
  const fs::path path = manifest_path(device_root);
  if (!has_manifest_file(path)) return std::optional<std::string>();
  auto text = file_read::read_whole_file(path);
  if (!text) return Err("Failed to read manifest: " + text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<SyncManifest> parse_read_text(std::string_view text) {
  // Checked before parsing so that bad bytes are reported as a failed read and not as a JSON
  // error.
  if (!is_valid_utf8(text)) return Err("Failed to read manifest: stream did not contain valid UTF-8");
  auto manifest = SyncManifest::parse(text);
  if (!manifest) return Err("Failed to parse manifest: " + manifest.error());
  return manifest;
}

// A manifest that cannot be loaded or belongs to another player is replaced by a fresh one, so no
// error reaches the caller. A recorded id of 0 fits any player. For player 7, a file with id 7 or
// 0 is kept, while one with id 3 gives a new manifest for 7.
SyncManifest working_of(Result<SyncManifest> loaded, std::int64_t device_id) {
  if (!loaded) return SyncManifest::create(device_id);
  if (loaded->device_id != 0 && loaded->device_id != device_id) return SyncManifest::create(device_id);
  return std::move(*loaded);
}

}  // namespace

Result<SyncManifest> SyncManifest::load(const fs::path& device_root) {
  auto text = read_manifest_text(device_root);
  if (!text) return std::unexpected(std::move(text.error()));
  // No file is not an error here: the caller gets a default manifest, not one made by create with
  // a device id.
  if (!*text) return SyncManifest{};
  return parse_read_text(**text);
}

SyncManifest working_manifest(const fs::path& device_root, std::int64_t device_id) {
  return working_of(SyncManifest::load(device_root), device_id);
}

ManifestIndex ManifestIndex::of(const SyncManifest& manifest) {
  ManifestIndex index;
  // Only size and mtime are carried over, the two values a later set call can also replace.
  for (const auto& [key, entry] : manifest.tracks) index.set(key, entry.file_size, entry.mtime);
  index.playlists = manifest.playlists;
  return index;
}

// The pointer leads into the index, so it must not be kept longer than the index itself. A key
// that is not recorded gives null.
const ManifestIndex::Entry* ManifestIndex::find(std::string_view key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

// The arguments may be views of strings that die right after the call, as in the streaming
// reader's sink, so their text is first kept in texts_. A key already present reuses its kept text
// and only has its entry replaced.
void ManifestIndex::set(std::string_view key, std::int64_t file_size, std::string_view mtime) {
  const Entry entry{file_size, texts_.keep(mtime)};
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second = entry;
  } else {
    entries_.emplace(texts_.keep(key), entry);
  }
}

ManifestIndex working_manifest_index(const fs::path& device_root, std::int64_t device_id) {
  const fs::path path = manifest_path(device_root);
  if (!has_manifest_file(path)) return {};  // nothing synced yet
  // The file is read in pieces straight into the index: neither its text
  // nor its parsed form is ever held whole.
  if (auto file = file_read::FileReader::open(path)) {
    // Each call asks for up to 64 KiB more text. An empty optional tells the reader that the file
    // could not be read, which is different from a count of bytes. The lambda refers to `file`, so
    // both must live in the same scope.
    Reader streaming = Reader::stream([&file](std::string& text) -> std::optional<std::size_t> {
      auto got = file->read_more(text, std::size_t{64} << 10);
      return got ? std::optional<std::size_t>(*got) : std::nullopt;
    });
    SyncManifest head;
    ManifestIndex index;
    auto read = read_manifest(streaming, head, [&index](std::string&& key, ManifestEntry&& entry) {
      index.set(key, entry.file_size, entry.mtime);
    });
    // Both conditions are needed: read_manifest returns once the outer object is closed, and
    // complete() gives the reader's own verdict on the stream. If either fails, the partly filled
    // index is dropped and the file is read again below.
    if (read && streaming.complete()) {
      // Applies the same rule as working_of: an id of another player counts as nothing synced, and
      // 0 is accepted.
      if (head.device_id != 0 && head.device_id != device_id) return {};
      index.playlists = std::move(head.playlists);
      return index;
    }
  }
  // Anything else, a fault above all, is read as working_manifest reads it.
  auto text = read_manifest_text(device_root);
  if (!text || !*text) return {};  // a fresh manifest
  return ManifestIndex::of(working_of(parse_read_text(**text), device_id));
}

// Adds entries in the order they are read; a key given again takes the
// place of its earlier entry, as in SyncManifest::tracks.
class ManifestListing::Builder {
 public:
  // Keeps a reference to the listing and views of its texts, so a builder must not be used after
  // its listing is gone.
  explicit Builder(ManifestListing& listing) : listing_(listing) {}

  void add(std::string_view key, const ManifestEntry& entry) {
    // The key and dest_path are filled in below, because dest_path may share the key's kept text.
    // The entry's mtime and hash are not carried into the listing.
    Entry kept{{}, entry.track_id, listing_.texts_.keep(entry.src_path), {}, entry.file_size};
    if (auto found = slots_.find(key); found != slots_.end()) {
      // The replacement keeps the earlier entry's place. Keys A, B, A give two entries, with the
      // second A's values at index 0 and B still at index 1.
      kept.key = listing_.entries_[found->second].key;
      kept.dest_path = entry.dest_path == key ? kept.key : listing_.texts_.keep(entry.dest_path);
      listing_.entries_[found->second] = kept;
      return;
    }
    kept.key = listing_.texts_.keep(key);
    // Nearly every entry is stored under its own destination: keep it once.
    kept.dest_path = entry.dest_path == key ? kept.key : listing_.texts_.keep(entry.dest_path);
    // The slot is an index and not a pointer, because entries_ may move its elements as it grows.
    // It is taken before push_back, when size() is still the new entry's position. The map's key
    // is the kept view, since the caller's `key` may not live on.
    slots_.emplace(kept.key, listing_.entries_.size());
    listing_.entries_.push_back(kept);
  }

 private:
  ManifestListing& listing_;
  std::unordered_map<std::string_view, std::size_t> slots_;  // each key's place in entries_
};

ManifestListing ManifestListing::of(const SyncManifest& manifest) {
  ManifestListing listing;
  Builder builder(listing);
  for (const auto& [key, entry] : manifest.tracks) builder.add(key, entry);
  listing.playlists = manifest.playlists;
  listing.last_sync = manifest.last_sync;
  return listing;
}

// Unlike working_manifest_index, this reports a file that cannot be read or parsed as an error and
// does not compare device ids.
Result<ManifestListing> ManifestListing::load(const fs::path& device_root) {
  const fs::path path = manifest_path(device_root);
  if (!has_manifest_file(path)) return ManifestListing{};  // nothing synced yet
  if (auto file = file_read::FileReader::open(path)) {
    Reader streaming = Reader::stream([&file](std::string& text) -> std::optional<std::size_t> {
      auto got = file->read_more(text, std::size_t{64} << 10);
      return got ? std::optional<std::size_t>(*got) : std::nullopt;
    });
    SyncManifest head;
    ManifestListing listing;
    Builder builder(listing);
    auto read = read_manifest(streaming, head,
                              [&builder](std::string&& key, ManifestEntry&& entry) { builder.add(key, entry); });
    if (read && streaming.complete()) {
      listing.playlists = std::move(head.playlists);
      listing.last_sync = std::move(head.last_sync);
      return listing;
    }
  }
  // Anything else, a fault above all, is read as SyncManifest::load reads
  // it, for its error text.
  auto manifest = SyncManifest::load(device_root);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return of(*manifest);
}

bool ManifestListing::operator==(const ManifestListing& other) const {
  if (playlists != other.playlists || last_sync != other.last_sync) return false;
  // Takes its argument by value, so the sort works on copies and neither listing is reordered.
  // Keys are unique within a listing, so sorting by key gives one definite order. Tracks therefore
  // compare regardless of order, while the order of the playlists counts.
  auto sorted = [](std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return entries;
  };
  return sorted(entries_) == sorted(other.entries_);
}

// The job reads the members through `this`, so they are set before it is submitted. The object
// must stay where it is, and its members unchanged, until take has the answer.
void WorkingManifestRead::start(fs::path device_root, std::int64_t device_id) {
  device_root_ = std::move(device_root);
  device_id_ = device_id;
  pool_.emplace(1);
  read_ = pool_->submit([this] { return working_manifest_index(device_root_, device_id_); });
}

// Blocks until the background read ends. It is meant for one call after start, since get() uses up
// the future.
ManifestIndex WorkingManifestRead::take() {
  try {
    return read_.get();
  } catch (...) {
    // If the job ended with an exception, the same read is done again on the calling thread; an
    // exception from this second try goes to the caller.
    return working_manifest_index(device_root_, device_id_);
  }
}

Result<SyncManifest> SyncManifest::parse(std::string_view text) {
  // Nearly every manifest is plainly well-formed: read it as it streams by
  // rather than as a list of all its tokens (several times the text's size).
  {
    Reader streaming = Reader::stream(text);
    SyncManifest manifest;
    // A failed pass may already have stored entries, so its manifest ends with this block and the
    // second reading starts from an empty one.
    if (read_manifest(streaming, manifest, into(manifest)) && streaming.complete()) return manifest;
  }
  // The token list's reading is the reference, error texts included.
  auto parsed = Reader::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  SyncManifest manifest;
  if (auto read = read_manifest(*parsed, manifest, into(manifest)); !read)
    return std::unexpected(std::move(read.error()));
  return manifest;
}

// The root's descriptor is held in `root` until save_at returns. A root that cannot be opened
// fails with the same prefix as a manifest folder that cannot.
Status SyncManifest::save(const fs::path& device_root, StagedFileOps* ops) const {
  auto root = file_system::open_folder(device_root.native());
  if (!root) return Err("Failed to create manifest dir: " + root.error());
  return save_at(root->get(), device_root, ops);
}

namespace {

// Without AT_SYMLINK_NOFOLLOW the call would describe the link's target and S_ISLNK could never be
// true. A name that does not exist gives false, so a first save is not refused.
bool is_link_at(int folder_fd, const std::string& name) {
  struct stat info{};
  return ::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

// root_fd is borrowed and stays open. The folder and file are reached by name from descriptors;
// device_root serves to build the full path used in messages and handed to the staged write.
Status SyncManifest::save_at(int root_fd, const fs::path& device_root, StagedFileOps* ops) const {
  const fs::path folder = device_root / kFolderName;
  const fs::path path = folder / kFileName;
  // A link could send the write anywhere on the computer.
  if (is_link_at(root_fd, std::string(kFolderName))) {
    return Err("Failed to write manifest: " + folder.string() + " is a symbolic link");
  }
  auto folder_fd = file_system::open_folder_below(root_fd, fs::path(kFolderName), true);
  if (!folder_fd) return Err("Failed to create manifest dir: " + folder_fd.error());
  // Looked up from the folder just opened, the same descriptor the write uses below, so the check
  // and the write refer to the same folder even if its path changes in between.
  if (is_link_at(folder_fd->get(), std::string(kFileName))) {
    return Err("Failed to write manifest: " + path.string() + " is a symbolic link");
  }

  std::string text;
  try {
    // Two-space indent, with non-ASCII characters written as they are. The strict handler throws
    // on a string that is not valid UTF-8 instead of altering it. The whole text is built before
    // the write begins, so such a failure leaves an existing manifest as it was.
    text = to_json(*this).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return Err(std::string("Failed to serialize manifest: ") + error.what());
  }

  StagedWriteOptions options;
  options.durable = true;
  options.ops = ops;
  auto written = staged_write_bytes_at(StagedTarget{folder_fd->get(), std::string(kFileName), path}, text, options);
  if (!written) return Err("Failed to write manifest: " + written.error());
  return Ok();
}

const ManifestEntry* SyncManifest::get_entry(std::string_view key) const {
  const auto found = tracks.find(key);
  return found == tracks.end() ? nullptr : &found->second;
}

void SyncManifest::set_entry(std::string key, ManifestEntry entry) {
  tracks.insert_or_assign(std::move(key), std::move(entry));
}

// One playlist has one file and one file belongs to one playlist, so a match on either removes the
// old record. With (1, a.m3u) and (2, b.m3u) recorded, setting (1, b.m3u) removes both and leaves
// only the new one, at the end of the list.
void SyncManifest::set_playlist(PlaylistManifestEntry entry) {
  std::erase_if(playlists, [&](const PlaylistManifestEntry& recorded) {
    return recorded.playlist_id == entry.playlist_id || recorded.dest_path == entry.dest_path;
  });
  playlists.push_back(std::move(entry));
}

bool SyncManifest::is_playlist_file(std::string_view dest_path) const {
  return std::ranges::any_of(playlists,
                             [&](const PlaylistManifestEntry& recorded) { return recorded.dest_path == dest_path; });
}

// Changes the record only, not the file on the player. A path that is not recorded leaves the list
// as it is.
void SyncManifest::remove_playlist_file(std::string_view dest_path) {
  std::erase_if(playlists, [&](const PlaylistManifestEntry& recorded) { return recorded.dest_path == dest_path; });
}

json::Json to_json(const ManifestEntry& entry) {
  return json::ObjectBuilder(6)
      .add("track_id", entry.track_id)
      .add("src_path", entry.src_path)
      .add("dest_path", entry.dest_path)
      .add("file_size", entry.file_size)
      .add("mtime", entry.mtime)
      .add("hash", entry.hash)
      .take();
}

json::Json to_json(const PlaylistManifestEntry& entry) {
  return json::ObjectBuilder(4)
      .add("playlist_id", entry.playlist_id)
      .add("name", entry.name)
      .add("dest_path", entry.dest_path)
      .add("track_count", entry.track_count)
      .take();
}

json::Json to_json(const SyncManifest& manifest) {
  // Sorting pointers by key makes the text independent of the map's own order, without copying
  // entries. The pointers are valid because the manifest is not changed while they are in use.
  std::vector<const TrackMap::value_type*> sorted;
  sorted.reserve(manifest.tracks.size());
  for (const auto& item : manifest.tracks) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  // Keys are unique: append (moving each entry in) without ordered_json's
  // linear key search.
  json::Json tracks = json::Json::object();
  auto& members = tracks.get_ref<json::Json::object_t&>();
  members.reserve(sorted.size());
  for (const auto* item : sorted) members.emplace_back(item->first, to_json(item->second));
  json::Json playlists = json::Json::array();
  for (const auto& playlist : manifest.playlists) playlists.push_back(to_json(playlist));

  // The two nulls reserve the places of "tracks" and "playlists", so the keys come out in this
  // order. The assignments below find the existing keys and move the large values in.
  json::Json object = json::ObjectBuilder(5)
                          .add("version", manifest.version)
                          .add("device_id", manifest.device_id)
                          .add("last_sync", manifest.last_sync)
                          .add("tracks", nullptr)
                          .add("playlists", nullptr)
                          .take();
  object["tracks"] = std::move(tracks);
  object["playlists"] = std::move(playlists);
  return object;
}

// The checks run from the most basic fact to the finest, and the first that fails decides. With
// 1000 bytes recorded, a source now at 1200 gives kSourceChanged whatever the copy's size. An
// unchanged source with a copy of 600 bytes gives kDeviceSizeDiffers. Contents and hash are not
// compared, so an equal size and mtime count as up to date.
int is_file_up_to_date(std::int64_t source_size, std::string_view source_mtime, const ManifestEntry& entry,
                       const fs::path& device_file) {
  struct stat info{};
  if (::stat(device_file.c_str(), &info) != 0) return kDeviceFileMissing;
  if (source_size != entry.file_size || source_mtime != entry.mtime) return kSourceChanged;
  return info.st_size == source_size ? kUpToDate : kDeviceSizeDiffers;
}

}  // namespace velquin::sync::manifest
