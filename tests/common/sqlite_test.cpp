/*
 * Checks the SQLite wrapper against real databases: in-memory ones for value conversion, binding,
 * statement caching and error texts, and files on disk for transactions and snapshots. Most tests
 * create a table, run statements through the query helpers and compare the Result's value or its
 * error text. The caching tests also read the connection's prepare counter, and the transaction
 * tests depend on guards going out of scope at a chosen point between two row counts.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>

#include "support/temp_env.h"

namespace velquin::sqlite {
namespace {

// Each open of ":memory:" gives a new, empty database that lives as long as its connection, so no
// test sees another's tables.
Connection memory_db() {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection) << connection.error();
  return std::move(*connection);
}

// The expression is selected without a table, so no column affinity converts it and the reader
// meets the storage class of the literal itself.
template <class T>
Result<T> read_expression(Connection& db, const std::string& expression) {
  return query_value<T>(db, "SELECT " + expression);
}

TEST(SqliteReaders, ConvertOnlyMatchingStorageClasses) {
  Connection db = memory_db();
  const struct {
    const char* expression;
    const char* error;  // nullptr: reads
  } int64_cases[] = {
      {"9223372036854775807", nullptr},
      {"5.5", "column 0"},
      {"5.0", "column 0"},  // a REAL stays REAL outside an INTEGER column
      {"'5'", "column 0"},
      {"'abc'", "column 0"},
      {"NULL", "column 0"},
      {"x'05'", "column 0"},
  };
  for (const auto& c : int64_cases) {
    auto value = read_expression<int64_t>(db, c.expression);
    EXPECT_EQ(value.has_value(), c.error == nullptr) << c.expression;
    // The text is compared only for a failure that was expected; a wrong outcome has already been
    // reported by the check above.
    if (!value && c.error) {
      EXPECT_NE(value.error().find(c.error), std::string::npos) << value.error();
    }
  }

  const struct {
    const char* expression;
    bool int32_ok;
    // The values sit on both sides of each limit: 2147483647 fits both types, 2147483648 only
    // uint32_t, and 4294967296 neither.
    bool uint32_ok;
  } range_cases[] = {
      {"-2147483648", true, false}, {"2147483647", true, true},  {"-2147483649", false, false},
      {"2147483648", false, true},  {"4294967295", false, true}, {"4294967296", false, false},
      {"-1", true, false},          {"0", true, true},
  };
  for (const auto& c : range_cases) {
    EXPECT_EQ(read_expression<int32_t>(db, c.expression).has_value(), c.int32_ok) << c.expression;
    EXPECT_EQ(read_expression<uint32_t>(db, c.expression).has_value(), c.uint32_ok) << c.expression;
  }

  const struct {
    const char* expression;
    // CAST relabels a blob's bytes as TEXT without checking them, so x'ff' and x'c0af' have the
    // right storage class and must be refused for their invalid UTF-8 alone.
    bool ok;
  } text_cases[] = {
      {"'caf\xC3\xA9'", true},
      {"''", true},
      {"NULL", false},
      {"x'41'", false},
      {"7", false},
      {"CAST(x'ff' AS TEXT)", false},
      {"CAST(x'c0af' AS TEXT)", false},
  };
  for (const auto& c : text_cases) {
    EXPECT_EQ(read_expression<std::string>(db, c.expression).has_value(), c.ok) << c.expression;
  }

  // Optionals take NULL as absent and otherwise follow the plain rules.
  auto absent = read_expression<std::optional<std::string>>(db, "NULL");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // Only NULL reads as absent: 3000000000 is above 2147483647, so it must stay an error and not
  // become an empty optional.
  EXPECT_FALSE(read_expression<std::optional<int32_t>>(db, "3000000000"));
  EXPECT_FALSE(read_expression<std::optional<std::string>>(db, "x'41'"));
  auto present = read_expression<std::optional<int64_t>>(db, "0");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, std::optional<int64_t>(0));
}

TEST(SqliteStatements, BindByNumberWithTextLength) {
  Connection db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (a TEXT, b INTEGER, c TEXT)"));
  // The explicit length keeps all three bytes; built from the literal alone, the string would end
  // at the NUL and hold just "x".
  const std::string with_nul("x\0y", 3);
  // The columns are listed in reverse of the arguments, so ?1 must reach a, ?2 must reach b and ?3
  // must reach c. Binding by order of appearance would put the text in c and NULL in a.
  ASSERT_TRUE(
      execute(db, "INSERT INTO t (c, b, a) VALUES (?3, ?2, ?1)", with_nul, int64_t{-7}, std::optional<std::string>()));
  EXPECT_EQ(db.changes(), 1);
  EXPECT_EQ(db.last_insert_rowid(), 1);
  auto a = query_value<std::string>(db, "SELECT a FROM t");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, with_nul);
  // On TEXT, length() stops counting at the first NUL and would answer 1; on a BLOB it counts
  // bytes, so 3 shows the whole string was stored.
  auto bytes = query_value<int64_t>(db, "SELECT length(CAST(a AS BLOB)) FROM t");
  EXPECT_EQ(bytes.value_or(0), 3);
  auto c = query_value<std::optional<std::string>>(db, "SELECT c FROM t WHERE b = ?1", int32_t{-7});
  ASSERT_TRUE(c) << c.error();
  EXPECT_FALSE(c->has_value());
  EXPECT_EQ(placeholders(3), "?1,?2,?3");
  EXPECT_EQ(placeholders(2, 4), "?4,?5");
}

TEST(SqliteStatements, CachedStatementsArePreparedOnceAndResetWhenLent) {
  Connection db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  // Taken after the setup, so the differences below count only the statements under test.
  const uint64_t before = db.prepare_count();
  const char* sql = "SELECT x FROM t WHERE x >= ?1 ORDER BY x";
  auto read = [](const Statement& row) { return row.read_int64(0); };
  EXPECT_EQ(query_all_cached<int64_t>(db, sql, read, int64_t{2}), (std::vector<int64_t>{2, 3}));
  // The same text runs with a new value; a binding left from the call before would give {2, 3}
  // again.
  EXPECT_EQ(query_all_cached<int64_t>(db, sql, read, int64_t{1}), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(db.prepare_count() - before, 1u);

  // A handle dropped after its first row leaves no read open: the write
  // that follows is not blocked, and the next use starts from the top.
  {
    auto lent = db.prepare_cached(sql);
    ASSERT_TRUE(lent) << lent.error();
    ASSERT_TRUE((*lent)->bind(1, int64_t{1}));
    ASSERT_EQ((*lent)->step(), Result<bool>(true));
    // Stepped once and neither finished nor reset, the statement still has a read open, so the end
    // of this block has something to close.
    EXPECT_TRUE(sqlite3_stmt_busy((*lent)->handle()));
  }
  // SQLite refuses DROP TABLE while a SELECT on the same connection is unfinished, so success
  // shows the handle was reset. The new table also makes the cached statement run across a schema
  // change.
  ASSERT_TRUE(db.exec("DROP TABLE t; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)"));
  EXPECT_EQ(query_optional_cached<int64_t>(db, sql, read, int64_t{0}), Result<std::optional<int64_t>>(7));

  // A statement that does not prepare is not kept: each use tries again.
  const uint64_t failing = db.prepare_count();
  auto bad = query_all_cached<int64_t>(db, "SELEC 1", read);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEC\": syntax error");
  EXPECT_FALSE(db.prepare_cached("SELEC 1"));
  EXPECT_EQ(db.prepare_count() - failing, 2u);
}

TEST(SqliteStatements, ErrorsAreSqliteTextsAndPreparesAreCounted) {
  Connection db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER UNIQUE)"));
  // The three prepares counted from here are two inserts and one syntax error: the duplicate row
  // prepares well and fails only when it runs, and execute prepares its text anew each time.
  const uint64_t before = db.prepare_count();
  ASSERT_TRUE(execute(db, "INSERT INTO t VALUES (?1)", int64_t{1}));
  auto duplicate = execute(db, "INSERT INTO t VALUES (?1)", int64_t{1});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: t.x");
  auto bad_sql = db.prepare("SELEC 1");
  ASSERT_FALSE(bad_sql);
  EXPECT_EQ(bad_sql.error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(db.prepare_count() - before, 3u);
  auto none = query_value<int64_t>(db, "SELECT x FROM t WHERE x = 99");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Query returned no rows");
}

TEST(SqliteTransactions, RollBackUnlessCommitted) {
  // Declared before the connection, so it is destroyed after the connection that uses a file
  // inside it.
  testing::TempDir dir;
  auto opened = Connection::open((dir.path() / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened) << opened.error();
  Connection& db = *opened;
  ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER)"));
  // A failed query gives -1, which no real row count can equal.
  auto count = [&] { return query_value<int64_t>(db, "SELECT COUNT(*) FROM t").value_or(-1); };
  {
    // Nothing commits this guard, so leaving the block must undo the insert.
    auto transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction) << transaction.error();
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(transaction->commit());
  }
  EXPECT_EQ(count(), 1);
  // After a rollback from inside SQL the guard must not fail or roll back twice.
  {
    auto transaction = Transaction::begin(db);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2); ROLLBACK;"));
    // The SQL has already ended the transaction, so there is nothing left to commit; the count of
    // 1 below is the row from the block before.
    EXPECT_FALSE(transaction->commit());
  }
  EXPECT_EQ(count(), 1);
  // SQLite does not nest BEGIN, so this succeeds only if no transaction was left open.
  EXPECT_TRUE(Transaction::begin(db)) << "the connection is usable again";
}

// Queries under a snapshot share one read: a write from another connection
// in the meantime is not seen until the snapshot goes. Under an open
// transaction the snapshot begins nothing and ends nothing.
TEST(SqliteTransactions, ReadSnapshotHoldsOneReadAndLeavesOpenTransactionsAlone) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "t.db").string();
  auto reader = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(reader) << reader.error();
  // WAL lets the writer commit while the reader keeps its older view; with a rollback journal the
  // reader's lock would stop that commit.
  ASSERT_TRUE(reader->exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER)"));
  auto writer = Connection::open(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer) << writer.error();
  auto count = [&] { return query_value<int64_t>(*reader, "SELECT COUNT(*) FROM t").value_or(-1); };
  {
    ReadSnapshot snapshot(*reader);
    // The reader's view is fixed by this first read at the latest, so the insert that follows must
    // stay hidden from it.
    EXPECT_EQ(count(), 0);
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(count(), 0);
  }
  // Autocommit is nonzero outside a transaction and zero inside one, so this shows that the
  // snapshot closed its own read.
  EXPECT_NE(sqlite3_get_autocommit(reader->handle()), 0);
  EXPECT_EQ(count(), 1);

  auto transaction = Transaction::begin(*reader);
  ASSERT_TRUE(transaction);
  ASSERT_TRUE(reader->exec("INSERT INTO t VALUES (2)"));
  {
    ReadSnapshot inside(*reader);
  }
  EXPECT_EQ(sqlite3_get_autocommit(reader->handle()), 0) << "the outer transaction is still open";
  ASSERT_TRUE(transaction->commit());
  // One row came from the writer and one from this transaction, so the inner snapshot neither
  // committed nor undid the second.
  EXPECT_EQ(count(), 2);
}

}  // namespace
}  // namespace velquin::sqlite
