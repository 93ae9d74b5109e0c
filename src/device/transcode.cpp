/*
 * Converts a library track with FFmpeg into a temporary file and then delivers that file to the
 * player. A conversion screens both paths, opens the source, and lets FFmpeg read the opened
 * descriptor while it writes into a cache folder. The result travels as a Converted, which owns
 * the temporary file and removes it once delivery has ended or the object is dropped. Conversion
 * and delivery are separate steps, so a caller can convert first and deliver later, while
 * transcode() runs both in turn. The FFmpeg location and the list of swept temporary folders are
 * shared by the whole process.
 */
#include "device/transcode.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "common/file_system.h"
#include "common/os_error.h"
#include "common/path_prefix.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/staged_write.h"
#include "common/unicode_case.h"
#include "common/utf8.h"

namespace velquin::sync::transcode {
namespace fs = std::filesystem;

namespace {

// Each table is a run of option and value pairs placed between the input and the output on
// FFmpeg's command line. "-map_metadata 0" copies the tags of the first input, and "-id3v2_version
// 3" writes them as ID3v2.3.
constexpr std::string_view kMp3Args[] = {"-codec:a",      "libmp3lame", "-b:a",           "320k",
                                         "-map_metadata", "0",          "-id3v2_version", "3"};
constexpr std::string_view kAacArgs[] = {"-codec:a", "aac", "-b:a", "256k", "-map_metadata", "0"};
constexpr std::string_view kFlacArgs[] = {"-codec:a", "flac", "-compression_level", "5", "-map_metadata", "0"};
constexpr std::string_view kOggArgs[] = {"-codec:a", "libvorbis", "-b:a", "192k", "-map_metadata", "0"};
// Vorbis where the encoder takes no 192 kbit/s: quality 6, about 192 kbit/s
// for 44.1 kHz stereo, and fitted by the encoder to any rate and channels.
constexpr std::string_view kOggFallbackArgs[] = {"-codec:a", "libvorbis", "-q:a", "6", "-map_metadata", "0"};

// Entries must be lower case, because is_transcodable_input() lower-cases the extension before it
// compares.
constexpr std::string_view kTranscodableInputs[] = {"mp3", "m4a", "aac", "ogg",  "wav",  "wma", "ape",
                                                    "aif", "mp2", "m4r", "ac3",  "caf",  "mka", "amr",
                                                    "wv",  "au",  "ra",  "flac", "opus", "aiff"};

constexpr std::string_view kFfmpegNotFound =
    "ffmpeg not found. It should be bundled with this app. If missing, you can install it manually "
    "\xE2\x80\x94 on macOS: brew install ffmpeg \xE2\x80\x94 on Windows: download from "
    "https://ffmpeg.org/download.html and add it to your PATH.";

// How much of FFmpeg's stderr goes into an error text. FFmpeg prints its
// banner first and the reason last, so the end is kept.
constexpr std::size_t kStderrTailCharacters = 500;

// Time from SIGTERM to SIGKILL when a conversion is cancelled.
constexpr std::chrono::milliseconds kKillGrace{2000};

// Whether a failed FFmpeg left no output byte (it stopped while setting up).
bool wrote_nothing(const std::string& path) {
  // A file that cannot be examined counts as empty too, since FFmpeg may stop before it even
  // creates its output.
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// A process killed while it converted (ahead, up to twice the pool's size
// at once) leaves its temporary files behind; FFmpeg keeps a file it writes
// young, so those untouched this long are leftovers.
constexpr std::chrono::minutes kStaleTempAge{10};
// temp_file_stem() writes this prefix and the sweep looks for it, so the two must agree; after a
// change, leftovers under the old prefix would no longer be recognised.
constexpr std::string_view kTempPrefix = "dap_transcode_";

// A link whose target is missing counts as absent, so callers that care about links need a
// separate is_symlink() check.
bool exists_following_links(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The result is ignored, so a file that is already gone is no error. For a symbolic link, unlink
// removes the link itself and leaves its target alone.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Removes the leftovers in the temporary folder once per process, at its
// first conversion there: only regular files of our naming, old enough.
void remove_stale_temp_files_once(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  {
    std::lock_guard hold(mutex);
    // The folder is marked before the sweep starts, and the lock covers only the set. A second
    // thread therefore returns at once and may convert while the first is still sweeping; its
    // fresh file is kept by the age test.
    if (!swept.insert(folder.native()).second) return;
  }
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  // The error_code forms throw nothing: a folder that cannot be opened, or a failure midway, just
  // ends the sweep, and the conversion goes on.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().native().starts_with(kTempPrefix)) continue;
    struct stat info{};
    // lstat looks at the entry itself, so a link that carries the prefix is skipped rather than
    // judged by its target.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
    // A file last written 11 minutes ago goes and one written 9 minutes ago stays. A modification
    // time in the future gives a negative age, so that file stays as well.
    if (now - modified > kStaleTempAge) remove_quietly(it->path());
  }
}

// The last `count` characters of FFmpeg's stderr, trailing white space
// trimmed first.
std::string stderr_tail(std::string_view bytes) {
  // Invalid bytes are replaced before anything is counted, so the limit is applied to whole
  // characters and the error text is valid UTF-8.
  const std::string text = utf8::to_valid_lossy(bytes);
  const std::string_view trimmed = utf8::trim_end(text);
  const std::size_t total = utf8::code_point_count(trimmed);
  if (total <= kStderrTailCharacters) return std::string(trimmed);
  std::size_t pos = 0;
  // Walks forward one character at a time so that the cut cannot fall inside a multi-byte
  // sequence. With 620 characters it skips 120 and keeps the last 500.
  for (std::size_t skipped = 0; skipped < total - kStderrTailCharacters; ++skipped) utf8::decode_next(trimmed, pos);
  return std::string(trimmed.substr(pos));
}

std::optional<fs::path> current_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call only stores the needed size, terminator included, for the second
  // call to use.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  // Cuts the buffer at the terminator; otherwise the padding zeros would stay in the string and
  // become part of the path.
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  fs::path canonical = fs::canonical(buffer, ec);
  // If links cannot be resolved, the path as reported by the system is still good enough to find
  // the neighbouring files.
  return ec ? fs::path(buffer) : canonical;
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
#endif
}

// Writes the lowest byte first whatever the machine's byte order: the value 0x0102 in 4 bytes
// becomes 02 01 00 00. Bits above the requested width are dropped.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A small SipHash-1-3 for machines whose OpenSSL lacks the SIPHASH MAC or
// its round parameters (a FIPS-only provider set, OpenSSL 1.1).
std::uint64_t siphash13_fallback(std::string_view bytes) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  // Rounds down to whole 8-byte words. For 11 bytes, full is 8: one word goes through the loop and
  // 3 bytes are left for the final word.
  const std::size_t full = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // The cast to unsigned char comes first because a plain char may be negative, and widening it
    // would then set all the higher bits.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The final word holds the length modulo 256 in its top byte and the leftover bytes below it.
  // For 11 bytes, the top byte is 11, bytes 8 to 10 fill bits 0 to 23, and the rest stays zero.
  // This word is mixed in even when no bytes are left over.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = full; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - full));
  }
  v3 ^= last;
  round();
  v0 ^= last;
  // Separates finalization from the word rounds; the three rounds that follow match the d_rounds
  // value given to OpenSSL in siphash13_zero_key().
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// ---------------------------------------------------------------------------
// Formats.

std::optional<OutputFormat> OutputFormat::from_extension(std::string_view extension) {
  // Lower-casing first makes "MP3" and "mp3" equal. Extensions outside the five accepted ones give
  // nullopt, which leaves the decision to the caller.
  const std::string lower = unicode::to_lower(extension);
  if (lower == "mp3") return OutputFormat(Mp3);
  if (lower == "m4a" || lower == "aac") return OutputFormat(Aac);
  if (lower == "flac") return OutputFormat(Flac);
  if (lower == "ogg") return OutputFormat(Ogg);
  return std::nullopt;
}

// The command line names no container, so FFmpeg chooses one from the extension of the temporary
// file. The value must therefore suit the codec that encoder_args() selects for the same format.
std::string_view OutputFormat::temp_extension() const {
  switch (value_) {
    case Mp3: return "mp3";
    case Aac: return "m4a";
    case Flac: return "flac";
    case Ogg: return "ogg";
  }
  return "mp3";
}

std::span<const std::string_view> OutputFormat::encoder_args() const {
  switch (value_) {
    case Mp3: return kMp3Args;
    case Aac: return kAacArgs;
    case Flac: return kFlacArgs;
    case Ogg: return kOggArgs;
  }
  return kMp3Args;
}

bool is_transcodable_input(std::string_view extension) {
  const std::string lower = unicode::to_lower(extension);
  for (auto input : kTranscodableInputs) {
    if (lower == input) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Path screening.

Status validate_path_safe(std::string_view path) {
  // The checks run on the lossy text, so a path with invalid UTF-8 is still screened here;
  // convert_with_program() refuses it later if it is the source.
  const std::string text = utf8::to_valid_lossy(path);
  if (text.find('\0') != std::string::npos) return Err("Path contains null bytes");
  if (text.starts_with('-')) return Err("Path must not start with a dash");
  // Whole segments are compared, so "a/../b" is refused while "a..b" passes. A dash is refused at
  // the start of any segment, as in "rips/-live/x.mp3", not only at the start of the path.
  for (auto part : path_prefix::split(text).parts) {
    if (part == "..") return Err("Path traversal (..) not allowed");
    if (part.starts_with('-')) return Err("Path segment starts with a dash (potential argument injection)");
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Finding FFmpeg.

std::string_view target_triple() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "aarch64-apple-darwin";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "x86_64-apple-darwin";
#elif defined(__linux__) && defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#elif defined(__linux__) && defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#else
  return "unknown";
#endif
}

SidecarSearch find_sidecar_ffmpeg(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  // Without a folder there is nowhere to look. The diagnostic stays empty, so
  // resolve_sidecar_ffmpeg() prints nothing.
  if (executable.empty() || folder.empty()) return {};
  // The name with the platform suffix is tried first: on 64-bit ARM macOS that is
  // "ffmpeg-aarch64-apple-darwin", then plain "ffmpeg". A folder or a missing file under either
  // name is passed over.
  for (const fs::path& candidate : {folder / ("ffmpeg-" + std::string(target_triple())), folder / "ffmpeg"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      return {candidate, "[ffmpeg-sidecar] found bundled ffmpeg at: " + candidate.string()};
    }
  }
  return {std::nullopt, "[ffmpeg-sidecar] no bundled ffmpeg found next to executable (" + folder.string() +
                            "), will use system PATH"};
}

std::optional<fs::path> resolve_sidecar_ffmpeg() {
  const auto executable = current_executable();
  if (!executable) return std::nullopt;
  SidecarSearch search = find_sidecar_ffmpeg(*executable);
  if (!search.diagnostic.empty()) std::fprintf(stderr, "%s\n", search.diagnostic.c_str());
  return search.path;
}

const std::optional<fs::path>& ffmpeg_path() {
  // The search runs once, on first use, and C++ makes that initialization thread-safe. The
  // diagnostic is thus printed at most once through here, and an FFmpeg put beside the executable
  // later is not noticed until the next start.
  static const std::optional<fs::path> resolved = resolve_sidecar_ffmpeg();
  return resolved;
}

std::string ffmpeg_program() {
  const auto& path = ffmpeg_path();
  return path ? path->string() : std::string("ffmpeg");
}

bool ffmpeg_available() {
  process::Options options;
  options.stdout_mode = process::Stream::Discard;
  options.stderr_mode = process::Stream::Discard;
  // Limits how long a program that hangs can hold up the caller; running into the limit counts as
  // unavailable.
  options.time_limit = std::chrono::seconds(10);
  auto outcome = process::run({ffmpeg_program(), "-version"}, options);
  return outcome.has_value() && !outcome->timed_out;
}

// ---------------------------------------------------------------------------
// Temporary names.

std::uint64_t siphash13_zero_key(std::string_view bytes) {
  struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  // A failed fetch leaves both pointers null and leads to the fallback. The context is declared
  // after the MAC, so it is freed first.
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  if (!ctx) return siphash13_fallback(bytes);
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                               OSSL_PARAM_construct_end()};
  const unsigned char key[16] = {};
  std::array<unsigned char, 8> out{};
  std::size_t out_size = 0;
  // A failure at any stage hashes the whole input again with the fallback, so nothing from a
  // half-finished OpenSSL run is used.
  if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &out_size, out.size()) != 1 || out_size != 8) {
    return siphash13_fallback(bytes);
  }
  // SipHash's output is its 64-bit state written little-endian.
  std::uint64_t value = 0;
  // Builds the number from the last byte down, so out[0] ends up lowest: the bytes 00 01 followed
  // by six zeros give 256 on any machine.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[static_cast<std::size_t>(i)];
  return value;
}

std::string temp_file_stem(std::string_view canonical_source) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  // Only the part below one second remains, less than 1,000,000,000, so it fits the 4 bytes it
  // gets below.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  std::string fed;
  append_le(fed, static_cast<std::uint64_t>(seconds.count()), 8);
  append_le(fed, static_cast<std::uint64_t>(nanos.count()), 4);
  append_le(fed, static_cast<std::uint64_t>(::getpid()), 4);
  // Time, process and thread go in ahead of the path, so two threads converting the same source at
  // the same moment feed different bytes as long as their thread hashes differ.
  append_le(fed, static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())), 8);
  fed.append(canonical_source);
  char hex[17];
  // Zero padding gives 16 digits in every case, plus the terminator that makes hex 17 long. With
  // the 14-character prefix the stem has 30 characters.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13_zero_key(fed)));
  return std::string(kTempPrefix) + std::string(hex);
}

// ---------------------------------------------------------------------------
// One conversion.

Status transcode(const fs::path& source, const fs::path& destination, OutputFormat format, const fs::path& device_root,
                 const file_system::CanonicalFolders& library_folders, const std::atomic<bool>* cancel) {
  return transcode_with_program(ffmpeg_program(), source, destination, format, device_root, library_folders, cancel);
}

namespace {

Status deliver_by_path(const fs::path& converted, const fs::path& destination, const std::atomic<bool>* cancel) {
  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return Err("Failed to create destination directory: " + os_error_text(ec.value()));
  StagedWriteOptions copy_options;
  copy_options.cancel = cancel;
  auto copied = staged_copy_file(converted, destination, copy_options);
  // The cancellation text is passed on without a prefix because deliver_converted() recognises it
  // by exact comparison; with kDeliveryFailed in front, a cancelled copy would be reported as a
  // failed one.
  if (!copied && copied.error() == kStagedWriteCancelled) return Err(copied.error());
  if (!copied) return Err(std::string(kDeliveryFailed) + copied.error());
  return Ok();
}

}  // namespace

// The returned function keeps its own copy of the destination but only refers to player and ops,
// so both must outlive it. It works as deliver_by_path() does, except that the target is opened
// through the player root rather than by plain path.
Deliver deliver_onto(const player_io::PlayerRoot& player, const fs::path& destination, StagedFileOps* ops) {
  return [&player, destination, ops](const fs::path& converted, const std::atomic<bool>* cancel) -> Status {
    auto target = player_io::open_target(player, destination);
    if (!target) return Err("Failed to create destination directory: " + target.error());
    StagedWriteOptions options;
    options.cancel = cancel;
    options.ops = ops;
    auto copied = staged_copy_file_at(converted, target->target, options);
    if (!copied && copied.error() == kStagedWriteCancelled) return Err(copied.error());
    if (!copied) return Err(std::string(kDeliveryFailed) + copied.error());
    return Ok();
  };
}

Converted& Converted::operator=(Converted&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted before the new one is taken over, or nothing would own it
    // any more. The exchange empties the other object, so its destructor removes nothing; the
    // self-assignment test keeps the file from being deleted by its own move.
    if (!file_.empty()) remove_quietly(file_);
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

Converted::~Converted() {
  if (!file_.empty()) remove_quietly(file_);
}

Status transcode_with_program(const std::string& program, const fs::path& source, const fs::path& destination,
                              OutputFormat format, const fs::path& device_root,
                              const file_system::CanonicalFolders& library_folders, const std::atomic<bool>* cancel,
                              const Deliver& deliver) {
  auto converted = convert_with_program(program, source, destination, format, device_root, library_folders, cancel);
  // A failed conversion ends here, with the destination not yet written to.
  if (!converted) return Err(std::move(converted.error()));
  return deliver_converted(std::move(*converted), destination, cancel, deliver);
}

// Checks run from source to destination to temporary file, and FFmpeg starts only when all have
// passed. Until a Converted takes over at the end, nothing owns the temporary file, so each error
// return after FFmpeg has started must remove it by hand.
Result<Converted> convert_with_program(const std::string& program, const fs::path& source, const fs::path& destination,
                                       OutputFormat format, const fs::path& device_root,
                                       const file_system::CanonicalFolders& library_folders,
                                       const std::atomic<bool>* cancel, const std::atomic<bool>* dropped) {
  // The source: screened, present, not itself a link, inside the library.
  const std::string source_text = source.string();
  if (auto safe = validate_path_safe(source_text); !safe) return Err(std::move(safe.error()));
  if (!exists_following_links(source_text)) {
    return Err("Source file does not exist: " + utf8::to_valid_lossy(source_text));
  }
  // Decided on the opened file: a link, a FIFO or a device is refused, and
  // the file must lie inside a music folder (a folder on the way swapped for
  // a link leads outside and fails). FFmpeg reads this descriptor.
  auto opened = file_system::open_file_within(source_text, library_folders);
  if (!opened) {
    switch (opened.error().kind) {
      case file_system::OpenRefusal::Link: return Err("Source is a symlink, refusing to transcode");
      case file_system::OpenRefusal::Outside: return Err("Source file is not within any library music folder");
      default: return Err("Source refused: " + opened.error().text);
    }
  }
  // Asks for the path of the file that was really opened, not the text the caller passed. It feeds
  // the temporary name and the checks below; FFmpeg itself is given the descriptor.
  auto resolved = file_system::descriptor_path(opened->fd());
  if (!resolved) return Err("Cannot resolve source path: " + resolved.error());
  const std::string canonical_source = std::move(*resolved);

  // The destination: screened, inside the root, no link anywhere on its way.
  const std::string destination_text = destination.string();
  if (auto safe = validate_path_safe(destination_text); !safe) return Err(std::move(safe.error()));
  // Comes after the screening, so no ".." segment is left in the text when it is compared with the
  // root.
  if (!path_prefix::is_within(destination_text, device_root.string())) {
    return Err("Destination is not within device root");
  }
  // Climbs from the file itself to the top, so folders above the device root are checked too. A
  // relative path ends with an empty parent; an absolute one reaches "/", whose parent is itself,
  // which the break catches.
  for (fs::path step = destination; !step.empty(); step = step.parent_path()) {
    if (file_system::is_symlink(step.string())) return Err("Destination path contains a symlink component");
    if (step == step.parent_path()) break;
  }

  // The temporary file, in a folder of our own on the local disk.
  const auto cache = paths::user_cache_dir();
  if (!cache) return Err("Cannot determine app cache directory");
  const fs::path temp_folder = *cache / "velquin" / "transcode-tmp";
  std::error_code ec;
  fs::create_directories(temp_folder, ec);
  if (ec) return Err("Failed to create temp directory: " + os_error_text(ec.value()));
  remove_stale_temp_files_once(temp_folder);
  const fs::path temp = temp_folder / (temp_file_stem(canonical_source) + "." + std::string(format.temp_extension()));
  const std::string temp_text = temp.string();
  if (exists_following_links(temp_text)) remove_quietly(temp);
  // A link whose target is missing looks absent to the test above and is not removed there, so it
  // is caught here; FFmpeg would otherwise write through it.
  if (file_system::is_symlink(temp_text)) return Err("Temp output path is a symlink, refusing to proceed");

  if (!utf8::is_valid(canonical_source)) {
    remove_quietly(temp);
    return Err("Source path contains invalid UTF-8");
  }
  if (!utf8::is_valid(temp_text)) {
    remove_quietly(temp);
    return Err("Destination path contains invalid UTF-8");
  }
  // The temporary path is FFmpeg's last argument, where a leading dash would make it an option.
  if (canonical_source.starts_with('-') || temp_text.starts_with('-')) {
    remove_quietly(temp);
    return Err("Paths must not start with a dash (potential argument injection)");
  }

  // FFmpeg, reading the checked file through its inherited descriptor: the
  // path may name another file by now.
  process::Options options;
  options.stdout_mode = process::Stream::Discard;
  options.stderr_mode = process::Stream::Capture;
  options.cancel = cancel;
  options.dropped = dropped;
  options.kill_grace = kKillGrace;
  options.pass_fd = opened->fd();
  const auto run_ffmpeg = [&](std::span<const std::string_view> encoder_args) {
    // "-y" lets the second attempt overwrite an empty file left by the first without a question.
    // "-vn" leaves out video streams, which include embedded cover pictures.
    std::vector<std::string> argv{program, "-y", "-i", "/dev/fd/" + std::to_string(process::kPassedFd), "-vn"};
    for (auto arg : encoder_args) argv.emplace_back(arg);
    argv.push_back(temp_text);
    return process::run(argv, options);
  };
  auto outcome = run_ffmpeg(format.encoder_args());
  // libvorbis refuses a managed 192 kbit/s where its tables end (mono below
  // 44.1 kHz, stereo below 16 kHz, every rate above 48 kHz): FFmpeg stops
  // before writing a byte. Quality mode is accepted at every rate and
  // channel count, so the conversion is made again that way.
  if (outcome && !outcome->cancelled && !outcome->status.success() && format == OutputFormat::Ogg &&
      wrote_nothing(temp_text) && ::lseek(opened->fd(), 0, SEEK_SET) == 0) {
    // The condition rewinds the source first, because an inherited descriptor can share its read
    // position with the first run, which may have moved it. If the rewind fails, the first outcome
    // stands and is reported below.
    outcome = run_ffmpeg(kOggFallbackArgs);
  }
  if (!outcome) {
    remove_quietly(temp);
    // ENOENT means that the program itself was not found, so the user gets installation advice
    // instead of a system error.
    if (outcome.error().error_number == ENOENT) return Err(std::string(kFfmpegNotFound));
    return Err("Failed to execute ffmpeg: " + outcome.error().message);
  }
  // Tested before the exit status, because a process stopped by a signal has no successful status
  // either and would be reported as an FFmpeg error.
  if (outcome->cancelled) {
    remove_quietly(temp);
    return Err(std::string(kCancelled));
  }
  if (!outcome->status.success()) {
    remove_quietly(temp);
    return Err("ffmpeg exited with " + outcome->status.text() + ": " + stderr_tail(outcome->stderr_bytes));
  }
  // A successful exit status is not taken as proof of a result; the output must exist before a
  // Converted is made for it.
  if (!exists_following_links(temp_text)) {
    remove_quietly(temp);
    return Err("ffmpeg completed but output file was not created");
  }
  return Converted(temp);
}

Status deliver_converted(Converted converted, const fs::path& destination, const std::atomic<bool>* cancel,
                         const Deliver& deliver) {
  // The player gets a finished file or nothing: the staged writer renames a
  // complete copy over the destination.
  const fs::path& temp = converted.file();
  // An empty deliver function selects the plain path copy. Both ways report cancellation with the
  // same text, so the test below works for either.
  Status delivered = deliver ? deliver(temp, cancel) : deliver_by_path(temp, destination, cancel);
  // Assigning an empty Converted runs the removal in the move assignment, so temp must not be used
  // from here on. The delivery result is a separate value and survives.
  converted = Converted();  // the temporary file goes, delivered or not
  if (!delivered) {
    // Turns the staged writer's cancellation text into kCancelled, so callers see the same error
    // whether the stop came during conversion or during delivery.
    if (delivered.error() == kStagedWriteCancelled) return Err(std::string(kCancelled));
    return delivered;
  }
  return Ok();
}

}  // namespace velquin::sync::transcode
