#pragma once
// Fixture: a real library database, fully migrated, in the test's own temp
// folder.
#include <optional>
#include <string>

#include "library/db.h"
#include "support/temp_env.h"

namespace velquin::testing {

class DatabaseTest : public TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    auto opened = db::Database::open_at(root() / "library.db");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }

  db::Database& db() { return *db_; }

  // Runs plain SQL: the way tests plant rows and odd stored values.
  void exec(const std::string& sql) {
    auto done = db().connection().exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error();
  }

  std::optional<db::Database> db_;
};

}  // namespace velquin::testing
