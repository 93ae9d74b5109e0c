/*
 * Starts the real backend in a temporary data folder and checks the resulting state, the error for
 * an unusable folder, and the lock order: jobs before database.
 */
#include "app/lib.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::lib {
namespace {

class StartUp : public testing::TempEnvTest {};

TEST_F(StartUp, OpensTheLibraryInTheDataFolderWithAnEmptyJobRegistry) {
  auto state = start_backend();
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(std::filesystem::exists(data_home() / "velquin" / "library.db"));
  ASSERT_TRUE((*state)->audio_server_port.has_value());
  EXPECT_GT(*(*state)->audio_server_port, 0);
  // The temporary guard holds the job lock until the end of this statement.
  EXPECT_TRUE((*(*state)->jobs->lock())->empty());
}

TEST_F(StartUp, ADataFolderThatIsAFileFailsWithTheDatabaseMessage) {
  testing::write_file(root() / "not-a-folder", "x");
  // Replaces the fixture's data folder with a regular file, so no directory can be created below
  // it.
  setenv("XDG_DATA_HOME", (root() / "not-a-folder").c_str(), 1);
  auto state = start_backend();
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().starts_with("Failed to initialize database: ")) << state.error();
}

TEST_F(StartUp, LocksInTheDocumentedOrderAreAccepted) {
  auto state = start_backend();
  ASSERT_TRUE(state);
  auto& s = **state;
  auto jobs = s.jobs->lock();
  auto db = s.database->lock();
  ASSERT_TRUE(jobs && db);
}

TEST_F(StartUp, AWrongLockOrderAbortsInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "lock ranks are checked in debug builds";
#else
  auto state = start_backend();
  ASSERT_TRUE(state);
  auto& s = **state;
  // The statement runs in a child process, so its abort leaves this test running.
  EXPECT_DEATH(
      {
        auto db = s.database->lock();
        auto jobs = s.jobs->lock();
      },
      "lock order violation");
#endif
}

}  // namespace
}  // namespace velquin::lib
