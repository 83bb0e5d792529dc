// APMEDatabase: the experimentation component's own SQLite file,
// "duruzi_experimentation_database.sql", holding per client (SDK name) at most one pending, one
// activated and one launched snapshot, each as an encoded APMPBSnapshot with its time.
//
//   table                     rows
//   pending_snapshot_table    fetched snapshots not yet activated ("manually_activated" 1 when the
//                             client activates them itself, 0 when the next start does)
//   activated_snapshot_table  the activated experiments (ids other than 0)
//   launched_snapshot_table   the launched experiment (id 0)
//
// Each table: "sdk_name" TEXT NOT NULL PRIMARY KEY, "snapshotProto" BLOB NOT NULL, "timestamp"
// REAL NOT NULL, "manually_activated" INTEGER.
//
// A file that cannot be opened, or whose tables are not as above, gives no store (and a file whose
// tables are wrong is deleted, to be created afresh at the next start). A row whose snapshot no
// longer decodes is skipped with a log line when tables are read and when pending snapshots are
// activated at start; it stays until the next snapshot for its client replaces it, so one damaged
// row never hides the other clients' snapshots or stops the component.
//
// Errors through out-parameters have the measurement error domain: code 1 for a missing argument,
// code 2 for stored data that cannot be used, or the SQLite store's own errors.
//
// Concurrency: none of its own; the task manager uses it from its worker queue only.
#ifndef MEASUREMENT_STORAGE_SNAPSHOT_STORE_H_
#define MEASUREMENT_STORAGE_SNAPSHOT_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment.h"
#include "measurement/storage/sqlite_store.h"
#include "platform/foundation/error.h"

class APMEDatabase {
 public:
  static constexpr std::string_view kDatabaseName = "duruzi_experimentation_database.sql";
  static constexpr std::string_view kPendingTable = "pending_snapshot_table";
  static constexpr std::string_view kActivatedTable = "activated_snapshot_table";
  static constexpr std::string_view kLaunchedTable = "launched_snapshot_table";
  static constexpr std::string_view kSDKNameColumn = "sdk_name";
  static constexpr std::string_view kSnapshotProtoColumn = "snapshotProto";
  static constexpr std::string_view kTimestampColumn = "timestamp";
  static constexpr std::string_view kManuallyActivatedColumn = "manually_activated";
  // Rows read per table at most.
  static constexpr int64_t kTableLimit = 100000;
  // Activated snapshots older than this many seconds are deleted at start.
  static constexpr double kStaleInterval = 259200;

  // The store at `path`, opened and checked; null when that fails (logged).
  static std::shared_ptr<APMEDatabase> initWithPath(std::string_view path);
  APMEDatabase(const APMEDatabase&) = delete;
  APMEDatabase& operator=(const APMEDatabase&) = delete;

  const std::string& databasePath() const { return path_; }

  // Every snapshot of a table in row order (rows that do not decode are skipped); nullopt when the
  // table cannot be read.
  std::optional<std::vector<APMESnapshot>> fetchAllActivatedSnapshots(platform::Error* error);
  std::optional<std::vector<APMESnapshot>> fetchAllPendingSnapshots(platform::Error* error);
  std::optional<std::vector<APMESnapshot>> fetchAllLaunchedSnapshots(platform::Error* error);

  // Writes each snapshot as its client's pending row, with its own time and manual-activation
  // flag; stops at the first failure.
  bool upsertPendingExperimentSnapshots(const std::vector<APMESnapshot>& snapshots,
                                        platform::Error* error);
  // Splits a pending snapshot: the experiment with id 0 becomes the client's launched row, the
  // others its activated row (an activated row without experiments is deleted), both at
  // `timestamp`; then the client's pending rows up to `timestamp` are deleted. A null snapshot
  // fails with code 1 "Received nil pending snapshot".
  bool activateSnapshot(const APMESnapshot* pendingSnapshot, double timestamp,
                        platform::Error* error);
  // Activates every pending row that does not wait for its client, each at its own time.
  bool activatePendingSnapshotsAutomatically(platform::Error* error);
  // Deletes the activated rows made three days ago or earlier.
  bool deleteStaleActivatedSnapshots(platform::Error* error);

  // Delete the client's row of one table. The activated variant refuses an empty name (code 1
  // "Received empty SDK Name").
  bool deleteActivatedExperimentsOfSDKName(std::string_view SDKName, platform::Error* error);
  bool deletePendingExperimentsOfSDKName(std::string_view SDKName, platform::Error* error);
  bool deleteLaunchedExperimentSDKName(std::string_view SDKName, platform::Error* error);
  bool deleteExperimentsOfSDKName(std::string_view SDKName, std::string_view table,
                                  platform::Error* error);

  // Writes the snapshot's row: its SDK name, `timestamp`, its encoding and, when given, the
  // manual-activation flag.
  bool upsertSnapshot(const APMPBSnapshot& snapshot, std::string_view table, double timestamp,
                      std::optional<bool> manuallyActivated, platform::Error* error);
  // "SELECT rowid, * FROM <table> ORDER BY rowid LIMIT <limit>" on one of the three tables.
  std::optional<APMSqliteStore::Rows> allDataTypesFromTableWithName(std::string_view table,
                                                                    int64_t limit,
                                                                    platform::Error* error);

  // Runs `block` in one exclusive transaction (message 810007 when it fails).
  bool performTransaction(const std::function<bool()>& block);
  // Deletes the file and opens an empty store in its place (810006 when that fails).
  void reset();
  // Closes and deletes the file (810005 when that fails).
  void closeAndDelete();

 private:
  explicit APMEDatabase(std::string path) : path_(std::move(path)) {}

  bool initializeDatabaseResourcesWithContext(std::string_view context, std::string_view path);
  // Creates or checks the three tables; the first failure's error goes to `firstError`.
  bool ensureAllTables(platform::Error* firstError);
  std::optional<std::vector<APMESnapshot>> fetchAllSnapshots(std::string_view table,
                                                             platform::Error* error);
  bool deleteWithCondition(std::string_view table, std::string_view condition,
                           const platform::Value::Array& values, platform::Error* error);
  // The snapshot of a row; nullopt (logged) when its blob does not decode.
  static std::optional<APMESnapshot> snapshotFromRow(const APMSqliteStore::Row& row,
                                                     std::string_view table);
  bool hasStore(platform::Error* error) const;

  std::string path_;
  std::shared_ptr<APMSqliteStore> sqliteStore_;
};

#endif  // MEASUREMENT_STORAGE_SNAPSHOT_STORE_H_
