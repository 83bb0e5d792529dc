/*
 * Keeps each client's experiment snapshots, keyed by SDK name, in three SQLite tables behind one
 * APMSqliteStore. initWithPath and reset open the file and create or check the tables. Reads go
 * through allDataTypesFromTableWithName and snapshotFromRow, which turns each row back into an
 * APMESnapshot; writes go through upsertSnapshot and the delete helpers. activateSnapshot moves a
 * client's pending snapshot into the launched and activated tables and then removes the pending
 * row, and activatePendingSnapshotsAutomatically does that for each pending row its query selects.
 * The store pointer is the only state; it is null after a failed open, and calls that need it then
 * fail through hasStore with code 2.
 */
#include "measurement/storage/snapshot_store.h"

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/storage/experiment_monitor.h"
#include "platform/dispatch/queue.h"

namespace {

// Column layout shared by all three tables, with the SDK name as primary key, so each table holds
// at most one row per client.
const APMSqliteStore::ColumnInfo& snapshotColumns() {
  // Built once on first call and never destroyed, so the returned reference stays valid for the
  // rest of the process.
  static const auto* columns = new APMSqliteStore::ColumnInfo{
      {std::string(APMEDatabase::kSDKNameColumn), "TEXT NOT NULL PRIMARY KEY"},
      {std::string(APMEDatabase::kSnapshotProtoColumn), "BLOB NOT NULL"},
      {std::string(APMEDatabase::kTimestampColumn), "REAL NOT NULL"},
      {std::string(APMEDatabase::kManuallyActivatedColumn), "INTEGER"},
  };
  return *columns;
}

// Guards the table names that allDataTypesFromTableWithName splices into SQL text, since a table
// name cannot be bound as a parameter.
bool isSnapshotTable(std::string_view table) {
  return table == APMEDatabase::kPendingTable || table == APMEDatabase::kActivatedTable ||
         table == APMEDatabase::kLaunchedTable;
}

// A snapshot without an SDK name yields an empty string, which upsertSnapshot rejects with code 1.
std::string sdkNameOf(const APMPBSnapshot& proto) {
  return APMPBMessageGetString(proto, APMPBSnapshot::kSdkName).value_or("");
}

}  // namespace

std::shared_ptr<APMEDatabase> APMEDatabase::initWithPath(std::string_view path) {
  if (path.empty()) {
    APMELog(1, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  // Constructed with new because the constructor is private and so cannot be reached through
  // make_shared.
  std::shared_ptr<APMEDatabase> database(new APMEDatabase(std::string(path)));
  // Returns null rather than a database without a store, so callers of initWithPath never get a
  // half-open object.
  if (!database->initializeDatabaseResourcesWithContext("Init", path)) return nullptr;
  return database;
}

bool APMEDatabase::initializeDatabaseResourcesWithContext(std::string_view context,
                                                          std::string_view path) {
  platform::Error error;
  std::shared_ptr<APMSqliteStore> store = APMSqliteStore::initWithDatabasePath(path, &error);
  if (!store) {
    APMELog(1, 810001, absl::StrFormat("Failed to open database (%s)", context), error);
    return false;
  }
  // Stored before the table check because ensureAllTables works through sqliteStore_.
  sqliteStore_ = std::move(store);
  platform::Error tableError;
  if (!ensureAllTables(&tableError)) {
    APMELog(1, 810002,
            absl::StrFormat("Failed to create or validate required database tables (%s)", context));
    // Only tables that are wrong cost the file; after a passing failure (busy, locked, no space)
    // the snapshots stay for the next start.
    if (APMSqliteStore::isDamageError(tableError)) {
      // Deleting the file lets the next start create the tables afresh instead of failing the same
      // check again.
      if (!sqliteStore_->closeAndDeleteDatabase()) {
        APMELog(
            4, 810003,
            absl::StrFormat(
                "Failed to delete old database file after failed validation. Error (%s)", path_));
      }
    } else {
      sqliteStore_->closeDatabase();
    }
    // Cleared on both branches, so hasStore then reports the database as not open.
    sqliteStore_ = nullptr;
    return false;
  }
  return true;
}

bool APMEDatabase::ensureAllTables(platform::Error* firstError) {
  // Checked in this order and stopping at the first failure, so tables earlier in the list may
  // already exist when a later one fails.
  for (std::string_view table : {kPendingTable, kActivatedTable, kLaunchedTable}) {
    platform::Error error;
    if (!sqliteStore_->ensureTableWithName(table, snapshotColumns(), {}, {}, &error)) {
      APMELog(1, 810004, "Failed to ensure table. Table, error", table, error);
      if (firstError) *firstError = error;
      return false;
    }
  }
  return true;
}

bool APMEDatabase::hasStore(platform::Error* error) const {
  if (sqliteStore_) return true;
  APMSetError(error, 2, "Experimentation database is not open");
  return false;
}

std::optional<APMSqliteStore::Rows> APMEDatabase::allDataTypesFromTableWithName(
    std::string_view table, int64_t limit, platform::Error* error) {
  // Checked before the store, so an unknown name gives code 1 even when the database is closed.
  if (!isSnapshotTable(table)) {
    APMSetError(error, 1, "Received an unknown table name");
    return std::nullopt;
  }
  if (!hasStore(error)) return std::nullopt;
  // Rows come back in insertion order, and at most `limit` of them; with kTableLimit that means
  // rows past the first 100000 are not returned.
  return sqliteStore_->recordsForQuery(
      absl::StrCat("SELECT rowid, * FROM ", std::string(table), " ORDER BY rowid LIMIT ", limit),
      {}, error);
}

std::optional<APMESnapshot> APMEDatabase::snapshotFromRow(const APMSqliteStore::Row& row,
                                                          std::string_view table) {
  std::optional<APMESnapshot> snapshot;
  auto blob = row.find(kSnapshotProtoColumn);
  // The row is dropped when the blob is missing, is not binary data, fails to decode within the
  // own-bytes limits, or cannot be turned into an APMESnapshot.
  if (blob != row.end() && blob->second.isData()) {
    const platform::Value::Data& bytes = *blob->second.asData();
    std::optional<APMPBSnapshot> proto = APMPBSnapshot::initWithBuffer(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        measurement_messages::kDecodeLimitsForOwnBytes);
    if (proto.has_value()) snapshot = APMESnapshot::initWithProtobuf(*proto);
  }
  if (!snapshot.has_value()) {
    auto name = row.find(kSDKNameColumn);
    const std::string* text = name != row.end() ? name->second.asString() : nullptr;
    APMELog(2, 810008, "Skipped a stored snapshot that cannot be read. Table, SDK name", table,
            text ? *text : std::string());
    return std::nullopt;
  }
  auto timestamp = row.find(kTimestampColumn);
  if (timestamp != row.end()) {
    // A stored value that does not convert to a number gives time 0.
    snapshot->setTimestamp(timestamp->second.toDouble().value_or(0));
  }
  auto manual = row.find(kManuallyActivatedColumn);
  // Only a numeric flag is applied; a NULL or absent flag leaves the snapshot's own setting
  // untouched.
  if (manual != row.end() && manual->second.isNumber()) {
    snapshot->setManuallyActivated(manual->second.toBool().value_or(false));
  }
  return snapshot;
}

std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllSnapshots(std::string_view table,
                                                                         platform::Error* error) {
  std::optional<APMSqliteStore::Rows> rows =
      allDataTypesFromTableWithName(table, kTableLimit, error);
  // Only a failed read gives nullopt; an empty table gives an empty vector.
  if (!rows.has_value()) return std::nullopt;
  std::vector<APMESnapshot> snapshots;
  for (const APMSqliteStore::Row& row : *rows) {
    // Undecodable rows are skipped, so the result can be shorter than the rows read, and one bad
    // row never drops the others.
    if (auto snapshot = snapshotFromRow(row, table)) snapshots.push_back(*std::move(snapshot));
  }
  return snapshots;
}

std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllActivatedSnapshots(
    platform::Error* error) {
  return fetchAllSnapshots(kActivatedTable, error);
}

std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllPendingSnapshots(
    platform::Error* error) {
  return fetchAllSnapshots(kPendingTable, error);
}

std::optional<std::vector<APMESnapshot>> APMEDatabase::fetchAllLaunchedSnapshots(
    platform::Error* error) {
  return fetchAllSnapshots(kLaunchedTable, error);
}

bool APMEDatabase::upsertSnapshot(const APMPBSnapshot& snapshot, std::string_view table,
                                  double timestamp, std::optional<bool> manuallyActivated,
                                  platform::Error* error) {
  // Checked in this order (name, encoding, store), so an empty name reports code 1 even when the
  // database is closed.
  std::string name = sdkNameOf(snapshot);
  if (name.empty()) {
    APMSetError(error, 1, "Received empty SDK Name");
    return false;
  }
  std::optional<std::string> encoded = snapshot.protoBuffer();
  if (!encoded.has_value()) {
    APMSetError(error, 2, "Cannot encode the snapshot");
    return false;
  }
  if (!hasStore(error)) return false;
  APMSqliteStore::Record record{
      {std::string(kSDKNameColumn), platform::Value(name)},
      {std::string(kTimestampColumn), platform::Value(timestamp)},
      {std::string(kSnapshotProtoColumn), platform::Value::data(*encoded)},
  };
  if (manuallyActivated.has_value()) {
    // Stored as an integer 1 or 0; with no value given, the column is left out of the record.
    record.emplace(kManuallyActivatedColumn, platform::Value(int64_t{*manuallyActivated ? 1 : 0}));
  }
  return sqliteStore_->upsertRecord(record, table, error);
}

bool APMEDatabase::upsertPendingExperimentSnapshots(const std::vector<APMESnapshot>& snapshots,
                                                    platform::Error* error) {
  // Rows written before a failing snapshot are not undone here.
  for (const APMESnapshot& snapshot : snapshots) {
    if (!upsertSnapshot(snapshot.proto(), kPendingTable, snapshot.timestamp(),
                        snapshot.manuallyActivated(), error)) {
      return false;
    }
  }
  return true;
}

bool APMEDatabase::deleteWithCondition(std::string_view table, std::string_view condition,
                                       const platform::Value::Array& values,
                                       platform::Error* error) {
  if (!hasStore(error)) return false;
  return sqliteStore_->deleteRecordsFromTableWithName(table, condition, values, error).has_value();
}

bool APMEDatabase::activateSnapshot(const APMESnapshot* pendingSnapshot, double timestamp,
                                    platform::Error* error) {
  if (pendingSnapshot == nullptr) {
    APMSetError(error, 1, "Received nil pending snapshot");
    return false;
  }
  const std::string& name = pendingSnapshot->SDKName();
  std::optional<APMEExperiment> launched;
  std::vector<APMEExperiment> activated;
  // Experiments with id 0 go to the launched row; if several have id 0, the last one wins. All
  // others go to the activated row.
  for (const APMEExperiment& experiment : pendingSnapshot->experiments()) {
    if (experiment.experimentID() == 0) {
      launched = experiment;
    } else {
      activated.push_back(experiment);
    }
  }
  // Without a launched experiment, the client's existing launched row is left untouched.
  if (launched.has_value()) {
    std::optional<APMESnapshot> snapshot = APMESnapshot::initWithSDKName(name, {*launched});
    if (!snapshot ||
        !upsertSnapshot(snapshot->proto(), kLaunchedTable, timestamp, std::nullopt, error)) {
      return false;
    }
  }
  if (!activated.empty()) {
    std::optional<APMESnapshot> snapshot = APMESnapshot::initWithSDKName(name, activated);
    if (!snapshot ||
        !upsertSnapshot(snapshot->proto(), kActivatedTable, timestamp, std::nullopt, error)) {
      return false;
    }
  } else if (!deleteExperimentsOfSDKName(name, kActivatedTable, error)) {
    // The activation leaves the client without activated experiments; an older row must not come
    // back at the next start.
    return false;
  }
  // Only a pending row no newer than `timestamp` is removed. For example, with activation at 150,
  // a pending row stored at 100 goes, but one stored at 200, fetched after the activated data,
  // stays pending.
  return deleteWithCondition(
      kPendingTable, absl::StrFormat("%s = ? AND %s <= ?", kSDKNameColumn, kTimestampColumn),
      {platform::Value(name), platform::Value(timestamp)}, error);
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(platform::Error* error) {
  if (!hasStore(error)) return false;
  // Selects the pending rows whose manual-activation flag is not 1, in insertion order.
  std::optional<APMSqliteStore::Rows> rows = sqliteStore_->recordsForQuery(
      absl::StrFormat("SELECT rowid,* FROM %s WHERE NOT %s = ? ORDER BY rowid", kPendingTable,
                      kManuallyActivatedColumn),
      {platform::Value(int64_t{1})}, error);
  if (!rows.has_value()) return false;
  for (const APMSqliteStore::Row& row : *rows) {
    std::optional<APMESnapshot> snapshot = snapshotFromRow(row, kPendingTable);
    // An unreadable row is skipped and stays in the table.
    if (!snapshot.has_value()) continue;
    // The snapshot's own time is used, so the pending-row condition in activateSnapshot matches
    // the row it came from.
    if (!activateSnapshot(&*snapshot, snapshot->timestamp(), error)) return false;
    // Removes the client's pending row whatever its time, so a row is never activated twice.
    if (!deletePendingExperimentsOfSDKName(snapshot->SDKName(), error)) return false;
  }
  return true;
}

bool APMEDatabase::deleteStaleActivatedSnapshots(platform::Error* error) {
  // kStaleInterval is 259200 seconds. For example, when APMENowSeconds returns 1000000, the limit
  // is 740800, and activated rows with a timestamp at or below it are deleted.
  double limit = APMENowSeconds() - kStaleInterval;
  return deleteWithCondition(kActivatedTable, absl::StrFormat("%s <= ?", kTimestampColumn),
                             {platform::Value(limit)}, error);
}

bool APMEDatabase::deleteExperimentsOfSDKName(std::string_view SDKName, std::string_view table,
                                              platform::Error* error) {
  if (!hasStore(error)) return false;
  // Matches by SDK name only, so each call removes at most the client's single row in that table.
  return sqliteStore_->deleteRecordFromTableWithName(table, kSDKNameColumn,
                                                     platform::Value(SDKName), error);
}

bool APMEDatabase::deleteActivatedExperimentsOfSDKName(std::string_view SDKName,
                                                       platform::Error* error) {
  // Only the activated variant rejects an empty name; the pending and launched variants pass it
  // straight through.
  if (SDKName.empty()) {
    APMSetError(error, 1, "Received empty SDK Name");
    return false;
  }
  return deleteExperimentsOfSDKName(SDKName, kActivatedTable, error);
}

bool APMEDatabase::deletePendingExperimentsOfSDKName(std::string_view SDKName,
                                                     platform::Error* error) {
  return deleteExperimentsOfSDKName(SDKName, kPendingTable, error);
}

bool APMEDatabase::deleteLaunchedExperimentSDKName(std::string_view SDKName,
                                                   platform::Error* error) {
  return deleteExperimentsOfSDKName(SDKName, kLaunchedTable, error);
}

bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  platform::Error error;
  // A closed database returns false without the log line below.
  if (!hasStore(&error)) return false;
  if (sqliteStore_->performTransactionWithError(&error, block)) return true;
  APMELog(1, 810007, absl::StrFormat("Transaction failed. %s", error.localizedDescription()));
  return false;
}

void APMEDatabase::reset() {
  std::string path = path_;
  closeAndDelete();
  // Reopens at the same path; if that fails, the store stays null and later calls fail through
  // hasStore.
  if (!initializeDatabaseResourcesWithContext("Reset", path)) {
    APMELog(1, 810006, "Cannot re-initialize the database");
  }
}

void APMEDatabase::closeAndDelete() {
  // Does nothing when no store is open, so repeated calls are harmless.
  if (!sqliteStore_) return;
  if (!sqliteStore_->closeAndDeleteDatabase()) APMELog(4, 810005, "Failed to delete database data");
  // The store is dropped even when the file could not be deleted.
  sqliteStore_ = nullptr;
}
