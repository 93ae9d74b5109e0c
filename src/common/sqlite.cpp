/*
 * Runs SQL through SQLite's C interface and turns its result codes into Result values carrying
 * error text. A Connection owns the database handle and hands out Statements, either owned by the
 * caller or lent from a cache keyed by SQL text; a caller binds, steps and then reads columns of
 * the current row. Readers check the stored type before touching the value, because fetching it
 * can convert it. Transaction and ReadSnapshot hold a plain pointer to their Connection, so it
 * must outlive them and must not be moved meanwhile.
 */
#include "common/sqlite.h"

#include <limits>
#include <unordered_map>

#include "common/utf8.h"

namespace velquin::sqlite {
namespace {

// The default covers SQLITE_NULL. The result ends up in column_error's text as the type that was
// found.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and that handle holds the
    // detailed message. It is copied before the close below frees it; with no handle, the text for
    // the bare code has to do.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Err(message);
  }
  return Connection(db);
}

// Keyed by SQL text; the statements stay where they are while the map grows.
struct Connection::StatementCache {
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements;
};

// Defined here because StatementCache is an incomplete type in the header, where a default deleter
// could not destroy it.
void Connection::CacheDeleter::operator()(StatementCache* cache) const { delete cache; }

// The cache travels with the handle its statements were prepared on. The source keeps a null
// handle, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), prepare_count_(other.prepare_count_), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old handle and its cached statements go before the new ones are taken over, or they
    // would leak.
    close();
    db_ = std::exchange(other.db_, nullptr);
    prepare_count_ = other.prepare_count_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements are finalised first: a connection closed with live
  // statements would linger as a zombie.
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec takes no length and reads up to a NUL, which a string_view need not have, hence
  // the copy.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message is SQLite's own allocation: copied first, then released with sqlite3_free, which
    // accepts null.
    std::string error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return Err(error);
  }
  return Ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Failed attempts count too. A hit in prepare_cached does not come through here, so it leaves
  // the count unchanged.
  ++prepare_count_;
  // The length is passed, so sql needs no terminating NUL. With no tail pointer given, just the
  // first statement in the text is compiled and the rest is ignored; exec is the one that takes
  // several.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err(sqlite3_errmsg(db_));
  }
  return Statement(stmt, db_);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_.reset(new StatementCache);
  auto& statements = cache_->statements;
  // The key is the exact text: two queries differing in one space get two statements.
  auto found = statements.find(std::string(sql));
  if (found == statements.end()) {
    auto prepared = prepare(sql);
    if (!prepared) return Err(prepared.error());
    found = statements.emplace(std::string(sql), std::make_unique<Statement>(std::move(*prepared))).first;
  }
  // The handle points into the cache, so it must be gone before this connection is closed. A
  // second handle for the same text would share the same cursor and bindings.
  return CachedStatement(found->second.get());
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off exactly while an explicit transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalising a null statement does nothing, so a default-constructed or moved-from target
    // needs no check.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// sqlite3_errmsg describes the latest call on the connection, so it must be read right after the
// failing bind, before another call replaces it.
static Status bind_result(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return Err(sqlite3_errmsg(db));
  return Ok();
}

Status Statement::bind(int index, int64_t value) { return bind_result(db_, sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::bind(int index, double value) { return bind_result(db_, sqlite3_bind_double(stmt_, index, value)); }
Status Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before the statement is stepped.
  return bind_result(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind(int index, std::nullptr_t) { return bind_result(db_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Anything but a row or completion is a failure, a busy database or a broken constraint
  // included.
  return Err(sqlite3_errmsg(db_));
}

Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return Err(row.error());
    if (!*row) return Ok();
  }
}

Status Statement::reset() {
  // sqlite3_reset returns the last step's error again, which step has already reported, so it is
  // dropped here. Resetting keeps the bindings; without the clear, a cached statement would carry
  // old values into its next use.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  return Ok();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// For text in an integer column this gives, for example, "Invalid value in column 2 (year):
// expected integer, found text". Columns count from 0.
std::string Statement::column_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(stmt_, column);
  std::string message = "Invalid value in column " + std::to_string(column);
  if (name != nullptr) message += std::string(" (") + name + ")";
  message += ": expected ";
  message += expected;
  message += ", found ";
  message += storage_class_name(sqlite3_column_type(stmt_, column));
  return message;
}

Result<int64_t> Statement::read_int64(int column) const {
  // NULL fails here as well; a column that may be NULL needs the optional reader.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return Err(column_error(column, "integer"));
  return sqlite3_column_int64(stmt_, column);
}

Result<int32_t> Statement::read_int32(int column) const {
  auto value = read_int64(column);
  if (!value) return Err(value.error());
  // The range is checked on the 64-bit value, before narrowing could wrap it: 3000000000 is
  // refused here but accepted by read_uint32.
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return Err("Invalid value in column " + std::to_string(column) + ": " + std::to_string(*value) +
               " is out of range for a 32-bit signed integer");
  }
  return static_cast<int32_t>(*value);
}

Result<uint32_t> Statement::read_uint32(int column) const {
  auto value = read_int64(column);
  if (!value) return Err(value.error());
  // A stored -1 is an error rather than 4294967295.
  if (*value < 0 || *value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return Err("Invalid value in column " + std::to_string(column) + ": " + std::to_string(*value) +
               " is out of range for a 32-bit unsigned integer");
  }
  return static_cast<uint32_t>(*value);
}

std::string_view Statement::column_bytes(int column) const {
  // The text call must come first: it may convert the value, and the byte count then describes the
  // converted form. An integer 42 gives "42" and size 2; NULL gives a null pointer and size 0,
  // hence the empty view.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<std::string_view> Statement::read_text_view(int column) const {
  // The type is tested before column_bytes, since its conversion would turn a number into text and
  // leave the type undefined.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return Err(column_error(column, "text"));
  const std::string_view text = column_bytes(column);
  // SQLite stores TEXT bytes without checking their encoding, so a bad sequence can surface here.
  if (!utf8::is_valid(text)) {
    return Err("Invalid value in column " + std::to_string(column) + ": text is not valid UTF-8");
  }
  return text;
}

Result<std::string> Statement::read_text(int column) const {
  auto text = read_text_view(column);
  if (!text) return Err(text.error());
  return std::string(*text);
}

// NULL is tested first because the plain readers refuse it. A value of the wrong type or range
// still fails, so it never passes for an empty optional.
template <class T, class Reader>
static Result<std::optional<T>> read_optional(const Statement& s, int column, Reader reader) {
  if (s.is_null(column)) return std::optional<T>();
  auto value = reader(column);
  if (!value) return Err(value.error());
  return std::optional<T>(std::move(*value));
}

Result<std::optional<int64_t>> Statement::read_optional_int64(int column) const {
  return read_optional<int64_t>(*this, column, [this](int c) { return read_int64(c); });
}
Result<std::optional<int32_t>> Statement::read_optional_int32(int column) const {
  return read_optional<int32_t>(*this, column, [this](int c) { return read_int32(c); });
}
Result<std::optional<uint32_t>> Statement::read_optional_uint32(int column) const {
  return read_optional<uint32_t>(*this, column, [this](int c) { return read_uint32(c); });
}
Result<std::optional<std::string>> Statement::read_optional_text(int column) const {
  return read_optional<std::string>(*this, column, [this](int c) { return read_text(c); });
}

Result<Transaction> Transaction::begin(Connection& connection) {
  // IMMEDIATE takes the write lock now, so a busy database fails here and not halfway through the
  // work. BEGIN also fails if a transaction is already open.
  if (auto status = connection.exec("BEGIN IMMEDIATE"); !status) return Err(status.error());
  return Transaction(&connection);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (connection_ == nullptr) return Err("transaction already finished");
  auto status = connection_->exec("COMMIT");
  if (!status) {
    // A failed COMMIT, on a busy database for instance, can leave the transaction open. The status
    // already holds its own copy of the error text, so the rollback cannot overwrite it.
    rollback();
    return status;
  }
  connection_ = nullptr;
  return Ok();
}

void Transaction::rollback() {
  if (connection_ == nullptr) return;
  // A failed statement may already have rolled the transaction back (RAISE
  // (ROLLBACK), SQLITE_FULL); only roll back when one is still open.
  if (sqlite3_get_autocommit(connection_->handle()) == 0) {
    (void)connection_->exec("ROLLBACK");
  }
  connection_ = nullptr;
}

ReadSnapshot::ReadSnapshot(Connection& connection) {
  // SQLite does not nest BEGIN. With connection_ left null, the destructor leaves the outer
  // transaction to its owner.
  if (sqlite3_get_autocommit(connection.handle()) == 0) return;
  if (connection.exec("BEGIN")) connection_ = &connection;
}

ReadSnapshot::~ReadSnapshot() {
  // The second test covers a transaction that was ended by something else in the meantime.
  if (connection_ == nullptr || sqlite3_get_autocommit(connection_->handle()) != 0) return;
  // Only reads ran: ending the transaction either way writes nothing.
  if (!connection_->exec("COMMIT")) (void)connection_->exec("ROLLBACK");
}

// placeholders(3, 4) gives "?4,?5,?6"; a count of 0 or less gives an empty text.
std::string placeholders(int count, int first) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += '?';
    text += std::to_string(first + i);
  }
  return text;
}

std::string anonymous_placeholders(int count) {
  if (count <= 0) return {};
  // n marks need n - 1 commas: for 3 the text starts as five commas, and positions 0, 2 and 4
  // become "?". The check above keeps a count of 0 from wrapping the unsigned length.
  std::string text(static_cast<std::size_t>(count) * 2 - 1, ',');
  for (std::size_t i = 0; i < text.size(); i += 2) text[i] = '?';
  return text;
}

}  // namespace velquin::sqlite
