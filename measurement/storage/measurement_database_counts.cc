// The measurement database's daily counters, stored server configuration and the lists of
// reported transactions and subscriptions.

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/storage/database_rows.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/storage_errors.h"

namespace {

using storage_rows::clampToInt32;

using platform::Value;

// Each deduplication table keeps at most this many rows. The trim queries skip this many newest
// rowids with OFFSET and delete everything older, so a 1001st row removes the oldest one.
constexpr int64_t kDeduplicationListLimit = 1000;

}  // namespace

// --- Daily counts ---

int32_t APMDatabase::currentDay() {
  // Days count from the stored midnight offset, or from the epoch without a persisted config.
  // `floor` puts a time before a day boundary in the previous day, negative values included. With
  // offset 0 and 90000 s elapsed, 90000 / 86400 floors to day 1.
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  double days = std::floor((nowSeconds() - offset) / kAPMSecondsPerDay);
  // The negated comparison is false for NaN too, so NaN yields the int32 minimum instead of an
  // undefined cast. Values past either end are clamped.
  if (!(days >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (days > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(days);
}

// Reads the single app_metadata row with rowid 1. Errors: code 2 when no store is open, code 3
// when the row is missing, otherwise the store's own read error.
std::optional<APMDailyCounts> APMDatabase::dailyCounts(platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // Today only stands in for a day the row does not hold (a new row).
  auto countsOf = [this](const DailyCountColumns& columns) {
    // A missing counter reads as 0 and a missing day as `currentDay()`, so a row with a NULL day
    // reads as today's counts.
    return APMDailyCounts(columns[0] ? *columns[0] : currentDay(), columns[1].value_or(0),
                          columns[2].value_or(0), columns[3].value_or(0), columns[4].value_or(0),
                          columns[5].value_or(0), columns[6].value_or(0));
  };
  // Kept from the last read or update while the table is as it was then.
  const std::optional<APMSqliteStore::TableStamp> stamp =
      stampKeeping(kAppMetadataTable, dailyCountsRead_);
  // A cached read that `stampKeeping` left in place is returned without a query.
  if (dailyCountsRead_) return countsOf(dailyCountsRead_->value);
  // Only the counters: the app's row also holds the stored configuration, which is not read (or
  // copied) for every event. The columns are read where SQLite holds them, without a row map.
  static constexpr std::string_view kQuery =
      "SELECT day, daily_conversions_count, daily_events_count, daily_public_events_count, "
      "daily_error_events_count, daily_real_time_conversion_events_count, "
      "daily_real_time_dcu_events_count FROM app_metadata WHERE rowid = ?";
  // Any number, as the generic row would hold it, clamped to the 32-bit range.
  auto column = [](sqlite3_stmt* statement, int index) -> std::optional<int32_t> {
    // Integers are clamped directly. Reals go through `Value::toInt64` first, so 3.7 reads as 3,
    // and a real it rejects becomes 0. Text, blobs and NULL read as absent.
    switch (sqlite3_column_type(statement, index)) {
      case SQLITE_INTEGER:
        return clampToInt32(sqlite3_column_int64(statement, index));
      case SQLITE_FLOAT:
        return clampToInt32(Value(sqlite3_column_double(statement, index)).toInt64().value_or(0));
      default:
        return std::nullopt;
    }
  };
  // Stays empty when the query finds no row, which tells a missing row apart from a failed read.
  std::optional<DailyCountColumns> columns;
  platform::Error readError;
  const bool read =
      store_->visitRowsForQuery(kQuery, {Value(1)}, &readError, [&](sqlite3_stmt* statement) {
        columns.emplace();
        for (int i = 0; i < static_cast<int>(columns->size()); ++i) {
          (*columns)[static_cast<size_t>(i)] = column(statement, i);
        }
        // Returning false stops the visit after the first row; the rowid is unique anyway.
        return false;
      });
  // Only a set `readError` counts as a failure here; a false result alone is not taken as one.
  if (!read && APMStorageErrorIsSet(readError)) {
    APMStorageSetError(error, readError);
    return std::nullopt;
  }
  if (!columns) {
    APMSetError(error, 3, "Received empty dictionary for getting daily counts");
    return std::nullopt;
  }
  // Cached only under a stamp taken before the read, so the entry is tied to the table's state at
  // that time.
  if (stamp) dailyCountsRead_ = StampedRead<DailyCountColumns>{*stamp, *columns};
  return countsOf(*columns);
}

bool APMDatabase::updateDailyCounts(const APMDailyCounts& counts, platform::Error* error) {
  // The cache is dropped before anything else, so a refused or failing write leaves no old copy
  // behind.
  dailyCountsRead_.reset();
  if (!store_) return refuseWithoutStore(error, "Update record failed. Database not open.");
  // One kept statement for every event; the row that is not there changes nothing.
  std::optional<int64_t> changed = store_->runKeptWrite(
      "UPDATE app_metadata SET daily_conversions_count=?,daily_error_events_count=?,"
      "daily_events_count=?,daily_public_events_count=?,daily_real_time_conversion_events_count=?,"
      "daily_real_time_dcu_events_count=?,day=? WHERE rowid=?",
      {Value(counts.conversionsCount()), Value(counts.errorEventsCount()),
       Value(counts.allEventsCount()), Value(counts.publicEventsCount()),
       Value(counts.realtimeCount()), Value(counts.dcuRealtimeCount()), Value(counts.day()),
       Value(1)},
      error);
  if (!changed) return false;
  // Zero changed rows means row 1 is absent. This is reported as code 2, and no row is inserted.
  if (*changed == 0) {
    APMSetError(error, 2, "Failed to update record. Item doesn't exist");
    return false;
  }
  // What the row holds now, as a read would find it, under the stamp that includes this write.
  if (std::optional<APMSqliteStore::TableStamp> stamp = store_->stampOfTable(kAppMetadataTable)) {
    // Fields follow the column order of `kQuery` (day, conversions, events, public, error,
    // real-time conversion, DCU), not the UPDATE's order. Mixing the two would swap counters on
    // the next cached read.
    dailyCountsRead_ = StampedRead<DailyCountColumns>{
        *stamp,
        {counts.day(), counts.conversionsCount(), counts.allEventsCount(),
         counts.publicEventsCount(), counts.errorEventsCount(), counts.realtimeCount(),
         counts.dcuRealtimeCount()}};
  }
  return true;
}

// --- Stored server configuration ---

bool APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config, platform::Error* error) {
  // The encoding check runs before the app ID check, so a message that encodes to nothing reports
  // invalid data, code 1, whatever its app ID.
  std::optional<std::string> encoded = config.protoBuffer();
  if (!encoded || encoded->empty()) {
    APMSetError(error, 1, "Invalid measurement config data");
    return false;
  }
  std::optional<std::string> appID = APMPBMessageGetString(config, APMPBMeasurementConfig::kAppId);
  if (!appID || appID->empty()) {
    APMSetError(error, 1, "Missing Duruzi app ID in measurement configuration");
    return false;
  }
  // The encoding is held once while it is written: a configuration's settings may be megabytes.
  Value data(Value::Data(encoded->begin(), encoded->end()));
  // Drops the string so that only the Value's bytes are held during the write.
  encoded.reset();
  // Data and timestamp go into row 1 in one update, so the timestamp records when this
  // configuration was stored.
  return updateDataType(
      {{"remote_config_data", std::move(data)}, {"remote_config_timestamp", Value(nowSeconds())}},
      kAppMetadataTable, "rowid", Value(1), error);
}

bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double seconds, platform::Error* error) {
  // Moves only the timestamp; the stored configuration bytes are left as they are.
  return updateDataType({{"remote_config_timestamp", Value(seconds)}}, kAppMetadataTable, "rowid",
                        Value(1), error);
}

std::optional<APMPBMeasurementConfig> APMDatabase::queryMeasurementConfigWithError(
    platform::Error* error) {
  std::optional<std::vector<Row>> rows =
      selectRows("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  // A missing row, a non-blob column or an empty blob all mean nothing is stored: nullopt with no
  // error. Only bytes that fail to decode set code 2.
  if (!rows || rows->empty()) return std::nullopt;
  auto data = rows->front().find("remote_config_data");
  if (data == rows->front().end() || !data->second.isData()) return std::nullopt;
  const Value::Data& bytes = *data->second.asData();
  if (bytes.empty()) return std::nullopt;
  std::optional<APMPBMeasurementConfig> config = APMPBMeasurementConfig::initWithBuffer(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      measurement_messages::kDecodeLimitsForOwnBytes);
  if (!config) {
    APMSetError(error, 2, "Remote config data is corrupted");
    return std::nullopt;
  }
  return config;
}

std::optional<double> APMDatabase::lastRemoteConfigUpdateTimestamp(platform::Error* error) {
  return doubleForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", error);
}

// --- Reported transactions and subscriptions ---

std::optional<bool> APMDatabase::insertIfNotDuplicatePurchaseFingerprint(
    std::string_view fingerprint, platform::Error* error) {
  // An empty value is never stored and reads as a duplicate (false) without any query.
  if (fingerprint.empty()) return false;
  std::optional<bool> exists = booleanForQuery(
      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
      {Value(fingerprint)}, error);
  // nullopt means the database could not answer, so the value is neither a duplicate nor new.
  if (!exists) return std::nullopt;
  if (*exists) return false;
  if (!store_->upsertRecord({{"fingerprint", Value(fingerprint)}}, kPurchaseTransactionsTable,
                            error)) {
    return std::nullopt;
  }
  // Runs after every insert and keeps the newest 1000 by rowid. `LIMIT -1` takes all rows past the
  // offset. A trimmed value counts as new if it comes again. `!` tests only whether a result is
  // present, so deleting zero rows still succeeds.
  if (!store_->deleteRecordsFromTableWithName(kPurchaseTransactionsTable,
                                              "rowid IN (SELECT rowid FROM purchase_transactions "
                                              "ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
                                              {Value(kDeduplicationListLimit)}, error)) {
    return std::nullopt;
  }
  return true;
}

std::optional<bool> APMDatabase::insertIfNotDuplicateSubscriptionID(std::string_view subscriptionID,
                                                                    platform::Error* error) {
  // Same rule as the fingerprints, but nothing is trimmed here; the table grows until
  // `deleteSubscriptionsOverLimit` runs.
  if (subscriptionID.empty()) return false;
  std::optional<bool> exists = booleanForQuery(
      "SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)",
      {Value(subscriptionID)}, error);
  if (!exists) return std::nullopt;
  if (*exists) return false;
  if (!store_->upsertRecord({{"subscription_id", Value(subscriptionID)}}, kSubscriptionsTable,
                            error)) {
    return std::nullopt;
  }
  return true;
}

std::optional<int64_t> APMDatabase::deleteSubscriptionsOverLimit(platform::Error* error) {
  if (!store_) {
    refuseWithoutStore(error, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  // Returns how many rows were deleted: with 1003 subscriptions, the 3 oldest rowids go.
  return store_->deleteRecordsFromTableWithName(
      kSubscriptionsTable,
      "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(kDeduplicationListLimit)}, error);
}
