/*
 * Derives the per-user folders from environment variables, read anew on each call. Paths are only
 * composed here; no folder is created or checked for existence.
 */
#include "common/paths.h"

#include <cstdlib>

namespace velquin::paths {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A relative or empty value counts as unset, so callers go on to HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME would otherwise give the relative path ".local/share".
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
#if defined(__APPLE__)
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
#else
  // The variable replaces the whole base, with nothing appended: "/d" makes app_data_dir return
  // "/d/velquin".
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
#endif
}

std::optional<std::filesystem::path> user_cache_dir() {
#if defined(__APPLE__)
  if (auto home = home_dir()) return *home / "Library" / "Caches";
  return std::nullopt;
#else
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return xdg;
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
#endif
}

std::filesystem::path app_data_dir() { return user_data_dir().value_or(std::filesystem::path(".")) / "velquin"; }

std::filesystem::path app_cache_dir() { return user_cache_dir().value_or(std::filesystem::path(".")) / "velquin"; }

}  // namespace velquin::paths
