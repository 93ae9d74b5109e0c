/*
 * Checks how the data and cache folders are derived from environment variables, and the wording of
 * two system error texts. The environment belongs to the whole process and is not restored
 * afterwards, so each folder test sets or clears the variables it depends on.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "common/os_error.h"

namespace velquin::paths {
namespace {

// A null value removes the variable, while "" sets it to empty; the table below tests these as
// separate cases.
void set_or_unset(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

#if !defined(__APPLE__)
TEST(Paths, DataAndCacheFoldersFollowXdgRules) {
  const struct {
    const char* name;
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"absolute XDG wins", "/x/data", "/home/u", "/x/data"},
      {"relative XDG is ignored", "rel/data", "/home/u", "/home/u/.local/share"},
      {"empty XDG is ignored", "", "/home/u", "/home/u/.local/share"},
      {"no XDG", nullptr, "/home/u", "/home/u/.local/share"},
      {"nothing known", nullptr, nullptr, std::nullopt},
      {"empty HOME", nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both variables are written for each row, so nothing carries over from the row before.
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    EXPECT_EQ(user_data_dir(), c.expected) << c.name;
  }
  // The last table row left HOME empty, and the fallback to /home/u/.cache below needs it.
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CACHE_HOME", "/x/cache", 1);
  EXPECT_EQ(user_cache_dir(), std::filesystem::path("/x/cache"));
  EXPECT_EQ(app_cache_dir(), std::filesystem::path("/x/cache/velquin"));
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(user_cache_dir(), std::filesystem::path("/home/u/.cache"));
}
#endif

TEST(Paths, AppFoldersFallBackToWorkingDirectory) {
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  unsetenv("HOME");
  // Paths compare component by component, so a plain "velquin" without the leading dot would not
  // match.
  EXPECT_EQ(app_data_dir(), std::filesystem::path("./velquin"));
  EXPECT_EQ(app_cache_dir(), std::filesystem::path("./velquin"));
}

TEST(OsError, GivesTheStrerrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied");
}

}  // namespace
}  // namespace velquin::paths
