#pragma once
// The file time text: a file's modification time in UTC, whole seconds,
// "%Y-%m-%dT%H:%M:%SZ". The scanner stores it and compares it byte for byte
// with a fresh rendering to tell whether a file changed; the device manifest
// compares it the same way. Every place that renders a file time must use
// these functions so the texts agree.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace velquin::file_time {

// Seconds since 1970-01-01T00:00:00Z rendered in UTC; "" before 1970 or when
// the calendar conversion fails. The epoch itself is "1970-01-01T00:00:00Z".
std::string text_from_seconds(int64_t seconds_since_epoch);

// The modification time of already-read metadata, the fraction dropped.
std::string text_from_stat(const struct stat& info);

// Reads the metadata (following symbolic links); "" when it cannot be read.
std::string text_for_path(const std::filesystem::path& path);

}  // namespace velquin::file_time
