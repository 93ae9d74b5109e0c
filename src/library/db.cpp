#include "library/db.h"

#include <sys/stat.h>

#include "common/paths.h"

namespace velquin::db {

std::filesystem::path default_database_path() { return paths::app_data_dir() / "library.db"; }

Result<Database> Database::open() { return open_at(default_database_path()); }

Result<Database> Database::open_at(const std::filesystem::path& file) {
  // Best effort: a missing folder makes the open below fail with SQLite's text.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  auto connection = sqlite::Connection::open(
      file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return Err(connection.error());
  // Schema and migrations: to be completed.
  return Database(std::move(*connection), file);
}

Status Database::set_schema_version(int version) {
  return sqlite::execute(connection_, "UPDATE schema_version SET version = ?1", static_cast<int64_t>(version));
}

}  // namespace velquin::db
