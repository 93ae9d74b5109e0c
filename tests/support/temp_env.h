#pragma once
// Test support: every test runs as its own process (gtest_discover_tests), so
// a fixture can point XDG_DATA_HOME, XDG_CACHE_HOME and HOME at a fresh
// temporary folder of its own without disturbing other tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velquin::testing {

// A temporary folder removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Puts back, on destruction, the variables the fixtures and tests change
// (PATH, HOME and the XDG folders) and the working directory as they were at
// construction, so that a test binary run with several tests in one process
// starts each from the same environment (and not in a temporary folder that
// an earlier test moved into and removed).
class EnvironmentRestore {
 public:
  EnvironmentRestore();
  ~EnvironmentRestore();
  EnvironmentRestore(const EnvironmentRestore&) = delete;
  EnvironmentRestore& operator=(const EnvironmentRestore&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int working_directory_ = -1;  // an open descriptor: found again even if renamed
};

// Fixture: a temp folder with data/, cache/ and home/ inside, and the
// environment pointed at them (put back when the test ends).
class TempEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path root() const { return temp_.path(); }
  std::filesystem::path data_home() const { return temp_.path() / "data"; }
  std::filesystem::path cache_home() const { return temp_.path() / "cache"; }
  std::filesystem::path home() const { return temp_.path() / "home"; }

  EnvironmentRestore environment_;
  TempDir temp_;
};

// Writes bytes to a file, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Whether any regular file below `folder` (links not followed) holds `bytes`.
bool any_file_holds(const std::filesystem::path& folder, std::string_view bytes);

// Runs a shell command; returns its exit status (for fixture making only).
int run_shell(const std::string& command);

}  // namespace velquin::testing
