// Invariants of the items this database counts as lost (the store's own are at the top of
// sqlite_store.cc; the whole road is in measurement/storage/NOTES.md):
// - A write says which accepted item it carries (Carrying); a pass (Pass) carries none, and the
//   writes inside it carry none whatever they say, because a failed pass is done again with its
//   raw events still stored. LossesTest.APassWhoseCommitFailsCountsNothingOfWhatItCarried.
// - The reads that decide an upsert or an update (does the key exist, how many rows) run inside
//   the write's own transaction, so a read that fails fails the write and its item is counted
//   once; a full table or a missing row is a refusal by rule, never a loss.
//   DatabaseLossesTest.EveryWriteEndsStoredOrCountedOnce.
#include "measurement/storage/measurement_database.h"

#include <atomic>
#include <iterator>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "measurement/foundation/file_paths.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/queue.h"

namespace {

using ColumnInfo = APMSqliteStore::ColumnInfo;

std::vector<APMDatabase::TableSchema> buildSchema() {
  return {
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"last_delivery_index", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
       {}},
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", absl::StrFormat("(%s, %s)", "audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"PRIMARY KEY", absl::StrFormat("(%s, %s)", "audience_id", "filter_id")}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {},
       {}},
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {},
       {}},
      {"main_event_params",
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
      {"odm_values",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "TEXT NOT NULL"}},
       {},
       {}},
  };
}

}  // namespace

void APMDatabaseSetError(platform::Error* error, int64_t code, std::string_view description) {
  APMSetError(error, code, description);
}

const std::vector<APMDatabase::TableSchema>& APMDatabase::schema() {
  static const std::vector<TableSchema> tables = buildSchema();
  return tables;
}

namespace {
std::atomic<bool> batchingForNewDatabases{true};
// The items lost so far, by kind (APMAcceptedItem's order).
std::atomic<uint64_t> lostByKind[5] = {};
}  // namespace

void APMDatabase::noteItemLost(APMAcceptedItem item) {
  if (item != APMAcceptedItem::kNone) lostByKind[static_cast<size_t>(item)].fetch_add(1);
}

APMLostItems APMDatabase::lostItems() {
  APMLostItems lost;
  for (size_t kind = 0; kind < std::size(lostByKind); ++kind) {
    lost.add(static_cast<APMAcceptedItem>(kind), lostByKind[kind].load());
  }
  return lost;
}

APMDatabase::Carrying::Carrying(APMDatabase& database, APMAcceptedItem item)
    : database_(database),
      store_(database.store_),
      before_(database.carried_),
      active_(!database.isInPass()) {
  if (!active_) return;
  database_.carried_ = item;
  if (store_) store_->carry(item);
}

APMDatabase::Carrying::~Carrying() {
  if (!active_) return;
  database_.carried_ = before_;
  if (store_) store_->carry(before_);
}

void APMDatabase::setBatchingEnabledForNewDatabasesForTesting(bool enabled) {
  batchingForNewDatabases.store(enabled);
}

APMDatabase::APMDatabase(std::string path, std::shared_ptr<APMPersistedConfig> persistedConfig,
                         Environment environment)
    : batching_(batchingForNewDatabases.load()),
      persistedConfig_(std::move(persistedConfig)),
      databasePath_(std::move(path)),
      environment_(std::move(environment)) {}

std::shared_ptr<APMDatabase> APMDatabase::initWithDatabaseName(
    std::string_view name, std::shared_ptr<APMPersistedConfig> persistedConfig,
    platform::Error* error, Environment environment) {
  if (name.empty()) {
    APMSetError(error, 1, "Received empty database name in init");
    return nullptr;
  }
  return initWithDatabasePath(APMApplicationSupportDirectoryPath(name).string(),
                              std::move(persistedConfig), error, std::move(environment));
}

std::shared_ptr<APMDatabase> APMDatabase::initWithDatabasePath(
    std::string_view path, std::shared_ptr<APMPersistedConfig> persistedConfig,
    platform::Error* error, Environment environment) {
  std::shared_ptr<APMDatabase> database(
      new APMDatabase(std::string(path), std::move(persistedConfig), std::move(environment)));
  if (!database->initializeDatabaseResourcesWithContext("Init", path, error)) return nullptr;
  return database;
}

std::shared_ptr<const APMConfigLimits> APMDatabase::limits() const {
  return environment_.limits ? environment_.limits : APMConfigLimits::current();
}

double APMDatabase::nowSeconds() const {
  return (environment_.clock ? environment_.clock : platform::dispatch::runtimeClock())
      ->nowSeconds();
}

bool APMDatabase::initializeDatabaseResourcesWithContext(std::string_view context,
                                                         std::string_view path,
                                                         platform::Error* error) {
  std::string contextText(context);
  if (store_) store_->closeDatabase();
  store_ = APMSqliteStore::initWithDatabasePath(path, error);
  // What was given to the database from here on and not stored is counted, the writes a store
  // that did not open refuses among them. The open's own schema transaction is not: it carries
  // nothing the library accepted, and a first attempt that failed (another program holding the
  // file) and was tried again with success lost nothing.
  auto countFailures = [this] {
    store_->carry(carried_);
    store_->setLostItemObserver(noteItemLost);
  };
  if (!store_) {
    store_ = APMSqliteStore::unopenedStoreWithPath(path);
    countFailures();
    return false;
  }

  // Every table is created, brought up to date and given its first row in one transaction: on a
  // new file that is one commit (one sync) where a statement at a time cost some forty, and what
  // stays after a failure is what was there before.
  platform::Error tablesError;
  bool tablesFailed = false;
  bool metadataFailed = false;
  platform::Error transactionError;
  const bool committed = store_->performTransactionWithError(&transactionError, [&] {
    if (!ensureAllTables(&tablesError)) {
      tablesFailed = true;
      return false;
    }
    if (!initializeAppMetadata(error)) {
      metadataFailed = true;
      return false;
    }
    return true;
  });
  if (!committed && !tablesFailed && !metadataFailed) {
    // The transaction itself did not begin or commit (a lock held elsewhere, a full disk).
    tablesFailed = true;
    tablesError = transactionError;
  }
  if (tablesFailed) {
    APMLog(
        1, 12002,
        absl::StrFormat("Failed to create or validate required database tables (%s)", contextText));
    // Only a schema that cannot be brought up to date costs the file; a busy or locked database
    // is kept for the next attempt.
    if (APMSqliteStore::isDamageError(tablesError) && !store_->closeAndDeleteDatabase()) {
      APMLog(
          4, 12003,
          absl::StrFormat("Failed to delete old database file after failed validation. Error (%s)",
                          contextText));
    }
    store_->closeDatabase();
    countFailures();
    APMStorageSetError(error, std::move(tablesError));
    return false;
  }
  countFailures();
  if (metadataFailed) {
    APMLog(1, 12004, absl::StrFormat("Failed to initialize App Metadata table (%s)", contextText));
    store_->closeDatabase();
    return false;
  }
  return true;
}

bool APMDatabase::ensureAllTables(platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Database not open");
    return false;
  }
  for (const TableSchema& table : schema()) {
    platform::Error tableError;
    if (!store_->ensureTableWithName(table.name, table.elementary, table.addOns, table.modified,
                                     &tableError)) {
      APMLog(1, 12047, "Failed to ensure table. Table, error", table.name, tableError);
      APMStorageSetError(error, std::move(tableError));
      return false;
    }
  }
  return true;
}

bool APMDatabase::initializeAppMetadata(platform::Error* error) {
  platform::Error stepError;
  bool committed = store_ && store_->performTransactionOrSavepointWithError(error, [&] {
    std::shared_ptr<APMAppMetadata> existing = queryAppMetadata(&stepError);
    if (APMStorageErrorIsSet(stepError)) {
      APMLog(1, 12005, "Failed to query app metadata");
      return false;
    }
    if (existing) return true;
    Row row = {{"rowid", platform::Value(1)},
               {"last_bundle_index", platform::Value(0)},
               {"last_delivery_index", platform::Value(0)},
               {"last_bundle_start_timestamp", platform::Value(0.0)},
               {"last_bundle_end_timestamp", platform::Value(0.0)}};
    if (!upsertDataType(row, kAppMetadataTable, "rowid", platform::Value(1), kAppMetadataLimit,
                        &stepError)) {
      APMLog(1, 12006, "Unable to update the app metadata. Error", stepError);
      return false;
    }
    return true;
  });
  if (!committed && APMStorageErrorIsSet(stepError)) APMStorageSetError(error, stepError);
  return committed;
}

bool APMDatabase::reset(platform::Error* error, bool* deleted) {
  if (deleted != nullptr) *deleted = false;
  // A store that is not open (an earlier reset could not open the new file) still names the file:
  // it is deleted and opened afresh, as a database that never opened would be.
  if (!store_) store_ = APMSqliteStore::unopenedStoreWithPath(databasePath_);
  if (!store_->closeAndDeleteDatabase()) {
    APMSetError(error, 2, "Failed to delete database data");
    // The data is still there: the library goes on with it rather than with a closed connection.
    platform::Error reopenError;
    initializeDatabaseResourcesWithContext("Reset", databasePath_, &reopenError);
    return false;
  }
  if (deleted != nullptr) *deleted = true;
  return initializeDatabaseResourcesWithContext("Reset", databasePath_, error);
}

bool APMDatabase::performTransaction(const std::function<bool()>& block) {
  platform::Error error;
  if (store_ && store_->performTransactionWithError(&error, block)) return true;
  if (!store_) refuseWithoutStore(&error, "Database not open");
  APMLog(1, 12056, absl::StrCat("Transaction failed. ", error.localizedDescription()));
  return false;
}

bool APMDatabase::performTransactionOrSavepoint(const std::function<bool()>& block) {
  platform::Error error;
  if (store_ && store_->performTransactionOrSavepointWithError(&error, block)) return true;
  if (!store_) refuseWithoutStore(&error, "Database not open");
  APMLog(1, 12056, absl::StrCat("Transaction failed. ", error.localizedDescription()));
  return false;
}

bool APMDatabase::refuseWithoutStore(platform::Error* error, std::string_view description) {
  // Counted as the store counts the writes it refuses when it is not open.
  noteItemLost(carried_);
  APMSetError(error, 2, description);
  return false;
}

bool APMDatabase::isInTransaction() const { return store_ && store_->isInTransaction(); }

bool APMDatabase::performBatchedTransaction(const std::function<bool()>& block,
                                            std::function<void(bool committed)> done,
                                            bool* opened) {
  if (opened != nullptr) *opened = false;
  platform::Error error;
  if (store_ &&
      store_->performBatchedTransactionWithError(&error, block, std::move(done), opened)) {
    if (!batching_) {
      // Committed at once: nothing is left for the caller to commit.
      if (opened != nullptr) *opened = false;
      return commitBatch();
    }
    return true;
  }
  if (!store_) refuseWithoutStore(&error, "Database not open");
  APMLog(1, 12056, absl::StrCat("Transaction failed. ", error.localizedDescription()));
  return false;
}

bool APMDatabase::commitBatch() {
  if (store_ == nullptr || !store_->isBatchOpen()) return true;
  if (store_->commitBatch()) return true;
  APMLog(1, 12056, "Transaction failed. Failed to end transaction");
  return false;
}

bool APMDatabase::beginBatchIfFree() {
  return batching_ && store_ != nullptr && store_->beginBatchIfFree();
}

void APMDatabase::performReadsTogether(const std::function<void()>& reads) {
  if (store_) {
    store_->performReadsTogether(reads);
  } else if (reads) {
    reads();
  }
}

// --- Generic row operations ---

std::optional<std::vector<APMDatabase::Row>> APMDatabase::selectRows(
    std::string_view query, const platform::Value::Array& parameters, platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  return store_->recordsForQuery(query, parameters, error);
}

bool APMDatabase::insertDataType(const Row& row, std::string_view table, platform::Error* error) {
  if (table.empty()) {
    APMSetError(error, 1, "Received empty table name for inserting");
    return false;
  }
  if (row.empty()) {
    APMSetError(error, 2, "Failed to insert empty record");
    return false;
  }
  if (!store_) return refuseWithoutStore(error, "Upsert record failed. Database not open.");
  return store_->upsertRecord(row, table, error);
}

bool APMDatabase::upsertDataType(const Row& row, std::string_view table, std::string_view column,
                                 const platform::Value& value, int64_t tableLimit,
                                 platform::Error* error) {
  if (row.empty()) {
    APMSetError(error, 1, "Received empty data type to upsert");
    return false;
  }
  if (table.empty()) {
    APMSetError(error, 1, "Received empty table name for checking upsert");
    return false;
  }
  if (!store_) return refuseWithoutStore(error, "Row count failed. Database not open.");
  // The counts that decide the write are read in its transaction: another program's lock fails
  // the begin (counted once), never a read that would leave the write unmade and uncounted.
  bool full = false;
  const bool written = runAtomically(
      [&](platform::Error* stepError) {
        full = false;
        std::optional<int64_t> keyCount =
            store_->rowCountForTableWithName(table, column, value, stepError);
        if (!keyCount) return false;
        std::optional<int64_t> total = store_->rowCountForTableWithName(table, stepError);
        if (!total) return false;
        full =
            !(tableLimit == kNoLimit || *keyCount > 0 || (tableLimit >= 1 && *total < tableLimit));
        // A full table refuses the row by its limit: nothing failed, nothing is rolled back.
        if (full) return true;
        return store_->upsertRecord(row, table, stepError);
      },
      error);
  if (written && full) {
    APMSetError(error, 2, "Failed to insert data type. Table is full");
    return false;
  }
  return written;
}

bool APMDatabase::updateDataType(const Row& row, std::string_view table, std::string_view column,
                                 const platform::Value& value, platform::Error* error) {
  if (row.empty()) {
    APMSetError(error, 1, "Received empty data type to update");
    return false;
  }
  if (table.empty()) {
    APMSetError(error, 1, "Received empty table name for updating");
    return false;
  }
  if (!store_) return refuseWithoutStore(error, "Update record failed. Database not open.");
  // As in upsertDataType: the read that decides the write runs in its transaction.
  bool missing = false;
  const bool written = runAtomically(
      [&](platform::Error* stepError) {
        missing = false;
        std::optional<int64_t> count =
            store_->rowCountForTableWithName(table, column, value, stepError);
        if (!count) return false;
        missing = *count == 0;
        if (missing) return true;
        return store_->updateRecord(row, table, column, value, stepError);
      },
      error);
  if (written && missing) {
    APMSetError(error, 2, "Failed to update record. Item doesn't exist");
    return false;
  }
  return written;
}

// --- Bookkeeping row ---

std::shared_ptr<APMAppMetadata> APMDatabase::queryAppMetadata(platform::Error* error) {
  platform::Error conversionError;
  std::optional<std::vector<std::shared_ptr<APMAppMetadata>>> rows =
      dataTypesFromTableWithName<std::shared_ptr<APMAppMetadata>>(
          kAppMetadataTable, "rowid", platform::Value(1), error,
          [&](const Row& row) -> std::optional<std::shared_ptr<APMAppMetadata>> {
            if (row.empty()) {
              conversionError =
                  APMStorageError(3, "Received empty dictionary for getting app metadata");
              return std::nullopt;
            }
            auto number = [&](std::string_view column) -> std::optional<platform::Value> {
              auto it = row.find(column);
              if (it == row.end() || !it->second.isNumber()) return std::nullopt;
              return it->second;
            };
            std::optional<platform::Value> bundleIndex = number("last_bundle_index");
            std::optional<platform::Value> endTimestamp = number("last_bundle_end_timestamp");
            if (!bundleIndex || !endTimestamp) return std::nullopt;
            std::optional<platform::Value> deliveryIndex = number("last_delivery_index");
            std::optional<platform::Value> startTimestamp = number("last_bundle_start_timestamp");
            std::shared_ptr<APMAppMetadata> metadata = APMAppMetadata::initWithLastBundleIndex(
                static_cast<int32_t>(*bundleIndex->toInt64()),
                deliveryIndex ? static_cast<int32_t>(*deliveryIndex->toInt64()) : 0,
                startTimestamp ? *startTimestamp->toDouble() : 0.0, *endTimestamp->toDouble());
            if (!metadata) return std::nullopt;
            return metadata;
          });
  if (!rows) {
    if (APMStorageErrorIsSet(conversionError)) APMStorageSetError(error, conversionError);
    return nullptr;
  }
  return rows->empty() ? nullptr : rows->front();
}

bool APMDatabase::updateAppMetadata(const std::shared_ptr<APMAppMetadata>& appMetadata,
                                    platform::Error* error) {
  if (!appMetadata) {
    APMSetError(error, 3, "Received empty app metadata for getting dictionary representation");
    return false;
  }
  Row row = {
      {"rowid", platform::Value(1)},
      {"last_bundle_index", platform::Value(appMetadata->lastBundleIndex())},
      {"last_delivery_index", platform::Value(appMetadata->lastDeliveryIndex())},
      {"last_bundle_start_timestamp", platform::Value(appMetadata->lastBundleStartTimestamp())},
      {"last_bundle_end_timestamp", platform::Value(appMetadata->lastBundleEndTimestamp())}};
  return updateDataType(row, kAppMetadataTable, "rowid", platform::Value(1), error);
}

// --- Small query helpers ---

std::optional<bool> APMDatabase::booleanForQuery(std::string_view query,
                                                 const platform::Value::Array& parameters,
                                                 platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  std::optional<platform::Value> number = store_->numberForQuery(query, parameters, error);
  if (!number) return std::nullopt;
  return number->toBool().value_or(false);
}

std::optional<double> APMDatabase::doubleForQuery(std::string_view query, platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  std::optional<platform::Value> number = store_->numberForQuery(query, {}, error);
  if (!number) return std::nullopt;
  return number->toDouble();
}

std::optional<double> APMDatabase::keptDoubleForQuery(std::optional<std::optional<double>>* kept,
                                                      std::string_view query,
                                                      platform::Error* error) {
  if (kept != nullptr && *kept) return **kept;
  platform::Error queryError;
  std::optional<double> answer = doubleForQuery(query, &queryError);
  if (kept != nullptr && (answer || !APMStorageErrorIsSet(queryError))) *kept = answer;
  if (error != nullptr && APMStorageErrorIsSet(queryError)) *error = queryError;
  return answer;
}

std::optional<bool> APMDatabase::keptBooleanForQuery(std::optional<bool>* kept,
                                                     std::string_view query,
                                                     const platform::Value::Array& parameters,
                                                     platform::Error* error) {
  if (kept != nullptr && *kept) return *kept;
  std::optional<bool> answer = booleanForQuery(query, parameters, error);
  if (kept != nullptr && answer) *kept = answer;
  return answer;
}

std::optional<APMDatabase::Row> APMDatabase::firstRow(std::string_view table,
                                                      std::string_view column,
                                                      const platform::Value& value,
                                                      platform::Error* error) {
  std::optional<std::vector<Row>> rows = dataTypesFromTableWithName<Row>(
      table, column, value, error, [](const Row& row) { return std::optional<Row>(row); });
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

std::optional<int64_t> APMDatabase::countForQuery(std::string_view query, platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query numeric result failed. Database not open.");
    return std::nullopt;
  }
  std::optional<platform::Value> number = store_->numberForQuery(query, {}, error);
  if (!number) return std::nullopt;
  return number->toInt64();
}

bool APMDatabase::runAtomically(const std::function<bool(platform::Error*)>& block,
                                platform::Error* error) {
  // A reset that failed leaves the store closed: nothing reaches SQLite without a connection, and
  // the refused write is counted (the store's transaction refuses it below when it is closed).
  if (!store_) return refuseWithoutStore(error, "Database not open");
  // Inside the caller's transaction (a batch member's block included): its rollback covers this
  // too. A batch between its members holds the connection in a transaction as well, but nothing
  // would roll this back with it: the store's own state tells the two apart, and the transaction
  // of its own commits the batch first.
  if (store_->isInTransaction()) return block(error);
  platform::Error stepError;
  platform::Error transactionError;
  bool committed =
      store_->performTransactionWithError(&transactionError, [&] { return block(&stepError); });
  if (!committed) {
    APMStorageSetError(error, APMStorageErrorIsSet(stepError) ? stepError : transactionError);
  }
  return committed;
}
