#include "library/db.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::db {
namespace {

using testing::TempEnvTest;

class DatabaseOpen : public TempEnvTest {};

TEST_F(DatabaseOpen, FreshFileIsCreatedAtCurrentVersion) {
  auto database = Database::open();
  ASSERT_TRUE(database) << database.error();
  EXPECT_EQ(database->file_path(), data_home() / "velquin" / "library.db");
  EXPECT_TRUE(std::filesystem::exists(data_home() / "velquin" / "library.db"));
  auto version = sqlite::query_value<int32_t>(database->connection(), "SELECT version FROM schema_version");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, kSchemaVersion);
}

}  // namespace
}  // namespace velquin::db
