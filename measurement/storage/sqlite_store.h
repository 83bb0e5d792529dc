// APMSqliteStore: the measurement library's one wrapper around an SQLite connection.
//
// Each store owns one database file. Creating a store opens (or creates) the file and checks it
// with "PRAGMA integrity_check"; a file that is really damaged (the check fails, or SQLite says it
// is corrupt or not a database) is deleted together with its journal files and created afresh,
// once. A passing failure (the file is busy, locked, unreadable for lack of permission, the disk is
// full) never costs the data: the store is then simply not created.
//
// On top of the connection the store offers what the measurement database (measurement_database.h)
// and the experimentation store need: tables created and upgraded from column descriptions, record
// operations with bound parameters, a cache of prepared statements, exclusive transactions, and
// uniform errors that carry SQLite's result code and message.
//
// Table names, column names, conditions and column definitions are SQL written by the library
// itself. Table and column names must be plain identifiers (letters, digits, "_", not starting
// with a digit): anything else is refused before SQL is built. Every value, whether it comes from
// the app, the server or a file, reaches SQLite only as a bound parameter.
//
// Errors are made with the measurement error domain and these codes: 1 invalid argument, 2 wrong
// state (not open, table or column missing, data invalid), 3 SQLite or transaction failure. A
// code-3 error from SQLite also carries SQLite's extended result code under kSqliteResultCodeKey.
//
// Another connection's lock (a program reading or writing the file) is waited for by every
// statement the connection runs, from the open's integrity check on, up to kBusyTimeout on the
// runtime's clock, before the statement gives up as busy.
//
// Concurrency: none of its own. The connection is opened in SQLite's serialized mode, but the
// statement cache is plain state, so one store is used from one serial queue at a time (its
// owner's).
#ifndef MEASUREMENT_STORAGE_SQLITE_STORE_H_
#define MEASUREMENT_STORAGE_SQLITE_STORE_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "measurement/storage/accepted_items.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMSqliteStore {
 public:
  // A record or a row: column name to value. Values written are strings, numbers (bool, int64,
  // double), data and null; rows read hold int64, double, string, data and null.
  using Record = platform::Value::Dictionary;
  using Row = platform::Value::Dictionary;
  using Rows = std::vector<Row>;
  // Ordered pairs of [column name, column definition]. A pair named "PRIMARY KEY" is a table
  // constraint whose definition is the parenthesised key column list.
  using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
  // Pairs of [column name, the complete ALTER TABLE statement that adds it], added in this order.
  using AddOnColumns = std::vector<std::pair<std::string, std::string>>;
  // Column name to its new definition.
  using ModifyColumnInfo = std::map<std::string, std::string>;
  // Called with the number of rows accepted so far and the row; false stops the reading.
  using RowFilter = std::function<bool(size_t index, const Row& row)>;

  enum ErrorCode : int64_t {
    kErrorInvalidArgument = 1,
    kErrorWrongState = 2,
    kErrorSqlite = 3,
  };

  // The user-info key of the SQLite extended result code in a code-3 error that SQLite reported.
  static constexpr std::string_view kSqliteResultCodeKey = "APMSqliteResultCode";
  static constexpr std::string_view kPrimaryKeyConstraint = "PRIMARY KEY";

  // How long a statement waits for another connection's lock before it fails as busy, and the
  // steps of that wait (each a wait on the runtime's clock: on a manual runtime's owner thread it
  // runs the runtime's work, so the lock may be let go meanwhile).
  static constexpr platform::Duration kBusyTimeout = std::chrono::seconds(1);
  static constexpr platform::Duration kBusyWaitStep = std::chrono::milliseconds(10);

  // Opens the database at `path`, creating it and its folder when missing. Null, with the error,
  // when it cannot be opened.
  static std::shared_ptr<APMSqliteStore> initWithDatabasePath(std::string_view path,
                                                              platform::Error* error);
  // A store of `path` that is not open: every operation fails as on a closed store, and the item
  // every write it refuses carries is told to the lost-item observer. closeAndDeleteDatabase()
  // deletes the file at `path`, as on any store.
  static std::shared_ptr<APMSqliteStore> unopenedStoreWithPath(std::string_view path);
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  sqlite3* sqliteHandle() const { return db_; }
  const std::string& databasePath() const { return databasePath_; }

  // Closes the connection and deletes the database file and its journal files ("-journal",
  // "-wal", "-shm"). A missing file counts as deleted.
  bool closeAndDeleteDatabase();
  // Closes the connection (finalising every cached statement); later operations fail as not open.
  void closeDatabase();

  // --- Schema ---
  bool ensureTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                           const ColumnInfo& addOnColumnInfo, platform::Error* error);
  bool ensureTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                           const ColumnInfo& addOnColumnInfo,
                           const ModifyColumnInfo& modifyColumnInfo, platform::Error* error);
  bool ensureSchemaOfTableWithName(std::string_view table, const ColumnInfo& elementaryColumnInfo,
                                   const ColumnInfo& addOnColumnInfo, platform::Error* error);
  bool ensureTableWithNameCreateSQL(std::string_view table, std::string_view createSQL,
                                    const std::vector<std::string>& requiredColumnNames,
                                    const AddOnColumns& addOnColumns, platform::Error* error);
  std::optional<bool> validateTableWithName(std::string_view table,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const AddOnColumns& addOnColumns,
                                            platform::Error* error);
  std::optional<bool> tableExists(std::string_view table, platform::Error* error);
  bool dropTableWithName(std::string_view table, platform::Error* error);
  bool renameTable(std::string_view oldName, std::string_view newName, platform::Error* error);
  bool copyContentsFromTable(std::string_view source, std::string_view destination,
                             platform::Error* error);
  bool createEmptyTable(std::string_view destination, std::string_view source,
                        platform::Error* error);
  std::optional<std::vector<std::string>> columnsForTableWithName(std::string_view table,
                                                                  platform::Error* error);
  std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(
      std::string_view table, platform::Error* error);

  // --- Records ---
  // INSERT OR REPLACE of the record's columns (in key order).
  bool upsertRecord(const Record& record, std::string_view table, platform::Error* error);
  // Sets the record's columns on the rows whose `column` equals `value`.
  bool updateRecord(const Record& record, std::string_view table, std::string_view column,
                    const platform::Value& value, platform::Error* error);
  // Sets `column` to `value` on every row.
  bool updateAllRecordsInTableWithName(std::string_view table, std::string_view column,
                                       const platform::Value& value, platform::Error* error);
  // Adds `delta` to the INTEGER column `column` of the rows matching `condition`. Rows on which
  // the sum would leave the 64-bit range are left unchanged.
  bool increaseColumn(std::string_view column, int64_t delta, std::string_view table,
                      std::string_view condition, const platform::Value::Array& parameterValues,
                      platform::Error* error);
  bool deleteRecordFromTableWithName(std::string_view table, std::string_view column,
                                     const platform::Value& value, platform::Error* error);
  // The number of rows deleted.
  std::optional<int64_t> deleteRecordsFromTableWithName(
      std::string_view table, std::string_view condition,
      const platform::Value::Array& parameterValues, platform::Error* error);
  bool deleteAllRecordsFromTableWithName(std::string_view table, platform::Error* error);
  // Runs one write of the library's own text, its values bound, from the statement cache; the
  // number of rows it changed, or nullopt with `error` when it failed.
  std::optional<int64_t> runKeptWrite(std::string_view sql,
                                      const platform::Value::Array& parameterValues,
                                      platform::Error* error);

  // --- Queries ---
  // `query` must start with "select" (any letter case) at its first character.
  std::optional<Rows> recordsForQuery(std::string_view query,
                                      const platform::Value::Array& parameterValues,
                                      platform::Error* error);
  std::optional<Rows> recordsForQuery(std::string_view query,
                                      const platform::Value::Array& parameterValues,
                                      platform::Error* error, const RowFilter& filter);
  // Runs a select query and hands each result row to `visit` as the statement holds it (read it
  // with sqlite3_column_*; it is valid only during the call), without building a Row. `visit`
  // returning false ends the read. False, with `error`, when the query fails (at its first row or
  // later).
  using RowVisitor = std::function<bool(sqlite3_stmt* statement)>;
  bool visitRowsForQuery(std::string_view query, const platform::Value::Array& parameterValues,
                         platform::Error* error, const RowVisitor& visit);
  // The first column of the first row: an int64 or double value; nullopt without an error for
  // NULL.
  std::optional<platform::Value> numberForQuery(std::string_view query,
                                                const platform::Value::Array& parameterValues,
                                                platform::Error* error);
  std::optional<int64_t> rowCountForTableWithName(std::string_view table, platform::Error* error);
  // Counts the rows whose `column` equals `value`; all rows when `column` is empty or `value` is
  // null.
  std::optional<int64_t> rowCountForTableWithName(std::string_view table, std::string_view column,
                                                  const std::optional<platform::Value>& value,
                                                  platform::Error* error);

  // --- Transactions ---
  // Runs `block` inside "BEGIN EXCLUSIVE TRANSACTION": committed when it returns true, rolled
  // back when it returns false or throws (the exception continues to the caller). A commit that
  // fails is rolled back too, so no transaction is left open. Transactions do not nest: calling
  // this from inside a block fails with "Failed to begin transaction".
  bool performTransactionWithError(platform::Error* error, const std::function<bool()>& block);
  // The same, except that inside a transaction (see isInTransaction) `block` runs in a savepoint
  // of it: a false return or an exception undoes what the block did and nothing else, and its
  // rows are committed with the enclosing transaction.
  bool performTransactionOrSavepointWithError(platform::Error* error,
                                              const std::function<bool()>& block);
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();
  // Batched transactions: the transactions of one writer, each in a savepoint of one transaction
  // that stays open between them, so that a run of them costs one commit (one sync). A member's
  // block keeps its own all-or-nothing (a false return or an exception rolls back to its
  // savepoint, and nothing of it stays; the first member has none: its failure rolls the batch
  // back, which ends it); `done` runs once the batch has ended, with whether it committed. The
  // batch commits by commitBatch(), and before anything else begins a transaction, runs a statement
  // that writes, or closes the connection; reads between members run in it. `opened` (may be null)
  // is set when this member began the batch, so that its caller arranges the commit. True when the
  // member's block succeeded (its rows wait for the batch's commit).
  bool performBatchedTransactionWithError(platform::Error* error,
                                          const std::function<bool()>& block,
                                          std::function<void(bool committed)> done, bool* opened);
  // Commits the open batch, if any (rolled back when the commit fails): whether it committed.
  bool commitBatch();
  // Begins a batch that has no member yet, so that the reads before the first member run in its
  // transaction (one lock of the file for them and the write). Only when no batch or transaction
  // is open and the file's lock is free at once: another connection's lock is not waited for, and
  // the caller goes on without the batch (its reads and writes then wait as always). True when
  // this call began the batch: the caller arranges its commit as for a member that opened one.
  bool beginBatchIfFree();
  // The item the writes begun from now on carry (an event, a user property, ...: see
  // APMAcceptedItem), kNone by default; returns the one carried before, which the caller puts
  // back when its write is done. A transaction, savepoint or batch member takes the item as it
  // begins; the writes inside it carry none unless they say so themselves, and what a savepoint
  // or member inside it carried goes with it once it succeeded.
  APMAcceptedItem carry(APMAcceptedItem item) {
    const APMAcceptedItem before = carried_;
    carried_ = item;
    return before;
  }
  // Called once for each item lost by a write that did not commit what it was given: one that
  // could not begin, whose block (a batch member's or a savepoint's included) failed, or whose
  // commit failed (a batch's: each item its members carried), a statement that writes run on its
  // own (outside any transaction) that failed, and every write or transaction refused because
  // the connection is not open. A failed write that carries no item is not told.
  void setLostItemObserver(std::function<void(APMAcceptedItem)> observer) {
    lostItemObserver_ = std::move(observer);
  }
  bool isBatchOpen() const { return batch_.has_value(); }
  // A transaction holds the caller: one begun by performTransactionWithError or
  // performReadsTogether, or a batch member's block (not the batch between its members).
  bool isInTransaction() const;
  // Runs `reads` (which write nothing) in one deferred transaction, committed after: they see one
  // state of the file and take its lock once. Inside an open transaction they simply run.
  void performReadsTogether(const std::function<void()>& reads);

  // --- Statements ---
  // Prepares and runs one statement that returns no rows.
  bool executeSQL(std::string_view sql, platform::Error* error);
  // SQLite's current message for the connection, or nullopt when closed (message 34022).
  std::optional<std::string> lastErrorMessage();

  // The number of cached prepared statements (for tests and diagnostics).
  size_t cachedStatementCount() const { return statementCache_.size(); }

  // What tells whether one table's rows may have changed since an earlier look: the rows of the
  // table this connection changed, the changes of this connection that no row hook saw (a table
  // emptied at once, a conflict replacement), the transactions it rolled back and the commits of
  // other connections. Two equal stamps mean the table is as it was; a different one means it may
  // not be. Nullopt when the database is not open or the other connections cannot be asked.
  struct TableStamp {
    int64_t store = 0;  // which store: stamps of two stores never compare equal
    int64_t tableChanges = 0;
    int64_t unseenChanges = 0;
    int64_t rollbacks = 0;
    int64_t otherCommits = 0;
    bool operator==(const TableStamp&) const = default;
  };
  std::optional<TableStamp> stampOfTable(std::string_view table);

  // Whether an error from this store's operations tells that the file itself is damaged or its
  // schema unusable, as opposed to a passing condition (busy, locked, out of memory or disk
  // space, no permission, an I/O error) after which the file must be kept.
  static bool isDamageError(const platform::Error& error);
  // The same judgement on an SQLite (extended) result code.
  static bool isPassingResultCode(int resultCode);

 private:
  explicit APMSqliteStore(std::string path);

  bool openAndValidateDatabase(platform::Error* error);
  bool validateDatabaseWithError(platform::Error* error);
  void finalizeAndClearStatements();

  sqlite3_stmt* prepareSQL(std::string_view sql, platform::Error* error);
  sqlite3_stmt* statementForQuery(std::string_view query, platform::Error* error);
  sqlite3_stmt* statementForQuery(std::string_view query,
                                  const platform::Value::Array& parameterValues,
                                  platform::Error* error);
  void cleanUpStatement(sqlite3_stmt* statement, std::string_view query);
  // Where a statement handed out comes from: the cache (reset for its next use), made beside a
  // cached one still being stepped, or made for one use of a text the cache does not keep (both
  // finalised).
  enum class StatementOrigin { kCached, kBesideCached, kOnce };
  // statementForQuery, telling where the statement comes from, so that it is given back with
  // releaseStatement without looking its text up in the cache again.
  sqlite3_stmt* statementForQueryFrom(std::string_view query,
                                      const platform::Value::Array& parameterValues,
                                      platform::Error* error, StatementOrigin* origin);
  // What cleanUpStatement does for the statement statementForQueryFrom handed out.
  void releaseStatement(sqlite3_stmt* statement, StatementOrigin origin);
  // Runs a statement without parameters or rows from the statement cache; true when it is done.
  bool stepKeptStatement(std::string_view sql);
  bool executeSQLStatement(sqlite3_stmt* statement, platform::Error* error);
  // sqlite3_step for a statement that may write: a failure outside a transaction loses the item
  // the statement carries, told to the lost-item observer.
  int stepWrite(sqlite3_stmt* statement);
  bool bindValues(const platform::Value::Array& values, sqlite3_stmt* statement,
                  platform::Error* error);
  // Runs a cached (or one-use) write statement once; only SQLITE_DONE is success.
  bool runWrite(std::string_view sql, const platform::Value::Array& parameterValues,
                std::string_view operation, platform::Error* error);
  // The upsert text of the record's columns and the values to bind, in key order.
  bool upsertSQLForRecord(const Record& record, std::string_view table, std::string* sql,
                          platform::Value::Array* values, platform::Error* error);
  // The update text of the record's columns by `column` = `value`, and the values to bind.
  bool updateSQLForRecord(const Record& record, std::string_view table, std::string_view column,
                          const platform::Value& value, std::string* sql,
                          platform::Value::Array* values, platform::Error* error);
  std::optional<platform::Value> valueAtColumn(int column, sqlite3_stmt* statement);

  std::string errorDescriptionForDatabaseOperation(std::string_view operation);
  std::string monitorContextForDatabaseOperation(std::string_view operation);
  void setDatabaseError(platform::Error* error, std::string_view operation);

  sqlite3* db_ = nullptr;
  const int64_t serial_;  // this store's number in the process (see TableStamp)
  // Looked up twice for every statement run (taking it and putting it back): hashed, so that a
  // look-up costs one pass over the text rather than a comparison with several long ones.
  absl::flat_hash_map<std::string, sqlite3_stmt*> statementCache_;
  // Row changes seen by the connection's update hook, in all and by table, and its rollbacks.
  int64_t hookedChanges_ = 0;
  absl::flat_hash_map<std::string, int64_t> tableChanges_;  // hashed, as the statement cache
  int64_t rollbacks_ = 0;
  // A transaction this store opened (beginTransaction, performReadsTogether) and has not seen
  // end, with the other connections' data version once read in it (see stampOfTable).
  struct OwnTransaction {
    std::optional<int64_t> otherCommits;
  };
  std::optional<OwnTransaction> ownTransaction_;
  // Whether a statement waits for another connection's lock (the busy handler's context).
  bool waitsWhenBusy_ = true;
  // The open batch: the members' completions, and whether a member's block runs now.
  // (No member initialisers: clang cannot default-construct a nested class that has them inside
  // an optional of the enclosing class; emplace() sets every member.)
  struct Batch {
    std::vector<std::function<void(bool)>> done;
    bool inMember;
    std::vector<APMAcceptedItem> items;  // what the members that succeeded carry
  };
  std::optional<Batch> batch_;
  // The checks every transaction makes before it begins (a block to run, an open database).
  bool transactionCanBegin(platform::Error* error, const std::function<bool()>& block);
  // A write that did not commit what it was given, begun or refused before it held anything but
  // the item it carries: tells the observer of that item.
  void noteFailedTransaction();
  void noteLost(const std::vector<APMAcceptedItem>& items);
  // The item the next write carries, and the items each open transaction, savepoint or batch
  // member holds (innermost last) with the item carried when it began.
  APMAcceptedItem carried_ = APMAcceptedItem::kNone;
  struct Held {
    std::vector<APMAcceptedItem> items;
    APMAcceptedItem carried;  // carried before it began
  };
  std::vector<Held> held_;
  // Begins holding what the write now beginning carries; the writes inside it carry none.
  void holdCarried();
  // Ends the innermost hold: its items, with the item carried before it began carried again.
  std::vector<APMAcceptedItem> releaseHeld();
  // A write (or a transaction) refused because the connection is not open: told to the observer,
  // `error` set to `description`; false.
  bool refuseWriteNotOpen(platform::Error* error, std::string_view description);
  std::function<void(APMAcceptedItem)> lostItemObserver_;
  void setBeginFailed(platform::Error* error);
  // Undoes the member whose block failed; ends the whole batch when SQLite already rolled it back.
  void rollBackBatchMember();
  // Undoes the batch's first member by rolling the batch back, which ends it.
  void rollBackFirstBatchMember();
  // Commits the open batch before a statement that writes runs outside its members.
  void commitBatchBeforeWrite(sqlite3_stmt* statement);
  std::string databasePath_;
  // The result of the last attempt to open, kept to tell damage from a passing failure.
  int lastOpenResultCode_ = SQLITE_OK;
};

#endif  // MEASUREMENT_STORAGE_SQLITE_STORE_H_
