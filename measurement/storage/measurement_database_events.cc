// The measurement database's per-event-name counters and their snapshot.

#include <limits>
#include <string>

#include "measurement/storage/database_rows.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"

namespace {

using storage_rows::clampToInt32;
using storage_rows::doubleColumn;
using storage_rows::int64Column;

using platform::Value;

// The name whose live counters restoreFromEventsSnapshotTable writes back over the snapshot's when
// the snapshot has no row for it or a lifetime count of 0.
constexpr std::string_view kFirstOpenEventName = "_f";

// Builds counters from a row of either the events table or its snapshot. name (a string),
// lifetime_count, current_bundle_count and last_fire_timestamp are required, and a missing or
// mistyped one gives nullptr rather than a partial object. Every other column falls back to a
// default, so rows written without it still load: session count 0, bundled timestamp 0.0, sampling
// rate 1, not exempt, bundled day 0, no sampled complex event ID. 64-bit columns are narrowed
// through clampToInt32.
std::shared_ptr<APMEventAggregates> aggregatesFromRow(const APMDatabase::Row& row) {
  auto name = row.find("name");
  std::optional<int64_t> lifetime = int64Column(row, "lifetime_count");
  std::optional<int64_t> bundle = int64Column(row, "current_bundle_count");
  std::optional<double> lastFire = doubleColumn(row, "last_fire_timestamp");
  if (name == row.end() || !name->second.isString() || !lifetime || !bundle || !lastFire) {
    return nullptr;
  }
  std::shared_ptr<APMEventAggregates> aggregates = APMEventAggregates::initWithName(
      *name->second.asString(), clampToInt32(*lifetime), clampToInt32(*bundle),
      clampToInt32(int64Column(row, "current_session_count").value_or(0)), *lastFire);
  // initWithName may itself refuse the values; the optional setters below then never run.
  if (!aggregates) return nullptr;
  aggregates->setLastBundledTimestamp(doubleColumn(row, "last_bundled_timestamp").value_or(0.0));
  // Passed as an optional, so a row without the column keeps the ID empty instead of 0, matching
  // rowFromAggregates, which writes the column only when an ID is set.
  aggregates->setLastSampledComplexEventID(int64Column(row, "last_sampled_complex_event_id"));
  aggregates->setLastSamplingRate(clampToInt32(int64Column(row, "last_sampling_rate").value_or(1)));
  // The flag is stored as an integer, and any non-zero value reads as true.
  aggregates->setLastExemptFromSampling(int64Column(row, "last_exempt_from_sampling").value_or(0) !=
                                        0);
  aggregates->setLastBundledDay(clampToInt32(int64Column(row, "last_bundled_day").value_or(0)));
  return aggregates;
}

// The inverse of aggregatesFromRow. The booleans become 1 or 0.
APMDatabase::Row rowFromAggregates(const APMEventAggregates& aggregates) {
  APMDatabase::Row row = {
      {"name", Value(aggregates.name())},
      {"lifetime_count", Value(aggregates.lifetimeCount())},
      {"current_bundle_count", Value(aggregates.currentBundleCount())},
      {"last_fire_timestamp", Value(aggregates.lastFireTimestamp())},
      {"last_bundled_timestamp", Value(aggregates.lastBundledTimestamp())},
      {"last_sampling_rate", Value(aggregates.lastSamplingRate())},
      {"last_exempt_from_sampling", Value(aggregates.lastExemptFromSampling() ? 1 : 0)},
      {"last_bundled_day", Value(aggregates.lastBundledDay())},
      {"current_session_count", Value(aggregates.currentSessionCount())},
  };
  // With no ID the column is left out of the row instead of being given a value.
  if (std::optional<int64_t> id = aggregates.lastSampledComplexEventID()) {
    row.emplace("last_sampled_complex_event_id", Value(*id));
  }
  return row;
}

}  // namespace

// Writes or replaces the counters row for the object's name. An empty name is refused with error
// code 1 before the store is touched.
bool APMDatabase::updateEventAggregates(const APMEventAggregates& aggregates,
                                        platform::Error* error) {
  if (aggregates.name().empty()) {
    APMSetError(error, 1,
                "Received event aggregates object with empty name for getting dictionary "
                "representation");
    return false;
  }
  // The upsert is keyed on the name column, so writing a name again replaces its row; the tests
  // rely on this when "_s" goes from a lifetime count of 4 to 9.
  return upsertDataType(rowFromAggregates(aggregates), kEventsTable, "name",
                        Value(aggregates.name()), kNoLimit, error);
}

// A missing row and a row that aggregatesFromRow rejects both give nullptr.
std::shared_ptr<APMEventAggregates> APMDatabase::eventAggregatesWithName(std::string_view name,
                                                                         platform::Error* error) {
  std::optional<Row> row = firstRow(kEventsTable, "name", Value(name), error);
  return row ? aggregatesFromRow(*row) : nullptr;
}

// Answers are kept in eventAggregatesRead_, keyed by name, after stampKeeping has been given that
// map and the events table. The kept-reads tests require the answer to match a fresh read after
// writes by this database, by another connection, after a rollback and after a reset.
std::optional<bool> APMDatabase::hasEventAggregatesWithName(std::string_view name,
                                                            platform::Error* error) {
  std::optional<APMSqliteStore::TableStamp> stamp =
      stampKeeping(kEventsTable, eventAggregatesRead_);
  if (eventAggregatesRead_) {
    auto kept = eventAggregatesRead_->value.find(name);
    // A kept answer, true or false, is returned without a read.
    if (kept != eventAggregatesRead_->value.end()) return kept->second;
  }
  // Reads into a local error so that a failure is noticed even when the caller passes null. On
  // failure the error is moved out, nullopt is returned, and nothing is kept.
  platform::Error readError;
  const bool has = eventAggregatesWithName(name, &readError) != nullptr;
  if (APMStorageErrorIsSet(readError)) {
    if (error != nullptr) *error = std::move(readError);
    return std::nullopt;
  }
  // Answers are kept only when a stamp was obtained; otherwise the fresh answer is returned and
  // forgotten.
  if (stamp) {
    // Bounded by the names an app logs; a table of more names than that starts the list again.
    constexpr size_t kKeptNames = 1000;
    // With no map, or a map that already holds 1000 names, a new map carrying the current stamp
    // replaces it. For example, the 1001st distinct name discards the previous 1000 and starts a
    // list of one.
    if (!eventAggregatesRead_ || eventAggregatesRead_->value.size() >= kKeptNames) {
      eventAggregatesRead_.emplace().stamp = *stamp;
    }
    eventAggregatesRead_->value.emplace(std::string(name), has);
  }
  return has;
}

// Returns nullptr with no error while the snapshot table does not exist, as the tests check before
// any snapshot is taken. A failed existence check also gives nullptr, with the error left to
// tableExists.
std::shared_ptr<APMEventAggregates> APMDatabase::eventAggregatesSnapshotWithName(
    std::string_view name, platform::Error* error) {
  if (!store_) return nullptr;
  std::optional<bool> exists = store_->tableExists(kEventsSnapshotTable, error);
  if (!exists || !*exists) return nullptr;
  std::optional<Row> row = firstRow(kEventsSnapshotTable, "name", Value(name), error);
  return row ? aggregatesFromRow(*row) : nullptr;
}

std::optional<std::vector<std::shared_ptr<APMEventAggregates>>> APMDatabase::allEventAggregates(
    platform::Error* error) {
  return allDataTypesFromTableWithName<std::shared_ptr<APMEventAggregates>>(
      kEventsTable, kNoLimit, error,
      [](const Row& row) -> std::optional<std::shared_ptr<APMEventAggregates>> {
        // A row that aggregatesFromRow rejects is handed back as nullopt rather than as a null
        // pointer.
        std::shared_ptr<APMEventAggregates> aggregates = aggregatesFromRow(row);
        if (!aggregates) return std::nullopt;
        return aggregates;
      });
}

std::optional<int64_t> APMDatabase::publicEventCount(platform::Error* error) {
  // The '!' escape makes '_' literal, because a bare '_' in LIKE matches any one character; only
  // names not beginning with an underscore are counted. For example, "purchase", "_s" and "old"
  // give 2.
  return countForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'", error);
}

bool APMDatabase::clearCurrentSessionCounts(platform::Error* error) {
  // Sets current_session_count to 0 on every row and leaves the other columns as they are. Without
  // a store it returns false and sets no error.
  return store_ && store_->updateAllRecordsInTableWithName(kEventsTable, "current_session_count",
                                                           Value(0), error);
}

bool APMDatabase::deleteAllEventAggregates(platform::Error* error) {
  // Without a store it returns false and sets no error.
  return store_ && store_->deleteAllRecordsFromTableWithName(kEventsTable, error);
}

bool APMDatabase::deleteAllEventAggregatesInSnapshot(platform::Error* error) {
  // Empties the snapshot rows but keeps the table, so eventAggregatesSnapshotWithName still finds
  // it and returns nullptr.
  return store_ && store_->deleteAllRecordsFromTableWithName(kEventsSnapshotTable, error);
}

bool APMDatabase::createEventsSnapshotTable(platform::Error* error) {
  // Drop, create and copy as one step: a failure leaves the previous snapshot as it was.
  return runAtomically(
      [&](platform::Error* stepError) {
        // The existence check and the drop pass null errors, so only creating the empty table and
        // copying the rows decide the step's outcome.
        if (store_->tableExists(kEventsSnapshotTable, nullptr).value_or(false)) {
          store_->dropTableWithName(kEventsSnapshotTable, nullptr);
        }
        // The empty snapshot table is created from kEventsTable before the rows are copied into
        // it.
        if (!store_->createEmptyTable(kEventsSnapshotTable, kEventsTable, stepError)) {
          APMLog(4, 12058, "Failed to ensure event snapshot table");
          return false;
        }
        return store_->copyContentsFromTable(kEventsTable, kEventsSnapshotTable, stepError);
      },
      error);
}

// Returns true without a change when there is no snapshot table or it has no rows, so calling it
// with nothing to restore is harmless. With no store it sets error code 2.
bool APMDatabase::restoreFromEventsSnapshotTable(platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Database not open");
    return false;
  }
  std::optional<bool> exists = store_->tableExists(kEventsSnapshotTable, error);
  if (!exists) return false;
  if (!*exists) return true;
  std::optional<int64_t> rows = store_->rowCountForTableWithName(kEventsSnapshotTable, error);
  if (!rows) return false;
  if (*rows == 0) return true;

  // Deleting the counters and copying the snapshot back happen together or not at all.
  return runAtomically(
      [&](platform::Error* stepError) {
        // Read before the delete, because after the copy the live row for this name is the
        // snapshot's.
        std::shared_ptr<APMEventAggregates> currentFirstOpen =
            eventAggregatesWithName(kFirstOpenEventName, nullptr);
        if (!store_->deleteAllRecordsFromTableWithName(kEventsTable, stepError)) return false;
        if (!store_->copyContentsFromTable(kEventsSnapshotTable, kEventsTable, stepError)) {
          return false;
        }
        // A first open counted after the snapshot was taken must not be lost.
        std::shared_ptr<APMEventAggregates> snapshotFirstOpen =
            eventAggregatesSnapshotWithName(kFirstOpenEventName, nullptr);
        // The live counters are written back only when the snapshot has no row for the name or its
        // lifetime count is 0, and only when a live row existed. For example, a snapshot with
        // lifetime 0 and a live lifetime of 1 ends at 1.
        if ((!snapshotFirstOpen || snapshotFirstOpen->lifetimeCount() == 0) && currentFirstOpen &&
            !updateEventAggregates(*currentFirstOpen, stepError)) {
          return false;
        }
        // The snapshot is emptied, not dropped; the tests expect events_snapshot to hold 0 rows
        // after a restore. If an earlier step fails this never runs, and the snapshot keeps its
        // rows.
        return store_->deleteAllRecordsFromTableWithName(kEventsSnapshotTable, stepError);
      },
      error);
}
