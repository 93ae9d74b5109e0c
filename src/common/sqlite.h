#pragma once
// A thin SQLite wrapper: statements prepared per call (or once per
// connection, from its cache), numbered binds, and strict column readers. A reader checks the column's storage class before
// converting (sqlite3_column_int64 silently turns "abc" into 0), range-checks
// 32-bit fields, and takes text only when it is TEXT and valid UTF-8. Errors
// are SQLite's own texts ("FOREIGN KEY constraint failed") or name the column
// position that failed.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace velquin::sqlite {

inline constexpr const char* kNoRowsText = "Query returned no rows";

class Statement;
class CachedStatement;

class Connection {
 public:
  // flags as for sqlite3_open_v2.
  static Result<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

  // Runs one or more statements separated by ";" (no binds).
  Status exec(std::string_view sql);

  Result<Statement> prepare(std::string_view sql);

  // The statement for sql from this connection's cache, prepared on its first
  // use (a failed prepare is not kept, so it is tried again next time). The
  // handle resets the statement when it goes, so no read stays open between
  // uses. One handle per SQL text at a time.
  Result<CachedStatement> prepare_cached(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  // Whether a transaction is open; a failing statement may have rolled it
  // back without a word.
  bool in_transaction() const;
  std::string error_message() const;

  // Number of statements this connection prepared; tests read it to count
  // the statements a method runs.
  uint64_t prepare_count() const { return prepare_count_; }

 private:
  struct StatementCache;
  struct CacheDeleter {
    void operator()(StatementCache* cache) const;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  uint64_t prepare_count_ = 0;
  std::unique_ptr<StatementCache, CacheDeleter> cache_;
};

// Binding values: integers, text (bound with its length), optionals (NULL when
// empty) and nullptr.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return stmt_; }

  Status bind(int index, int64_t value);
  Status bind(int index, int32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Status bind(int index, double value);
  Status bind(int index, std::string_view value);
  Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Status bind(int index, std::nullptr_t);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Binds ?1, ?2, ... in order.
  template <class... Args>
  Status bind_all(const Args&... args) {
    int index = 0;
    Status status = Ok();
    ((status = status ? bind(++index, args) : status), ...);
    return status;
  }

  // true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Status run();
  Status reset();

  int column_count() const;
  bool is_null(int column) const;

  // Strict readers (see the file comment).
  Result<int64_t> read_int64(int column) const;
  Result<int32_t> read_int32(int column) const;
  Result<uint32_t> read_uint32(int column) const;
  Result<std::string> read_text(int column) const;
  // read_text's bytes without a copy, valid until the next step or reset.
  Result<std::string_view> read_text_view(int column) const;
  // The column's bytes as SQLite gives them for any type, unchecked, valid
  // until the next step or reset.
  std::string_view column_bytes(int column) const;
  Result<std::optional<int64_t>> read_optional_int64(int column) const;
  Result<std::optional<int32_t>> read_optional_int32(int column) const;
  Result<std::optional<uint32_t>> read_optional_uint32(int column) const;
  Result<std::optional<std::string>> read_optional_text(int column) const;

  // Generic form: read<int64_t>, read<std::optional<std::string>>, ...
  template <class T>
  Result<T> read(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  std::string column_error(int column, std::string_view expected) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement lent from a connection's cache; reset when the handle goes.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (statement_ != nullptr) (void)statement_->reset();  // its user saw the last step's error
  }

  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  friend class Connection;
  explicit CachedStatement(Statement* statement) : statement_(statement) {}
  Statement* statement_;
};

template <>
inline Result<int64_t> Statement::read<int64_t>(int c) const {
  return read_int64(c);
}
template <>
inline Result<int32_t> Statement::read<int32_t>(int c) const {
  return read_int32(c);
}
template <>
inline Result<uint32_t> Statement::read<uint32_t>(int c) const {
  return read_uint32(c);
}
template <>
inline Result<std::string> Statement::read<std::string>(int c) const {
  return read_text(c);
}
template <>
inline Result<std::optional<int64_t>> Statement::read<std::optional<int64_t>>(int c) const {
  return read_optional_int64(c);
}
template <>
inline Result<std::optional<int32_t>> Statement::read<std::optional<int32_t>>(int c) const {
  return read_optional_int32(c);
}
template <>
inline Result<std::optional<uint32_t>> Statement::read<std::optional<uint32_t>>(int c) const {
  return read_optional_uint32(c);
}
template <>
inline Result<std::optional<std::string>> Statement::read<std::optional<std::string>>(int c) const {
  return read_optional_text(c);
}

// Reads every row with reader(const Statement&) -> Result<T>. The first bad
// row fails the whole list.
template <class T, class Reader>
Result<std::vector<T>> read_all(Statement& statement, Reader&& reader) {
  std::vector<T> rows;
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return Err(has_row.error());
    if (!*has_row) return rows;
    auto row = reader(static_cast<const Statement&>(statement));
    if (!row) return Err(row.error());
    rows.push_back(std::move(*row));
  }
}

// Reads the first row; further rows are ignored. No row: "Query returned no rows".
template <class T, class Reader>
Result<T> read_first(Statement& statement, Reader&& reader) {
  auto has_row = statement.step();
  if (!has_row) return Err(has_row.error());
  if (!*has_row) return Err(kNoRowsText);
  return reader(static_cast<const Statement&>(statement));
}

// Reads the first row when there is one; further rows are ignored. No row
// gives none; a failure to step or to read the row is an error, so a bad
// stored value is never mistaken for a missing row.
template <class T, class Reader>
Result<std::optional<T>> read_optional_first(Statement& statement, Reader&& reader) {
  auto has_row = statement.step();
  if (!has_row) return Err(has_row.error());
  if (!*has_row) return std::optional<T>();
  auto row = reader(static_cast<const Statement&>(statement));
  if (!row) return Err(row.error());
  return std::optional<T>(std::move(*row));
}

// prepare + bind_all + run.
template <class... Args>
Status execute(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.prepare(sql);
  if (!statement) return Err(statement.error());
  if (auto bound = statement->bind_all(args...); !bound) return bound;
  return statement->run();
}

// prepare + bind_all, ready to step.
template <class... Args>
Result<Statement> prepare_bound(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.prepare(sql);
  if (!statement) return statement;
  if (auto bound = statement->bind_all(args...); !bound) return Err(bound.error());
  return statement;
}

// prepare + bind_all + read_all.
template <class T, class Reader, class... Args>
Result<std::vector<T>> query_all(Connection& connection, std::string_view sql, Reader&& reader, const Args&... args) {
  auto statement = prepare_bound(connection, sql, args...);
  if (!statement) return Err(statement.error());
  return read_all<T>(*statement, reader);
}

// query_all with the connection's cached statement: for the queries a pass
// runs once per album or playlist.
template <class T, class Reader, class... Args>
Result<std::vector<T>> query_all_cached(Connection& connection, std::string_view sql, Reader&& reader,
                                        const Args&... args) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return Err(statement.error());
  if (auto bound = (*statement)->bind_all(args...); !bound) return Err(bound.error());
  return read_all<T>(**statement, reader);
}

// The first row, when there is one, read with the connection's cached
// statement.
template <class T, class Reader, class... Args>
Result<std::optional<T>> query_optional_cached(Connection& connection, std::string_view sql, Reader&& reader,
                                               const Args&... args) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return Err(statement.error());
  if (auto bound = (*statement)->bind_all(args...); !bound) return Err(bound.error());
  return read_optional_first<T>(**statement, reader);
}

// Reads a single value from the first row's first column.
template <class T, class... Args>
Result<T> query_value(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = prepare_bound(connection, sql, args...);
  if (!statement) return Err(statement.error());
  return read_first<T>(*statement, [](const Statement& s) { return s.read<T>(0); });
}

// BEGIN IMMEDIATE ... COMMIT; rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// One read snapshot over many queries: BEGIN (deferred) now, ended when it
// goes. The queries between share one read transaction instead of starting
// and ending one each (in WAL mode, shared-memory locks per query). Nothing
// is begun when a transaction is open already; a failed BEGIN leaves each
// query on its own, as without it.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& connection);
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  ~ReadSnapshot();

 private:
  Connection* connection_ = nullptr;  // set when this snapshot began a transaction
};

// "?1,?2,...,?n" starting at first (no spaces).
std::string placeholders(int count, int first = 1);

// "?,?,...,?" (count marks, no spaces): numbered 1 to count when they are the
// statement's only parameters. For long lists: SQLite looks up the name of
// every numbered parameter ("?NNN") in a list while compiling, which makes
// preparing a statement of thousands of them take quadratic time.
std::string anonymous_placeholders(int count);

}  // namespace velquin::sqlite
