/*
 * Gives tests a throwaway folder, puts environment variables and the working directory back
 * afterwards, and offers small file and shell helpers. The two guards do their work in constructor
 * and destructor, so the state to be restored must be captured before a test changes it. The
 * environment and working directory belong to the whole process, so changes made here reach every
 * thread and child started later.
 */
#include "support/temp_env.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velquin::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the buffer must be writable and afterwards holds the
  // real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "velquin-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything writable again first: tests chmod folders to provoke errors.
  std::filesystem::recursive_directory_iterator it(path_, std::filesystem::directory_options::skip_permission_denied,
                                                   ignored),
      end;
  for (; !ignored && it != end; it.increment(ignored)) {
    // is_directory follows links, so without the second check a link's target outside this folder
    // would be chmodded too. The permission is added before increment tries to enter the
    // directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

// An open descriptor still leads back if the folder is renamed meanwhile.
EnvironmentRestore::EnvironmentRestore() : working_directory_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  for (const char* name : {"PATH", "HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    const char* value = std::getenv(name);
    // nullopt marks an unset variable, which is later unset again rather than set to empty.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
}

EnvironmentRestore::~EnvironmentRestore() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  if (working_directory_ >= 0) {
    if (::fchdir(working_directory_) != 0) ADD_FAILURE() << "could not return to the working directory";
    ::close(working_directory_);
  }
}

void TempEnvTest::SetUp() {
  for (const auto& dir : {data_home(), cache_home(), home()}) std::filesystem::create_directories(dir);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  setenv("XDG_CACHE_HOME", cache_home().c_str(), 1);
  setenv("HOME", home().c_str(), 1);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool any_file_holds(const std::filesystem::path& folder, std::string_view bytes) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error) &&
        read_file(it->path()).find(bytes) != std::string::npos) {
      return true;
    }
  }
  return false;
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  if (status == -1) return -1;
  // Exit code 3 returns 3; death by signal 9 returns 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velquin::testing
