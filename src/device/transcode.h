#pragma once
// Converting a library file into one of the four formats players take, with
// FFmpeg, and placing the result on the player.
//
// FFmpeg writes into a private temporary folder on the local disk
// (<cache>/velquin/transcode-tmp); only a finished file reaches the player,
// through the staged writer, so a failure or cancel never leaves a partial
// destination. Every path handed to FFmpeg is screened: no "..", no segment
// that starts with a dash (FFmpeg would read it as an option).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/staged_write.h"
#include "device/player_io.h"

namespace velquin::sync::transcode {

class OutputFormat {
 public:
  enum Value { Mp3, Aac, Flac, Ogg };

  constexpr OutputFormat(Value value) : value_(value) {}
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const OutputFormat&) const = default;

  // "mp3" -> Mp3; "m4a", "aac" -> Aac; "flac" -> Flac; "ogg" -> Ogg; the
  // extension (without its point) is lower-cased first. Anything else: none.
  static std::optional<OutputFormat> from_extension(std::string_view extension);

  // The temporary file's extension: "mp3", "m4a", "flac", "ogg". An AAC
  // destination gets an MP4 container whatever its own extension.
  std::string_view temp_extension() const;
  // FFmpeg's encoder arguments, in order.
  std::span<const std::string_view> encoder_args() const;

 private:
  Value value_;
};

// True for the 20 input extensions FFmpeg is asked to read (any case).
bool is_transcodable_input(std::string_view extension);

// Screens a path handed to FFmpeg, on its text alone. Errors: "Path contains
// null bytes", "Path must not start with a dash", "Path traversal (..) not
// allowed", "Path segment starts with a dash (potential argument injection)".
Status validate_path_safe(std::string_view path);

// The FFmpeg found beside the running executable: "ffmpeg-<target triple>",
// then "ffmpeg". Writes one "[ffmpeg-sidecar]" line to stderr.
std::optional<std::filesystem::path> resolve_sidecar_ffmpeg();

// The same search beside a given executable path, without printing: the
// answer and the diagnostic line ("" when the executable has no folder).
struct SidecarSearch {
  std::optional<std::filesystem::path> path;
  std::string diagnostic;
};
SidecarSearch find_sidecar_ffmpeg(const std::filesystem::path& executable);

// The build's target triple, e.g. "x86_64-unknown-linux-gnu".
std::string_view target_triple();

// FFMPEG_PATH: resolved once per process on first use (thread-safe).
const std::optional<std::filesystem::path>& ffmpeg_path();
// What is run: the sidecar path, or "ffmpeg" through PATH.
std::string ffmpeg_program();

// Whether FFmpeg can be started: runs "<program> -version" with all streams
// on /dev/null and waits up to 10 s. Any exit status counts as available;
// not starting, or hanging past the limit, does not.
bool ffmpeg_available();

// The error text of a cancelled conversion; distinct from every failure.
inline constexpr std::string_view kCancelled = "cancelled";
inline bool is_cancelled(const Status& status) { return !status && status.error() == kCancelled; }

// Converts source into destination (see the top of this file). The source
// is opened once, checked on the opened file (regular, no link, inside
// library_folders) and that descriptor is what FFmpeg reads, as /dev/fd/3:
// a file swapped in at the path after the check is never converted.
// device_root is the validated root; destination lies inside it. On failure the temporary file is gone and the destination untouched.
// Once `cancel` reads true FFmpeg gets SIGTERM (SIGKILL 2 s later) and the
// answer is kCancelled.
Status transcode(const std::filesystem::path& source, const std::filesystem::path& destination, OutputFormat format,
                 const std::filesystem::path& device_root, const file_system::CanonicalFolders& library_folders,
                 const std::atomic<bool>* cancel = nullptr);

// The start of the error text when the converted file cannot be copied.
inline constexpr std::string_view kDeliveryFailed = "Failed to move transcoded file to destination: ";

// Puts the finished conversion (a local temporary file) on the player, as
// a staged copy to the destination. Its error is the action's text, or
// kStagedWriteCancelled when `cancel` stopped the copy.
using Deliver = std::function<Status(const std::filesystem::path& converted, const std::atomic<bool>* cancel)>;

// The delivery onto a run's open player root: the destination's folders are
// made and the copy staged relative to the root's descriptor, and only while
// the root path still names it (else the player's gone text). The staged
// copy goes through `ops` (nullptr: the system).
Deliver deliver_onto(const player_io::PlayerRoot& player, const std::filesystem::path& destination,
                     StagedFileOps* ops = nullptr);

// A finished conversion in its temporary file on the local disk, waiting to
// be delivered; the file is removed when this goes.
class Converted {
 public:
  Converted() = default;
  explicit Converted(std::filesystem::path file) : file_(std::move(file)) {}
  Converted(Converted&& other) noexcept : file_(std::exchange(other.file_, {})) {}
  Converted& operator=(Converted&& other) noexcept;
  Converted(const Converted&) = delete;
  Converted& operator=(const Converted&) = delete;
  ~Converted();

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The conversion up to FFmpeg's end: every check, then FFmpeg writing the
// temporary file. Its errors are the conversion's, in the same order, and
// kCancelled once `cancel` or `dropped` reads true (FFmpeg is ended). May
// run on any thread: it touches neither the player nor the database.
Result<Converted> convert_with_program(const std::string& program, const std::filesystem::path& source,
                                       const std::filesystem::path& destination, OutputFormat format,
                                       const std::filesystem::path& device_root,
                                       const file_system::CanonicalFolders& library_folders,
                                       const std::atomic<bool>* cancel = nullptr,
                                       const std::atomic<bool>* dropped = nullptr);

// The rest of a conversion: the finished file copied onto the destination
// (through `deliver`, or by path when it is empty), then its temporary file
// removed whatever happened.
Status deliver_converted(Converted converted, const std::filesystem::path& destination,
                         const std::atomic<bool>* cancel = nullptr, const Deliver& deliver = {});

// The same with the program to run given (tests drive fake programs). Without
// `deliver` the destination's folders are made and the copy runs by path.
Status transcode_with_program(const std::string& program, const std::filesystem::path& source,
                              const std::filesystem::path& destination, OutputFormat format,
                              const std::filesystem::path& device_root,
                              const file_system::CanonicalFolders& library_folders,
                              const std::atomic<bool>* cancel = nullptr, const Deliver& deliver = {});

// "dap_transcode_" + 16 lower-case hex digits: SipHash-1-3 (zero keys) of
// the wall-clock time, process id, thread id and canonical source path.
std::string temp_file_stem(std::string_view canonical_source);
// SipHash-1-3 with both keys zero (exposed for its test).
std::uint64_t siphash13_zero_key(std::string_view bytes);

}  // namespace velquin::sync::transcode
