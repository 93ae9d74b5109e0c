#pragma once
// The gate for paths that come from outside: music folders, and files and
// folders the user picks. It refuses a text holding a NUL byte and a path
// whose own entry is a symbolic link, and answers the canonical path
// (absolute, links among the parent folders resolved, no "." or ".."), which
// the caller then uses instead of the text it was given.
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace velquin::security {

// Error texts: "Path contains null bytes", "Symlinks are not allowed" and
// "Invalid path: <operating-system error text>". Reads metadata only.
Result<std::filesystem::path> validate_path(std::string_view path);

}  // namespace velquin::security
