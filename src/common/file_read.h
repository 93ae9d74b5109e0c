#pragma once
// Reading a whole file into memory, with a clear error text on failure. Reads
// until end of file rather than trusting the size, so files that report size
// 0 (those under /proc and /sys) come back whole.
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace velquin::file_read {

// No file this app reads whole comes near this; a player's file above it
// (a link to /dev/zero, a planted giant) is refused, not loaded.
inline constexpr std::uint64_t kMaxWholeFileBytes = 256ull << 20;

// The file's bytes, or why not: the OS error text ("No such file or
// directory"), or a refusal naming the path and what it is. A final link is
// not followed; a FIFO, device or folder is refused without blocking; a file
// of more than `limit` bytes is refused and nothing of it is returned.
Result<std::string> read_whole_file(const std::filesystem::path& path, std::uint64_t limit = kMaxWholeFileBytes);

}  // namespace velquin::file_read
