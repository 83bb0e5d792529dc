// Invariants: every accepted item a write carries ends committed or counted lost, once
// (accepted_items.h; the whole road is in measurement/storage/NOTES.md).
// - A transaction that does not commit what it was given (its begin fails, its block fails or
//   throws, its commit fails) counts the item it carries and those its savepoints handed it, each
//   once. SqliteStoreTest.EveryItemAWriteThatDoesNotCommitCarriedIsToldOnce.
// - A savepoint that succeeded hands its items to the write around it, which counts them if it
//   then fails; one that failed counts them itself. The same row ("... whose commit fails: both
//   items").
// - A batch whose commit fails counts each item its members carried, and nothing for a member
//   that carried none (commitBatch). DatabaseLossesTest.EachItemOfABatchWhoseCommitFailsIsCounted.
// - A statement that writes on its own, outside any transaction, and fails counts the item it
//   carries (stepWrite): it was a transaction of its own.
//   BusyDatabaseTest.AStatementOnItsOwnThatFailsCountsTheItemItCarries,
//   DatabaseLossesTest.EveryWriteEndsStoredOrCountedOnce.
// - A write on a store that is not open (a reset whose reopen failed) counts what it carries
//   (refuseWriteNotOpen).
//   DatabaseLossesTest.AStoreThatIsNotOpenCountsEveryWriteAndTheNextResetOpensIt.
#include "measurement/storage/sqlite_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/absl_view.h"
#include "platform/foundation/container.h"

namespace fs = std::filesystem;

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX.
constexpr int kOpenFlags = 0x10006;
static_assert(kOpenFlags == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX));

// The journal files SQLite may keep beside a database. A journal left behind by a deleted database
// would be played back into the new file of the same name, so they go with it.
constexpr std::string_view kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

std::string toString(std::string_view s) { return std::string(s); }

bool containsCaseInsensitive(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (absl::EqualsIgnoreCase(absl::string_view(text.data() + i, word.size()),
                               absl::string_view(word.data(), word.size()))) {
      return true;
    }
  }
  return false;
}

bool startsWithCaseInsensitive(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         absl::EqualsIgnoreCase(absl::string_view(text.data(), prefix.size()),
                                absl::string_view(prefix.data(), prefix.size()));
}

// A plain SQL identifier: letters, digits and "_", not starting with a digit.
bool isIdentifier(std::string_view name) {
  if (name.empty() || absl::ascii_isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The two table names of a rename or copy: neither empty, not the same, both plain identifiers.
// `firstRole`/`secondRole` and `action` name them in the error ("Received empty source name for
// copy table").
bool checkTablePair(std::string_view first, std::string_view firstRole, std::string_view second,
                    std::string_view secondRole, std::string_view action, platform::Error* error) {
  if (first.empty() || second.empty()) {
    APMSetError(
        error, APMSqliteStore::kErrorInvalidArgument,
        absl::StrCat("Received empty ", platform::toAbsl(first.empty() ? firstRole : secondRole),
                     " name for ", platform::toAbsl(action)));
    return false;
  }
  if (first == second) {
    APMSetError(error, APMSqliteStore::kErrorInvalidArgument,
                absl::StrCat("Received duplicate name for ", platform::toAbsl(action)));
    return false;
  }
  if (!isIdentifier(first) || !isIdentifier(second)) {
    APMSetError(error, APMSqliteStore::kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  return true;
}

// The file-system side of the store. "Immutable" is the platform's user-immutable flag; here the
// nearest thing an owner can set and clear is the owner's write permission, so a file without it
// counts as marked immutable and gets it back before SQLite opens it.
platform::Error posixError(int code, std::string_view what, const std::string& path) {
  return platform::Error::withDescription("NSPOSIXErrorDomain", code,
                                          absl::StrCat(absl::string_view(what.data(), what.size()),
                                                       " ", path, ": ", std::strerror(code)));
}

bool clearImmutableFlag(const std::string& path, platform::Error* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (error) *error = posixError(errno, "Cannot read the attributes of", path);
    return false;
  }
  if ((st.st_mode & S_IWUSR) != 0) return true;
  if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
    if (error) *error = posixError(errno, "Cannot clear the immutable flag of", path);
    return false;
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// SQLite's busy handler: another connection holds the lock this one needs. Waits one step on the
// runtime's clock and tries again, until the timeout is spent; not at all while the store's
// flag (the context) is false.
int waitWhileBusy(void* waits, int attempts) {
  if (!*static_cast<const bool*>(waits)) return 0;
  static constexpr int kSteps =
      static_cast<int>(APMSqliteStore::kBusyTimeout / APMSqliteStore::kBusyWaitStep);
  if (attempts >= kSteps) return 0;
  // Nothing signals it: the wait lasts the step.
  platform::dispatch::Semaphore().waitFor(APMSqliteStore::kBusyWaitStep);
  return 1;
}

}  // namespace

// --- Lifecycle ---

namespace {
std::atomic<int64_t> g_storeSerials{0};
}  // namespace

APMSqliteStore::APMSqliteStore(std::string path)
    : serial_(++g_storeSerials), databasePath_(std::move(path)) {}

APMSqliteStore::~APMSqliteStore() { closeDatabase(); }

std::shared_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(std::string_view path,
                                                                     platform::Error* error) {
  if (path.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty database path on init");
    return nullptr;
  }
  std::shared_ptr<APMSqliteStore> store(new APMSqliteStore(std::string(path)));
  platform::Error openError;
  if (store->openAndValidateDatabase(&openError)) return store;

  // Only a file that is really damaged is given up. A busy or locked database, a missing
  // permission or a full disk says nothing about the data in it.
  if (!isDamageError(openError)) {
    store->closeDatabase();
    if (error) *error = openError;
    return nullptr;
  }
  APMLog(1, 34023, "Database file is damaged. Deleting it and starting anew. Error", openError);
  if (!store->closeAndDeleteDatabase()) {
    if (error) *error = openError;
    return nullptr;
  }
  openError = platform::Error();
  if (store->openAndValidateDatabase(&openError)) return store;
  store->closeDatabase();
  if (error) *error = openError;
  return nullptr;
}

std::shared_ptr<APMSqliteStore> APMSqliteStore::unopenedStoreWithPath(std::string_view path) {
  return std::shared_ptr<APMSqliteStore>(new APMSqliteStore(std::string(path)));
}

bool APMSqliteStore::openAndValidateDatabase(platform::Error* error) {
  if (fileExists(databasePath_)) {
    if (!clearImmutableFlag(databasePath_, error)) return false;
  } else {
    fs::path parent = fs::path(databasePath_).parent_path();
    if (!parent.empty()) {
      absl::Status created = platform::createDirectories(parent);
      if (!created.ok()) {
        if (error) {
          *error = platform::Error::withDescription(
              "NSPOSIXErrorDomain", static_cast<int64_t>(created.code()),
              absl::StrCat("Cannot create the folder of the database: ", created.message()));
        }
        return false;
      }
    }
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(databasePath_.c_str(), &db, kOpenFlags, nullptr);
  db_ = db;
  lastOpenResultCode_ = rc;
  if (rc != SQLITE_OK) {
    setDatabaseError(error, "initialize sqlite handle");
    closeDatabase();
    return false;
  }
  // Before any statement: the open's own (the integrity check, then its owner's schema steps)
  // wait for another connection's lock as every later one does.
  sqlite3_busy_handler(db_, &waitWhileBusy, &waitsWhenBusy_);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_update_hook(
      db_,
      [](void* store, int, const char*, const char* table, sqlite3_int64) {
        auto* self = static_cast<APMSqliteStore*>(store);
        ++self->hookedChanges_;
        const std::string_view name(table);
        auto found = self->tableChanges_.find(platform::toAbsl(name));
        if (found == self->tableChanges_.end()) {
          found = self->tableChanges_.emplace(std::string(name), 0).first;
        }
        ++found->second;
      },
      this);
  sqlite3_rollback_hook(
      db_,
      [](void* store) {
        auto* self = static_cast<APMSqliteStore*>(store);
        ++self->rollbacks_;
        self->ownTransaction_.reset();
      },
      this);
  // A transaction ended by other means than this store's own calls is no longer one it holds.
  sqlite3_commit_hook(
      db_,
      [](void* store) {
        static_cast<APMSqliteStore*>(store)->ownTransaction_.reset();
        return 0;
      },
      this);

  // Backups here honour an extended attribute; a file system without user attributes has
  // nothing to mark, and the failure is only logged.
  platform::Error backupError;
  if (!APMExcludeFileFromBackup(databasePath_, &backupError)) {
    APMLog(4, 34017, "Failed to exclude database file from backup", backupError);
  }

  if (!validateDatabaseWithError(error)) {
    closeDatabase();
    return false;
  }
  return true;
}

bool APMSqliteStore::validateDatabaseWithError(platform::Error* error) {
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Validate database failed. Database not open.");
    return false;
  }
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &statement, nullptr);
  if (rc != SQLITE_OK || !statement) {
    setDatabaseError(error, "validate database");
    sqlite3_finalize(statement);
    return false;
  }
  rc = sqlite3_step(statement);
  bool valid = false;
  std::string verdict;
  if (rc == SQLITE_ROW && sqlite3_column_count(statement) == 1) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    verdict = text ? reinterpret_cast<const char*>(text) : "";
    valid = verdict == "ok";
  }
  if (!valid) {
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
      // The check ran and found damage: the file is corrupt, whatever the connection's last code.
      APMStorageSetError(
          error, APMStorageError(
                     kErrorSqlite,
                     absl::StrFormat("Database operation \"validate database\" failed with sqlite "
                                     "code %d and error message \"%s\"",
                                     SQLITE_CORRUPT, verdict),
                     monitorContextForDatabaseOperation("validate database"), SQLITE_CORRUPT,
                     /*damaged=*/true));
    } else {
      setDatabaseError(error, "validate database");
    }
  }
  sqlite3_finalize(statement);
  return valid;
}

std::optional<APMSqliteStore::TableStamp> APMSqliteStore::stampOfTable(std::string_view table) {
  if (!db_) return std::nullopt;
  // Commits of other connections: the data version moves with each of them (never with this
  // connection's own). In a transaction this store opened and still holds, the version read once
  // holds until it ends: from its first read on, the file is this connection's (no other one
  // commits, or, with a write-ahead log, this one keeps reading the state it began with).
  const bool own = ownTransaction_ && !sqlite3_get_autocommit(db_);
  if (!own) ownTransaction_.reset();
  int64_t otherCommits = 0;
  if (own && ownTransaction_->otherCommits) {
    otherCommits = *ownTransaction_->otherCommits;
  } else {
    StatementOrigin origin = StatementOrigin::kOnce;
    sqlite3_stmt* statement = statementForQueryFrom("PRAGMA data_version", {}, nullptr, &origin);
    if (!statement) return std::nullopt;
    const bool read = sqlite3_step(statement) == SQLITE_ROW;
    otherCommits = read ? sqlite3_column_int64(statement, 0) : 0;
    releaseStatement(statement, origin);
    if (!read) return std::nullopt;
    if (own) ownTransaction_->otherCommits = otherCommits;
  }
  TableStamp stamp;
  stamp.store = serial_;
  auto changes = tableChanges_.find(platform::toAbsl(table));
  stamp.tableChanges = changes == tableChanges_.end() ? 0 : changes->second;
  stamp.unseenChanges = sqlite3_total_changes64(db_) - hookedChanges_;
  stamp.rollbacks = rollbacks_;
  stamp.otherCommits = otherCommits;
  return stamp;
}

void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
}

void APMSqliteStore::closeDatabase() {
  if (!db_) return;
  commitBatch();
  finalizeAndClearStatements();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    APMLog(1, 34018, "Failed to close database. Got error code", rc);
    // Statements still open elsewhere keep the connection alive; it closes with the last of them
    // instead of leaking with its locks.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
}

bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  // Journals first: a database deleted while its journal stays would get the journal played back
  // into its successor.
  for (std::string_view suffix : kJournalSuffixes) {
    std::string journal = databasePath_ + std::string(suffix);
    if (fileExists(journal) && ::unlink(journal.c_str()) != 0) {
      APMLog(1, 34019, "Failed to delete database. Error",
             posixError(errno, "Cannot remove", journal));
      return false;
    }
  }
  if (!fileExists(databasePath_)) return true;
  clearImmutableFlag(databasePath_, nullptr);
  if (::unlink(databasePath_.c_str()) != 0) {
    APMLog(1, 34019, "Failed to delete database. Error",
           posixError(errno, "Cannot remove", databasePath_));
    return false;
  }
  return true;
}

// --- Errors ---

bool APMSqliteStore::isPassingResultCode(int resultCode) {
  switch (resultCode & 0xff) {
    case SQLITE_ERROR:       // the SQL met a schema it cannot work with
    case SQLITE_CORRUPT:     // damaged file
    case SQLITE_NOTADB:      // not a database at all
    case SQLITE_CONSTRAINT:  // rows that the schema cannot hold
    case SQLITE_MISMATCH:
    case SQLITE_SCHEMA:
    case SQLITE_FORMAT:
      return false;
    default:
      // Busy, locked, out of memory, I/O errors, a full disk, no permission, read-only, cannot
      // open, interrupted, and misuse: none of them is a verdict on the file.
      return true;
  }
}

bool APMSqliteStore::isDamageError(const platform::Error& error) {
  auto damaged = error.userInfo().find(kDatabaseDamagedKey);
  return damaged != error.userInfo().end() && damaged->second.asBool().value_or(false);
}

std::optional<std::string> APMSqliteStore::lastErrorMessage() {
  if (!db_) {
    APMLog(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  const char* message = sqlite3_errmsg(db_);
  return message ? std::optional<std::string>(message) : std::nullopt;
}

std::string APMSqliteStore::errorDescriptionForDatabaseOperation(std::string_view operation) {
  if (!db_) return "";
  std::optional<std::string> message = lastErrorMessage();
  return absl::StrFormat(
      "Database operation \"%s\" failed with sqlite code %d and error message \"%s\"",
      toString(operation), sqlite3_errcode(db_), message.value_or(""));
}

std::string APMSqliteStore::monitorContextForDatabaseOperation(std::string_view operation) {
  std::string name = operation.empty() ? "Unknown operation" : std::string(operation);
  int code = db_ ? sqlite3_errcode(db_) : lastOpenResultCode_;
  bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  return absl::StrCat(name, ",", code, ",", writable ? "A" : "NA");
}

void APMSqliteStore::setDatabaseError(platform::Error* error, std::string_view operation) {
  if (!error) return;
  int code = db_ ? sqlite3_extended_errcode(db_) : lastOpenResultCode_;
  *error = APMStorageError(kErrorSqlite, errorDescriptionForDatabaseOperation(operation),
                           monitorContextForDatabaseOperation(operation), code,
                           /*damaged=*/!isPassingResultCode(code));
}

// --- Statements ---

sqlite3_stmt* APMSqliteStore::prepareSQL(std::string_view sql, platform::Error* error) {
  if (sql.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty SQL string to prepare");
    return nullptr;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Prepare SQL failed. Database not open.");
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = SQLITE_ERROR;
  if (sqlite3_libversion_number() >= 3020000) {
    rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                            SQLITE_PREPARE_PERSISTENT, &statement, &tail);
  }
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    statement = nullptr;
    rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  }
  if (rc != SQLITE_OK) {
    setDatabaseError(error, "prepare statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  if (!statement) {
    // Only blanks or comments: nothing to run.
    APMSetError(error, kErrorInvalidArgument, "Received empty SQL string to prepare");
    return nullptr;
  }
  if (tail && tail != sql.data() + sql.size()) {
    sqlite3_finalize(statement);
    APMSetError(error, kErrorInvalidArgument, "Query contained more than one SQL statement.");
    return nullptr;
  }
  return statement;
}

sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view query, platform::Error* error) {
  return statementForQuery(query, {}, error);
}

sqlite3_stmt* APMSqliteStore::statementForQuery(std::string_view query,
                                                const platform::Value::Array& parameterValues,
                                                platform::Error* error) {
  StatementOrigin origin = StatementOrigin::kOnce;
  return statementForQueryFrom(query, parameterValues, error, &origin);
}

sqlite3_stmt* APMSqliteStore::statementForQueryFrom(std::string_view query,
                                                    const platform::Value::Array& parameterValues,
                                                    platform::Error* error,
                                                    StatementOrigin* origin) {
  sqlite3_stmt* statement = nullptr;
  auto cached = statementCache_.find(platform::toAbsl(query));
  // A cached statement still being stepped (a row filter that runs the same query again) is left
  // alone; the nested use gets a statement of its own, finalised after use.
  bool cachedInUse = cached != statementCache_.end() && sqlite3_stmt_busy(cached->second);
  if (cached != statementCache_.end() && !cachedInUse) {
    statement = cached->second;
    *origin = StatementOrigin::kCached;
  } else if (cachedInUse) {
    statement = prepareSQL(query, error);
    if (!statement) return nullptr;
    *origin = StatementOrigin::kBesideCached;
  } else {
    if (!db_) {
      APMSetError(error, kErrorWrongState, "Statement for query failed. Database not open.");
      return nullptr;
    }
    bool parameterised = query.find('?') != std::string_view::npos;
    if (parameterised && parameterValues.empty()) {
      APMSetError(error, kErrorInvalidArgument, "Received empty parameters");
      return nullptr;
    }
    statement = prepareSQL(query, error);
    if (!statement) return nullptr;
    // A text without placeholders but with a WHERE clause embeds its values, so it would only
    // ever be used once: it is not kept.
    if (parameterised || !containsCaseInsensitive(query, "WHERE")) {
      statementCache_.emplace(std::string(query), statement);
      *origin = StatementOrigin::kCached;
    } else {
      *origin = StatementOrigin::kOnce;
    }
  }
  commitBatchBeforeWrite(statement);
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    releaseStatement(statement, *origin);
    return nullptr;
  }
  return statement;
}

void APMSqliteStore::releaseStatement(sqlite3_stmt* statement, StatementOrigin origin) {
  if (!statement) return;
  switch (origin) {
    case StatementOrigin::kCached:
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
      return;
    case StatementOrigin::kBesideCached:
      // Not the cached one (see statementForQuery): it was made for one use.
      APMLog(5, 34016, "Statement is not the same one in the cache");
      sqlite3_finalize(statement);
      return;
    case StatementOrigin::kOnce:
      sqlite3_finalize(statement);
      return;
  }
}

void APMSqliteStore::commitBatchBeforeWrite(sqlite3_stmt* statement) {
  // Between members, a write of anyone else would join the batch and be undone without a word
  // when its commit fails: the batch commits first, and the write runs on its own as it would
  // without batching. Reads (and the statements that steer transactions, which SQLite counts as
  // reads) see the same rows inside the batch as after its commit, and run in it.
  if (batch_ && !batch_->inMember && statement != nullptr && !sqlite3_stmt_readonly(statement)) {
    commitBatch();
  }
}

void APMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, std::string_view query) {
  if (!statement) return;
  auto cached = statementCache_.find(platform::toAbsl(query));
  if (cached == statementCache_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  if (cached->second != statement) {
    // Not the cached one (see statementForQuery): it was made for one use.
    APMLog(5, 34016, "Statement is not the same one in the cache");
    sqlite3_finalize(statement);
    return;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

bool APMSqliteStore::executeSQLStatement(sqlite3_stmt* statement, platform::Error* error) {
  if (!statement) {
    APMSetError(error, kErrorInvalidArgument, "Execute SQL statement failed. Statement is NULL.");
    return false;
  }
  if (!db_) {
    sqlite3_finalize(statement);
    APMSetError(error, kErrorWrongState, "Execute SQL statement failed. Database not open.");
    return false;
  }
  int rc = stepWrite(statement);
  bool done = rc == SQLITE_DONE;
  if (!done) setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return done;
}

bool APMSqliteStore::executeSQL(std::string_view sql, platform::Error* error) {
  if (sql.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty SQL string to execute");
    return false;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Execute SQL failed. Database not open.");
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return false;
  commitBatchBeforeWrite(statement);
  return executeSQLStatement(statement, error);
}

bool APMSqliteStore::bindValues(const platform::Value::Array& values, sqlite3_stmt* statement,
                                platform::Error* error) {
  if (!statement) {
    APMSetError(error, kErrorInvalidArgument, "Failed to bind to NULL statement");
    return false;
  }
  // A parameter left without a value is null; one that is given a value needs no clearing first.
  if (values.size() < static_cast<size_t>(sqlite3_bind_parameter_count(statement))) {
    sqlite3_clear_bindings(statement);
  }
  bool ok = true;
  for (size_t i = 0; i < values.size(); ++i) {
    const platform::Value& value = values[i];
    int position = static_cast<int>(i + 1);
    int rc = SQLITE_MISMATCH;
    switch (value.type()) {
      case platform::Value::Type::kData: {
        const platform::Value::Data& data = *value.asData();
        // The caller's values keep the bytes alive until the statement has run and is reset.
        rc = sqlite3_bind_blob(statement, position,
                               data.empty() ? static_cast<const void*>("") : data.data(),
                               static_cast<int>(data.size()), SQLITE_STATIC);
        break;
      }
      case platform::Value::Type::kDouble:
        rc = sqlite3_bind_double(statement, position, *value.asDouble());
        break;
      case platform::Value::Type::kBool:
      case platform::Value::Type::kInt:
        rc = sqlite3_bind_int64(statement, position, *value.toInt64());
        break;
      case platform::Value::Type::kString: {
        const std::string& text = *value.asString();
        rc = sqlite3_bind_text(statement, position, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
        break;
      }
      case platform::Value::Type::kNull:
        rc = sqlite3_bind_null(statement, position);
        break;
      default:
        break;
    }
    if (rc != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
    }
  }
  return ok;
}

std::optional<platform::Value> APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (!statement) return std::nullopt;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return platform::Value(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return platform::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(statement, column);
      if (!text) return std::nullopt;
      int length = sqlite3_column_bytes(statement, column);
      return platform::Value(std::string(reinterpret_cast<const char*>(text), length));
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(statement, column);
      int length = sqlite3_column_bytes(statement, column);
      if (!blob || length <= 0) return std::nullopt;
      const uint8_t* bytes = static_cast<const uint8_t*>(blob);
      return platform::Value(platform::Value::Data(bytes, bytes + length));
    }
    case SQLITE_NULL:
      return platform::Value(nullptr);
    default:
      return std::nullopt;
  }
}

bool APMSqliteStore::runWrite(std::string_view sql, const platform::Value::Array& parameterValues,
                              std::string_view operation, platform::Error* error) {
  if (!db_) return refuseWriteNotOpen(error, "Execute statement failed. Database not open.");
  StatementOrigin origin = StatementOrigin::kOnce;
  sqlite3_stmt* statement = statementForQueryFrom(sql, parameterValues, error, &origin);
  if (!statement) return false;
  int rc = stepWrite(statement);
  bool done = rc == SQLITE_DONE;
  if (!done) setDatabaseError(error, operation);
  releaseStatement(statement, origin);
  return done;
}

std::optional<int64_t> APMSqliteStore::runKeptWrite(std::string_view sql,
                                                    const platform::Value::Array& parameterValues,
                                                    platform::Error* error) {
  if (!runWrite(sql, parameterValues, "execute statement", error)) return std::nullopt;
  return static_cast<int64_t>(sqlite3_changes(db_));
}

// --- Schema ---

bool APMSqliteStore::ensureTableWithName(std::string_view table,
                                         const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo,
                                         platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for ensure table");
    return false;
  }
  if (elementaryColumnInfo.empty()) {
    APMSetError(error, kErrorInvalidArgument,
                "Received empty elementary column info for ensure table");
    return false;
  }
  bool namesValid = isIdentifier(table);
  for (const auto& [name, definition] : elementaryColumnInfo) {
    namesValid = namesValid && (name == kPrimaryKeyConstraint || isIdentifier(name));
  }
  for (const auto& [name, type] : addOnColumnInfo) {
    namesValid = namesValid && (name.empty() || isIdentifier(name));
  }
  if (!namesValid) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }

  std::string createSQL = absl::StrCat("CREATE TABLE IF NOT EXISTS ", toString(table), " ( ");
  std::vector<std::string> columns;
  std::vector<std::string> requiredColumnNames;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    columns.push_back(absl::StrCat(name, " ", definition));
    if (name != kPrimaryKeyConstraint) requiredColumnNames.push_back(name);
  }
  absl::StrAppend(&createSQL, absl::StrJoin(columns, ", "), ");");
  if (columns.empty()) {
    APMSetError(error, kErrorWrongState, "Failed to create statement for table");
    return false;
  }

  AddOnColumns addOnColumns;
  for (const auto& [name, type] : addOnColumnInfo) {
    if (name.empty()) continue;
    addOnColumns.emplace_back(
        name, absl::StrCat("ALTER TABLE ", toString(table), " ADD COLUMN ", name, " ", type));
  }
  return ensureTableWithNameCreateSQL(table, createSQL, requiredColumnNames, addOnColumns, error);
}

bool APMSqliteStore::ensureTableWithName(std::string_view table,
                                         const ColumnInfo& elementaryColumnInfo,
                                         const ColumnInfo& addOnColumnInfo,
                                         const ModifyColumnInfo& modifyColumnInfo,
                                         platform::Error* error) {
  if (!ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;
  auto rewrite = [&](const ColumnInfo& info) {
    ColumnInfo rewritten;
    for (const auto& [name, definition] : info) {
      auto modified = modifyColumnInfo.find(name);
      rewritten.emplace_back(name,
                             modified != modifyColumnInfo.end() ? modified->second : definition);
    }
    return rewritten;
  };
  // The key constraint stays in the lists: a rebuilt table keeps its primary key. The schema
  // comparison leaves it out.
  return ensureSchemaOfTableWithName(table, rewrite(elementaryColumnInfo), rewrite(addOnColumnInfo),
                                     error);
}

bool APMSqliteStore::ensureSchemaOfTableWithName(std::string_view table,
                                                 const ColumnInfo& elementaryColumnInfo,
                                                 const ColumnInfo& addOnColumnInfo,
                                                 platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for ensure table schema");
    return false;
  }
  if (elementaryColumnInfo.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty column info for ensure table schema");
    return false;
  }
  platform::Error readError;
  std::optional<std::map<std::string, std::string>> read =
      columnInfoForTableWithName(table, &readError);
  if (!read) {
    // A read that failed (another connection holding a lock, a full disk) says nothing about the
    // file: it is reported as it came and never as damage, so no owner deletes the file for it.
    platform::Value::Dictionary userInfo = readError.userInfo();
    userInfo.erase(std::string(kDatabaseDamagedKey));
    APMStorageSetError(error,
                       platform::Error(readError.domain(), readError.code(), std::move(userInfo)));
    return false;
  }
  const std::map<std::string, std::string>& existing = *read;
  if (existing.empty()) {
    APMStorageSetError(
        error, APMStorageError(kErrorWrongState, "Table does not exist for ensure table schema", "",
                               std::nullopt, /*damaged=*/true));
    return false;
  }
  std::map<std::string, std::string> wanted;
  for (const auto& [name, definition] : elementaryColumnInfo) {
    if (name == kPrimaryKeyConstraint || name.empty()) continue;
    std::string type = definition.substr(0, definition.find(' '));
    if (!type.empty()) wanted[name] = type;
  }
  for (const auto& [name, type] : addOnColumnInfo) {
    if (!name.empty() && !type.empty()) wanted[name] = type;
  }
  if (existing == wanted) return true;

  // Rebuild: the old table is renamed aside, the new one created, the rows copied by column name
  // (so the column order of the two tables does not matter) and the old table dropped, all in one
  // transaction.
  std::string oldTable = absl::StrCat(toString(table), "_old");
  platform::Error stepError;
  bool stepFailed = false;
  platform::Error transactionError;
  // Inside the transaction that brings the whole schema up to date, a savepoint of it.
  bool committed = performTransactionOrSavepointWithError(&transactionError, [&] {
    stepFailed = true;
    if (!renameTable(table, oldTable, &stepError)) return false;
    if (!ensureTableWithName(table, elementaryColumnInfo, addOnColumnInfo, &stepError)) {
      return false;
    }
    std::optional<std::vector<std::string>> oldColumns =
        columnsForTableWithName(oldTable, &stepError);
    std::optional<std::vector<std::string>> newColumns = columnsForTableWithName(table, &stepError);
    if (!oldColumns || !newColumns) return false;
    std::set<std::string> present(newColumns->begin(), newColumns->end());
    std::vector<std::string> shared;
    for (const std::string& column : *oldColumns) {
      if (present.count(column)) shared.push_back(column);
    }
    std::string columnList = absl::StrJoin(shared, ", ");
    if (!shared.empty() &&
        !executeSQL(absl::StrCat("INSERT INTO ", toString(table), " (", columnList, ") SELECT ",
                                 columnList, " FROM ", oldTable),
                    &stepError)) {
      return false;
    }
    if (!dropTableWithName(oldTable, &stepError)) return false;
    stepFailed = false;
    return true;
  });
  if (committed) return true;
  if (error) *error = stepFailed ? stepError : transactionError;
  return false;
}

bool APMSqliteStore::ensureTableWithNameCreateSQL(
    std::string_view table, std::string_view createSQL,
    const std::vector<std::string>& requiredColumnNames, const AddOnColumns& addOnColumns,
    platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for ensure table");
    return false;
  }
  if (requiredColumnNames.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received no table columns for ensure table");
    return false;
  }
  if (createSQL.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty create statement for ensure table");
    return false;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Ensure table failed. Database not open.");
    return false;
  }
  std::optional<bool> exists = tableExists(table, error);
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  return validateTableWithName(table, requiredColumnNames, addOnColumns, error).value_or(false);
}

std::optional<bool> APMSqliteStore::validateTableWithName(
    std::string_view table, const std::vector<std::string>& requiredColumnNames,
    const AddOnColumns& addOnColumns, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for validate table");
    return std::nullopt;
  }
  if (requiredColumnNames.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received no table columns for validate table");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Validate table failed. Database not open.");
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> columns = columnsForTableWithName(table, error);
  if (!columns) return std::nullopt;

  std::set<std::string> extras(columns->begin(), columns->end());
  for (const std::string& required : requiredColumnNames) {
    if (!extras.erase(required)) {
      APMStorageSetError(error,
                         APMStorageError(kErrorWrongState, "Table is missing required columns", "",
                                         std::nullopt, /*damaged=*/true));
      return false;
    }
  }
  for (const auto& [name, alter] : addOnColumns) {
    if (extras.erase(name)) continue;
    if (!executeSQL(alter, error)) return false;
  }
  if (extras.empty()) return true;

  std::string pragma = absl::StrCat("PRAGMA table_info(", toString(table), ")");
  sqlite3_stmt* statement = statementForQuery(pragma, error);
  if (!statement) return false;
  bool unknownRequired = false;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    if (name && extras.count(reinterpret_cast<const char*>(name)) &&
        sqlite3_column_int(statement, 3) != 0) {
      unknownRequired = true;
    }
  }
  if (rc != SQLITE_DONE) {
    setDatabaseError(error, "validate table");
    cleanUpStatement(statement, pragma);
    return false;
  }
  cleanUpStatement(statement, pragma);
  if (unknownRequired) {
    APMStorageSetError(
        error, APMStorageError(kErrorWrongState, "Table contains unknown non-optional columns", "",
                               std::nullopt, /*damaged=*/true));
    return false;
  }
  return true;
}

std::optional<bool> APMSqliteStore::tableExists(std::string_view table, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for table exists");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Table exists failed. Database not open.");
    return std::nullopt;
  }
  sqlite3_stmt* statement =
      prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement) return std::nullopt;
  if (!bindValues({platform::Value(table)}, statement, error)) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  int rc = sqlite3_step(statement);
  std::optional<bool> result;
  if (rc == SQLITE_ROW) {
    result = true;
  } else if (rc == SQLITE_DONE) {
    result = false;
  } else {
    setDatabaseError(error, "table exists");
  }
  sqlite3_finalize(statement);
  return result;
}

bool APMSqliteStore::dropTableWithName(std::string_view table, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for drop table");
    return false;
  }
  if (!isIdentifier(table)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  return executeSQL(absl::StrCat("DROP TABLE ", toString(table)), error);
}

bool APMSqliteStore::renameTable(std::string_view oldName, std::string_view newName,
                                 platform::Error* error) {
  if (!checkTablePair(oldName, "old", newName, "new", "rename table", error)) return false;
  return executeSQL(
      absl::StrCat("ALTER TABLE ", toString(oldName), " RENAME TO ", toString(newName)), error);
}

bool APMSqliteStore::copyContentsFromTable(std::string_view source, std::string_view destination,
                                           platform::Error* error) {
  if (!checkTablePair(source, "source", destination, "destination", "copy table", error)) {
    return false;
  }
  return executeSQL(
      absl::StrCat("INSERT INTO ", toString(destination), " SELECT * FROM ", toString(source)),
      error);
}

bool APMSqliteStore::createEmptyTable(std::string_view destination, std::string_view source,
                                      platform::Error* error) {
  if (!checkTablePair(source, "source", destination, "destination", "create empty copy", error)) {
    return false;
  }
  return executeSQL(absl::StrCat("CREATE TABLE IF NOT EXISTS ", toString(destination),
                                 " AS SELECT * FROM ", toString(source), " WHERE false"),
                    error);
}

std::optional<std::vector<std::string>> APMSqliteStore::columnsForTableWithName(
    std::string_view table, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for get columns");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Get table columns failed. Database not open.");
    return std::nullopt;
  }
  if (!isIdentifier(table)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return std::nullopt;
  }
  std::string pragma = absl::StrCat("PRAGMA table_info(", toString(table), ")");
  sqlite3_stmt* statement = statementForQuery(pragma, error);
  if (!statement) return std::nullopt;
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    if (name && *name) names.emplace_back(reinterpret_cast<const char*>(name));
  }
  std::optional<std::vector<std::string>> result;
  if (rc == SQLITE_DONE) {
    result = std::move(names);
  } else {
    setDatabaseError(error, "get table columns");
  }
  cleanUpStatement(statement, pragma);
  return result;
}

std::optional<std::map<std::string, std::string>> APMSqliteStore::columnInfoForTableWithName(
    std::string_view table, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for column info");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Get table column info failed. Database not open.");
    return std::nullopt;
  }
  if (!isIdentifier(table)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return std::nullopt;
  }
  std::string pragma = absl::StrCat("PRAGMA table_info(", toString(table), ")");
  sqlite3_stmt* statement = statementForQuery(pragma, error);
  if (!statement) return std::nullopt;
  std::map<std::string, std::string> info;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    const unsigned char* type = sqlite3_column_text(statement, 2);
    if (name && *name && type && *type) {
      info[reinterpret_cast<const char*>(name)] = reinterpret_cast<const char*>(type);
    }
  }
  std::optional<std::map<std::string, std::string>> result;
  if (rc == SQLITE_DONE) {
    result = std::move(info);
  } else {
    setDatabaseError(error, "get table column info");
  }
  cleanUpStatement(statement, pragma);
  return result;
}

// --- Records ---

namespace {

bool isWritableValue(const platform::Value& value) {
  return value.isString() || value.isNumber() || value.isData() || value.isNull();
}

bool recordColumnsValid(const APMSqliteStore::Record& record) {
  for (const auto& [column, value] : record) {
    if (!isIdentifier(column)) return false;
  }
  return true;
}

}  // namespace

bool APMSqliteStore::upsertSQLForRecord(const Record& record, std::string_view table,
                                        std::string* sql, platform::Value::Array* values,
                                        platform::Error* error) {
  if (record.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty record for upsert");
    return false;
  }
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for upsert");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Upsert record failed. Database not open.");
  if (!isIdentifier(table) || !recordColumnsValid(record)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  std::vector<std::string> columns;
  values->reserve(record.size());
  for (const auto& [column, value] : record) {
    if (!isWritableValue(value)) {
      APMLog(4, 34020, "Record has value of unexpected type");
      return false;
    }
    columns.push_back(column);
    values->push_back(value);
  }
  *sql = absl::StrCat("INSERT OR REPLACE INTO ", toString(table), " (",
                      absl::StrJoin(columns, ", "), ") VALUES (");
  for (size_t i = 0; i < columns.size(); ++i) absl::StrAppend(sql, i ? ", ?" : "?");
  absl::StrAppend(sql, ");");
  return true;
}

bool APMSqliteStore::upsertRecord(const Record& record, std::string_view table,
                                  platform::Error* error) {
  std::string sql;
  platform::Value::Array values;
  if (!upsertSQLForRecord(record, table, &sql, &values, error)) return false;
  // The text depends only on the table and the record's columns, so it is prepared once and kept
  // in the cache like every other parameterised statement: inserting rows one by one is the
  // library's most frequent write.
  return runWrite(sql, values, "execute statement", error);
}

bool APMSqliteStore::updateSQLForRecord(const Record& record, std::string_view table,
                                        std::string_view column, const platform::Value& value,
                                        std::string* sql, platform::Value::Array* values,
                                        platform::Error* error) {
  if (record.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty record for update");
    return false;
  }
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty table name for update");
    return false;
  }
  if (column.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty column name for update");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Update record failed. Database not open.");
  if (!isIdentifier(table) || !isIdentifier(column) || !recordColumnsValid(record)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  std::vector<std::string> assignments;
  for (const auto& [name, recordValue] : record) {
    if (!isWritableValue(recordValue)) {
      APMLog(4, 34021, "Record has value of unexpected type (update)");
      APMSetError(error, kErrorInvalidArgument,
                  "Failed to bind parameter of unexpected type to update statement");
      return false;
    }
    assignments.push_back(absl::StrCat(name, "=?"));
    values->push_back(recordValue);
  }
  values->push_back(value);
  *sql = absl::StrCat("UPDATE ", toString(table), " SET ", absl::StrJoin(assignments, ","),
                      " WHERE ", toString(column), "=?");
  return true;
}

bool APMSqliteStore::updateRecord(const Record& record, std::string_view table,
                                  std::string_view column, const platform::Value& value,
                                  platform::Error* error) {
  // The text depends only on the record's columns, so the statement is kept and used again.
  std::string sql;
  platform::Value::Array values;
  if (!updateSQLForRecord(record, table, column, value, &sql, &values, error)) return false;
  sqlite3_stmt* statement = statementForQuery(sql, values, error);
  if (!statement) return false;
  const bool done = stepWrite(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "execute statement");
  cleanUpStatement(statement, sql);
  return done;
}

bool APMSqliteStore::updateAllRecordsInTableWithName(std::string_view table,
                                                     std::string_view column,
                                                     const platform::Value& value,
                                                     platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty table name for update");
    return false;
  }
  if (column.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty column name for update");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Update record failed. Database not open.");
  if (!isIdentifier(table) || !isIdentifier(column)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  return runWrite(absl::StrCat("UPDATE ", toString(table), " SET ", toString(column), "=?"),
                  {value}, "update all records value", error);
}

bool APMSqliteStore::increaseColumn(std::string_view column, int64_t delta, std::string_view table,
                                    std::string_view condition,
                                    const platform::Value::Array& parameterValues,
                                    platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty table name for increase column");
    return false;
  }
  if (column.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty column name for increase column");
    return false;
  }
  if (condition.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Empty condition for increase column");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Increase column failed. Database not open.");
  std::optional<std::map<std::string, std::string>> info =
      isIdentifier(table) ? columnInfoForTableWithName(table, error) : std::nullopt;
  if (!info) {
    if (isIdentifier(table)) return false;
    info.emplace();
  }
  auto type = info->find(std::string(column));
  if (type == info->end()) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  if (absl::AsciiStrToUpper(type->second) != "INTEGER") {
    APMSetError(error, kErrorInvalidArgument, "Column type is not integer.");
    return false;
  }
  // The delta is bound, and a row whose sum would leave the 64-bit range (where SQLite would turn
  // it into a floating-point number) is left as it is.
  std::string c = toString(column);
  platform::Value::Array values;
  values.reserve(parameterValues.size() + 2);
  values.emplace_back(delta);
  values.insert(values.end(), parameterValues.begin(), parameterValues.end());
  std::string sql;
  if (delta >= 0) {
    sql = absl::StrCat("UPDATE ", toString(table), " SET ", c, " = ", c, " + ? WHERE (",
                       toString(condition), ") AND ", c, " <= ?");
    values.emplace_back(INT64_MAX - delta);
  } else {
    sql = absl::StrCat("UPDATE ", toString(table), " SET ", c, " = ", c, " + ? WHERE (",
                       toString(condition), ") AND ", c, " >= ?");
    values.emplace_back(INT64_MIN - delta);
  }
  return runWrite(sql, values, "increase records value", error);
}

bool APMSqliteStore::deleteRecordFromTableWithName(std::string_view table, std::string_view column,
                                                   const platform::Value& value,
                                                   platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for delete record");
    return false;
  }
  if (column.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty column for delete record");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Delete record failed. Database not open.");
  if (!isIdentifier(table) || !isIdentifier(column)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(
      absl::StrCat("DELETE FROM ", toString(table), " WHERE ", toString(column), "=?"), error);
  if (!statement) return false;
  commitBatchBeforeWrite(statement);
  if (!bindValues({value}, statement, error)) {
    sqlite3_finalize(statement);
    return false;
  }
  int rc = stepWrite(statement);
  bool done = rc == SQLITE_DONE;
  if (!done) setDatabaseError(error, "delete record");
  sqlite3_finalize(statement);
  return done;
}

std::optional<int64_t> APMSqliteStore::deleteRecordsFromTableWithName(
    std::string_view table, std::string_view condition,
    const platform::Value::Array& parameterValues, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for delete record");
    return std::nullopt;
  }
  if (condition.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty condition for delete record");
    return std::nullopt;
  }
  if (!db_) {
    refuseWriteNotOpen(error, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  if (!isIdentifier(table)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return std::nullopt;
  }
  if (!runWrite(absl::StrCat("DELETE FROM ", toString(table), " WHERE ", toString(condition)),
                parameterValues, "delete records with condition", error)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(sqlite3_changes(db_));
}

bool APMSqliteStore::deleteAllRecordsFromTableWithName(std::string_view table,
                                                       platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for delete all records");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Delete all records failed. Database not open.");
  if (!isIdentifier(table)) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return false;
  }
  return runWrite(absl::StrCat("DELETE FROM ", toString(table)), {}, "delete all records", error);
}

// --- Queries ---

std::optional<APMSqliteStore::Rows> APMSqliteStore::recordsForQuery(
    std::string_view query, const platform::Value::Array& parameterValues, platform::Error* error) {
  return recordsForQuery(query, parameterValues, error, [](size_t, const Row&) { return true; });
}

std::optional<APMSqliteStore::Rows> APMSqliteStore::recordsForQuery(
    std::string_view query, const platform::Value::Array& parameterValues, platform::Error* error,
    const RowFilter& filter) {
  if (query.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty query for records for query");
    return std::nullopt;
  }
  if (!filter) {
    APMSetError(error, kErrorInvalidArgument, "Received empty filter for selecting records");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Query records failed. Database not open.");
    return std::nullopt;
  }
  if (!startsWithCaseInsensitive(query, "select")) {
    APMSetError(error, kErrorInvalidArgument, "Received invalid select query");
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;

  Rows rows;
  bool sawRow = false;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    sawRow = true;
    int count = sqlite3_column_count(statement);
    Row row;
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(statement, i);
      if (!name) {
        APMLog(4, 34003, "Failed to get column name");
        continue;
      }
      std::optional<platform::Value> value = valueAtColumn(i, statement);
      if (!value) {
        APMLog(4, 34004, "Value is nil for column", name);
        continue;
      }
      row.insert_or_assign(name, std::move(*value));
    }
    if (!filter(rows.size(), row)) {
      rc = SQLITE_DONE;
      break;
    }
    rows.push_back(std::move(row));
  }
  // A read that fails, at its first row or later, is an error: an empty or cut-short result
  // would read as "nothing stored".
  if (rc != SQLITE_DONE) {
    setDatabaseError(error, "query records");
    cleanUpStatement(statement, query);
    return std::nullopt;
  }
  if (sawRow && rows.empty()) {
    APMLog(4, 34005, "Database contains records that were all filtered out");
  }
  cleanUpStatement(statement, query);
  return rows;
}

bool APMSqliteStore::visitRowsForQuery(std::string_view query,
                                       const platform::Value::Array& parameterValues,
                                       platform::Error* error, const RowVisitor& visit) {
  if (query.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty query for records for query");
    return false;
  }
  if (!visit) {
    APMSetError(error, kErrorInvalidArgument, "Received empty filter for selecting records");
    return false;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Query records failed. Database not open.");
    return false;
  }
  if (!startsWithCaseInsensitive(query, "select")) {
    APMSetError(error, kErrorInvalidArgument, "Received invalid select query");
    return false;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return false;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    if (!visit(statement)) {
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) {
    setDatabaseError(error, "query records");
    cleanUpStatement(statement, query);
    return false;
  }
  cleanUpStatement(statement, query);
  return true;
}

std::optional<platform::Value> APMSqliteStore::numberForQuery(
    std::string_view query, const platform::Value::Array& parameterValues, platform::Error* error) {
  if (query.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty query to get numeric result");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<platform::Value> result;
  if (sqlite3_step(statement) != SQLITE_ROW) {
    setDatabaseError(error, "query numeric result");
  } else {
    std::optional<platform::Value> value = valueAtColumn(0, statement);
    if (value && value->isNull()) {
      // NULL (the maximum of an empty table): no number and no error.
    } else if (!value || !(value->isInt() || value->isDouble())) {
      APMSetError(error, kErrorInvalidArgument, "Found result that was not numeric");
    } else {
      result = std::move(value);
    }
  }
  cleanUpStatement(statement, query);
  return result;
}

std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(std::string_view table,
                                                                platform::Error* error) {
  return rowCountForTableWithName(table, "", std::nullopt, error);
}

std::optional<int64_t> APMSqliteStore::rowCountForTableWithName(
    std::string_view table, std::string_view column, const std::optional<platform::Value>& value,
    platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, kErrorInvalidArgument, "Received empty table name for row count");
    return std::nullopt;
  }
  if (!db_) {
    APMSetError(error, kErrorWrongState, "Row count failed. Database not open.");
    return std::nullopt;
  }
  bool filtered = !column.empty() && value.has_value();
  if (!isIdentifier(table) || (filtered && !isIdentifier(column))) {
    APMSetError(error, kErrorInvalidArgument, "Invalid column or table name");
    return std::nullopt;
  }
  std::string sql = absl::StrCat("SELECT count(1) FROM ", toString(table));
  platform::Value::Array parameters;
  if (filtered) {
    absl::StrAppend(&sql, " WHERE ", toString(column), "=?");
    parameters.push_back(*value);
  }
  std::optional<platform::Value> count = numberForQuery(sql, parameters, error);
  if (!count) return std::nullopt;
  return count->toInt64();
}

// --- Transactions ---

bool APMSqliteStore::stepKeptStatement(std::string_view sql) {
  if (!db_) return false;
  // Kept prepared: the statements that open and close every transaction are not parsed anew.
  StatementOrigin origin = StatementOrigin::kOnce;
  sqlite3_stmt* statement = statementForQueryFrom(sql, {}, nullptr, &origin);
  if (!statement) return false;
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  releaseStatement(statement, origin);
  return done;
}

bool APMSqliteStore::beginTransaction() {
  if (!stepKeptStatement("BEGIN EXCLUSIVE TRANSACTION")) return false;
  ownTransaction_.emplace();
  return true;
}

bool APMSqliteStore::endTransaction() {
  if (!stepKeptStatement("END TRANSACTION")) return false;
  ownTransaction_.reset();
  return true;
}

void APMSqliteStore::performReadsTogether(const std::function<void()>& reads) {
  if (!reads) return;
  // Inside an open transaction the reads already see one state; a failed begin leaves each read
  // to take the file's lock on its own, as without this.
  const bool opened =
      db_ && sqlite3_get_autocommit(db_) && stepKeptStatement("BEGIN DEFERRED TRANSACTION");
  if (opened) ownTransaction_.emplace();
  auto close = [&] {
    if (!opened || sqlite3_get_autocommit(db_)) return;
    if (!endTransaction() && !rollbackTransaction()) {
      APMLog(1, 34011, "Failed to rollback transaction");
    }
  };
  try {
    reads();
  } catch (...) {
    close();
    throw;
  }
  close();
}

bool APMSqliteStore::rollbackTransaction() {
  if (!db_) return false;
  ownTransaction_.reset();
  // SQLite may already have rolled back by itself (after a full disk, for instance).
  if (sqlite3_get_autocommit(db_)) return true;
  return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool APMSqliteStore::transactionCanBegin(platform::Error* error,
                                         const std::function<bool()>& block) {
  if (!block) {
    APMSetError(error, kErrorInvalidArgument, "Received nil transaction block");
    return false;
  }
  if (!db_) return refuseWriteNotOpen(error, "Database not open");
  return true;
}

bool APMSqliteStore::refuseWriteNotOpen(platform::Error* error, std::string_view description) {
  // Whatever the write was given is lost as surely as with a transaction that could not begin.
  noteFailedTransaction();
  APMSetError(error, kErrorWrongState, description);
  return false;
}

void APMSqliteStore::noteFailedTransaction() { noteLost({carried_}); }

void APMSqliteStore::noteLost(const std::vector<APMAcceptedItem>& items) {
  if (!lostItemObserver_) return;
  for (APMAcceptedItem item : items) {
    if (item != APMAcceptedItem::kNone) lostItemObserver_(item);
  }
}

void APMSqliteStore::holdCarried() {
  Held held{{}, carried_};
  if (carried_ != APMAcceptedItem::kNone) held.items.push_back(carried_);
  held_.push_back(std::move(held));
  carried_ = APMAcceptedItem::kNone;
}

std::vector<APMAcceptedItem> APMSqliteStore::releaseHeld() {
  if (held_.empty()) return {};
  Held held = std::move(held_.back());
  held_.pop_back();
  carried_ = held.carried;
  return std::move(held.items);
}

int APMSqliteStore::stepWrite(sqlite3_stmt* statement) {
  // Outside a transaction a statement that writes is a transaction of its own: one that fails
  // did not commit what it was given, and its owner counts it as it counts the others.
  const bool alone = sqlite3_get_autocommit(db_) != 0 && sqlite3_stmt_readonly(statement) == 0;
  const int rc = sqlite3_step(statement);
  if (alone && rc != SQLITE_DONE && rc != SQLITE_ROW) noteFailedTransaction();
  return rc;
}

void APMSqliteStore::setBeginFailed(platform::Error* error) {
  noteFailedTransaction();
  APMStorageSetError(error, APMStorageError(kErrorSqlite, "Failed to begin transaction", "",
                                            sqlite3_extended_errcode(db_)));
}

bool APMSqliteStore::performTransactionWithError(platform::Error* error,
                                                 const std::function<bool()>& block) {
  if (!transactionCanBegin(error, block)) return false;
  // Whatever a batch holds is committed before another transaction begins; inside a member's
  // block this is a nested transaction, which fails below as any other.
  if (batch_ && !batch_->inMember) commitBatch();
  if (!beginTransaction()) {
    setBeginFailed(error);
    return false;
  }
  holdCarried();
  bool succeeded;
  try {
    succeeded = block();
  } catch (...) {
    noteLost(releaseHeld());
    if (!rollbackTransaction()) {
      APMLog(1, 34009, "Failed to rollback transaction after exception");
    }
    throw;
  }
  if (!succeeded) {
    noteLost(releaseHeld());
    APMSetError(error, kErrorSqlite, "Transaction failed");
    if (!rollbackTransaction()) APMLog(1, 34011, "Failed to rollback transaction");
    return false;
  }
  if (!endTransaction()) {
    noteLost(releaseHeld());
    APMStorageSetError(error, APMStorageError(kErrorSqlite, "Failed to end transaction", "",
                                              sqlite3_extended_errcode(db_)));
    // A commit that failed (a busy reader, a full disk) leaves the transaction open; it is rolled
    // back so that the connection is usable and the next transaction can begin.
    if (!rollbackTransaction()) APMLog(1, 34011, "Failed to rollback transaction");
    return false;
  }
  releaseHeld();
  return true;
}

bool APMSqliteStore::performTransactionOrSavepointWithError(platform::Error* error,
                                                            const std::function<bool()>& block) {
  if (!transactionCanBegin(error, block)) return false;
  if (!isInTransaction()) return performTransactionWithError(error, block);
  if (!stepKeptStatement("SAVEPOINT nested_step")) {
    setBeginFailed(error);
    return false;
  }
  holdCarried();
  auto undo = [&] {
    noteLost(releaseHeld());
    ++rollbacks_;
    if (sqlite3_exec(db_, "ROLLBACK TO nested_step", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "RELEASE nested_step", nullptr, nullptr, nullptr) != SQLITE_OK) {
      APMLog(1, 34011, "Failed to rollback transaction");
    }
  };
  bool succeeded;
  try {
    succeeded = block();
  } catch (...) {
    if (!sqlite3_get_autocommit(db_)) {
      undo();
    } else {
      noteLost(releaseHeld());
    }
    throw;
  }
  // SQLite may have rolled the enclosing transaction back by itself (a full disk).
  if (sqlite3_get_autocommit(db_)) {
    noteLost(releaseHeld());
    APMSetError(error, kErrorSqlite, "Transaction failed");
    return false;
  }
  if (succeeded && stepKeptStatement("RELEASE nested_step")) {
    // What the savepoint carried is now the enclosing write's: lost with it if it fails.
    std::vector<APMAcceptedItem> items = releaseHeld();
    if (!held_.empty()) {
      held_.back().items.insert(held_.back().items.end(), items.begin(), items.end());
    }
    return true;
  }
  APMSetError(error, kErrorSqlite, "Transaction failed");
  undo();
  return false;
}

bool APMSqliteStore::isInTransaction() const {
  if (db_ == nullptr || sqlite3_get_autocommit(db_)) return false;
  return !batch_ || batch_->inMember;
}

bool APMSqliteStore::performBatchedTransactionWithError(platform::Error* error,
                                                        const std::function<bool()>& block,
                                                        std::function<void(bool)> done,
                                                        bool* opened) {
  if (opened != nullptr) *opened = false;
  if (!transactionCanBegin(error, block)) return false;
  // SQLite may have ended the batch by itself (a full disk): its members are lost.
  if (batch_ && sqlite3_get_autocommit(db_)) commitBatch();
  // A member inside a member, or a batch begun inside another transaction, would nest.
  const bool nested = batch_ ? batch_->inMember : !sqlite3_get_autocommit(db_);
  if (nested || (!batch_ && !beginTransaction())) {
    setBeginFailed(error);
    return false;
  }
  if (!batch_) {
    batch_.emplace(Batch{{}, false, {}});
    if (opened != nullptr) *opened = true;
  }
  // The batch's first member needs no savepoint of its own: undoing it undoes the batch, which
  // holds nothing else (reads at most), and ends it; the next member begins another.
  const bool first = batch_->done.empty();
  if (!first && !stepKeptStatement("SAVEPOINT batch_member")) {
    setBeginFailed(error);
    return false;
  }
  holdCarried();
  batch_->inMember = true;
  auto undo = [&] { first ? rollBackFirstBatchMember() : rollBackBatchMember(); };
  bool succeeded;
  try {
    succeeded = block();
  } catch (...) {
    batch_->inMember = false;
    undo();
    throw;
  }
  batch_->inMember = false;
  if (succeeded && (first || stepKeptStatement("RELEASE batch_member"))) {
    std::vector<APMAcceptedItem> items = releaseHeld();
    batch_->items.insert(batch_->items.end(), items.begin(), items.end());
    batch_->done.push_back(std::move(done));
    return true;
  }
  APMSetError(error, kErrorSqlite, "Transaction failed");
  undo();
  return false;
}

void APMSqliteStore::rollBackFirstBatchMember() {
  noteLost(releaseHeld());
  batch_.reset();
  if (!rollbackTransaction()) APMLog(1, 34011, "Failed to rollback transaction");
}

bool APMSqliteStore::beginBatchIfFree() {
  if (db_ == nullptr || batch_ || !sqlite3_get_autocommit(db_)) return false;
  waitsWhenBusy_ = false;
  const bool began = beginTransaction();
  waitsWhenBusy_ = true;
  if (!began) return false;
  batch_.emplace(Batch{{}, false, {}});
  return true;
}

void APMSqliteStore::rollBackBatchMember() {
  noteLost(releaseHeld());
  if (!batch_) return;
  if (sqlite3_get_autocommit(db_)) {
    // SQLite rolled the whole transaction back: every member before this one went with it.
    commitBatch();
    return;
  }
  // Rows read while the member ran may be gone: a rollback tells the kept reads so.
  ++rollbacks_;
  if (sqlite3_exec(db_, "ROLLBACK TO batch_member", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, "RELEASE batch_member", nullptr, nullptr, nullptr) != SQLITE_OK) {
    APMLog(1, 34011, "Failed to rollback transaction");
    // The member's rows cannot be told from the others': nothing of the batch is kept.
    if (!rollbackTransaction()) APMLog(1, 34011, "Failed to rollback transaction");
    commitBatch();
  }
}

bool APMSqliteStore::commitBatch() {
  if (!batch_) return true;
  std::vector<std::function<void(bool)>> done = std::move(batch_->done);
  const std::vector<APMAcceptedItem> items = std::move(batch_->items);
  batch_.reset();
  const bool committed = db_ != nullptr && !sqlite3_get_autocommit(db_) && endTransaction();
  // Each item a member carried is lost (a member that carried none, a step redone at the next
  // occasion, loses nothing). Nothing else writes in a batch (a write between members commits it
  // first).
  if (!committed) noteLost(items);
  if (!committed && db_ != nullptr && !rollbackTransaction()) {
    APMLog(1, 34011, "Failed to rollback transaction");
  }
  for (auto& member : done) {
    if (member) member(committed);
  }
  return committed;
}
