/*
 * Keeps a folder of JPEG covers for albums and pulls cover pictures out of audio files. Caching
 * runs in stages: limit the input size, decode, check the folder, encode the full picture and two
 * thumbnails in memory, write all of them under temporary names, then rename them into place.
 * Extraction picks a TagLib file class by content, or by extension when content gives no match,
 * and takes the first picture of one chosen tag. It returns the picture's bytes undecoded, in a
 * form cache_art_from_bytes accepts. Writers share only the folder on disk and an atomic counter
 * that keeps their temporary names apart.
 */
#include "library/album_art.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/hash.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/utf8.h"
#include "library/tag_io.h"

namespace velquin::album_art {
namespace fs = std::filesystem;

namespace {

// For messages and text results. Bad bytes are replaced, so the text of such a path no longer
// opens the file.
std::string path_text(const fs::path& path) { return utf8::to_valid_lossy(path.native()); }

// An empty writer stands for write_new_file. A writer passed in must likewise create the file with
// all the bytes or return the reason it could not.
Status write_through(const NewFileWriter& write, const fs::path& path, std::span<const std::uint8_t> bytes) {
  return write ? write(path, bytes) : write_new_file(path, bytes);
}

// A name no other writer uses at the same time (pid, thread, counter), hidden
// (leading dot) so the media server's name grammar never serves it.
fs::path temporary_path_for(const fs::path& final_path) {
  // The pid separates processes and the counter separates calls within one. The temporary shares
  // the final file's folder because rename cannot cross file systems. "cover.jpg" becomes
  // something like ".cover.jpg.4120.<thread>.0.tmp".
  static std::atomic<std::uint64_t> counter{0};
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return final_path.parent_path() / ("." + final_path.filename().native() + "." + std::to_string(::getpid()) + "." +
                                     std::to_string(thread) + "." + std::to_string(counter.fetch_add(1)) + ".tmp");
}

// Used for cleanup, where the name may never have been created, so the result is ignored. It can
// overwrite errno; callers fetch their error text first.
void unlink_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// A finished file held in memory until the whole set is ready to be written.
struct PendingFile {
  fs::path final_path;
  std::vector<std::uint8_t> bytes;
};

struct ReplaceFailure {
  std::size_t index;   // of the file that failed
  std::string reason;  // operating-system text
};

// Writes every file to a temporary name, then renames each over its final
// name. A failure removes the temporaries left, so the final names hold either
// the previous file or the new one, always whole.
std::optional<ReplaceFailure> replace_files(const std::vector<PendingFile>& files, const NewFileWriter& write) {
  // Runs parallel to files: temporaries[i] holds the bytes meant for files[i].final_path.
  std::vector<fs::path> temporaries;
  auto discard_from = [&](std::size_t first) {
    for (std::size_t i = first; i < temporaries.size(); ++i) unlink_quietly(temporaries[i]);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path temporary = temporary_path_for(files[i].final_path);
    if (auto written = write_through(write, temporary, files[i].bytes); !written) {
      // The failed temporary is not in the list yet, so it is removed on its own; a write that
      // broke off may have left part of it.
      unlink_quietly(temporary);
      discard_from(0);
      return ReplaceFailure{i, written.error()};
    }
    temporaries.push_back(temporary);
  }
  // Renaming starts once every write has succeeded, so a full disk leaves all the old files in
  // place. Each rename is atomic, but the set is not: if the second of three fails, the first name
  // already holds the new file and the other two still hold the old ones.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temporaries[i].c_str(), files[i].final_path.c_str()) != 0) {
      // The text is taken before the cleanup, whose unlink calls may change errno. Temporaries
      // before i have already become final files, so discarding begins at i.
      ReplaceFailure failure{i, last_os_error_text()};
      discard_from(i);
      return failure;
    }
  }
  return std::nullopt;
}

// Error texts name the final file, never the temporary.
Status replace_files_or_error(const std::vector<PendingFile>& files, const NewFileWriter& write = {}) {
  if (auto failure = replace_files(files, write)) {
    return Err("Failed to create " + path_text(files[failure->index].final_path) + ": " + failure->reason);
  }
  return Ok();
}

// The path is moved into the result only after the error branch has had its chance to name it.
Result<PendingFile> encode_file(const image::Image& image, fs::path final_path) {
  auto jpeg = image::encode_jpeg(image, 90, jpeg_subsampling_for(image));
  if (!jpeg) {
    return Err("Failed to encode JPEG " + path_text(final_path) + ": " + jpeg.error());
  }
  return PendingFile{std::move(final_path), std::move(*jpeg)};
}

std::string decode_error_text(const image::DecodeError& error) {
  // The size comes from the decoder's error, so the message can name the dimensions although no
  // image was produced.
  if (error.kind == image::DecodeError::Kind::kTooLarge) {
    return "Image dimensions " + std::to_string(error.size.width) + "x" + std::to_string(error.size.height) +
           " exceed maximum " + std::to_string(image::kMaxDimension);
  }
  return "Failed to load image: " + error.message;
}

}  // namespace

// ---------------------------------------------------------------- folder

fs::path get_art_cache_dir() {
  // Runs on every call, so a folder deleted while the program runs is created again; an existing
  // one is no error. The path is returned even when creation fails, and code that needs a usable
  // folder goes through verify_art_cache_dir.
  const fs::path dir = paths::app_data_dir() / "art_cache";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "[art_cache] Failed to create cache dir %s: %s\n", path_text(dir).c_str(),
                 os_error_text(error.value()).c_str());
  }
  return dir;
}

// Only builds the name, creating the folder on the way; it does not tell whether the image exists.
fs::path artist_image_path(std::int64_t artist_id) {
  return get_art_cache_dir() / art_cache_names::artist_image(artist_id);
}

// Proves the folder usable by really writing to it, which also catches a read-only mount or a full
// disk that permission bits do not show. cache_art_from_bytes calls it before encoding anything.
Result<fs::path> verify_art_cache_dir() {
  fs::path dir = get_art_cache_dir();
  struct stat info{};
  // stat follows links, so a link to a directory is accepted as the cache folder.
  if (::stat(dir.c_str(), &info) != 0) {
    return Err("Art cache directory does not exist and could not be created: " + path_text(dir));
  }
  if (!S_ISDIR(info.st_mode)) {
    return Err("Art cache path exists but is not a directory: " + path_text(dir));
  }
  // O_NOFOLLOW: a link planted at the probe's name fails the check instead
  // of having its target truncated.
  const fs::path probe = dir / ".write_test";
  // Without O_EXCL a probe left behind by an interrupted run is reused instead of failing the
  // check.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err("Art cache directory is not writable: " + last_os_error_text());
  const ssize_t written = ::write(fd, "test", 4);
  // A short write sets no errno; 2 of 4 bytes written is reported as ENOSPC. The value is saved at
  // once because close and unlink may overwrite errno.
  const int write_errno = written < 0 ? errno : (written == 4 ? 0 : ENOSPC);
  // Some file systems report a failed write only at close, so its result counts as well.
  const int close_errno = ::close(fd) != 0 ? errno : 0;
  unlink_quietly(probe);
  if (write_errno != 0 || close_errno != 0) {
    return Err("Art cache directory is not writable: " + os_error_text(write_errno != 0 ? write_errno : close_errno));
  }
  return dir;
}

// Expects a bare file name: "cover.JPG" and "a.b.webp" match, while ".png", "cover" and "cover."
// do not. With a folder in front, the test for a leading dot would no longer see position 0.
bool has_image_extension(std::string_view file_name) {
  // A dot at position 0 starts a hidden name, not an extension; these
  // extensions are ASCII, so a match is valid UTF-8 as split requires.
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = file_name.substr(dot + 1);
  const auto is = [extension](std::string_view wanted) {
    // The sizes are compared first because std::equal reads as many characters of wanted as
    // extension has. Only the file's side is lowered, so wanted must be given in lower case.
    return extension.size() == wanted.size() &&
           std::equal(extension.begin(), extension.end(), wanted.begin(),
                      [](char got, char want) { return (got >= 'A' && got <= 'Z' ? got + ('a' - 'A') : got) == want; });
  };
  return is("jpg") || is("jpeg") || is("png") || is("webp");
}

// ---------------------------------------------------------------- writing

Status write_new_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL refuses any name that already exists, a link included, so this never overwrites a file;
  // replacing is left to the rename in replace_files.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_os_error_text());
  std::size_t done = 0;
  // write may accept only part of the data: if 60,000 of 100,000 bytes go through, the next turn
  // continues at 60,000 with the remaining 40,000.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      // Interrupted by a signal before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      // Fetched before close, which may replace errno. The partial file stays on disk; removing it
      // is the caller's job, and replace_files does so.
      const std::string reason = last_os_error_text();
      ::close(fd);
      return Err(reason);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // A failed close can mean data that never reached the file, so it counts as a failed write.
  if (::close(fd) != 0) return Err(last_os_error_text());
  return Ok();
}

// The bytes are copied, so the caller's buffer is left alone. The error is the bare reason without
// a path, unlike the text from replace_files_or_error.
Status replace_file(const fs::path& path, std::span<const std::uint8_t> bytes, const NewFileWriter& write) {
  std::vector<PendingFile> files;
  files.push_back({path, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  if (auto failure = replace_files(files, write)) return Err(failure->reason);
  return Ok();
}

// Taken over the encoded bytes as given, so the same picture saved with other settings has a
// different hash.
std::string compute_hash(std::span<const std::uint8_t> bytes) { return hash::sha256_hex(bytes); }

// Chroma at full resolution for the thumbnails, where 2x2 colour blocks
// would smear edges visibly; half resolution for the large file, where it
// saves a third of the size at no visible cost.
image::ChromaSubsampling jpeg_subsampling_for(const image::Image& image) {
  // The longer side decides and the limit is inclusive. The choice goes by size, not by role, so a
  // small original cached as the full picture gets full chroma too.
  return std::max(image.width, image.height) <= kThumbnailLarge ? image::ChromaSubsampling::k444
                                                                : image::ChromaSubsampling::k420;
}

// Writes a single picture through the same temporary-and-rename path. The folder must already
// exist.
Status save_jpeg(const image::Image& image, const fs::path& path) {
  auto file = encode_file(image, path);
  if (!file) return Err(file.error());
  std::vector<PendingFile> files;
  files.push_back(std::move(*file));
  return replace_files_or_error(files);
}

Result<std::string> cache_art_from_bytes(std::span<const std::uint8_t> bytes, std::int64_t album_id,
                                         const NewFileWriter& write) {
  // This limits the compressed input; the dimension limit passed to decode covers small files that
  // unpack into huge pictures.
  if (bytes.size() > kMaxImageBytes) return Err("Image data exceeds maximum size");
  auto decoded = image::decode(bytes, image::kMaxDimension);
  if (!decoded) return Err(decode_error_text(decoded.error()));
  // Checked only after the picture has decoded, so bad input is reported as such and leaves the
  // folder alone.
  auto dir = verify_art_cache_dir();
  if (!dir) return Err(dir.error());

  // Every encode happens before any write, so an encoder failure leaves the
  // previous set untouched. Both thumbnails come from the decoded original.
  const image::Image& full = *decoded;
  std::vector<PendingFile> files;
  // Encodes one picture and appends it to files; nothing reaches the disk until
  // replace_files_or_error below.
  auto add = [&](const image::Image& image, fs::path path) -> Status {
    auto file = encode_file(image, std::move(path));
    if (!file) return Err(file.error());
    files.push_back(std::move(*file));
    return Ok();
  };
  if (auto added = add(full, *dir / art_cache_names::album_file(album_id)); !added) return Err(added.error());
  for (int box : {kThumbnailSmall, kThumbnailLarge}) {
    auto added = add(image::fit(full, box), *dir / art_cache_names::album_thumbnail(album_id, box));
    if (!added) return Err(added.error());
  }
  if (auto replaced = replace_files_or_error(files, write); !replaced) return Err(replaced.error());
  // The folder is returned, not the file names; those follow from the album id through
  // art_cache_names.
  return path_text(*dir);
}

// Reads at most `limit` + 1 bytes, so a file that grew after its size was
// checked is still caught. Opened without blocking and checked to be a
// regular file before any read, so a FIFO or a device never stalls the
// caller.
Result<std::vector<std::uint8_t>> read_image_file(const fs::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(last_os_error_text());
  struct stat info{};
  // Checks the descriptor rather than the path, so the type belongs to the very file that is read
  // afterwards.
  if (::fstat(fd, &info) != 0) {
    const std::string reason = last_os_error_text();
    ::close(fd);
    return Err(reason);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    // A directory gets the system's usual text; the other kinds have no fitting errno and are
    // described in words.
    return Err(S_ISDIR(info.st_mode) ? os_error_text(EISDIR) : "not a regular file");
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  // Stops once the size has passed the limit, and that still counts as success: with a limit of
  // 100,000 two full chunks bring 131,072 bytes. The caller must compare the size itself.
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string reason = last_os_error_text();
      ::close(fd);
      return Err(reason);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

Result<CachedArt> cache_art_from_file(const fs::path& path, std::int64_t album_id) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Err("Cannot read file: " + last_os_error_text());
  // Turns away a large file without reading it. The check repeated after the read covers a file
  // that grew in between.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImageBytes) {
    return Err("Image file exceeds maximum size");
  }
  auto bytes = read_image_file(path, kMaxImageBytes);
  if (!bytes) return Err("Failed to read file: " + bytes.error());
  if (bytes->size() > kMaxImageBytes) return Err("Image file exceeds maximum size");
  CachedArt cached;
  // Hashes the source file's bytes, not the JPEGs made from them, so the hash can be compared with
  // the file later. It reaches the caller only if caching succeeds.
  cached.hash = compute_hash(*bytes);
  auto dir = cache_art_from_bytes(*bytes, album_id);
  if (!dir) return Err(dir.error());
  cached.cache_dir = std::move(*dir);
  return cached;
}

// Removing an album that has no cached files succeeds. The first failure ends the call with later
// files still in place, and calling again picks up there because names already gone are skipped.
Status remove_cached_art(std::int64_t album_id) {
  const fs::path dir = get_art_cache_dir();
  for (const auto& name : art_cache_names::album_files(album_id)) {
    const fs::path path = dir / name;
    struct stat info{};
    // lstat looks at the entry itself, so a link whose target is missing is still found and
    // removed.
    if (::lstat(path.c_str(), &info) != 0) continue;  // nothing there
    // unlink, not remove: a directory in the file's place is an error, not
    // something to delete.
    if (::unlink(path.c_str()) != 0) {
      return Err("Failed to remove " + path_text(path) + ": " + last_os_error_text());
    }
  }
  return Ok();
}

// ---------------------------------------------------------------- embedded art

namespace {

using Picture = std::optional<std::vector<std::uint8_t>>;

// Every extractor's data passes through here, so empty and oversized pictures count as no picture.
// The copy lets the result outlive the TagLib file that owns the data.
Picture picture_bytes(const TagLib::ByteVector& data) {
  if (data.isEmpty() || data.size() > kMaxImageBytes) return std::nullopt;
  return std::vector<std::uint8_t>(data.begin(), data.end());
}

// ID3v2: the first APIC frame in file order, whatever its picture type.
Picture first_picture(const TagLib::ID3v2::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  for (const auto* frame : tag->frameList("APIC")) {
    // TagLib can hand back a frame of another class under this id when it could not parse the
    // content, hence the cast. The first real picture frame decides: if it is empty or too large,
    // later ones are not tried.
    if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
      return picture_bytes(picture->picture());
    }
  }
  return std::nullopt;
}

Picture first_picture(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  if (pictures.isEmpty()) return std::nullopt;
  // The list holds pointers owned by the TagLib object, so the bytes are copied while that object
  // is alive.
  return picture_bytes(pictures.front()->data());
}

Picture first_picture(TagLib::Ogg::XiphComment* comment) {
  if (comment == nullptr) return std::nullopt;
  return first_picture(comment->pictureList());
}

bool is_cover_art_key(std::string_view key) {
  constexpr std::string_view kPrefix = "cover art (";
  // Any letter case is accepted, and whatever follows the bracket counts: "Cover Art (Front)" and
  // "COVER ART (Back)" both match.
  return key.size() >= kPrefix.size() && utf8::ascii_lower(key.substr(0, kPrefix.size())) == kPrefix;
}

// An APE binary cover item holds "file name", a NUL, then the image.
TagLib::ByteVector ape_cover_data(const TagLib::ByteVector& value) {
  // For "front.jpg", a NUL and the image, the NUL is at 9 and the image starts at 10. A value
  // without a NUL is taken whole.
  const int nul = value.find('\0');
  return nul < 0 ? value : value.mid(static_cast<unsigned int>(nul) + 1);
}

// APE numbers are little-endian: the bytes 20 00 00 00 in hex read as 32.
std::uint32_t read_le32(const TagLib::ByteVector& bytes, unsigned int offset) { return bytes.toUInt(offset, false); }

// TagLib keeps APE items in a map sorted by key, which would put "Cover Art
// (Back)" before "Cover Art (Front)" whatever the file says. The tag's own
// item order is read from its bytes instead: the footer sits at the end of
// the file, or just before a 128-byte ID3v1 tag.
Picture first_ape_cover_in_file_order(TagLib::IOStream* stream) {
  constexpr unsigned int kFooterSize = 32;
  const long long length = stream->length();
  auto footer_at = [&](long long offset) -> std::optional<TagLib::ByteVector> {
    // Files shorter than the footer, or than the footer plus an ID3v1 tag, give a negative offset.
    if (offset < 0) return std::nullopt;
    stream->seek(offset);
    TagLib::ByteVector footer = stream->readBlock(kFooterSize);
    if (footer.size() != kFooterSize || !footer.startsWith("APETAGEX")) return std::nullopt;
    return footer;
  };
  long long footer_offset = length - kFooterSize;
  auto footer = footer_at(footer_offset);
  if (!footer) {
    // In a file of 1000 bytes the footer is tried at 968 first, then at 840.
    footer_offset = length - 128 - kFooterSize;
    footer = footer_at(footer_offset);
  }
  if (!footer) return std::nullopt;
  const std::uint32_t tag_size = read_le32(*footer, 12);  // items + footer
  const std::uint32_t item_count = read_le32(*footer, 16);
  // The size comes from the file and is not relied on: it must cover at least the footer, and the
  // items must fit in front of it. A tag size of 5032 means 5000 bytes of items, so the footer
  // cannot start before offset 5000.
  if (tag_size < kFooterSize || tag_size - kFooterSize > footer_offset) return std::nullopt;
  const unsigned int items_size = tag_size - kFooterSize;
  stream->seek(footer_offset - items_size);
  const TagLib::ByteVector items = stream->readBlock(items_size);
  if (items.size() != items_size) return std::nullopt;

  unsigned int pos = 0;
  // An item is a 4-byte value size, 4 bytes of flags, the key, a NUL and the value. With the key
  // "Title" and a 4-byte value at pos 0, the NUL is at 13, the value starts at 14 and the next
  // item at 18. The loop is bounded by the byte count as well as by the item count the file
  // claims.
  for (std::uint32_t i = 0; i < item_count && pos + 8 < items_size; ++i) {
    const std::uint32_t value_size = read_le32(items, pos);
    const std::uint32_t flags = read_le32(items, pos + 4);
    const int key_end = items.find('\0', pos + 8);
    // A malformed item ends the walk with no picture, and the caller falls back to TagLib's parsed
    // items.
    if (key_end < 0) return std::nullopt;
    const auto value_pos = static_cast<unsigned int>(key_end) + 1;
    // Compared by subtraction because value_pos + value_size could wrap for a large size.
    // value_pos is at most items_size, so the difference cannot go negative.
    if (value_size > items_size - value_pos) return std::nullopt;
    const std::string key(items.data() + pos + 8, static_cast<unsigned int>(key_end) - pos - 8);
    // Bits 1 and 2 of the flags hold the item type, where 1 is binary: flags of 2 give 1, flags of
    // 0 mark text.
    const bool binary = ((flags >> 1) & 3) == 1;
    if (binary && is_cover_art_key(key)) {
      return picture_bytes(ape_cover_data(items.mid(value_pos, value_size)));
    }
    pos = value_pos + value_size;
  }
  return std::nullopt;
}

// The APE tag's first cover: in the file's item order when the tag's bytes
// can be walked, else in TagLib's (sorted key) order.
Picture first_picture(const TagLib::APE::Tag* tag, TagLib::IOStream* stream) {
  if (tag == nullptr) return std::nullopt;
  // The parsed items are searched first, so a tag without a cover costs no extra reads.
  bool has_cover = false;
  const TagLib::APE::ItemListMap& items = tag->itemListMap();
  for (const auto& [key, item] : items) {
    if (item.type() == TagLib::APE::Item::Binary && is_cover_art_key(key.to8Bit(true))) {
      has_cover = true;
      break;
    }
  }
  if (!has_cover) return std::nullopt;
  // An empty answer covers both a failed walk and a first cover that picture_bytes rejected;
  // either way the map below is tried.
  if (auto picture = first_ape_cover_in_file_order(stream)) return picture;
  for (const auto& [key, item] : items) {
    if (item.type() == TagLib::APE::Item::Binary && is_cover_art_key(key.to8Bit(true))) {
      return picture_bytes(ape_cover_data(item.binaryData()));
    }
  }
  return std::nullopt;
}

Picture first_picture(const TagLib::MP4::Tag* tag) {
  if (tag == nullptr || !tag->contains("covr")) return std::nullopt;
  const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
  if (covers.isEmpty()) return std::nullopt;
  // An MP4 item can hold several covers; the first one is taken.
  return picture_bytes(covers.front().data());
}

Picture first_picture(const TagLib::ASF::Tag* tag) {
  if (tag == nullptr) return std::nullopt;
  const auto& attributes = tag->attributeListMap();
  const auto found = attributes.find("WM/Picture");
  // The attribute can be present with an empty list, and front needs at least one element.
  if (found == attributes.end() || found->second.isEmpty()) return std::nullopt;
  return picture_bytes(found->second.front().toPicture().picture());
}

// Names the TagLib class that picture_of opens. kUnknown is how both detectors say they found no
// match.
enum class AudioType {
  kUnknown,
  kMpeg,
  kFlac,
  kOggVorbis,
  kOggOpus,
  kOggSpeex,
  kOggFlac,
  kMp4,
  kAsf,
  kApe,
  kMpc,
  kWavPack,
  kTrueAudio,
  kAiff,
  kWav,
};

// Content first. MPEG comes last because its frame-sync search accepts
// almost anything that happens to contain 0xFF 0xEx somewhere.
AudioType audio_type_by_content(TagLib::IOStream* stream) {
  struct Probe {
    AudioType type;
    bool (*is_supported)(TagLib::IOStream*);
  };
  static constexpr Probe kProbes[] = {
      {AudioType::kFlac, &TagLib::FLAC::File::isSupported},
      {AudioType::kOggVorbis, &TagLib::Ogg::Vorbis::File::isSupported},
      {AudioType::kOggOpus, &TagLib::Ogg::Opus::File::isSupported},
      {AudioType::kOggSpeex, &TagLib::Ogg::Speex::File::isSupported},
      {AudioType::kOggFlac, &TagLib::Ogg::FLAC::File::isSupported},
      {AudioType::kMp4, &TagLib::MP4::File::isSupported},
      {AudioType::kAsf, &TagLib::ASF::File::isSupported},
      {AudioType::kApe, &TagLib::APE::File::isSupported},
      {AudioType::kMpc, &TagLib::MPC::File::isSupported},
      {AudioType::kWavPack, &TagLib::WavPack::File::isSupported},
      {AudioType::kTrueAudio, &TagLib::TrueAudio::File::isSupported},
      {AudioType::kAiff, &TagLib::RIFF::AIFF::File::isSupported},
      {AudioType::kWav, &TagLib::RIFF::WAV::File::isSupported},
      {AudioType::kMpeg, &TagLib::MPEG::File::isSupported},
  };
  for (const auto& probe : kProbes) {
    // Each probe moves the stream and may leave its end or error flag set. Rewinding before and
    // clearing after keeps one probe from affecting the next.
    stream->seek(0);
    const bool supported = probe.is_supported(stream);
    stream->clear();
    if (supported) return probe.type;
  }
  return AudioType::kUnknown;
}

AudioType audio_type_by_extension(const fs::path& path) {
  // The extension keeps its dot, as the table entries do, so "Song.MP3" is looked up as ".mp3". A
  // name without an extension gives an empty string and matches nothing.
  const std::string ext = utf8::ascii_lower(path.extension().string());
  // Each extension maps to a single type, although ".ogg" can hold several codecs. That is good
  // enough for a fallback, as content detection has had its turn by now.
  static const std::pair<std::string_view, AudioType> kExtensions[] = {
      {".mp3", AudioType::kMpeg},      {".mp2", AudioType::kMpeg},      {".flac", AudioType::kFlac},
      {".ogg", AudioType::kOggVorbis}, {".oga", AudioType::kOggFlac},   {".opus", AudioType::kOggOpus},
      {".spx", AudioType::kOggSpeex},  {".m4a", AudioType::kMp4},       {".m4b", AudioType::kMp4},
      {".mp4", AudioType::kMp4},       {".aac", AudioType::kMpeg},      {".wma", AudioType::kAsf},
      {".asf", AudioType::kAsf},       {".ape", AudioType::kApe},       {".mpc", AudioType::kMpc},
      {".wv", AudioType::kWavPack},    {".tta", AudioType::kTrueAudio}, {".aif", AudioType::kAiff},
      {".aiff", AudioType::kAiff},     {".aifc", AudioType::kAiff},     {".wav", AudioType::kWav},
  };
  for (const auto& [extension, type] : kExtensions) {
    if (ext == extension) return type;
  }
  return AudioType::kUnknown;
}

// The chosen tag is the type's primary tag when the file has one, else the
// first tag it holds; only that tag's pictures count.
Picture picture_of(AudioType type, TagLib::IOStream* stream) {
  // A shared instance owned by TagLib, so it is not deleted here.
  auto* frames = TagLib::ID3v2::FrameFactory::instance();
  // The detectors leave the stream at an arbitrary position.
  stream->seek(0);
  switch (type) {
    case AudioType::kMpeg: {
      // The final false, here and in the other cases, skips reading the audio properties, which a
      // picture search does not need. The file object borrows the stream, and the picture is
      // copied out before the object goes away.
      TagLib::MPEG::File file(stream, frames, false);
      if (!file.isValid()) return std::nullopt;
      // An ID3v2 tag settles the matter even when it has no picture; the APE tag is not searched
      // then.
      if (file.hasID3v2Tag()) return first_picture(file.ID3v2Tag());
      if (file.hasAPETag()) return first_picture(file.APETag(), stream);
      return std::nullopt;
    }
    case AudioType::kFlac: {
      TagLib::FLAC::File file(stream, frames, false);
      if (!file.isValid()) return std::nullopt;
      // PICTURE blocks belong with the Vorbis comments; pictures stored
      // inside the comment block follow them.
      if (file.hasXiphComment() || !file.pictureList().isEmpty()) {
        if (auto picture = first_picture(file.pictureList())) return picture;
        // Reached with pictures that picture_bytes rejected as well as with none, so the comment
        // block gets its turn in both cases. The ID3v2 tag below is used only when the file has
        // neither comments nor picture blocks.
        return file.hasXiphComment() ? first_picture(file.xiphComment()) : std::nullopt;
      }
      if (file.hasID3v2Tag()) return first_picture(file.ID3v2Tag());
      return std::nullopt;
    }
    case AudioType::kOggVorbis: {
      TagLib::Ogg::Vorbis::File file(stream, false);
      return file.isValid() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kOggOpus: {
      TagLib::Ogg::Opus::File file(stream, false);
      return file.isValid() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kOggSpeex: {
      TagLib::Ogg::Speex::File file(stream, false);
      return file.isValid() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kOggFlac: {
      TagLib::Ogg::FLAC::File file(stream, false);
      return file.isValid() && file.hasXiphComment() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kMp4: {
      TagLib::MP4::File file(stream, false);
      return file.isValid() && file.hasMP4Tag() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kAsf: {
      TagLib::ASF::File file(stream, false);
      return file.isValid() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kApe: {
      TagLib::APE::File file(stream, false);
      // The stream goes along with the tag so that the items can be walked in file order.
      return file.isValid() && file.hasAPETag() ? first_picture(file.APETag(), stream) : std::nullopt;
    }
    case AudioType::kMpc: {
      TagLib::MPC::File file(stream, false);
      return file.isValid() && file.hasAPETag() ? first_picture(file.APETag(), stream) : std::nullopt;
    }
    case AudioType::kWavPack: {
      TagLib::WavPack::File file(stream, false);
      return file.isValid() && file.hasAPETag() ? first_picture(file.APETag(), stream) : std::nullopt;
    }
    case AudioType::kTrueAudio: {
      TagLib::TrueAudio::File file(stream, frames, false);
      return file.isValid() && file.hasID3v2Tag() ? first_picture(file.ID3v2Tag()) : std::nullopt;
    }
    case AudioType::kAiff: {
      TagLib::RIFF::AIFF::File file(stream, false);
      return file.isValid() && file.hasID3v2Tag() ? first_picture(file.tag()) : std::nullopt;
    }
    case AudioType::kWav: {
      TagLib::RIFF::WAV::File file(stream, false);
      // A WAV file may carry an INFO tag as well, but that holds text only, so the ID3v2 tag is
      // the one searched.
      return file.isValid() && file.hasID3v2Tag() ? first_picture(file.ID3v2Tag()) : std::nullopt;
    }
    // Shares the final return with no picture; extract_embedded_art has already turned this type
    // away.
    case AudioType::kUnknown: break;
  }
  return std::nullopt;
}

}  // namespace

// Every failure gives the same empty result: a file that cannot be opened, an unknown type, no
// usable tag, or a picture that is empty or too large. The stream lives here so that it outlasts
// the TagLib objects picture_of builds on it.
std::optional<std::vector<std::uint8_t>> extract_embedded_art(const fs::path& audio_path) {
  tag_io::ReadStream stream(audio_path);
  if (!stream.isOpen()) return std::nullopt;
  AudioType type = audio_type_by_content(&stream);
  // The extension is asked only when no probe matched, so a FLAC file named .mp3 is still read as
  // FLAC.
  if (type == AudioType::kUnknown) type = audio_type_by_extension(audio_path);
  if (type == AudioType::kUnknown) return std::nullopt;
  return picture_of(type, &stream);
}

}  // namespace velquin::album_art
