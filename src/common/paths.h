#pragma once
// The per-user data and cache folders.
//   Linux: data  $XDG_DATA_HOME if set and absolute, else $HOME/.local/share;
//          cache $XDG_CACHE_HOME if set and absolute, else $HOME/.cache.
//   macOS: ~/Library/Application Support and ~/Library/Caches.
// nullopt when neither the variable nor HOME tells.
#include <filesystem>
#include <optional>

namespace velquin::paths {

std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_cache_dir();

// The application's own folders: "<data>/velquin" and "<cache>/velquin", or
// "./velquin" relative to the working directory when no folder is known.
std::filesystem::path app_data_dir();
std::filesystem::path app_cache_dir();

}  // namespace velquin::paths
