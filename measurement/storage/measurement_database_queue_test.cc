/*
 * Tests for the measurement database's bundle queue and its raw-event metadata, run on a fixture
 * that supplies a database, a clock, limits and persisted config. Each test drives APMDatabase's
 * calls and then opens the SQLite file through RawDatabase to check rows, compression, order and
 * deletions directly. Where a case loop needs a fresh start, a case clears the queue with raw SQL
 * and then inserts again. The fixture's now() and advance() move the one clock that bundle
 * timestamps, stale-data deletion and its interval all read.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/utilities/gzip.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

// Builds the smallest bundle the queue accepts: an app ID and an end time in milliseconds. A
// nonzero padding adds a monitoring-data string of that many 'p' bytes, so that bundles can differ
// in encoded size; with a padding of 0 the field stays unset.
APMPBMeasurementBundle makeBundle(int64_t endMillis, std::string appID = "1:app",
                                  size_t padding = 0) {
  APMPBMeasurementBundle bundle;
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppId, appID);
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis, endMillis);
  if (padding) {
    APMPBMessageSetString(bundle, APMPBMeasurementBundle::kMonitoringData,
                          std::string(padding, 'p'));
  }
  return bundle;
}

// Reports the bundle's uncompressed encoded length; the size-limit test builds its thresholds from
// these values.
size_t encodedSize(const APMPBMeasurementBundle& bundle) { return bundle.protoBuffer()->size(); }

class DatabaseQueueTest : public storage_test::DatabaseTest {
 protected:
  // now() is in seconds as a double; it is scaled to whole milliseconds, the unit of bundle end
  // times, so a now() of 12.3456 gives 12345.
  int64_t nowMillis() const { return static_cast<int64_t>(now() * 1000); }

  // Opens its own connection on each call and returns the queue's rowids in ascending order, so
  // that tests can compare them with the IDs that the database's reads return.
  std::vector<int64_t> rowIDs() {
    std::vector<int64_t> ids;
    RawDatabase raw(databasePath());
    for (const auto& row : raw.query("SELECT rowid FROM queue ORDER BY rowid")) {
      ids.push_back(std::stoll(row[0]));
    }
    return ids;
  }
};

// Inserting equal metadata twice, the second time as a copy, must leave a single row whose key is
// the fingerprint of the encoded bytes.
TEST_F(DatabaseQueueTest, IdenticalMetadataSharesOneRow) {
  APMPBMeasurementBundle metadata;
  APMPBMessageSetString(metadata, APMPBMeasurementBundle::kAppId, "1:app");
  APMPBMessageSetString(metadata, APMPBMeasurementBundle::kOsVersion, "17.0");
  ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata, nullptr));
  ASSERT_TRUE(
      database_->insertIfNotExistsRawEventMetadata(APMPBMeasurementBundle(metadata), nullptr));
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events_metadata"), "1");

  // The fingerprint is recomputed from the same encoded bytes, so the stored column must match it
  // exactly.
  int64_t fingerprint = APMDatabase::metadataFingerprint(*metadata.protoBuffer());
  EXPECT_EQ(raw.scalar("SELECT metadata_fingerprint FROM raw_events_metadata"),
            std::to_string(fingerprint));
  auto read = database_->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, metadata);
  platform::Error error;
  // A fingerprint with no row fails the query but sets no storage error: absence is not treated as
  // a failure.
  EXPECT_FALSE(database_->queryRawEventsMetadataWithFingerprint(fingerprint + 1, &error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));

  // A bundle with no fields is refused as metadata, with error code 3.
  EXPECT_FALSE(database_->insertIfNotExistsRawEventMetadata(APMPBMeasurementBundle(), &error));
  EXPECT_EQ(error.code(), 3);

  // Metadata that no raw event refers to any more goes.
  ASSERT_EQ(raw.exec("INSERT INTO raw_events_metadata VALUES (42, x'01');"
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                     "VALUES ('e', 1.0, 42, x'00')"),
            SQLITE_OK);
  // Row 42 survives because the raw event inserted above refers to it, while the metadata inserted
  // through the API has no raw event and is removed, which leaves "42".
  ASSERT_TRUE(database_->deleteUnusedRawEventsMetadata(nullptr));
  EXPECT_EQ(raw.scalar("SELECT group_concat(metadata_fingerprint) FROM raw_events_metadata"), "42");
  // Deleting by fingerprint removes the row even though a raw event still refers to it.
  ASSERT_TRUE(database_->deleteRawEventMetadataWithMetadataFingerprint(42, nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events_metadata"), "0");
}

TEST_F(DatabaseQueueTest, BundlesAreCheckedBeforeTheyAreStored) {
  // Each case is refused with code 1 and its own message; makeBundle(0) shows that an end time of
  // zero counts as invalid.
  struct Case {
    APMPBMeasurementBundle bundle;
    const char* message;
  } cases[] = {
      {APMPBMeasurementBundle(), "Failed to insert nil bundle"},
      {makeBundle(nowMillis(), ""), "Failed to insert bundle without App ID"},
      {makeBundle(0), "Failed to insert bundle without valid timestamp"},
  };
  for (const Case& c : cases) {
    platform::Error error;
    EXPECT_FALSE(database_->insertBundle(c.bundle, false, &error));
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.localizedDescription(), c.message);
  }
  // None of the refused bundles may have left a row behind.
  EXPECT_EQ(*database_->isQueuedBundleTableEmpty(nullptr), true);
}

TEST_F(DatabaseQueueTest, BundlesAreStoredCompressedAndReadBackOldestFirst) {
  // Collects the codes logged while it lives, so the check below covers only these two inserts.
  APMScopedMonitor log;
  APMPBMeasurementBundle first = makeBundle(nowMillis() - 5000, "1:app", 400);
  APMPBMessageSetInt32(first, APMPBMeasurementBundle::kRetryCount, 2);
  ASSERT_TRUE(database_->insertBundle(first, false, nullptr));
  ASSERT_TRUE(database_->insertBundle(makeBundle(nowMillis() - 1000), true, nullptr));
  // Expects code 12018 among the lines logged by the two inserts.
  EXPECT_TRUE(log.logged(12018));
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.query("SELECT is_realtime FROM queue ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"0"}, {"1"}}));
  // "1F8B" is the gzip magic number, so the stored blob is the gzip-compressed bundle.
  EXPECT_EQ(raw.scalar("SELECT substr(hex(data), 1, 4) FROM queue ORDER BY rowid LIMIT 1"), "1F8B");
  // The retry count set on the bundle is also written to a column of its own.
  EXPECT_EQ(raw.scalar("SELECT retry_count FROM queue ORDER BY rowid LIMIT 1"), "2");
  // Only the second bundle was inserted as realtime, and that is enough to make this true.
  EXPECT_EQ(*database_->containsRealtimeBundlesWithError(nullptr), true);
  EXPECT_EQ(*database_->isQueuedBundleTableEmpty(nullptr), false);
  // The latest time is reported in seconds: an end time of nowMillis() - 1000 ms reads back as
  // that value divided by 1000.
  EXPECT_DOUBLE_EQ(*database_->queryLatestBundleTime(nullptr), (nowMillis() - 1000) / 1000.0);

  // Allows at most 10 bundles and 1 << 20 bytes; each result pairs a decoded bundle with its
  // rowid, and the first-inserted, older bundle comes first.
  auto bundles = database_->queryBundlesWithCountLimit(10, 1 << 20, nullptr);
  ASSERT_TRUE(bundles);
  ASSERT_EQ(bundles->size(), 2u);
  EXPECT_EQ((*bundles)[0].first, first);
  EXPECT_EQ((*bundles)[0].second, rowIDs()[0]);
  // The count limit alone caps the result at one bundle.
  EXPECT_EQ(database_->queryBundlesWithCountLimit(1, 1 << 20, nullptr)->size(), 1u);
}

TEST_F(DatabaseQueueTest, TheSizeLimitTakesBundlesInOrderUntilOneDoesNotFit) {
  APMPBMeasurementBundle small = makeBundle(nowMillis(), "1:app", 100);
  APMPBMeasurementBundle large = makeBundle(nowMillis(), "1:app", 300);
  APMPBMeasurementBundle tiny = makeBundle(nowMillis(), "1:app", 50);
  for (const auto* bundle : {&small, &large, &tiny}) {
    ASSERT_TRUE(database_->insertBundle(*bundle, false, nullptr));
  }
  // With the three bundles stored in the order small, large, tiny, a limit equal to exactly small
  // + large still takes both, so the limit is inclusive. INT64_MAX takes all three without
  // overflowing the running total.
  struct Case {
    int64_t sizeLimit;
    size_t expected;
  } cases[] = {
      // The large one does not fit, and the tiny one after it is not tried.
      {static_cast<int64_t>(encodedSize(small) + encodedSize(tiny) + 10), 1},
      {static_cast<int64_t>(encodedSize(small) + encodedSize(large)), 2},
      {static_cast<int64_t>(encodedSize(small) + encodedSize(large) + encodedSize(tiny)), 3},
      // The first bundle goes whatever its size.
      {1, 1},
      {0, 1},
      {INT64_MAX, 3},
  };
  for (const Case& c : cases) {
    auto bundles = database_->queryBundlesWithCountLimit(10, c.sizeLimit, nullptr);
    ASSERT_TRUE(bundles);
    EXPECT_EQ(bundles->size(), c.expected) << c.sizeLimit;
  }
}

TEST_F(DatabaseQueueTest, ARowThatNoLongerDecodesIsSkippedAndDeletedWithADataLossLine) {
  // A gzip stream that inflates without error but whose contents do not parse as a bundle.
  absl::StatusOr<std::string> unparsable = doz_dataByGzippingData(std::string("\x0a\xff", 2));
  ASSERT_TRUE(unparsable.ok());
  // An event entry whose own fields do not parse (its first field's length is cut off), in a
  // bundle that is otherwise whole.
  std::string brokenEvent = *makeBundle(nowMillis()).protoBuffer();
  brokenEvent.insert(0, std::string("\x12\x02\x0a\xff", 4));
  absl::StatusOr<std::string> brokenEventRow = doz_dataByGzippingData(brokenEvent);
  ASSERT_TRUE(brokenEventRow.ok());
  struct Case {
    const char* name;
    std::string data;  // SQL literal
  };
  // The first literal carries the gzip magic number but is not a valid stream.
  const Case cases[] = {
      {"does not inflate", "x'1f8b0800deadbeef'"},
      {"inflates to bytes that do not parse", "x'" + absl::BytesToHexString(*unparsable) + "'"},
      {"empty", "x''"},
      {"an event that does not parse", "x'" + absl::BytesToHexString(*brokenEventRow) + "'"},
  };
  // Each case starts from an empty queue, stores three bundles with distinct end times and
  // overwrites only the middle row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawDatabase raw(databasePath());
      ASSERT_EQ(raw.exec("DELETE FROM queue"), SQLITE_OK);
    }
    for (int64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(database_->insertBundle(makeBundle(nowMillis() + i), false, nullptr));
    }
    const std::vector<int64_t> ids = rowIDs();
    ASSERT_EQ(ids.size(), 3u);
    {
      RawDatabase raw(databasePath());
      ASSERT_EQ(raw.exec("UPDATE queue SET data = " + c.data +
                         " WHERE rowid = " + std::to_string(ids[1])),
                SQLITE_OK);
    }
    APMScopedMonitor log;
    auto bundles = database_->queryBundlesWithCountLimit(10, 1 << 20, nullptr);
    ASSERT_TRUE(bundles);
    // The broken middle row is skipped, and its neighbours still come back in rowid order.
    ASSERT_EQ(bundles->size(), 2u);
    EXPECT_EQ((*bundles)[0].second, ids[0]);
    EXPECT_EQ((*bundles)[1].second, ids[2]);
    ASSERT_TRUE(log.logged(APMDatabase::kUndecodableBundlesDeletedCode));
    // The deletion is logged under the given code at level 1.
    EXPECT_EQ(log.find(APMDatabase::kUndecodableBundlesDeletedCode)->level, 1);
    // The broken row is removed from the table itself, not only left out of the result.
    EXPECT_EQ(rowIDs(), (std::vector<int64_t>{ids[0], ids[2]}));

    // Gone for good: the next read has nothing to delete.
    log.clear();
    EXPECT_EQ(database_->queryBundlesWithCountLimit(10, 1 << 20, nullptr)->size(), 2u);
    EXPECT_FALSE(log.logged(APMDatabase::kUndecodableBundlesDeletedCode));
    // Asking for all three IDs, including the deleted one, returns the two that still exist; a
    // missing rowid is simply absent.
    EXPECT_EQ(database_->queryBundlesWithRowIDs(ids, nullptr)->size(), 2u);
  }
}

// The bundle queued last is read back without inflating it again, but only while its row holds
// exactly the bytes stored: a row changed since reads as it is now.
TEST_F(DatabaseQueueTest, TheBundleQueuedLastReadsBackAsItsRowHoldsIt) {
  const APMPBMeasurementBundle other = makeBundle(nowMillis() - 7, "1:other", 30);
  absl::StatusOr<std::string> otherRow = doz_dataByGzippingData(*other.protoBuffer());
  ASSERT_TRUE(otherRow.ok());
  struct Case {
    const char* name;
    std::string data;  // SQL literal for the row's new bytes; empty: left as stored
    std::optional<APMPBMeasurementBundle> expected;  // nullopt: undecodable, deleted
  };
  const APMPBMeasurementBundle queued = makeBundle(nowMillis(), "1:app", 200);
  const Case cases[] = {
      {"as stored", "", queued},
      {"another bundle's bytes", "x'" + absl::BytesToHexString(*otherRow) + "'", other},
      {"bytes that do not inflate", "x'1f8b0800deadbeef'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawDatabase raw(databasePath());
      ASSERT_EQ(raw.exec("DELETE FROM queue"), SQLITE_OK);
    }
    ASSERT_TRUE(database_->insertBundle(queued, false, nullptr));
    // An empty data string leaves the row exactly as insertBundle wrote it.
    if (!c.data.empty()) {
      RawDatabase raw(databasePath());
      ASSERT_EQ(raw.exec("UPDATE queue SET data = " + c.data), SQLITE_OK);
    }
    // Read twice: the second read finds nothing kept and inflates the row.
    for (int read = 0; read < 2; ++read) {
      SCOPED_TRACE(read);
      auto bundles = database_->queryBundlesWithCountLimit(10, 1 << 20, nullptr);
      ASSERT_TRUE(bundles);
      // An undecodable row reads as an empty result and is deleted, so the second read finds an
      // empty table as well.
      if (!c.expected) {
        EXPECT_TRUE(bundles->empty());
        EXPECT_TRUE(rowIDs().empty());
        continue;
      }
      ASSERT_EQ(bundles->size(), 1u);
      EXPECT_EQ(bundles->front().first, *c.expected);
      // The encoded read returns the bundle's fields and its event bytes separately, and
      // encodeBundleWithEvents must put them back together into the expected encoding on both
      // reads.
      auto encoded = database_->queryEncodedBundlesWithCountLimit(10, 1 << 20, nullptr);
      ASSERT_TRUE(encoded);
      ASSERT_EQ(encoded->size(), 1u);
      EXPECT_EQ(
          APMDatabase::encodeBundleWithEvents(encoded->front().fields, encoded->front().events),
          c.expected->protoBuffer());
    }
  }
}

TEST_F(DatabaseQueueTest, RetryCountsGrowAndStopAtTheLargest32BitValue) {
  APMPBMeasurementBundle exhausted = makeBundle(nowMillis());
  // This retry count is the largest 32-bit value, so it has no room to grow.
  APMPBMessageSetInt32(exhausted, APMPBMeasurementBundle::kRetryCount, 2147483647);
  ASSERT_TRUE(database_->insertBundle(exhausted, false, nullptr));
  ASSERT_TRUE(database_->insertBundle(makeBundle(nowMillis()), false, nullptr));
  APMScopedMonitor log;
  // After two increments the exhausted bundle stays at 2147483647 while the other goes from 0 to
  // 2; no overflow occurs.
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs(rowIDs(), nullptr));
  ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs(rowIDs(), nullptr));
  // Expects code 12054 among the lines logged while the counters are incremented.
  EXPECT_TRUE(log.logged(12054));
  auto bundles = database_->queryBundlesWithRowIDs(rowIDs(), nullptr);
  ASSERT_TRUE(bundles);
  ASSERT_EQ(bundles->size(), 2u);
  EXPECT_EQ(APMPBMessageGetInt32((*bundles)[0].first, APMPBMeasurementBundle::kRetryCount),
            2147483647);
  EXPECT_EQ(APMPBMessageGetInt32((*bundles)[1].first, APMPBMeasurementBundle::kRetryCount), 2);

  platform::Error error;
  // An empty ID list is refused by both increment and delete, each with its own message.
  EXPECT_FALSE(database_->incrementRetryCounterForBundlesWithIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to increment retry counter");
  EXPECT_FALSE(database_->deleteBundlesWithRowIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty row IDs to process");

  ASSERT_TRUE(database_->deleteBundlesWithRowIDs({rowIDs()[0]}, nullptr));
  EXPECT_EQ(rowIDs().size(), 1u);
}

TEST_F(DatabaseQueueTest, StaleDataIsDeletedAtMostOncePerInterval) {
  // Both limits are in seconds: rows older than 1000 s expire, and the cleanup runs at most once
  // every 3600 s.
  limits_->maxQueueTime_ = 1000;
  limits_->staleInterval_ = 3600;
  RawDatabase raw(databasePath());
  // A raw event far in the past, one far in the future, one current; bundles likewise.
  ASSERT_EQ(raw.exec("INSERT INTO raw_events_metadata VALUES (1, x'01'), (2, x'02');"
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) VALUES "
                     "('old', " +
                     std::to_string(now() - 5000) +
                     ", 1, x'00'),"
                     "('future', " +
                     std::to_string(now() + 5000) +
                     ", 1, x'00'),"
                     "('now', " +
                     std::to_string(now()) +
                     ", 2, x'00');"
                     "INSERT INTO queue (data, bundle_end_timestamp) VALUES "
                     "(x'00', " +
                     std::to_string(now() - 5000) + "), (x'00', " + std::to_string(now()) + ");"),
            SQLITE_OK);
  // The raw events at now - 5000 and now + 5000 both lie outside the 1000 s window and go.
  // Metadata 1 is then unreferenced and goes too, and only the bundle at now - 5000 is deleted.
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(raw.scalar("SELECT group_concat(name) FROM raw_events"), "now");
  EXPECT_EQ(raw.scalar("SELECT group_concat(metadata_fingerprint) FROM raw_events_metadata"), "2");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM queue"), "1");
  // The time of the run is saved to the persisted config, and the interval is measured from it.
  EXPECT_EQ(persistedConfig_->lastDeleteStaleBundlesTimestamp(), now());

  ASSERT_EQ(raw.exec("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'00', 1.0)"),
            SQLITE_OK);
  // A second call within the interval does nothing and returns false, so the row at time 1.0
  // survives.
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), false);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM queue"), "2");
  // After 3601 s the interval has passed; the row at 1.0 goes, and so does the row stored at the
  // old now, which is now 3601 s old.
  advance(3601);
  EXPECT_EQ(database_->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM queue"), "0");

  platform::Error error;
  // A negative age is refused, with its own message for bundles and for raw events.
  EXPECT_FALSE(database_->deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot delete stale bundles after negative time period");
  EXPECT_FALSE(database_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.localizedDescription(),
            "Cannot delete stale raw events given negative time period");
}

TEST_F(DatabaseQueueTest, ABundleOutsideTheQueueTimeIsStoredWithAWarning) {
  limits_->maxQueueTime_ = 1000;
  APMScopedMonitor log;
  // An end time 2000 s ahead is beyond the 1000 s queue time; the bundle is stored anyway and code
  // 12016 is logged.
  ASSERT_TRUE(database_->insertBundle(makeBundle(nowMillis() + 2000 * 1000), false, nullptr));
  EXPECT_TRUE(log.logged(12016));
  EXPECT_EQ(*database_->isQueuedBundleTableEmpty(nullptr), false);
  // An empty queue has no latest time and no error.
  ASSERT_TRUE(database_->deleteBundlesWithRowIDs(rowIDs(), nullptr));
  platform::Error error;
  // An empty queue gives no latest time and sets no storage error.
  EXPECT_FALSE(database_->queryLatestBundleTime(&error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));
}

}  // namespace

// Event messages handed over already encoded land where the bundle's own event entries would: the
// stored row is the same as for the bundle with those events set (the rows compared compressed,
// and the compression is deterministic).
TEST_F(DatabaseQueueTest, EncodedEventsAreStoredAsTheBundlesOwnEvents) {
  // Builds an event with a name, a timestamp and one "_o" string parameter.
  auto event = [](const std::string& name, int64_t millis) {
    APMPBEvent message;
    APMPBMessageSetString(message, APMPBEvent::kName, name);
    APMPBMessageSetInt64(message, APMPBEvent::kTimestampMillis, millis);
    APMPBEventParam param;
    APMPBMessageSetString(param, APMPBEventParam::kName, "_o");
    APMPBMessageSetString(param, APMPBEventParam::kStringValue, "app");
    APMPBMessageSetArray(message, APMPBEvent::kParams, std::vector<APMPBEventParam>{param});
    return message;
  };
  struct Case {
    const char* label;
    bool field1;
    bool attributes;
    std::vector<APMPBEvent> events;
  } cases[] = {
      {"one event", false, false, {event("a", 1)}},
      {"field 1 first", true, false, {event("a", 1), event("bb", 2), event("ccc", 300000)}},
      {"attributes after", true, true, {event("a", 1), event("b", 2)}},
      {"only later fields", false, true, {event("a", 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawDatabase raw(databasePath());
    ASSERT_EQ(raw.exec("DELETE FROM queue"), SQLITE_OK);
    APMPBMeasurementBundle bundle = makeBundle(nowMillis() - 1000);
    if (c.field1) APMPBMessageSetInt32(bundle, APMPBMeasurementBundle::kField1, 1);
    if (c.attributes) {
      APMPBUserAttribute attribute;
      APMPBMessageSetString(attribute, APMPBUserAttribute::kName, "_fot");
      APMPBMessageSetInt64(attribute, APMPBUserAttribute::kIntValue, 5);
      APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kUserAttributes,
                           std::vector<APMPBUserAttribute>{attribute});
    }
    // Each entry is written by hand as a one-byte key and a one-byte length before the message,
    // which is why every event must stay under 128 bytes.
    std::string encodedEvents;
    for (const APMPBEvent& message : c.events) {
      const std::string bytes = message.protoBuffer().value();
      ASSERT_LT(bytes.size(), 128u);
      encodedEvents += std::string(1, '\x12') + static_cast<char>(bytes.size()) + bytes;
    }
    APMPBMeasurementBundle withEvents = bundle;
    APMPBMessageSetArray(withEvents, APMPBMeasurementBundle::kEvents, c.events);
    // The same events are stored once inside the bundle and once handed over as encoded bytes, and
    // the two rows must match byte for byte.
    ASSERT_TRUE(database_->insertBundle(withEvents, false, nullptr));
    ASSERT_TRUE(database_->insertBundle(bundle, encodedEvents, false, nullptr));
    // No events handed over: the bundle as it is.
    ASSERT_TRUE(database_->insertBundle(bundle, std::string(), false, nullptr));
    const auto rows = raw.query("SELECT hex(data) FROM queue ORDER BY rowid");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], rows[0]);
    // The third row has no events, so its encoding must differ from the first.
    EXPECT_NE(rows[2], rows[0]);
    auto read = database_->queryBundlesWithCountLimit(10, 1 << 20, nullptr);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    // The bundle stored without events reads back equal to the plain bundle.
    EXPECT_EQ((*read)[2].first, bundle);

    // Read for the upload: the events stay the bytes they were, the rest is the bundle, and
    // putting them together again gives the stored encoding byte for byte.
    auto encoded = database_->queryEncodedBundlesWithCountLimit(10, 1 << 20, nullptr);
    ASSERT_TRUE(encoded);
    ASSERT_EQ(encoded->size(), 3u);
    // The upload read returns the handed-over bytes unchanged, and the remaining fields equal the
    // bundle without events.
    EXPECT_EQ((*encoded)[0].events, encodedEvents);
    EXPECT_EQ((*encoded)[0].fields, bundle);
    EXPECT_EQ(APMDatabase::encodeBundleWithEvents((*encoded)[0].fields, (*encoded)[0].events),
              withEvents.protoBuffer());
    EXPECT_EQ((*encoded)[2].events, "");
    // Both reads refer to the same row through the same rowid.
    EXPECT_EQ((*encoded)[0].rowID, (*read)[0].second);
  }
}

TEST_F(DatabaseQueueTest, EventNamesAreFoundInTheEncodedEvents) {
  // A "-" leaves the event without a name; every event gets timestamp 7.
  auto entries = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
      APMPBEvent event;
      APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 7);
      if (name != "-") APMPBMessageSetString(event, APMPBEvent::kName, name);
      const std::string bytes = event.protoBuffer().value();
      out += std::string(1, '\x12') + static_cast<char>(bytes.size()) + bytes;
    }
    return out;
  };
  struct Case {
    const char* label;
    std::string events;
    bool found;
  } cases[] = {
      {"none", "", false},
      {"the last one", entries({"a", "_fx", "_f"}), true},
      {"the first one", entries({"_f", "b"}), true},
      {"a longer name", entries({"_fot", "_f_"}), false},
      {"an event without a name", entries({"-", "x"}), false},
      // Of two name fields in one event, the last counts, as decoding reads it.
      {"two names, _f last", std::string("\x12\x07\x12\x01x\x12\x02_f", 9), true},
      {"two names, _f first", std::string("\x12\x07\x12\x02_f\x12\x01x", 9), false},
      {"cut short", entries({"_f"}).substr(0, 4), false},
  };
  for (const Case& c : cases) {
    // Only an exact match counts, so "_fot" and "_f_" do not match "_f", and bytes that are cut
    // short give false rather than an error.
    EXPECT_EQ(APMDatabase::encodedEventsHaveName(c.events, "_f"), c.found) << c.label;
  }
}
