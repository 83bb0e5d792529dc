/*
 * Tests the daily counter arithmetic of APMDailyCounts on its own, then APMDatabase against the
 * fixture's database file: the counter row, reading counters of any stored type, the missing row,
 * the stored server configuration and its timestamp, trimming of the purchase and subscription
 * tables, and a locked database. RawDatabase opens a second connection to the same file, so rows
 * can be changed or inspected behind the database's back. The fixture supplies `now()`,
 * `advance()` and `persistedConfig_`, which drive `currentDay()`.
 */
#include <cmath>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/database_rows.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

TEST(DailyCountsTest, CountersFollowTheDay) {
  // Arguments are day, conversions, all events, public, error, real-time and DCU counts, as the
  // expectations below show.
  APMDailyCounts counts(10, 1, 2, 3, 4, 5, 6);
  // An amount of 5 adds 5 to all events (2→7) and public events (3→8), but a conversion adds only
  // 1 (1→2).
  counts.incrementCountsForCurrentDay(10, /*isPublicEvent=*/true, /*isConversion=*/true, 5);
  EXPECT_EQ(counts.conversionsCount(), 2);
  EXPECT_EQ(counts.allEventsCount(), 7);
  EXPECT_EQ(counts.publicEventsCount(), 8);
  // An error event also counts toward all events (7→8).
  counts.incrementErrorEventsCountForCurrentDay(10);
  EXPECT_EQ(counts.allEventsCount(), 8);
  EXPECT_EQ(counts.errorEventsCount(), 5);

  // The next day every counter starts from zero before counting.
  counts.incrementRealtimeCountsForCurrentDay(11);
  EXPECT_EQ(counts.day(), 11);
  EXPECT_EQ(counts.realtimeCount(), 1);
  EXPECT_EQ(counts.conversionsCount(), 0);
  EXPECT_EQ(counts.allEventsCount(), 0);
  EXPECT_EQ(counts.dcuRealtimeCount(), 0);
  // Decrementing at zero stays at 0.
  counts.decrementAllEventsCount();
  EXPECT_EQ(counts.allEventsCount(), 0);
  // Without an amount one event is counted; a non-public, non-conversion event raises only the
  // all-events count.
  counts.incrementCountsForCurrentDay(11, false, false);
  EXPECT_EQ(counts.allEventsCount(), 1);
  EXPECT_EQ(counts.publicEventsCount(), 0);
}

TEST(DailyCountsTest, CountersStopAtTheLargest32BitValue) {
  APMDailyCounts counts(1, 0, 2147483646, 0, 0, 0, 0);
  // 2147483646 plus INT64_MAX saturates at 2147483647 instead of wrapping.
  counts.incrementCountsForCurrentDay(1, true, false, INT64_MAX);
  EXPECT_EQ(counts.allEventsCount(), 2147483647);
  EXPECT_EQ(counts.publicEventsCount(), 2147483647);
  counts.incrementErrorEventsCountForCurrentDay(1);
  EXPECT_EQ(counts.allEventsCount(), 2147483647);
  // A negative amount lowers the counter: 2147483647 − 5 = 2147483642.
  counts.incrementCountsForCurrentDay(1, true, false, -5);
  EXPECT_EQ(counts.allEventsCount(), 2147483642);
}

class DatabaseCountsTest : public storage_test::DatabaseTest {};

TEST_F(DatabaseCountsTest, DailyCountsAreStoredInTheBookkeepingRow) {
  // The expected day is computed independently from the fixture's clock and offset at 86400
  // seconds a day.
  int32_t today =
      static_cast<int32_t>(std::floor((now() - persistedConfig_->midnightOffset()) / 86400.0));
  EXPECT_EQ(database_->currentDay(), today);
  auto fresh = database_->dailyCounts(nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->day(), today);
  EXPECT_EQ(fresh->allEventsCount(), 0);

  APMDailyCounts counts = *fresh;
  counts.incrementCountsForCurrentDay(today, true, true, 3);
  counts.incrementDCURealtimeCountsForCurrentDay(today);
  ASSERT_TRUE(database_->updateDailyCounts(counts, nullptr));
  // May be served from the cache that `updateDailyCounts` filled, so this also checks the cached
  // column order.
  auto read = database_->dailyCounts(nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->conversionsCount(), 1);
  EXPECT_EQ(read->allEventsCount(), 3);
  EXPECT_EQ(read->publicEventsCount(), 3);
  EXPECT_EQ(read->dcuRealtimeCount(), 1);

  // Moving the fixture's clock one day forward moves `currentDay()` by exactly one.
  advance(86400);
  EXPECT_EQ(database_->currentDay(), today + 1);
}

// The counters are read as the generic row reading reads them: any number clamped to 32 bits
// (a real truncated), anything else as absent (zero, or today for the day).
TEST_F(DatabaseCountsTest, StoredCountersOfAnyTypeReadAsTheGenericRowReadsThem) {
  const int32_t today = database_->currentDay();
  {
    RawDatabase raw(databasePath());
    // A NULL day, a real, an out-of-range real, an integer, text and a blob, written through the
    // second connection.
    ASSERT_EQ(raw.exec("UPDATE app_metadata SET day = NULL, daily_conversions_count = 3.7, "
                       "daily_events_count = 1e12, daily_public_events_count = 12, "
                       "daily_error_events_count = 'x', daily_real_time_conversion_events_count = "
                       "x'01', daily_real_time_dcu_events_count = 9"),
              SQLITE_OK);
  }
  auto rows = database_->store()->recordsForQuery("SELECT * FROM app_metadata", {}, nullptr);
  ASSERT_TRUE(rows && rows->size() == 1);
  auto generic = [&](const char* column) {
    // `clampedInt32Column` is the generic reader that `dailyCounts` must agree with.
    return storage_rows::clampedInt32Column(rows->front(), column).value_or(0);
  };
  auto counts = database_->dailyCounts(nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), today);
  EXPECT_EQ(counts->conversionsCount(), generic("daily_conversions_count"));
  EXPECT_EQ(counts->conversionsCount(), 3);
  EXPECT_EQ(counts->allEventsCount(), generic("daily_events_count"));
  // 1e12 clamps to the int32 maximum.
  EXPECT_EQ(counts->allEventsCount(), 2147483647);
  EXPECT_EQ(counts->publicEventsCount(), generic("daily_public_events_count"));
  // Text and blob read as absent, so 0.
  EXPECT_EQ(counts->errorEventsCount(), 0);
  EXPECT_EQ(counts->realtimeCount(), 0);
  EXPECT_EQ(counts->dcuRealtimeCount(), 9);
}

TEST_F(DatabaseCountsTest, WithoutTheBookkeepingRowCountersAreNeitherReadNorWritten) {
  ASSERT_TRUE(database_->store()->executeSQL("DELETE FROM app_metadata", nullptr));
  platform::Error error;
  EXPECT_FALSE(database_->dailyCounts(&error));
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(error.localizedDescription(), "Received empty dictionary for getting daily counts");
  error = platform::Error();
  // The update does not insert the missing row, so the count stays 0.
  EXPECT_FALSE(database_->updateDailyCounts(APMDailyCounts(1, 1, 1, 1, 1, 1, 1), &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM app_metadata"), "0");
}

TEST_F(DatabaseCountsTest, TheServerConfigurationIsStoredWithItsTime) {
  APMPBMeasurementConfig config;
  // Sets only a version, so the app ID check fails.
  APMPBMessageSetInt64(config, APMPBMeasurementConfig::kVersion, 7);
  platform::Error error;
  EXPECT_FALSE(database_->updateRemoteConfig(config, &error));
  EXPECT_EQ(error.localizedDescription(), "Missing Duruzi app ID in measurement configuration");
  EXPECT_FALSE(database_->updateRemoteConfig(APMPBMeasurementConfig(), &error));
  EXPECT_EQ(error.localizedDescription(), "Invalid measurement config data");

  // Nothing stored yet: no configuration and no error.
  error = platform::Error();
  // A fresh database holds no configuration, and that is not an error.
  EXPECT_FALSE(database_->queryMeasurementConfigWithError(&error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));

  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "1:123:ios:abc");
  ASSERT_TRUE(database_->updateRemoteConfig(config, nullptr));
  auto read = database_->queryMeasurementConfigWithError(nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, config);
  // The stored timestamp is the fixture's `now()`, because `updateRemoteConfig` stamps with
  // `nowSeconds()`.
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(nullptr), now());
  ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(12.5, nullptr));
  EXPECT_EQ(database_->lastRemoteConfigUpdateTimestamp(nullptr), 12.5);

  RawDatabase raw(databasePath());
  // Bytes that do not decode give code 2.
  ASSERT_EQ(raw.exec("UPDATE app_metadata SET remote_config_data = x'ffffffff'"), SQLITE_OK);
  EXPECT_FALSE(database_->queryMeasurementConfigWithError(&error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Remote config data is corrupted");
  // An empty blob reads as nothing stored, with no error.
  ASSERT_EQ(raw.exec("UPDATE app_metadata SET remote_config_data = x''"), SQLITE_OK);
  error = platform::Error();
  EXPECT_FALSE(database_->queryMeasurementConfigWithError(&error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));
}

TEST_F(DatabaseCountsTest, PurchaseFingerprintsKeepTheNewestThousand) {
  // Any insert that does not return true makes the transaction body return false.
  ASSERT_TRUE(database_->performTransaction([&] {
    for (int i = 0; i < 1001; ++i) {
      if (database_->insertIfNotDuplicatePurchaseFingerprint(absl::StrCat("fp", i), nullptr) !=
          true) {
        return false;
      }
    }
    return true;
  }));
  RawDatabase raw(databasePath());
  // 1001 inserts are trimmed to 1000, and the oldest, fp0, is gone.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM purchase_transactions"), "1000");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM purchase_transactions WHERE fingerprint = 'fp0'"),
            "0");
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("fp1000", nullptr), false);
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("", nullptr), false);
  // The trimmed one is new again.
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("fp0", nullptr), true);
}

TEST_F(DatabaseCountsTest, SubscriptionsAreTrimmedOnRequest) {
  ASSERT_TRUE(database_->performTransaction([&] {
    // 1003 subscriptions stay untrimmed while inserting.
    for (int i = 0; i < 1003; ++i) {
      if (database_->insertIfNotDuplicateSubscriptionID(absl::StrCat("s", i), nullptr) != true) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(database_->insertIfNotDuplicateSubscriptionID("s5", nullptr), false);
  // Trimming removes the 3 oldest, so the smallest remaining rowid is 4.
  EXPECT_EQ(database_->deleteSubscriptionsOverLimit(nullptr), 3);
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.scalar("SELECT min(rowid) FROM subscriptions"), "4");
}

TEST_F(DatabaseCountsTest, AFailingDatabaseIsNeitherDuplicateNorNew) {
  RawDatabase other(databasePath());
  // The exclusive lock on the other connection makes the lookup fail: nullopt with code 3.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  platform::Error error;
  EXPECT_EQ(database_->insertIfNotDuplicatePurchaseFingerprint("fp", &error), std::nullopt);
  EXPECT_EQ(error.code(), 3);
  ASSERT_EQ(other.exec("ROLLBACK"), SQLITE_OK);
}

}  // namespace
