#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/sqlite.h"
#include "support/temp_env.h"

namespace velquin {
namespace {

using testing::TempEnvTest;

class Startup : public TempEnvTest {};

// An older library whose upgrade cannot add the unique index on device roots.
void write_file_with_duplicate_device_roots(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  auto connection = sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection) << connection.error();
  auto written = connection->exec(R"sql(
    CREATE TABLE schema_version (version INTEGER NOT NULL);
    INSERT INTO schema_version VALUES (1);
    CREATE TABLE devices (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, root_path TEXT NOT NULL);
    INSERT INTO devices (name, root_path) VALUES ('A', '/media/x'), ('B', '/media/x');
  )sql");
  ASSERT_TRUE(written) << written.error();
}

// The database opens before anything else exists; when it cannot, the
// process ends at once with exit code 101 and the reason on stderr.
TEST_F(Startup, UnusableDatabaseEndsWithExitCode101) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"data folder is a file",
       [&] { testing::write_file(data_home() / "velquin", "a file where the folder should be"); },
       "unable to open database file"},
      {"old file with two devices on one root",
       [&] { write_file_with_duplicate_device_roots(data_home() / "velquin" / "library.db"); },
       "UNIQUE constraint failed: devices.root_path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_home() / "velquin");
    c.prepare();
    const auto err = root() / "stderr.txt";
    const std::string command = std::string("'") + VELQUIN_BINARY_DIR + "/solvaret' 2>'" + err.string() + "'";
    EXPECT_EQ(testing::run_shell(command), 101);
    const std::string text = testing::read_file(err);
    EXPECT_EQ(text.rfind("Failed to initialize database", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

// Without a display the back end has started, but no window can open: the
// process reports it and ends with exit code 101.
TEST_F(Startup, NoDisplayEndsWithExitCode101) {
  const auto err = root() / "stderr.txt";
  const std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY '") + VELQUIN_BINARY_DIR +
                              "/solvaret' 2>'" + err.string() + "'";
  EXPECT_EQ(testing::run_shell(command), 101);
  const std::string text = testing::read_file(err);
  EXPECT_EQ(text.rfind("an error occurred while running the application: ", 0), 0u) << text;
  // The back end came up first.
  EXPECT_TRUE(std::filesystem::exists(data_home() / "velquin" / "library.db"));
}

}  // namespace
}  // namespace velquin
