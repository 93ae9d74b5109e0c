#pragma once
// The library database: one SQLite connection to "library.db" in the
// application's data folder, created or upgraded to schema version 6 on open.
// Database has no lock of its own: every user takes the database guard of the
// application state first (see common/guarded.h).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/sqlite.h"
#include "library/models.h"

namespace velquin::db {

inline constexpr int kSchemaVersion = 6;

// Statement limits set on every connection, whatever the SQLite build allows:
// one statement binds at most this many parameters ...
inline constexpr int kMaxBoundParameters = 32766;
// ... and a LIKE pattern is at most this many bytes.
inline constexpr int kMaxLikePatternBytes = 50000;

class Database {
 public:
  // Opens "<data folder>/velquin/library.db", creating the folder and the
  // file when missing, and migrates it.
  static Result<Database> open();
  // The same on a given file (tests, tools).
  static Result<Database> open_at(const std::filesystem::path& file);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  sqlite::Connection& connection() { return connection_; }
  const std::filesystem::path& file_path() const { return file_path_; }

  Status set_schema_version(int version);

  // ---- Library queries (db_library.cpp) ----
  // (declarations of the library query methods go here)



  // ---- Device and job rows (db_jobs.cpp) ----
  // (declarations of the device and job row methods go here)



  // ---- end of query sections ----

 private:
  Database(sqlite::Connection connection, std::filesystem::path file_path)
      : connection_(std::move(connection)), file_path_(std::move(file_path)) {}
  sqlite::Connection connection_;
  std::filesystem::path file_path_;
};

// Where open() puts the file.
std::filesystem::path default_database_path();

}  // namespace velquin::db
