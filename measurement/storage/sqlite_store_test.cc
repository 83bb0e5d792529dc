/*
 * Exercises APMSqliteStore against real SQLite files under a per-test temporary folder. It covers
 * opening and recovering damaged files, argument and identifier checks, statement caching, typed
 * reads and writes, transactions, savepoints, batches of members, table stamps and schema
 * reconciliation. The SqliteStoreTest fixture supplies the database path and helpers that open the
 * store, seed a three-row table, add batch members and build tables whose commit fails. Many
 * checks read the file through a separate RawDatabase connection, so what was committed is
 * confirmed from outside the store. Case-table tests remove the database folder between cases so
 * each case starts from an empty file.
 */
#include "measurement/storage/sqlite_store.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using storage_test::RawDatabase;

// The localized description is the exact text the tests compare against the store's messages, so
// every message check goes through this one accessor.
std::string describe(const platform::Error& error) { return error.localizedDescription(); }

class SqliteStoreTest : public ::testing::Test {
 protected:
  // The file sits one folder below dir_, so the first open must create the "db" folder too; tests
  // that call remove_all on parent_path() go back to having no database at all.
  fs::path path() const { return dir_ / "db" / "store.sql"; }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void; a failed open records the error's description and returns null, which callers
  // then check with ASSERT_TRUE.
  std::shared_ptr<APMSqliteStore> open() {
    platform::Error error;
    auto store = APMSqliteStore::initWithDatabasePath(path().string(), &error);
    EXPECT_TRUE(store) << error.description();
    return store;
  }

  // A table t(a INTEGER, b TEXT) with three rows.
  std::shared_ptr<APMSqliteStore> openWithRows() {
    // Opens a fresh store at path(); callers that reuse the fixture after remove_all get a new
    // empty database here.
    auto store = open();
    // The table has no key, so an upsert with an `a` already present adds another row; the test
    // that inserts a = 41 once per case counts four such rows at its end.
    EXPECT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER, b TEXT, r REAL)", nullptr));
    // Rows are a = 1, 2, 3 with b = "row1".."row3" and r = i * 0.5, that is 0.5, 1.0 and 1.5,
    // which NumberQueries relies on when it expects max(r) to be 1.5.
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(store->upsertRecord(
          {{"a", Value(i)}, {"b", Value("row" + std::to_string(i))}, {"r", Value(i * 0.5)}}, "t",
          nullptr));
    }
    return store;
  }

  // A batch member that inserts a row with `a`; how its batch ended is added to `told` as
  // "<a>:committed" or "<a>:lost".
  static bool insertAsBatchMember(APMSqliteStore& store, int a, std::vector<std::string>& told,
                                  bool* opened = nullptr) {
    // The store runs the block at once; the ending callback captures `a` by value because it can
    // run later, when the batch commits, after this helper has returned, while `told` must outlive
    // the whole batch.
    return store.performBatchedTransactionWithError(
        nullptr,
        [&] {
          // Table t must already exist; a false result from the upsert makes the member fail.
          return store.upsertRecord({{"a", Value(a)}}, "t", nullptr);
        },
        [&told, a](bool committed) {
          // Every caller reads `told` as an ordered log, so the position of each entry reflects
          // the order in which members heard their batch's end.
          told.push_back(std::to_string(a) + (committed ? ":committed" : ":lost"));
        },
        opened);
  }

  // Tables whose rows make a commit fail: a child row without its parent breaks a deferred
  // foreign key, which SQLite checks only at the commit (and then keeps the transaction open).
  static void addOrphanTables(APMSqliteStore& store) {
    // Foreign-key enforcement is a per-connection setting in SQLite and is ignored inside an open
    // transaction, so each caller runs this helper when no batch or transaction is open.
    ASSERT_TRUE(store.executeSQL("PRAGMA foreign_keys = ON", nullptr));
    ASSERT_TRUE(store.executeSQL("CREATE TABLE parent (id INTEGER PRIMARY KEY)", nullptr));
    // Because the key is deferred, the INSERT of an orphan child itself succeeds; only the COMMIT
    // that closes the transaction reports the violation.
    ASSERT_TRUE(store.executeSQL(
        "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)",
        nullptr));
  }
  // A batch member that stores an orphan child row: the batch's commit will fail. `told` (may be
  // null) hears "child:committed" or "child:lost".
  static bool insertOrphanAsBatchMember(APMSqliteStore& store, int pid,
                                        std::vector<std::string>* told) {
    std::function<void(bool)> done;
    // When `told` is null `done` stays an empty std::function, and that empty callback is what
    // reaches the store.
    if (told != nullptr) {
      done = [told](bool committed) {
        told->push_back(committed ? "child:committed" : "child:lost");
      };
    }
    // pid names a parent id that no test inserts, so every batch holding this member fails at its
    // commit.
    return store.performBatchedTransactionWithError(
        nullptr,
        [&] {
          return store.upsertRecord({{"pid", Value(pid)}}, "child", nullptr);
        },
        std::move(done), nullptr);
  }

  // Each test gets its own fixture instance and so its own folder; every database file the tests
  // open lies under it.
  testing_support::TempDir dir_{"sqlite-store"};
};

// --- Opening and recovery ---

TEST_F(SqliteStoreTest, OpeningCreatesTheMissingFolderAndAnEmptyDatabase) {
  // Checks the precondition that neither the folder nor the file exists, so the open below must
  // create both.
  ASSERT_FALSE(fs::exists(path().parent_path()));
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::exists(path()));
  // The path is reported back exactly as given, unmodified.
  EXPECT_EQ(store->databasePath(), path().string());
  // Later tests pass this handle straight to sqlite3_exec and sqlite3_get_autocommit, acting on
  // the store's own connection behind its back.
  EXPECT_NE(store->sqliteHandle(), nullptr);
}

TEST_F(SqliteStoreTest, EmptyPathIsRefused) {
  platform::Error error;
  // An empty path is refused with code 1, the code every argument check in this file expects;
  // failures that SQLite reports come back with code 3.
  EXPECT_FALSE(APMSqliteStore::initWithDatabasePath("", &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(describe(error), "Received empty database path on init");
}

TEST_F(SqliteStoreTest, AFileThatIsNotADatabaseIsReplacedByAnEmptyOne) {
  fs::create_directories(path().parent_path());
  // Plain text where the database should be, so the first read of the file fails.
  std::ofstream(path()) << "this is not a database file, just some text that is long enough";
  // A stale rollback journal is left beside the file to check that recovery removes it along with
  // the bad file.
  std::ofstream(path().string() + "-journal") << "stale journal";
  // The monitor is created only after the damaged files are written, just before the open whose
  // logging is checked.
  APMScopedMonitor log;
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.logged(34023));
  EXPECT_FALSE(fs::exists(path().string() + "-journal"));
  // An empty sqlite_master means the replacement file holds no tables at all, not even ones the
  // store might create itself.
  auto rows = store->recordsForQuery("SELECT name FROM sqlite_master", {}, nullptr);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(SqliteStoreTest, AFileWithOverwrittenPagesFailsItsCheckAndIsRecreated) {
  {
    auto store = open();
    // The table is created through the store, so the file the damage is applied to is one the
    // store wrote.
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)", nullptr));
    // All 2000 inserts share one transaction; a false from any upsert aborts it and fails the
    // ASSERT.
    ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
      // With 100-byte texts the rows fill far more than seven 4096-byte pages, so the overwritten
      // range lands inside table pages rather than past the end of the file.
      for (int i = 0; i < 2000; ++i) {
        if (!store->upsertRecord({{"a", Value(i)}, {"b", Value(std::string(100, 'x'))}}, "t",
                                 nullptr)) {
          return false;
        }
      }
      return true;
    }));
  }
  // Garbage over the middle of the file: the header still says "SQLite format 3", the b-tree
  // pages do not hold together any more.
  {
    // Opening with in|out and no trunc keeps the file's length and its first bytes, including the
    // header; only the range written below changes.
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    // The write starts at byte 12288 and covers 16384 bytes, so it replaces the fourth through
    // seventh 4096-byte pages.
    file.seekp(4096 * 3);
    std::string junk(4096 * 4, '\xA5');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  APMScopedMonitor log;
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.logged(34023));
  // The call succeeding with false shows that the recreated file holds no table t, as opposed to
  // the lookup failing.
  auto exists = store->tableExists("t", nullptr);
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
}

TEST_F(SqliteStoreTest, ABusyDatabaseIsNeitherOpenedNorDeleted) {
  {
    // The store is released at the closing brace, so only the raw connection below holds the file
    // when the lock is taken.
    auto store = open();
    ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", nullptr));
    ASSERT_TRUE(store->upsertRecord({{"a", Value(7)}}, "t", nullptr));
  }
  RawDatabase other(path());
  // An exclusive transaction on another connection blocks every read by the store, including the
  // one its open needs.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  platform::Error error;
  // Code 3 is a database failure, and isDamageError being false is what keeps the file from being
  // deleted and recreated.
  EXPECT_FALSE(APMSqliteStore::initWithDatabasePath(path().string(), &error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_FALSE(APMSqliteStore::isDamageError(error));
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  // Reading 7 after the other connection commits shows the refused open neither wiped nor replaced
  // the file.
  EXPECT_EQ(other.scalar("SELECT a FROM t"), "7");
}

TEST_F(SqliteStoreTest, AReadOnlyFileIsMadeWritableBeforeOpening) {
  { ASSERT_TRUE(open()); }
  // Clearing every write bit makes the file read-only for its owner before the second open.
  ASSERT_EQ(::chmod(path().c_str(), 0444), 0);
  auto store = open();
  ASSERT_TRUE(store);
  // A successful CREATE TABLE shows the store opened the file for writing, not read-only.
  EXPECT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", nullptr));
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The owner write bit is set again afterwards, so the change of mode stays on the file.
  EXPECT_TRUE(st.st_mode & S_IWUSR);
}

TEST_F(SqliteStoreTest, CloseAndDeleteRemovesTheFileAndItsJournals) {
  auto store = open();
  ASSERT_TRUE(store);
  // The -wal and -shm files are made by the test, not by SQLite, to check that closing removes
  // whatever siblings exist.
  std::ofstream(path().string() + "-wal") << "x";
  std::ofstream(path().string() + "-shm") << "x";
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(fs::exists(path().string() + "-wal"));
  EXPECT_FALSE(fs::exists(path().string() + "-shm"));
  // A missing file counts as deleted; a closed store refuses work.
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  platform::Error error;
  // After closeAndDeleteDatabase the same store object still exists but every call fails with this
  // message.
  EXPECT_FALSE(store->executeSQL("SELECT 1", &error));
  EXPECT_EQ(describe(error), "Execute SQL failed. Database not open.");
}

// --- Argument checks ---

struct ArgumentCase {
  // Labels the case in failure output.
  const char* name;
  // Wraps one store call; calls that return an optional are reduced to has_value() so every case
  // fits one bool-returning signature.
  std::function<bool(APMSqliteStore&, platform::Error*)> call;
  // The exact description the refused call must leave in its error.
  const char* message;
};

// All cases share one store holding three rows, and the final raw count checks that no refused
// call changed them.
TEST_F(SqliteStoreTest, EmptyArgumentsAreRefusedWithTheirMessages) {
  auto store = openWithRows();
  // Shared condition value for the two cases that capture by reference.
  const Value one(1);
  // Each case passes an empty, duplicate or malformed argument and nothing else wrong, so the
  // message isolates which check fired.
  const std::vector<ArgumentCase> cases = {
      {"ensure table",
       [](auto& s, auto* e) {
         return s.ensureTableWithName("", {{"a", "TEXT"}}, {}, e);
       },
       "Received empty table name for ensure table"},
      {"ensure table columns",
       [](auto& s, auto* e) { return s.ensureTableWithName("x", {}, {}, e); },
       "Received empty elementary column info for ensure table"},
      {"ensure schema",
       [](auto& s, auto* e) {
         return s.ensureSchemaOfTableWithName("", {{"a", "TEXT"}}, {}, e);
       },
       "Received empty table name for ensure table schema"},
      {"ensure schema columns",
       [](auto& s, auto* e) { return s.ensureSchemaOfTableWithName("t", {}, {}, e); },
       "Received empty column info for ensure table schema"},
      {"create sql",
       [](auto& s, auto* e) { return s.ensureTableWithNameCreateSQL("x", "", {"a"}, {}, e); },
       "Received empty create statement for ensure table"},
      {"exists", [](auto& s, auto* e) { return s.tableExists("", e).has_value(); },
       "Received empty table name for table exists"},
      {"drop", [](auto& s, auto* e) { return s.dropTableWithName("", e); },
       "Received empty table name for drop table"},
      {"rename same", [](auto& s, auto* e) { return s.renameTable("t", "t", e); },
       "Received duplicate name for rename table"},
      {"copy", [](auto& s, auto* e) { return s.copyContentsFromTable("", "t", e); },
       "Received empty source name for copy table"},
      {"empty copy", [](auto& s, auto* e) { return s.createEmptyTable("t", "t", e); },
       "Received duplicate name for create empty copy"},
      {"columns", [](auto& s, auto* e) { return s.columnsForTableWithName("", e).has_value(); },
       "Received empty table name for get columns"},
      {"upsert record", [](auto& s, auto* e) { return s.upsertRecord({}, "t", e); },
       "Received empty record for upsert"},
      {"upsert table",
       [](auto& s, auto* e) {
         // The same upsert with a valid record fails on the empty table name alone.
         return s.upsertRecord({{"a", Value(1)}}, "", e);
       },
       "Received empty table name for upsert"},
      {"update column",
       [&](auto& s, auto* e) {
         return s.updateRecord({{"a", Value(1)}}, "t", "", one, e);
       },
       "Empty column name for update"},
      {"increase condition",
       [](auto& s, auto* e) { return s.increaseColumn("a", 1, "t", "", {}, e); },
       "Empty condition for increase column"},
      {"delete record",
       [&](auto& s, auto* e) { return s.deleteRecordFromTableWithName("t", "", one, e); },
       "Received empty column for delete record"},
      {"delete records",
       [](auto& s, auto* e) {
         return s.deleteRecordsFromTableWithName("t", "", {}, e).has_value();
       },
       "Received empty condition for delete record"},
      {"query", [](auto& s, auto* e) { return s.recordsForQuery("", {}, e).has_value(); },
       "Received empty query for records for query"},
      {"number", [](auto& s, auto* e) { return s.numberForQuery("", {}, e).has_value(); },
       "Received empty query to get numeric result"},
      {"execute", [](auto& s, auto* e) { return s.executeSQL("", e); },
       "Received empty SQL string to execute"},
      {"transaction", [](auto& s, auto* e) { return s.performTransactionWithError(e, nullptr); },
       "Received nil transaction block"},
      {"identifier",
       [](auto& s, auto* e) {
         // A table name carrying a semicolon and a second statement is refused as an identifier
         // instead of being spliced into SQL; the row count of 3 at the end shows t was never
         // dropped.
         return s.upsertRecord({{"a", Value(1)}}, "t; DROP TABLE t", e);
       },
       "Invalid column or table name"},
      {"column identifier",
       [](auto& s, auto* e) {
         // Column names are checked the same way, so a name that would close the column list and
         // start other SQL is refused.
         return s.upsertRecord({{"a) VALUES (1); --", Value(1)}}, "t", e);
       },
       "Invalid column or table name"},
  };
  for (const ArgumentCase& c : cases) {
    // A fresh Error per case, so a message left by an earlier case can never satisfy a later
    // check.
    platform::Error error;
    EXPECT_FALSE(c.call(*store, &error)) << c.name;
    EXPECT_EQ(error.code(), 1) << c.name;
    EXPECT_EQ(describe(error), c.message) << c.name;
  }
  // A second connection confirms the three seeded rows are all still in the file.
  RawDatabase raw(path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t"), "3");
}

// --- Statements ---

TEST_F(SqliteStoreTest, OnlyOneStatementIsAcceptedPerCall) {
  auto store = open();
  platform::Error error;
  // A single trailing semicolon still counts as one statement.
  EXPECT_TRUE(store->executeSQL("CREATE TABLE a (x INTEGER);", &error)) << describe(error);
  // A semicolon followed only by a space counts as more than one statement, so table b is not
  // created.
  EXPECT_FALSE(store->executeSQL("CREATE TABLE b (x INTEGER); ", &error));
  EXPECT_EQ(describe(error), "Query contained more than one SQL statement.");
  // A text with two statements is refused before the first one runs: c is not created and a is not
  // dropped.
  EXPECT_FALSE(store->executeSQL("CREATE TABLE c (x INTEGER); DROP TABLE a", &error));
  EXPECT_EQ(*store->tableExists("a", nullptr), true);
  EXPECT_EQ(*store->tableExists("c", nullptr), false);
}

TEST_F(SqliteStoreTest, ParameterisedTextsAreCachedAndTextsWithEmbeddedWhereAreNot) {
  auto store = openWithRows();
  // The count taken after setup, so only the statements prepared below are compared.
  size_t before = store->cachedStatementCount();
  for (int i = 0; i < 3; ++i) {
    // Three runs of the same parameterised text add one cache entry between them.
    ASSERT_TRUE(store->recordsForQuery("SELECT b FROM t WHERE a = ?", {Value(1)}, nullptr));
    // A value written into the WHERE clause is prepared each time and not kept, so three runs add
    // nothing; the total rises by exactly 1, not 2 or 6.
    ASSERT_TRUE(store->recordsForQuery("SELECT b FROM t WHERE a = 2", {}, nullptr));
  }
  EXPECT_EQ(store->cachedStatementCount(), before + 1);
  platform::Error error;
  // A text with a ? placeholder and no parameters is refused with its own message rather than run
  // with nothing bound.
  EXPECT_FALSE(store->recordsForQuery("SELECT b FROM t WHERE b = ?", {}, &error));
  EXPECT_EQ(describe(error), "Received empty parameters");
}

TEST_F(SqliteStoreTest, AFilterMayRunTheSameQueryAgain) {
  auto store = openWithRows();
  // The outer and inner calls use one identical text, so the filter re-enters the query while the
  // outer one is still stepping through its rows.
  const char* query = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  size_t inner = 0;
  auto rows =
      store->recordsForQuery(query, {Value(1)}, nullptr, [&](size_t, const APMSqliteStore::Row&) {
        // Each inner run with a >= 2 returns rows 2 and 3; over three outer rows that adds up to
        // 6.
        inner += store->recordsForQuery(query, {Value(2)}, nullptr)->size();
        return true;
      });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(inner, 6u);
  // After the nested use the same text still runs correctly: a >= 3 yields the single row 3.
  EXPECT_EQ(store->recordsForQuery(query, {Value(3)}, nullptr)->size(), 1u);
}

TEST_F(SqliteStoreTest, ValuesKeepTheirKindThroughAWriteAndARead) {
  auto store = open();
  // Columns other than k have no declared type, so SQLite stores each value with the kind it was
  // bound as.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE v (k INTEGER, i, d, s, b, n, t)", nullptr));
  // The string's length is given explicitly so the NUL stays in the middle; a round trip that
  // stopped at the first NUL would return just "a".
  std::string withNul("a\0b", 3);
  // -9007199254740993 is one less than -(2^53), so it has no exact double; reading it back
  // unchanged shows integers do not pass through floating point.
  ASSERT_TRUE(store->upsertRecord({{"k", Value(1)},
                                   {"i", Value(int64_t{-9007199254740993})},
                                   {"d", Value(2.5)},
                                   {"s", Value(withNul)},
                                   {"b", Value(platform::Value::Data{0, 1, 255})},
                                   {"n", Value(nullptr)},
                                   {"t", Value(true)}},
                                  "v", nullptr));
  // An empty Data value is written for b in the second row.
  ASSERT_TRUE(
      store->upsertRecord({{"k", Value(2)}, {"b", Value(platform::Value::Data{})}}, "v", nullptr));
  APMScopedMonitor log;
  auto rows = store->recordsForQuery("SELECT * FROM v ORDER BY k", {}, nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& row = (*rows)[0];
  // Each read-back value is compared with the exact Value written, kind included.
  EXPECT_EQ(row.at("i"), Value(int64_t{-9007199254740993}));
  EXPECT_EQ(row.at("d"), Value(2.5));
  EXPECT_EQ(row.at("s"), Value(withNul));
  EXPECT_EQ(row.at("b"), Value(platform::Value::Data{0, 1, 255}));
  EXPECT_EQ(row.at("n"), Value(nullptr));
  // A true written through SQLite comes back as the integer 1; there is no boolean kind on the way
  // out.
  EXPECT_EQ(row.at("t"), Value(1));
  // A zero-length BLOB has no value: the column is left out of its row.
  EXPECT_EQ((*rows)[1].count("b"), 0u);
  // The read of the row holding the zero-length BLOB is what the monitor is set up to see.
  EXPECT_TRUE(log.logged(34004));
}

TEST_F(SqliteStoreTest, AnUpsertWithAnUnsupportedValueWritesNothingAndSetsNoError) {
  auto store = openWithRows();
  APMScopedMonitor log;
  platform::Error error;
  // A Dictionary value cannot be bound, so the upsert fails before writing anything.
  EXPECT_FALSE(store->upsertRecord(
      {{"a", Value(9)}, {"b", Value(platform::Value::Dictionary{{"x", Value(1)}})}}, "t", &error));
  EXPECT_TRUE(log.logged(34020));
  // The upsert reports the failure by logging only; the Error is left unset, which the next call
  // relies on when it reuses the same Error.
  EXPECT_FALSE(APMStorageErrorIsSet(error));
  // An Array value is refused by updateRecord too, but this path sets the error message checked
  // below.
  EXPECT_FALSE(
      store->updateRecord({{"b", Value(platform::Value::Array{})}}, "t", "a", Value(1), &error));
  EXPECT_TRUE(log.logged(34021));
  EXPECT_EQ(describe(error), "Failed to bind parameter of unexpected type to update statement");
  // Three rows remain, so neither the refused upsert of 9 nor the refused update changed the
  // table.
  EXPECT_EQ(*store->rowCountForTableWithName("t", nullptr), 3);
}

// --- Queries ---

TEST_F(SqliteStoreTest, RecordsQueryMustBeginWithSelect) {
  auto store = openWithRows();
  // Each query is paired with whether both query methods should accept it.
  struct Case {
    const char* query;
    bool accepted;
  } cases[] = {
      {"select a FROM t", true},   {"SeLeCt a FROM t", true},
      {" SELECT a FROM t", false}, {"WITH x AS (SELECT a FROM t) SELECT * FROM x", false},
      {"DELETE FROM t", false},
  };
  // The same cases go through recordsForQuery and visitRowsForQuery, showing both apply the same
  // check.
  for (const Case& c : cases) {
    platform::Error error;
    auto rows = store->recordsForQuery(c.query, {}, &error);
    EXPECT_EQ(rows.has_value(), c.accepted) << c.query;
    if (!c.accepted) {
      EXPECT_EQ(describe(error), "Received invalid select query") << c.query;
    }
    // A separate Error for the visit, so the first call's message cannot satisfy the second check.
    platform::Error visitError;
    // The visit callback accepts every row; only the query text decides the outcome.
    EXPECT_EQ(
        store->visitRowsForQuery(c.query, {}, &visitError, [](sqlite3_stmt*) { return true; }),
        c.accepted)
        << c.query;
    if (!c.accepted) {
      EXPECT_EQ(describe(visitError), "Received invalid select query") << c.query;
    }
  }
  // The DELETE case was refused before running, so all three rows are still present.
  EXPECT_EQ(*store->rowCountForTableWithName("t", nullptr), 3);
}

TEST_F(SqliteStoreTest, TheFilterDecidesRowByRow) {
  auto store = openWithRows();
  std::vector<size_t> indexes;
  // The filter sees each row with its 0-based index and decides whether to keep it.
  auto firstTwo = store->recordsForQuery("SELECT a FROM t ORDER BY a", {}, nullptr,
                                         [&](size_t index, const APMSqliteStore::Row& row) {
                                           indexes.push_back(index);
                                           // Rejecting the row with a = 3 drops just that row; the
                                           // recorded indexes 0, 1, 2 show the filter was still
                                           // called for every row.
                                           return row.at("a") != Value(3);
                                         });
  ASSERT_TRUE(firstTwo);
  EXPECT_EQ(firstTwo->size(), 2u);
  EXPECT_EQ(indexes, (std::vector<size_t>{0, 1, 2}));

  APMScopedMonitor log;
  // A filter that rejects everything produces an empty result, not a failure.
  auto none = store->recordsForQuery("SELECT a FROM t", {}, nullptr,
                                     [](size_t, const APMSqliteStore::Row&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(log.logged(34005));

  // A query that matches nothing also yields an empty result and not a failure.
  auto empty = store->recordsForQuery("SELECT a FROM t WHERE a > ?", {Value(10)}, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A visit sees the rows where the statement holds them and ends when it returns false.
  std::vector<int64_t> seen;
  // The visitor reads the column straight from the statement with sqlite3_column_int64, without
  // building a Row.
  EXPECT_TRUE(store->visitRowsForQuery("SELECT a FROM t WHERE a > ? ORDER BY a", {Value(0)},
                                       nullptr, [&](sqlite3_stmt* statement) {
                                         seen.push_back(sqlite3_column_int64(statement, 0));
                                         // Returns true after the first row and false after the
                                         // second, so only a = 1 and 2 are seen although three
                                         // rows match.
                                         return seen.size() < 2;
                                       }));
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  platform::Error error;
  // A null visitor is refused with its own message.
  EXPECT_FALSE(store->visitRowsForQuery("SELECT a FROM t", {}, &error, nullptr));
  EXPECT_EQ(describe(error), "Received empty filter for selecting records");
}

TEST_F(SqliteStoreTest, AReadThatFailsIsAnErrorNotAnEmptyResult) {
  auto store = openWithRows();
  RawDatabase other(path());
  // While the other connection holds an exclusive transaction, the store cannot read the file at
  // all.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  // The pending insert of 4 is never committed, which the final count of 3 confirms after the
  // rollback.
  ASSERT_EQ(other.exec("INSERT INTO t (a) VALUES (4)"), SQLITE_OK);
  platform::Error error;
  // The blocked read returns no result rather than an empty list, so a caller cannot mistake it
  // for a table without rows.
  EXPECT_FALSE(store->recordsForQuery("SELECT a FROM t", {}, &error));
  EXPECT_EQ(error.code(), 3);
  // A read blocked by a lock is not damage, so nothing would lead to the file being replaced.
  EXPECT_FALSE(APMSqliteStore::isDamageError(error));
  platform::Error visitError;
  EXPECT_FALSE(store->visitRowsForQuery("SELECT a FROM t", {}, &visitError,
                                        [](sqlite3_stmt*) { return true; }));
  EXPECT_EQ(visitError.code(), 3);
  ASSERT_EQ(other.exec("ROLLBACK"), SQLITE_OK);
  // Once the lock is released the same query works again and sees only the three committed rows.
  EXPECT_EQ(store->recordsForQuery("SELECT a FROM t", {}, nullptr)->size(), 3u);
}

TEST_F(SqliteStoreTest, ASchemaReadBlockedByAnotherConnectionIsNotDamage) {
  auto store = open();
  const APMSqliteStore::ColumnInfo elementary = {{"name", "TEXT NOT NULL"}, {"n", "INTEGER"}};
  // Creates table e with the elementary columns only.
  ASSERT_TRUE(store->ensureTableWithName("e", elementary, {}, nullptr));
  ASSERT_TRUE(store->upsertRecord({{"name", Value("kept")}, {"n", Value(1)}}, "e", nullptr));
  RawDatabase other(path());
  // The exclusive lock blocks the schema read that ensureSchemaOfTableWithName needs before it can
  // compare types.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  ASSERT_EQ(other.exec("INSERT INTO e VALUES ('other', 2)"), SQLITE_OK);
  platform::Error error;
  // The changed type for n would need a rebuild, but the schema cannot even be read while the lock
  // is held.
  EXPECT_FALSE(store->ensureSchemaOfTableWithName("e", {{"name", "TEXT NOT NULL"}, {"n", "REAL"}},
                                                  {}, &error));
  EXPECT_EQ(error.code(), 3);
  // A blocked schema read is not reported as a missing table.
  EXPECT_NE(describe(error), "Table does not exist for ensure table schema");
  EXPECT_FALSE(APMSqliteStore::isDamageError(error));
  ASSERT_EQ(other.exec("ROLLBACK"), SQLITE_OK);
  // The row written before the lock survives, so the failed call changed nothing.
  EXPECT_EQ(other.scalar("SELECT name FROM e"), "kept");
}

// Only a code that is a verdict on the file or its schema may cost the file; every other failure
// leaves it for the next attempt.
TEST_F(SqliteStoreTest, OnlyResultCodesThatJudgeTheFileCountAsDamage) {
  // Each case pairs a result code with whether it must count as passing, that is not a verdict on
  // the file.
  struct Case {
    int code;
    bool passing;
  };
  // Extended codes are listed beside their primary codes; each gets the same answer as its
  // primary, in both the passing and the failing groups.
  const Case cases[] = {
      {SQLITE_OK, true},
      {SQLITE_BUSY, true},
      {SQLITE_BUSY_SNAPSHOT, true},
      {SQLITE_LOCKED, true},
      {SQLITE_LOCKED_SHAREDCACHE, true},
      {SQLITE_NOMEM, true},
      {SQLITE_READONLY, true},
      {SQLITE_INTERRUPT, true},
      {SQLITE_IOERR, true},
      {SQLITE_IOERR_WRITE, true},
      {SQLITE_FULL, true},
      {SQLITE_CANTOPEN, true},
      {SQLITE_PERM, true},
      {SQLITE_MISUSE, true},
      {SQLITE_PROTOCOL, true},
      {SQLITE_AUTH, true},
      {SQLITE_NOLFS, true},
      {SQLITE_RANGE, true},
      {SQLITE_ERROR, false},
      {SQLITE_CORRUPT, false},
      {SQLITE_CORRUPT_INDEX, false},
      {SQLITE_NOTADB, false},
      {SQLITE_CONSTRAINT, false},
      {SQLITE_CONSTRAINT_NOTNULL, false},
      {SQLITE_MISMATCH, false},
      {SQLITE_SCHEMA, false},
      {SQLITE_FORMAT, false},
  };
  // The failure message names the code and SQLite's text for it, so a wrong case is readable
  // without looking the number up.
  for (const Case& c : cases) {
    EXPECT_EQ(APMSqliteStore::isPassingResultCode(c.code), c.passing)
        << "code " << c.code << " (" << sqlite3_errstr(c.code) << ")";
  }
}

TEST_F(SqliteStoreTest, DatabaseErrorsNameTheOperationTheCodeAndSqlitesMessage) {
  auto store = openWithRows();
  platform::Error error;
  // The missing table is reported while preparing, before anything runs.
  EXPECT_FALSE(store->executeSQL("INSERT INTO missing VALUES (1)", &error));
  EXPECT_EQ(error.code(), 3);
  // The description names the operation, the numeric code and SQLite's own message in one string.
  EXPECT_EQ(describe(error),
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message "
            "\"no such table: missing\"");
  // The monitor context joins the operation name and the code with commas.
  EXPECT_EQ(*error.userInfo().at(std::string(kAPMMonitorContextKey)).asString(),
            "prepare statement,1,A");
  EXPECT_EQ(error.userInfo().at(std::string(kSqliteResultCodeKey)).toInt64(), SQLITE_ERROR);

  ASSERT_TRUE(store->executeSQL("CREATE TABLE u (k TEXT NOT NULL)", nullptr));
  // A default Value is null, which breaks the NOT NULL constraint on k when the statement runs.
  EXPECT_FALSE(store->upsertRecord({{"k", Value()}}, "u", &error));
  EXPECT_EQ(describe(error),
            "Database operation \"execute statement\" failed with sqlite code 1299 and error "
            "message \"NOT NULL constraint failed: u.k\"");
  EXPECT_EQ(*error.userInfo().at(std::string(kAPMMonitorContextKey)).asString(),
            "execute statement,1299,A");
  EXPECT_EQ(error.userInfo().at(std::string(kSqliteResultCodeKey)).toInt64(),
            SQLITE_CONSTRAINT_NOTNULL);
}

TEST_F(SqliteStoreTest, NumberQueries) {
  auto store = openWithRows();
  platform::Error error;
  // max(a) over a = 1..3 comes back as the integer 3.
  EXPECT_EQ(store->numberForQuery("SELECT max(a) FROM t", {}, &error), Value(3));
  // max(r) over 0.5, 1.0 and 1.5 comes back as the real 1.5, keeping its kind.
  EXPECT_EQ(store->numberForQuery("SELECT max(r) FROM t", {}, &error), Value(1.5));
  // NULL: no number and no error.
  EXPECT_FALSE(store->numberForQuery("SELECT max(a) FROM t WHERE a > ?", {Value(5)}, &error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));
  // A text result ("row1") is refused as not numeric; the error set here replaces the unset one
  // left by the NULL case.
  EXPECT_FALSE(store->numberForQuery("SELECT b FROM t LIMIT 1", {}, &error));
  EXPECT_EQ(describe(error), "Found result that was not numeric");

  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 3);
  // Only the row with a = 2 matches, so the count is 1.
  EXPECT_EQ(store->rowCountForTableWithName("t", "a", Value(2), nullptr), 1);
  // A column without a value counts every row.
  EXPECT_EQ(store->rowCountForTableWithName("t", "a", std::nullopt, nullptr), 3);
}

// --- Writes ---

TEST_F(SqliteStoreTest, UpdateAndDelete) {
  auto store = openWithRows();
  // Only the row where a = 2 changes.
  ASSERT_TRUE(store->updateRecord({{"b", Value("two")}}, "t", "a", Value(2), nullptr));
  // Sets r to 0.0 in every row, with no condition.
  ASSERT_TRUE(store->updateAllRecordsInTableWithName("t", "r", Value(0.0), nullptr));
  RawDatabase raw(path());
  EXPECT_EQ(raw.scalar("SELECT b FROM t WHERE a = 2"), "two");
  // The raw connection returns the sum as text, so the real zero reads as "0.0".
  EXPECT_EQ(raw.scalar("SELECT sum(r) FROM t"), "0.0");

  // No row has a > 10, so the count of deleted rows is 0 and the call still succeeds.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "a > ?", {Value(10)}, nullptr), 0);
  // Rows 2 and 3 match, so 2 rows are deleted and only a = 1 is left.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "a >= ?", {Value(2)}, nullptr), 2);
  ASSERT_TRUE(store->deleteRecordFromTableWithName("t", "a", Value(1), nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t"), "0");
  ASSERT_TRUE(store->upsertRecord({{"a", Value(5)}}, "t", nullptr));
  // Clears the row re-added just before, leaving the table empty again.
  ASSERT_TRUE(store->deleteAllRecordsFromTableWithName("t", nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t"), "0");
}

TEST_F(SqliteStoreTest, IncreaseColumnNeedsAnIntegerColumnAndStaysInRange) {
  auto store = open();
  // n is declared in lower case to show the integer check ignores case.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE c (k TEXT, n integer, r REAL)", nullptr));
  ASSERT_TRUE(
      store->upsertRecord({{"k", Value("a")}, {"n", Value(1)}, {"r", Value(1.0)}}, "c", nullptr));
  ASSERT_TRUE(store->upsertRecord(
      {{"k", Value("max")}, {"n", Value(INT64_MAX - 1)}, {"r", Value(1.0)}}, "c", nullptr));
  platform::Error error;
  // r is declared REAL, so increasing it is refused before anything changes.
  EXPECT_FALSE(store->increaseColumn("r", 1, "c", "k = ?", {Value("a")}, &error));
  EXPECT_EQ(describe(error), "Column type is not integer.");
  // A column absent from the table is refused as an invalid name.
  EXPECT_FALSE(store->increaseColumn("missing", 1, "c", "k = ?", {Value("a")}, &error));
  EXPECT_EQ(describe(error), "Invalid column or table name");

  // A lower-case declared type is an integer column too.
  ASSERT_TRUE(store->increaseColumn("n", 5, "c", "k = ?", {Value("a")}, &error)) << describe(error);
  // The condition "1 = 1" targets every row: n of row a goes from 6 to 11, while the row near the
  // top is skipped and the call still succeeds.
  ASSERT_TRUE(store->increaseColumn("n", 5, "c", "1 = 1", {}, &error)) << describe(error);
  RawDatabase raw(path());
  // 1 + 5 from the first increase, + 5 from the second gives 11.
  EXPECT_EQ(raw.scalar("SELECT n FROM c WHERE k = 'a'"), "11");
  // The row near the top would have overflowed into a floating-point number: it is left alone.
  EXPECT_EQ(raw.scalar("SELECT n FROM c WHERE k = 'max'"), std::to_string(INT64_MAX - 1));
  EXPECT_EQ(raw.scalar("SELECT typeof(n) FROM c WHERE k = 'max'"), "integer");
  // A negative amount decreases the value: 11 - 20 = -9.
  ASSERT_TRUE(store->increaseColumn("n", -20, "c", "k = ?", {Value("a")}, nullptr));
  EXPECT_EQ(raw.scalar("SELECT n FROM c WHERE k = 'a'"), "-9");
}

// --- Transactions ---

TEST_F(SqliteStoreTest, ATransactionThatFailsMidwayLeavesTheDataAsItWas) {
  auto store = openWithRows();
  platform::Error error;
  // Two changes are made inside the block and then undone by the false return.
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    EXPECT_TRUE(store->upsertRecord({{"a", Value(10)}}, "t", nullptr));
    EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "a", Value(1), nullptr));
    // A false return asks for a rollback; the store reports it as "Transaction failed" with code
    // 3.
    return false;
  }));
  EXPECT_EQ(describe(error), "Transaction failed");
  EXPECT_EQ(error.code(), 3);
  RawDatabase raw(path());
  // Reading 1,2,3 shows both the insert of 10 and the delete of 1 were undone.
  EXPECT_EQ(raw.scalar("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"), "1,2,3");
}

TEST_F(SqliteStoreTest, TransactionsDoNotNest) {
  auto store = openWithRows();
  platform::Error inner;
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    // The inner call fails to begin, but the outer block goes on and its own write still commits.
    EXPECT_FALSE(store->performTransactionWithError(&inner, [] { return true; }));
    return store->upsertRecord({{"a", Value(4)}}, "t", nullptr);
  }));
  EXPECT_EQ(describe(inner), "Failed to begin transaction");
  // Four rows: the upsert made after the refused inner call committed with the outer transaction.
  EXPECT_EQ(*store->rowCountForTableWithName("t", nullptr), 4);
}

// Inside a transaction the step runs in a savepoint: a step that fails (returns false or throws)
// undoes its own rows and nothing else, and a step that succeeds commits with the transaction.
// Outside one it is a transaction of its own.
TEST_F(SqliteStoreTest, AStepInsideATransactionKeepsItsOwnAllOrNothing) {
  // How the step ends: a true return, a false return, or an exception.
  enum class Ending { kSucceeds, kFails, kThrows };
  struct Case {
    const char* name;
    bool enclosed;
    Ending ending;
    // The expected values of a, in ascending order, read by the raw connection after the case.
    const char* rows;  // the values of `a` afterwards
  };
  const Case cases[] = {
      {"enclosed, succeeds", true, Ending::kSucceeds, "1,2,3,4,5,6"},
      {"enclosed, fails", true, Ending::kFails, "1,2,3,4,6"},
      {"enclosed, throws", true, Ending::kThrows, "1,2,3,4,6"},
      {"alone, succeeds", false, Ending::kSucceeds, "1,2,3,5"},
      {"alone, fails", false, Ending::kFails, "1,2,3"},
  };
  // SCOPED_TRACE names the case in every failure message raised inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder gives each case a fresh file, so the row lists do not carry over from
    // one case to the next.
    std::filesystem::remove_all(path().parent_path());
    auto store = openWithRows();
    // Stamp of t taken inside the step after it inserted 5; used to check whether an undone step
    // leaves its reads valid.
    std::optional<APMSqliteStore::TableStamp> inside;
    auto step = [&] {
      platform::Error error;
      bool result = false;
      try {
        // Inside a transaction this opens a savepoint; outside one it is a transaction of its own.
        result = store->performTransactionOrSavepointWithError(&error, [&]() -> bool {
          EXPECT_TRUE(store->upsertRecord({{"a", Value(5)}}, "t", nullptr));
          // Taken after the insert of 5, so a rollback of the step must change the table's stamp
          // afterwards.
          inside = store->stampOfTable("t");
          if (c.ending == Ending::kThrows) throw std::runtime_error("step");
          return c.ending == Ending::kSucceeds;
        });
      } catch (const std::runtime_error&) {
        // The exception passed out of the store call to here; catching it lets the case go on to
        // check the rows.
        result = false;
      }
      EXPECT_EQ(result, c.ending == Ending::kSucceeds);
      if (c.ending == Ending::kFails) {
        EXPECT_EQ(describe(error), "Transaction failed");
      }
    };
    // Enclosed cases insert 4, run the step, then insert 6, all in one transaction that commits.
    if (c.enclosed) {
      EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
        EXPECT_TRUE(store->upsertRecord({{"a", Value(4)}}, "t", nullptr));
        step();
        EXPECT_TRUE(store->isInTransaction());
        // What was read while an undone step ran is not what is there now.
        EXPECT_EQ(store->stampOfTable("t") == inside, c.ending == Ending::kSucceeds);
        // The insert of 6 after a failed step commits, which gives "1,2,3,4,6".
        return store->upsertRecord({{"a", Value(6)}}, "t", nullptr);
      }));
    } else {
      // On its own the step is a whole transaction; once it ends nothing is left open.
      step();
      EXPECT_FALSE(store->isInTransaction());
    }
    RawDatabase raw(path());
    // The rows on disk decide the case: "alone, fails" leaves only the seeded 1,2,3.
    EXPECT_EQ(raw.scalar("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"), c.rows);
  }
}

TEST_F(SqliteStoreTest, AnExceptionRollsBackAndReachesTheCaller) {
  auto store = openWithRows();
  // EXPECT_THROW shows the exception leaves performTransactionWithError and is not turned into a
  // false return.
  EXPECT_THROW(
      store->performTransactionWithError(nullptr,
                                         [&]() -> bool {
                                           store->upsertRecord({{"a", Value(9)}}, "t", nullptr);
                                           throw std::runtime_error("boom");
                                         }),
      std::runtime_error);
  // Three rows: the upsert of 9 made before the throw was rolled back.
  EXPECT_EQ(*store->rowCountForTableWithName("t", nullptr), 3);
  // A new transaction begins, so the exception left no transaction open.
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [] { return true; }));
}

TEST_F(SqliteStoreTest, AFailedCommitIsRolledBackAndLeavesNoTransactionOpen) {
  auto store = open();
  // A deferred foreign key is checked only at commit: the commit fails and SQLite keeps the
  // transaction open.
  ASSERT_NO_FATAL_FAILURE(addOrphanTables(*store));
  // A fresh Error receives the message of the failed commit.
  platform::Error error;
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    return store->upsertRecord({{"pid", Value(42)}}, "child", nullptr);
  }));
  // The block succeeded; it is the commit that failed, and the message names that step.
  EXPECT_EQ(describe(error), "Failed to end transaction");
  // Autocommit is on again, so the store rolled back the transaction that SQLite kept open after
  // the failed commit.
  EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
  // The orphan row was rolled back with the transaction.
  EXPECT_EQ(*store->rowCountForTableWithName("child", nullptr), 0);
  // A transaction can begin straight afterwards, and a parent row commits normally.
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    return store->upsertRecord({{"id", Value(1)}}, "parent", nullptr);
  }));
}

// Each way a write can fail to commit what it was given tells the observer the item it carried,
// once: the owner counts the items lost. What commits is not told, nor a failed write that carried
// no item. Each row's outermost write carries an event; a write inside another carries what it
// says itself (`carrying`).
TEST_F(SqliteStoreTest, EveryItemAWriteThatDoesNotCommitCarriedIsToldOnce) {
  using Store = APMSqliteStore;
  // Adds one row to t; every case that expects a lost item uses this or the orphan write.
  auto insert = [](Store& store, int a) {
    return store.upsertRecord({{"a", Value(a)}}, "t", nullptr);
  };
  // Runs `write` carrying `item`, then carries what was carried before.
  auto carrying = [](Store& store, APMAcceptedItem item, const std::function<bool()>& write) {
    // carry returns the item carried before, which is restored after the write.
    const APMAcceptedItem before = store.carry(item);
    const bool done = write();
    // Restoring the earlier item means the enclosing write, which carries kEvent, resumes carrying
    // it.
    store.carry(before);
    return done;
  };
  // An orphan child row: any transaction or batch that includes it fails at its commit.
  auto orphan = [](Store& store) {
    return store.upsertRecord({{"pid", Value(42)}}, "child", nullptr);
  };
  // Each case names a way a write ends, runs it, and gives the expected number of lost-item
  // notifications.
  const struct {
    const char* label;
    std::function<void(Store&)> run;
    // How many times the observer must be called for the case.
    int told;
  } rows[] = {
      {"a transaction that commits",
       [&](Store& store) {
         // A committed transaction notifies nothing.
         EXPECT_TRUE(store.performTransactionWithError(nullptr, [&] { return insert(store, 4); }));
       },
       0},
      {"a transaction whose block fails",
       [&](Store& store) {
         EXPECT_FALSE(store.performTransactionWithError(nullptr, [&] {
           insert(store, 4);
           return false;
         }));
       },
       1},
      {"a transaction whose block throws",
       [&](Store& store) {
         EXPECT_THROW(store.performTransactionWithError(nullptr,
                                                        [&]() -> bool {
                                                          insert(store, 4);
                                                          throw std::runtime_error("step");
                                                        }),
                      std::runtime_error);
       },
       1},
      {"a transaction whose commit fails",
       [&](Store& store) {
         // The block succeeds but the commit fails, which loses the kEvent item once.
         EXPECT_FALSE(store.performTransactionWithError(nullptr, [&] { return orphan(store); }));
       },
       1},
      {"a transaction that cannot begin (inside another one, which commits)",
       [&](Store& store) {
         // The outer transaction commits; only the inner one that could not begin, carrying
         // kUserProperty, is told lost.
         EXPECT_TRUE(store.performTransactionWithError(nullptr, [&] {
           EXPECT_FALSE(carrying(store, APMAcceptedItem::kUserProperty, [&] {
             return store.performTransactionWithError(nullptr, [&] { return insert(store, 4); });
           }));
           return true;
         }));
       },
       1},
      {"a step inside a transaction that fails",
       [&](Store& store) {
         // The failed savepoint loses its own kUserProperty item, while the outer transaction
         // commits the event.
         EXPECT_TRUE(store.performTransactionWithError(nullptr, [&] {
           EXPECT_FALSE(carrying(store, APMAcceptedItem::kUserProperty, [&] {
             return store.performTransactionOrSavepointWithError(nullptr, [&] {
               insert(store, 4);
               return false;
             });
           }));
           return true;
         }));
       },
       1},
      {"a step that carries no item of its own, inside a transaction, that fails",
       [&](Store& store) {
         // Without its own item the failing step carries nothing that can be lost, and the outer
         // event commits.
         EXPECT_TRUE(store.performTransactionWithError(nullptr, [&] {
           EXPECT_FALSE(store.performTransactionOrSavepointWithError(nullptr, [&] {
             insert(store, 4);
             return false;
           }));
           return true;
         }));
       },
       0},
      {"a step that succeeded inside a transaction whose commit fails: both items",
       [&](Store& store) {
         // The step's kUserProperty item and the outer kEvent item are both lost when the outer
         // commit fails, so the count is 2.
         EXPECT_FALSE(store.performTransactionWithError(nullptr, [&] {
           EXPECT_TRUE(carrying(store, APMAcceptedItem::kUserProperty, [&] {
             return store.performTransactionOrSavepointWithError(nullptr,
                                                                 [&] { return insert(store, 4); });
           }));
           return orphan(store);
         }));
       },
       2},
      {"a transaction that carries no item, whose block fails",
       [&](Store& store) {
         // A transaction carrying kNone fails without any notification, and the observer's
         // EXPECT_NE confirms kNone is never reported.
         EXPECT_FALSE(carrying(store, APMAcceptedItem::kNone, [&] {
           return store.performTransactionWithError(nullptr, [&] {
             insert(store, 4);
             return false;
           });
         }));
       },
       0},
      {"a batch whose members commit",
       [&](Store& store) {
         // The member and its batch commit, so nothing is reported lost.
         EXPECT_TRUE(store.performBatchedTransactionWithError(
             nullptr, [&] { return insert(store, 4); }, nullptr, nullptr));
         EXPECT_TRUE(store.commitBatch());
       },
       0},
      {"a batch member whose block fails",
       [&](Store& store) {
         // Only the failed member's event is lost; the batch it belonged to still commits.
         EXPECT_FALSE(store.performBatchedTransactionWithError(
             nullptr,
             [&] {
               insert(store, 4);
               return false;
             },
             nullptr, nullptr));
         EXPECT_TRUE(store.commitBatch());
       },
       1},
      {"a batch whose commit fails",
       [&](Store& store) {
         // The member succeeds, but the batch fails at commit and its event is lost.
         EXPECT_TRUE(store.performBatchedTransactionWithError(
             nullptr, [&] { return orphan(store); }, nullptr, nullptr));
         EXPECT_FALSE(store.commitBatch());
       },
       1},
      {"a batch whose commit fails, with a member that carries none and one holding two items",
       [&](Store& store) {
         // Three members: one carrying kNone, one holding a kEvent and a kUserProperty step, and
         // an orphan carrying kEvent; the count of 3 is 0 + 2 + 1.
         EXPECT_TRUE(carrying(store, APMAcceptedItem::kNone, [&] {
           return store.performBatchedTransactionWithError(
               nullptr, [&] { return insert(store, 4); }, nullptr, nullptr);
         }));
         // The savepoint inside this member carries kUserProperty while the member itself carries
         // the store's kEvent.
         EXPECT_TRUE(store.performBatchedTransactionWithError(
             nullptr,
             [&] {
               return carrying(store, APMAcceptedItem::kUserProperty, [&] {
                 return store.performTransactionOrSavepointWithError(
                     nullptr, [&] { return insert(store, 5); });
               });
             },
             nullptr, nullptr));
         // The orphan member makes the final commitBatch fail.
         EXPECT_TRUE(store.performBatchedTransactionWithError(
             nullptr, [&] { return orphan(store); }, nullptr, nullptr));
         EXPECT_FALSE(store.commitBatch());
       },
       3},
      {"a batch that SQLite ended between its members",
       [&](Store& store) {
         // The first member begins a batch; the raw ROLLBACK below ends it behind the store's
         // back.
         EXPECT_TRUE(store.performBatchedTransactionWithError(
             nullptr, [&] { return insert(store, 4); }, nullptr, nullptr));
         // The ROLLBACK runs on the store's own connection, so SQLite ends the batch without any
         // store call.
         ASSERT_EQ(sqlite3_exec(store.sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         EXPECT_TRUE(store.performBatchedTransactionWithError(
             nullptr, [&] { return insert(store, 5); }, nullptr, nullptr));
         EXPECT_TRUE(store.commitBatch());
       },
       1},
  };
  // Every case gets a new file, fresh rows, the orphan tables, a zeroed counter and kEvent as the
  // carried item.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Removes the previous case's file so its rows and batch cannot affect this one.
    std::filesystem::remove_all(path().parent_path());
    auto store = openWithRows();
    ASSERT_NO_FATAL_FAILURE(addOrphanTables(*store));
    int told = 0;
    // The observer only counts calls; which item was lost is checked through the rule that it is
    // never kNone.
    store->setLostItemObserver([&told](APMAcceptedItem item) {
      EXPECT_NE(item, APMAcceptedItem::kNone);
      ++told;
    });
    // The item every outermost write carries unless a case changes it with `carrying`.
    store->carry(APMAcceptedItem::kEvent);
    row.run(*store);
    // Compares the number of notifications with the count expected for the case.
    EXPECT_EQ(told, row.told);
  }
}

// A batch: each member all or nothing, all of them committed together, by commitBatch or by the
// next transaction of another kind; each member told how its batch ended.
TEST_F(SqliteStoreTest, BatchedMembersCommitTogetherAndEachKeepsItsOwnRollback) {
  // The first part commits the batch through another transaction; the second part fails the
  // batch's commit.
  auto store = openWithRows();
  std::vector<std::string> told;
  // Each member inserts `a`, returns `succeed`, and logs how its batch ended.
  auto member = [&](int a, bool succeed) {
    return store->performBatchedTransactionWithError(
        nullptr,
        [&] {
          EXPECT_TRUE(store->isInTransaction());
          EXPECT_TRUE(store->upsertRecord({{"a", Value(a)}}, "t", nullptr));
          return succeed;
        },
        [&told, a](bool committed) {
          told.push_back(std::to_string(a) + (committed ? ":committed" : ":lost"));
        },
        nullptr);
  };
  bool opened = false;
  // No batch exists yet, so this member begins one and reports that through `opened`.
  EXPECT_TRUE(store->performBatchedTransactionWithError(
      nullptr,
      [&] {
        return store->upsertRecord({{"a", Value(4)}}, "t", nullptr);
      },
      [&told](bool committed) { told.push_back(committed ? "4:committed" : "4:lost"); }, &opened));
  // `opened` is true only because this member started the batch.
  EXPECT_TRUE(opened);
  // A later member's false return undoes only its own row, 5, and leaves the batch open.
  EXPECT_FALSE(member(5, false));
  // Another member joins the same batch and succeeds.
  EXPECT_TRUE(member(6, true));
  // Between members the batch is open, but no caller's transaction holds it.
  EXPECT_TRUE(store->isBatchOpen());
  // Between members the batch's transaction stays open in SQLite, but isInTransaction reports only
  // a transaction held by a caller.
  EXPECT_FALSE(store->isInTransaction());
  // No member hears anything until the batch ends.
  EXPECT_TRUE(told.empty());
  // Another transaction commits the batch first.
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    return store->upsertRecord({{"a", Value(7)}}, "t", nullptr);
  }));
  // The other transaction committed the batch before its own work, so the batch is closed.
  EXPECT_FALSE(store->isBatchOpen());
  // Only succeeding members hear the outcome; 5 failed on its own and is never told.
  EXPECT_EQ(told, (std::vector<std::string>{"4:committed", "6:committed"}));
  {
    RawDatabase raw(path());
    EXPECT_EQ(raw.scalar("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"),
              "1,2,3,4,6,7");
  }

  // A commit that fails loses the whole batch, and says so to each member.
  told.clear();
  ASSERT_NO_FATAL_FAILURE(addOrphanTables(*store));
  EXPECT_TRUE(member(8, true));
  // The orphan joins the batch opened by member 8, so the commit below covers both.
  EXPECT_TRUE(insertOrphanAsBatchMember(*store, 42, &told));
  // The commit fails on the deferred foreign key and loses every member of the batch.
  EXPECT_FALSE(store->commitBatch());
  // Both members hear that they were lost, in the order they joined.
  EXPECT_EQ(told, (std::vector<std::string>{"8:lost", "child:lost"}));
  // Autocommit is on again: the failed batch commit left no transaction open.
  EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
  // Row 8 was rolled back with the rest of the batch.
  EXPECT_EQ(*store->rowCountForTableWithName("t", "a", Value(8), nullptr), 0);

  // Members do not nest, and a batch is committed when the store closes.
  platform::Error inner;
  EXPECT_TRUE(store->performBatchedTransactionWithError(
      nullptr,
      [&] {
        // A transaction cannot begin inside a batch member.
        EXPECT_FALSE(store->performTransactionWithError(&inner, [] { return true; }));
        return store->upsertRecord({{"a", Value(9)}}, "t", nullptr);
      },
      nullptr, nullptr));
  // The inner refusal uses the same message as a transaction nested in another transaction.
  EXPECT_EQ(describe(inner), "Failed to begin transaction");
  // Releasing the store ends its batch with a commit, so the row inserted by the last member
  // reaches the file.
  store.reset();
  RawDatabase raw(path());
  // The raw connection finds 9 on disk after the store was released.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t WHERE a = 9"), "1");
}

// The batch's first member, whether it began the batch or joined one begun ahead of it, has no
// savepoint: failing (a false return or an exception) it rolls the batch back, which ends it; its
// item is told lost once, a stamp taken inside it no longer holds, and the next member begins a
// batch of its own. A later member's failure undoes only that member (above).
TEST_F(SqliteStoreTest, AFirstMemberThatFailsEndsItsBatch) {
  // The four cases: the member began the batch or joined one opened ahead of it, and it returned
  // false or threw.
  const struct {
    const char* label;
    bool begunAhead;
    bool throws;
  } cases[] = {
      {"began the batch, returned false", false, false},
      {"began the batch, threw", false, true},
      {"joined a batch begun ahead, returned false", true, false},
      {"joined a batch begun ahead, threw", true, true},
  };
  // One store for every case; each case must leave no batch open for the next.
  auto store = openWithRows();
  std::vector<APMAcceptedItem> lost;
  // Records each lost item so the test can check that exactly one kEvent was reported.
  store->setLostItemObserver([&lost](APMAcceptedItem item) { lost.push_back(item); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    lost.clear();
    // beginBatchIfFree opens an empty batch first, so the member below joins it instead of
    // starting one.
    if (c.begunAhead) {
      ASSERT_TRUE(store->beginBatchIfFree());
    }
    std::optional<APMSqliteStore::TableStamp> inside;
    std::vector<bool> told;
    // The member carries kEvent; the item carried before is put back after the member.
    const APMAcceptedItem before = store->carry(APMAcceptedItem::kEvent);
    auto member = [&] {
      // The member inserts 40, takes a stamp, and then fails in the way the case names.
      return store->performBatchedTransactionWithError(
          nullptr,
          [&] {
            EXPECT_TRUE(store->upsertRecord({{"a", Value(40)}}, "t", nullptr));
            inside = store->stampOfTable("t");
            if (c.throws) throw std::runtime_error("member failed");
            // The throwing cases stop at the throw above; the others return false here.
            return false;
          },
          [&told](bool committed) { told.push_back(committed); }, nullptr);
    };
    if (c.throws) {
      EXPECT_THROW(member(), std::runtime_error);
    } else {
      EXPECT_FALSE(member());
    }
    // Restores the carried item even in the throwing cases, because EXPECT_THROW has already
    // caught the exception.
    store->carry(before);
    // The batch ended with the failed first member.
    EXPECT_FALSE(store->isBatchOpen());
    EXPECT_TRUE(sqlite3_get_autocommit(store->sqliteHandle()));
    // The member's kEvent is reported lost once, through the observer.
    EXPECT_EQ(lost, std::vector<APMAcceptedItem>{APMAcceptedItem::kEvent});
    // The member's own ending callback is never called for a member that failed.
    EXPECT_TRUE(told.empty());
    ASSERT_TRUE(inside.has_value());
    // The rollback undid the insert of 40, so the stamp taken inside no longer matches.
    EXPECT_FALSE(store->stampOfTable("t") == inside);
    EXPECT_EQ(*store->rowCountForTableWithName("t", "a", Value(40), nullptr), 0);
    bool opened = false;
    std::vector<std::string> next;
    // The next member finds no batch and begins a new one, reported through `opened`.
    ASSERT_TRUE(insertAsBatchMember(*store, 41, next, &opened));
    EXPECT_TRUE(opened);
    EXPECT_TRUE(store->commitBatch());
    EXPECT_EQ(next, std::vector<std::string>{"41:committed"});
  }
  RawDatabase raw(path());
  // One row of 41 per case: four committed members, and t has no key to merge them.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t WHERE a = 41"), "4");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t WHERE a = 40"), "0");
}

// Between members, a write of anyone else commits the batch first and runs on its own: a batch
// commit that fails later cannot undo it. Reads run in the batch.
TEST_F(SqliteStoreTest, AWriteBetweenMembersCommitsTheBatchFirstAndAReadDoesNot) {
  // Table t starts with rows 1, 2 and 3.
  auto store = openWithRows();
  std::vector<std::string> told;
  // Each member inserts `a` and logs its batch's outcome in `told`.
  auto member = [&](int a) { return insertAsBatchMember(*store, a, told); };
  ASSERT_TRUE(member(4));
  // A read between members runs inside the open batch and sees member 4's uncommitted row.
  EXPECT_EQ(*store->rowCountForTableWithName("t", nullptr), 4);  // a read: still open
  EXPECT_TRUE(store->isBatchOpen());
  // A write from outside the batch commits the batch first, then deletes row 1 on its own.
  EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "a", Value(1), nullptr));
  EXPECT_FALSE(store->isBatchOpen());
  // Member 4 hears that its batch committed, caused by the write from outside.
  EXPECT_EQ(told, std::vector<std::string>{"4:committed"});

  // With a commit that fails: the write between members stays.
  told.clear();
  ASSERT_NO_FATAL_FAILURE(addOrphanTables(*store));
  // The orphan opens a batch whose commit will fail when the first write below arrives.
  ASSERT_TRUE(insertOrphanAsBatchMember(*store, 42, &told));
  // Three kinds of write from outside a batch: an upsert, raw SQL and a kept write.
  for (const auto& write : std::vector<std::function<bool()>>{
           [&] {
             return store->upsertRecord({{"a", Value(8)}}, "t", nullptr);
           },
           [&] { return store->executeSQL("INSERT INTO t (a) VALUES (9)", nullptr); },
           [&] {
             return store->runKeptWrite("DELETE FROM t WHERE a = ?", {Value(2)}, nullptr)
                 .has_value();
           }}) {
    // After the first write the batch is closed; another orphan member gives each later write a
    // failing batch to commit first.
    if (!store->isBatchOpen()) {
      // These later orphans pass a null `told`, so only the first orphan ever appears in `told`.
      ASSERT_TRUE(insertOrphanAsBatchMember(*store, 43, nullptr));
    }
    // The write succeeds although the batch commit before it failed.
    EXPECT_TRUE(write());
    EXPECT_FALSE(store->isBatchOpen());
  }
  // Only the first orphan reported, because the later ones had no `told`.
  EXPECT_EQ(told, std::vector<std::string>{"child:lost"});
  RawDatabase raw(path());
  // From 2,3,4: insert 8, insert 9, delete 2, giving 3,4,8,9; the failed batch commits undid none
  // of these writes.
  EXPECT_EQ(raw.scalar("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"), "3,4,8,9");
  // Every orphan row was lost with its batch.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM child"), "0");
}

// SQLite may end the batch by itself between two members: the members before are lost, the next
// member starts a batch of its own, and its commit is reported as such.
TEST_F(SqliteStoreTest, ABatchThatSqliteEndedBetweenMembersLosesOnlyTheMembersBefore) {
  // The rows start as 1,2,3; only member 5 should be added in the end.
  auto store = openWithRows();
  std::vector<std::string> told;
  auto member = [&](int a, bool* opened) { return insertAsBatchMember(*store, a, told, opened); };
  bool opened = false;
  ASSERT_TRUE(member(4, &opened));
  EXPECT_TRUE(opened);
  // A ROLLBACK on the store's own handle ends the batch without any store call.
  ASSERT_EQ(sqlite3_exec(store->sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  // The next member sees the batch gone and begins its own, so `opened` is true again.
  ASSERT_TRUE(member(5, &opened));
  EXPECT_TRUE(opened);
  // Member 4 is reported lost as soon as the store notices its batch ended, before any commit.
  EXPECT_EQ(told, std::vector<std::string>{"4:lost"});
  EXPECT_TRUE(store->commitBatch());
  EXPECT_EQ(told, (std::vector<std::string>{"4:lost", "5:committed"}));
  RawDatabase raw(path());
  // Row 4 went with the ended batch; row 5 was committed by commitBatch.
  EXPECT_EQ(raw.scalar("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"), "1,2,3,5");
}

// A member rolled back to its savepoint undoes rows that a stamp taken inside it saw.
TEST_F(SqliteStoreTest, AMemberRolledBackChangesTheStampOfWhatItSaw) {
  auto store = openWithRows();
  // The first member begins the batch and has no savepoint.
  ASSERT_TRUE(store->performBatchedTransactionWithError(
      nullptr,
      [&] {
        return store->upsertRecord({{"a", Value(4)}}, "t", nullptr);
      },
      nullptr, nullptr));
  std::optional<APMSqliteStore::TableStamp> inside;
  // The second member's false return rolls back to its savepoint, removing row 5.
  EXPECT_FALSE(store->performBatchedTransactionWithError(
      nullptr,
      [&] {
        EXPECT_TRUE(store->upsertRecord({{"a", Value(5)}}, "t", nullptr));
        inside = store->stampOfTable("t");
        return false;
      },
      nullptr, nullptr));
  ASSERT_TRUE(inside.has_value());
  // Only the savepoint was rolled back; the batch stays open with row 4.
  EXPECT_TRUE(store->isBatchOpen());
  // Row 5 was in the table when the stamp was taken inside the member, so after the rollback the
  // stamp differs.
  EXPECT_NE(store->stampOfTable("t"), inside);
  // Three seeded rows plus member 4 make four.
  EXPECT_EQ(*store->rowCountForTableWithName("t", nullptr), 4);
  EXPECT_TRUE(store->commitBatch());
}

TEST_F(SqliteStoreTest, StampsSeeEveryCommitOfAnotherConnectionBetweenTheStoresTransactions) {
  // The other connection's inserts stand for commits the store did not make.
  auto store = openWithRows();
  RawDatabase other(path());
  // value() makes a missing stamp throw, which fails the test.
  auto stamp = [&] { return store->stampOfTable("t").value(); };
  const APMSqliteStore::TableStamp first = stamp();
  // Without any change in between, two stamps compare equal.
  EXPECT_EQ(stamp(), first);

  // Inside the store's own transactions the data version is read once; while the store holds the
  // file, the other connection cannot commit.
  APMSqliteStore::TableStamp inside;
  // Inside the store's transaction the other connection's insert is refused with SQLITE_BUSY, so
  // the stamp cannot change.
  ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
    inside = stamp();
    // The insert fails, so nothing is committed from outside.
    EXPECT_EQ(other.exec("INSERT INTO t (a) VALUES (7)"), SQLITE_BUSY);
    EXPECT_EQ(stamp(), inside);
    return true;
  }));
  // Nothing was committed during the transaction, so the stamp still equals the first.
  EXPECT_EQ(inside, first);
  // Reads taken together hold the file the same way, and the other connection's insert is refused
  // again.
  store->performReadsTogether([&] {
    inside = stamp();
    EXPECT_EQ(other.exec("INSERT INTO t (a) VALUES (7)"), SQLITE_BUSY);
    EXPECT_EQ(stamp(), inside);
  });
  EXPECT_EQ(inside, first);

  // Each commit of the other connection between them shows in the next one, whichever kind.
  struct Case {
    const char* what;
    std::function<APMSqliteStore::TableStamp()> stampIn;
  } cases[] = {
      {"outside a transaction", stamp},
      {"in reads taken together",
       [&] {
         APMSqliteStore::TableStamp taken;
         store->performReadsTogether([&] { taken = stamp(); });
         return taken;
       }},
      {"in a transaction",
       [&] {
         APMSqliteStore::TableStamp taken;
         EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
           taken = stamp();
           return true;
         }));
         return taken;
       }},
  };
  APMSqliteStore::TableStamp last = first;
  // Each case first lets the other connection commit an insert, then stamps through one kind of
  // access.
  for (const Case& c : cases) {
    // Runs between the store's transactions, so the other connection's commit succeeds.
    ASSERT_EQ(other.exec("INSERT INTO t (a) VALUES (8)"), SQLITE_OK) << c.what;
    const APMSqliteStore::TableStamp now = c.stampIn();
    // The new commit must show in the stamp, whichever kind of access took it.
    EXPECT_FALSE(now == last) << c.what;
    // A second stamp with nothing new in between must equal the first.
    EXPECT_EQ(c.stampIn(), now) << c.what << " (nothing new)";
    last = now;
  }

  // A transaction of the store's that ends by other means than its own calls is no longer held.
  store->performReadsTogether([&] {
    const APMSqliteStore::TableStamp before = stamp();
    // Ends the read transaction opened by performReadsTogether through plain SQL, not through the
    // store's own calls.
    ASSERT_TRUE(store->executeSQL("END TRANSACTION", nullptr));
    // With the store's transaction ended, the other connection can commit again even inside the
    // reads block.
    ASSERT_EQ(other.exec("INSERT INTO t (a) VALUES (8)"), SQLITE_OK);
    EXPECT_FALSE(stamp() == before);
    last = stamp();
  });

  // The store's own changes count by table; the stamps of two stores never match.
  ASSERT_TRUE(store->upsertRecord({{"a", Value(9)}}, "t", nullptr));
  // The store's own upsert adds exactly 1 to the table's change count.
  EXPECT_EQ(stamp().tableChanges, last.tableChanges + 1);
  platform::Error error;
  // A second store on its own file in the same folder.
  auto second = APMSqliteStore::initWithDatabasePath((dir_ / "second.sql").string(), &error);
  ASSERT_TRUE(second) << error.description();
  ASSERT_TRUE(second->executeSQL("CREATE TABLE t (a INTEGER)", nullptr));
  auto fresh = APMSqliteStore::initWithDatabasePath((dir_ / "third.sql").string(), &error);
  ASSERT_TRUE(fresh) << error.description();
  ASSERT_TRUE(fresh->executeSQL("CREATE TABLE t (a INTEGER)", nullptr));
  // Two stores with the same table t, each with no rows yet, still give stamps that differ.
  EXPECT_FALSE(second->stampOfTable("t").value() == fresh->stampOfTable("t").value());
}

TEST_F(SqliteStoreTest, ReadsTakenTogetherLeaveNoTransactionBehind) {
  auto store = openWithRows();
  // SQLite reports autocommit off while a transaction is open on the store's connection.
  auto inTransaction = [&] { return !sqlite3_get_autocommit(store->sqliteHandle()); };
  int64_t rows = 0;
  // performReadsTogether opens a transaction for the reads and closes it when the block returns.
  store->performReadsTogether([&] {
    EXPECT_TRUE(inTransaction());
    rows = store->rowCountForTableWithName("t", nullptr).value_or(-1);
  });
  EXPECT_EQ(rows, 3);
  EXPECT_FALSE(inTransaction());

  // Inside a transaction they are part of it: it stays open until it ends.
  ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
    // The upsert is visible to the reads that follow within the same transaction.
    EXPECT_TRUE(store->upsertRecord({{"a", Value(4)}}, "t", nullptr));
    // Inside a transaction the reads join it instead of starting one.
    store->performReadsTogether(
        [&] { rows = store->rowCountForTableWithName("t", nullptr).value_or(-1); });
    // The reads did not end the transaction that encloses them.
    EXPECT_TRUE(inTransaction());
    return true;
  }));
  // The count includes the row inserted within the transaction: 3 + 1.
  EXPECT_EQ(rows, 4);

  // An exception from the block passes through performReadsTogether to the caller.
  EXPECT_THROW(store->performReadsTogether([]() { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Even after the exception, no transaction is left open.
  EXPECT_FALSE(inTransaction());
  // A transaction can begin afterwards, so no lock was left behind.
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [] { return true; }));
}

TEST_F(SqliteStoreTest, AKeptWriteReportsTheRowsItChanged) {
  auto store = openWithRows();
  const char* update = "UPDATE t SET b = ? WHERE a = ?";
  // Exactly one row has a = 2, so the count of changed rows is 1.
  EXPECT_EQ(store->runKeptWrite(update, {Value("two"), Value(2)}, nullptr), 1);
  // No row matches a = 99, which gives 0 and not a failure.
  EXPECT_EQ(store->runKeptWrite(update, {Value("none"), Value(99)}, nullptr), 0);
  // Without a condition all three rows change.
  EXPECT_EQ(store->runKeptWrite("UPDATE t SET b = ?", {Value("all")}, nullptr), 3);
  platform::Error error;
  // A failed write returns no count, and its error carries SQLite's message.
  EXPECT_EQ(store->runKeptWrite("UPDATE missing SET b = ?", {Value("x")}, &error), std::nullopt);
  EXPECT_NE(describe(error).find("no such table: missing"), std::string::npos) << describe(error);
  RawDatabase raw(path());
  // The last update gave every row "all".
  EXPECT_EQ(raw.scalar("SELECT group_concat(b) FROM t"), "all,all,all");
}

// --- Schema ---

TEST_F(SqliteStoreTest, EnsureTableCreatesAddsColumnsAndValidates) {
  auto store = open();
  // A "PRIMARY KEY" entry carries a table constraint rather than a column; columnsForTableWithName
  // below lists only the real columns.
  const APMSqliteStore::ColumnInfo elementary = {{"audience_id", "INTEGER NOT NULL"},
                                                 {"filter_id", "INTEGER NOT NULL"},
                                                 {"PRIMARY KEY", "(audience_id, filter_id)"}};
  platform::Error error;
  // The first call creates the table with only the elementary columns.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, {}, &error)) << describe(error);
  ASSERT_TRUE(
      store->upsertRecord({{"audience_id", Value(1)}, {"filter_id", Value(2)}}, "f", nullptr));
  // The add-on column is added to the existing table, and the row inserted earlier stays.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, {{"session_scoped", "INTEGER"}}, &error))
      << describe(error);
  // Columns come back in creation order, and the key entry does not appear among them.
  EXPECT_EQ(*store->columnsForTableWithName("f", nullptr),
            (std::vector<std::string>{"audience_id", "filter_id", "session_scoped"}));
  // Again: nothing changes.
  ASSERT_TRUE(store->ensureTableWithName("f", elementary, {{"session_scoped", "INTEGER"}}, &error));
  // The repeated call neither drops nor copies rows.
  EXPECT_EQ(*store->rowCountForTableWithName("f", nullptr), 1);
  // The key holds: a second row with the same pair replaces the first.
  ASSERT_TRUE(store->upsertRecord(
      {{"audience_id", Value(1)}, {"filter_id", Value(2)}, {"session_scoped", Value(1)}}, "f",
      nullptr));
  // The composite key makes the upsert replace the existing row instead of adding a second one.
  EXPECT_EQ(*store->rowCountForTableWithName("f", nullptr), 1);
}

TEST_F(SqliteStoreTest, TablesThatCannotBeReconciledAreReportedAsDamage) {
  // The tables are created by hand so they disagree with the column info passed below.
  auto store = open();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE missing (a TEXT)", nullptr));
  ASSERT_TRUE(store->executeSQL("CREATE TABLE extra (a TEXT, z TEXT NOT NULL, o TEXT)", nullptr));
  platform::Error error;
  // Table `missing` has no column b, which counts as damage.
  EXPECT_FALSE(store->ensureTableWithName("missing", {{"a", "TEXT"}, {"b", "TEXT"}}, {}, &error));
  EXPECT_EQ(describe(error), "Table is missing required columns");
  EXPECT_TRUE(APMSqliteStore::isDamageError(error));
  // Column z is NOT NULL and in neither list, so it is damage; o matches an add-on and is
  // accepted.
  EXPECT_FALSE(store->ensureTableWithName("extra", {{"a", "TEXT"}}, {{"o", "TEXT"}}, &error));
  EXPECT_EQ(describe(error), "Table contains unknown non-optional columns");
  EXPECT_TRUE(APMSqliteStore::isDamageError(error));
  // An unknown optional column is tolerated.
  ASSERT_TRUE(store->executeSQL("CREATE TABLE tolerant (a TEXT, extra TEXT)", nullptr));
  // An unknown column that allows NULL is accepted.
  EXPECT_TRUE(store->ensureTableWithName("tolerant", {{"a", "TEXT"}}, {}, &error));
}

TEST_F(SqliteStoreTest, ChangingAColumnTypeRebuildsTheTableAndKeepsItsRows) {
  // Table e starts with INTEGER timestamps and one add-on column.
  auto store = open();
  const APMSqliteStore::ColumnInfo elementary = {{"name", "TEXT NOT NULL"},
                                                 {"timestamp", "INTEGER NOT NULL"}};
  const APMSqliteStore::ColumnInfo addOns = {{"flag", "INTEGER"}};
  // Creates e with the elementary and add-on columns.
  ASSERT_TRUE(store->ensureTableWithName("e", elementary, addOns, nullptr));
  // Five rows with flag = i % 2, that is 0,1,0,1,0, whose sum is 2.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store->upsertRecord({{"name", Value("n" + std::to_string(i))},
                                     {"timestamp", Value(1000 + i)},
                                     {"flag", Value(i % 2)}},
                                    "e", nullptr));
  }
  platform::Error error;
  // The fourth argument lists changed column types, which forces a rebuild of e.
  ASSERT_TRUE(
      store->ensureTableWithName("e", elementary, addOns, {{"timestamp", "REAL NOT NULL"}}, &error))
      << describe(error);
  RawDatabase raw(path());
  // The declared type after the rebuild is REAL.
  EXPECT_EQ(raw.scalar("SELECT type FROM pragma_table_info('e') WHERE name = 'timestamp'"), "REAL");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM e"), "5");
  // Stored values became real because the rebuilt column has REAL affinity.
  EXPECT_EQ(raw.scalar("SELECT typeof(timestamp) FROM e LIMIT 1"), "real");
  // Add-on values survive the rebuild: the sum is still 2.
  EXPECT_EQ(raw.scalar("SELECT sum(flag) FROM e"), "2");
  // No table named e_old remains after the rebuild.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'e_old'"), "0");

  // Same columns and types: the table is left untouched (its creation SQL stays as it is).
  std::string sql = raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'e'");
  ASSERT_TRUE(store->ensureTableWithName("e", elementary, addOns, {{"timestamp", "REAL NOT NULL"}},
                                         &error));
  // The unchanged creation SQL shows the second call did no rebuild.
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'e'"), sql);
}

TEST_F(SqliteStoreTest, SchemaHelpers) {
  auto store = openWithRows();
  platform::Error error;
  // The new table's name comes first and its source second; the copy starts without rows.
  ASSERT_TRUE(store->createEmptyTable("t_copy", "t", &error)) << describe(error);
  EXPECT_EQ(*store->rowCountForTableWithName("t_copy", nullptr), 0);
  // Here the source comes first: the three rows of t are copied into t_copy.
  ASSERT_TRUE(store->copyContentsFromTable("t", "t_copy", &error));
  EXPECT_EQ(*store->rowCountForTableWithName("t_copy", nullptr), 3);
  // After the rename the old name no longer exists.
  ASSERT_TRUE(store->renameTable("t_copy", "t_moved", &error));
  EXPECT_FALSE(*store->tableExists("t_copy", nullptr));
  // Declared types come back by column name, exactly as written in the CREATE TABLE.
  auto info = store->columnInfoForTableWithName("t", nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("a"), "INTEGER");
  EXPECT_EQ(info->at("r"), "REAL");
  // The renamed table is dropped by its new name.
  ASSERT_TRUE(store->dropTableWithName("t_moved", &error));
  EXPECT_FALSE(*store->tableExists("t_moved", nullptr));
}

}  // namespace
