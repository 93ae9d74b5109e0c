#pragma once
// Reading a whole file into memory, with the operating system's error text
// on failure. Reads until end of file rather than trusting the size, so files
// that report size 0 (those under /proc and /sys) come back whole.
#include <filesystem>
#include <string>

#include "common/result.h"

namespace velquin::file_read {

// The file's bytes (links followed), or the OS error text, e.g. "No such file
// or directory" or "Is a directory".
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace velquin::file_read
