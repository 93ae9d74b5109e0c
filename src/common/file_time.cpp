/*
 * Renders modification times as fixed-form UTC text; the path and stat variants both end in
 * text_from_seconds, and failures give an empty text.
 */
#include "common/file_time.h"

#include <ctime>

namespace velquin::file_time {

std::string text_from_seconds(int64_t seconds_since_epoch) {
  if (seconds_since_epoch < 0) return "";
  const auto seconds = static_cast<time_t>(seconds_since_epoch);
  // Where time_t is narrower than 64 bits, the cast can change the value; converting back exposes
  // that, so no wrong date is rendered.
  if (static_cast<int64_t>(seconds) != seconds_since_epoch) return "";
  struct tm calendar{};
  // UTC, never local time: the text must not change with the time zone.
  if (gmtime_r(&seconds, &calendar) == nullptr) return "";
  char buffer[64];
  const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &calendar);
  return std::string(buffer, length);
}

std::string text_from_stat(const struct stat& info) {
#if defined(__APPLE__)
  return text_from_seconds(static_cast<int64_t>(info.st_mtimespec.tv_sec));
#else
  return text_from_seconds(static_cast<int64_t>(info.st_mtim.tv_sec));
#endif
}

std::string text_for_path(const std::filesystem::path& path) {
  struct stat info{};
  // stat follows links, so the time is the target's, not the link's.
  if (::stat(path.c_str(), &info) != 0) return "";
  return text_from_stat(info);
}

}  // namespace velquin::file_time
