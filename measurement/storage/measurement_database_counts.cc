// The measurement database's daily counters, stored server configuration and the lists of
// reported transactions and subscriptions.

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

using storage_rows::clampedInt32Column;
using storage_rows::clampToInt32;

using platform::Value;

constexpr int64_t kDeduplicationListLimit = 1000;

}  // namespace

// --- Daily counts ---

int32_t APMDatabase::currentDay() {
  double offset = persistedConfig_ ? persistedConfig_->midnightOffset() : 0.0;
  double days = std::floor((nowSeconds() - offset) / kAPMSecondsPerDay);
  if (!(days >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (days > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(days);
}

std::optional<APMDailyCounts> APMDatabase::dailyCounts(platform::Error* error) {
  int32_t today = currentDay();
  platform::Error readError;
  // Only the counters: the app's row also holds the stored configuration, which is not read (or
  // copied) for every event.
  static const std::string* const kQuery = new std::string(
      "SELECT day, daily_conversions_count, daily_events_count, "
      "daily_public_events_count, daily_error_events_count, "
      "daily_real_time_conversion_events_count, daily_real_time_dcu_events_count "
      "FROM " +
      std::string(kAppMetadataTable) + " WHERE rowid = ?");
  std::optional<std::vector<Row>> rows = selectRows(*kQuery, {Value(1)}, &readError);
  if (APMStorageErrorIsSet(readError)) {
    APMStorageSetError(error, readError);
    return std::nullopt;
  }
  const Row* row = rows && !rows->empty() ? &rows->front() : nullptr;
  if (row == nullptr || row->empty()) {
    APMSetError(error, 3, "Received empty dictionary for getting daily counts");
    return std::nullopt;
  }
  return APMDailyCounts(
      clampedInt32Column(*row, "day").value_or(today),
      clampedInt32Column(*row, "daily_conversions_count").value_or(0),
      clampedInt32Column(*row, "daily_events_count").value_or(0),
      clampedInt32Column(*row, "daily_public_events_count").value_or(0),
      clampedInt32Column(*row, "daily_error_events_count").value_or(0),
      clampedInt32Column(*row, "daily_real_time_conversion_events_count").value_or(0),
      clampedInt32Column(*row, "daily_real_time_dcu_events_count").value_or(0));
}

bool APMDatabase::updateDailyCounts(const APMDailyCounts& counts, platform::Error* error) {
  return updateDataType({{"day", Value(counts.day())},
                         {"daily_conversions_count", Value(counts.conversionsCount())},
                         {"daily_events_count", Value(counts.allEventsCount())},
                         {"daily_public_events_count", Value(counts.publicEventsCount())},
                         {"daily_error_events_count", Value(counts.errorEventsCount())},
                         {"daily_real_time_conversion_events_count", Value(counts.realtimeCount())},
                         {"daily_real_time_dcu_events_count", Value(counts.dcuRealtimeCount())}},
                        kAppMetadataTable, "rowid", Value(1), error);
}

// --- Stored server configuration ---

bool APMDatabase::updateRemoteConfig(const APMPBMeasurementConfig& config, platform::Error* error) {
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
  return updateDataType(
      {{"remote_config_data", Value(Value::Data(encoded->begin(), encoded->end()))},
       {"remote_config_timestamp", Value(nowSeconds())}},
      kAppMetadataTable, "rowid", Value(1), error);
}

bool APMDatabase::updateRemoteConfigSuccessfulTimestamp(double seconds, platform::Error* error) {
  return updateDataType({{"remote_config_timestamp", Value(seconds)}}, kAppMetadataTable, "rowid",
                        Value(1), error);
}

std::optional<APMPBMeasurementConfig> APMDatabase::queryMeasurementConfigWithError(
    platform::Error* error) {
  std::optional<std::vector<Row>> rows =
      selectRows("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
  if (!rows || rows->empty()) return std::nullopt;
  auto data = rows->front().find("remote_config_data");
  if (data == rows->front().end() || !data->second.isData()) return std::nullopt;
  const Value::Data& bytes = *data->second.asData();
  if (bytes.empty()) return std::nullopt;
  std::optional<APMPBMeasurementConfig> config = APMPBMeasurementConfig::initWithBuffer(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
  if (fingerprint.empty()) return false;
  std::optional<bool> exists = booleanForQuery(
      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
      {Value(fingerprint)}, error);
  if (!exists) return std::nullopt;
  if (*exists) return false;
  if (!store_->upsertRecord({{"fingerprint", Value(fingerprint)}}, kPurchaseTransactionsTable,
                            error)) {
    return std::nullopt;
  }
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
    APMSetError(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  return store_->deleteRecordsFromTableWithName(
      kSubscriptionsTable,
      "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(kDeduplicationListLimit)}, error);
}
