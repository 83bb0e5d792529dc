/*
 * Tests the per-name event counters. They cover round trips including the optional columns, the
 * defaults read from rows with only the required columns, and the public count, clearing and
 * deleting. They also cover snapshots: taking and restoring one, keeping the "_f" counters counted
 * since the snapshot, and a restore that fails partway under three transaction states. RawDatabase
 * opens a separate connection, so rows can be written and counted without going through the
 * database.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"

namespace {

using platform::Value;
using storage_test::RawDatabase;

// Every counters object made here has a last fire timestamp of 10.0; the name is reported if
// initWithName refuses the values.
std::shared_ptr<APMEventAggregates> counters(const std::string& name, int32_t lifetime,
                                             int32_t bundle = 0, int32_t session = 0) {
  auto aggregates = APMEventAggregates::initWithName(name, lifetime, bundle, session, 10.0);
  EXPECT_TRUE(aggregates) << name;
  return aggregates;
}

// Adds a lifetime-count reader to the shared fixture, which supplies database_ and databasePath().
class DatabaseEventsTest : public storage_test::DatabaseTest {
 protected:
  // The stored lifetime count of `name`; nullopt when there is no counters row.
  std::optional<int64_t> lifetimeCount(const std::string& name) {
    std::shared_ptr<APMEventAggregates> aggregates =
        database_->eventAggregatesWithName(name, nullptr);
    if (!aggregates) return std::nullopt;
    return aggregates->lifetimeCount();
  }
};

TEST_F(DatabaseEventsTest, CountersRoundTripWithTheirOptionalFields) {
  auto full = counters("purchase", 5, 2, 1);
  full->setLastBundledTimestamp(20.5);
  full->setLastSampledComplexEventID(int64_t{1234567890123});
  full->setLastSamplingRate(10);
  full->setLastExemptFromSampling(true);
  full->setLastBundledDay(19000);
  ASSERT_TRUE(database_->updateEventAggregates(*full, nullptr));
  // A second row whose name starts with an underscore, so that publicEventCount counts only two of
  // the three rows stored below.
  ASSERT_TRUE(database_->updateEventAggregates(*counters("_s", 1), nullptr));

  auto read = database_->eventAggregatesWithName("purchase", nullptr);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lifetimeCount(), 5);
  EXPECT_EQ(read->currentBundleCount(), 2);
  EXPECT_EQ(read->currentSessionCount(), 1);
  EXPECT_EQ(read->lastFireTimestamp(), 10.0);
  EXPECT_EQ(read->lastBundledTimestamp(), 20.5);
  EXPECT_EQ(read->lastSampledComplexEventID(), int64_t{1234567890123});
  EXPECT_EQ(read->lastSamplingRate(), 10);
  EXPECT_TRUE(read->lastExemptFromSampling());
  EXPECT_EQ(read->lastBundledDay(), 19000);

  // Columns an older version did not write read as their defaults.
  RawDatabase raw(databasePath());
  // Only the four required columns are given, through another connection, so every optional column
  // reads back as its default.
  ASSERT_EQ(raw.exec("INSERT INTO events (name, lifetime_count, current_bundle_count, "
                     "last_fire_timestamp) VALUES ('old', 3, 1, 5.0)"),
            SQLITE_OK);
  auto old = database_->eventAggregatesWithName("old", nullptr);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->currentSessionCount(), 0);
  EXPECT_EQ(old->lastSamplingRate(), 1);
  EXPECT_EQ(old->lastSampledComplexEventID(), std::nullopt);
  EXPECT_FALSE(old->lastExemptFromSampling());

  // The three rows are "purchase", "_s" and "old"; "_s" is excluded from the public count.
  EXPECT_EQ(database_->allEventAggregates(nullptr)->size(), 3u);
  EXPECT_EQ(database_->publicEventCount(nullptr), 2);
  EXPECT_FALSE(database_->eventAggregatesWithName("missing", nullptr));

  ASSERT_TRUE(database_->clearCurrentSessionCounts(nullptr));
  // Only the session count is cleared; the row itself stays.
  EXPECT_EQ(database_->eventAggregatesWithName("purchase", nullptr)->currentSessionCount(), 0);
  ASSERT_TRUE(database_->deleteAllEventAggregates(nullptr));
  EXPECT_TRUE(database_->allEventAggregates(nullptr)->empty());
}

TEST_F(DatabaseEventsTest, ASnapshotIsRestoredKeepingAFirstOpenCountedSinceThen) {
  // Without a snapshot nothing happens.
  platform::Error error;
  // No snapshot table yet: nullptr with no error set.
  EXPECT_FALSE(database_->eventAggregatesSnapshotWithName("_s", &error));
  EXPECT_FALSE(APMStorageErrorIsSet(error));
  ASSERT_TRUE(database_->updateEventAggregates(*counters("_s", 4), nullptr));
  // Nothing to restore, so the call succeeds and the live count of 4 stays.
  EXPECT_TRUE(database_->restoreFromEventsSnapshotTable(nullptr));
  EXPECT_EQ(database_->eventAggregatesWithName("_s", nullptr)->lifetimeCount(), 4);

  // A lifetime count of 0 goes into the snapshot, so the later restore keeps the live "_f" count
  // of 1.
  ASSERT_TRUE(database_->updateEventAggregates(*counters("_f", 0), nullptr));
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  EXPECT_EQ(database_->eventAggregatesSnapshotWithName("_s", nullptr)->lifetimeCount(), 4);
  // After the snapshot: more sessions, a new event, and the first open.
  ASSERT_TRUE(database_->updateEventAggregates(*counters("_s", 9), nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(*counters("later", 1), nullptr));
  ASSERT_TRUE(database_->updateEventAggregates(*counters("_f", 1), nullptr));

  ASSERT_TRUE(database_->restoreFromEventsSnapshotTable(nullptr));
  // "_s" returns to its snapshot count of 4, "later" disappears, and "_f" keeps 1 because the
  // snapshot held 0.
  EXPECT_EQ(database_->eventAggregatesWithName("_s", nullptr)->lifetimeCount(), 4);
  EXPECT_FALSE(database_->eventAggregatesWithName("later", nullptr));
  EXPECT_EQ(database_->eventAggregatesWithName("_f", nullptr)->lifetimeCount(), 1);
  // The snapshot table stays, empty.
  RawDatabase raw(databasePath());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM events_snapshot"), "0");

  // A new snapshot replaces the old table.
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
  // After the restore the live table holds "_s" and "_f". The second snapshot replaces the first,
  // giving 2 rows rather than 4.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM events_snapshot"), "2");
  ASSERT_TRUE(database_->deleteAllEventAggregatesInSnapshot(nullptr));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM events_snapshot"), "0");
}

// A restore that fails midway leaves the counters as they were, whatever is open when it runs:
// nothing; a batch between two of its members (a connection in a transaction that nothing rolls
// back with the restore); or the block of a member (whose rollback takes the restore with it).
TEST_F(DatabaseEventsTest, ARestoreThatFailsMidwayLeavesTheCountersAsTheyWere) {
  // Where the restore runs: with no transaction open, after a batch member has committed, or
  // inside a batch member's block.
  enum class Open { kNothing, kBatchBetweenMembers, kBatchMember };
  const struct {
    const char* label;
    Open open;
  } rows[] = {
      {"nothing open", Open::kNothing},
      {"a batch between its members", Open::kBatchBetweenMembers},
      {"inside a batch member", Open::kBatchMember},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row starts from an empty events table, a snapshot holding "_s" at 4 and a live "_s" at
    // 9.
    ASSERT_TRUE(database_->deleteAllEventAggregates(nullptr));
    ASSERT_TRUE(database_->updateEventAggregates(*counters("_s", 4), nullptr));
    ASSERT_TRUE(database_->createEventsSnapshotTable(nullptr));
    ASSERT_TRUE(database_->updateEventAggregates(*counters("_s", 9), nullptr));
    // A snapshot whose rows cannot go back (a NOT NULL column left empty).
    RawDatabase raw(databasePath());
    // The snapshot then holds 2 rows. Copying it back fails after the live rows are deleted, so
    // only the rollback can bring back "_s" at 9.
    ASSERT_EQ(raw.exec("INSERT INTO events_snapshot (name) VALUES ('broken')"), SQLITE_OK);
    platform::Error error;
    bool restored = true;
    std::optional<bool> memberCommitted;
    // Runs the block as one member of a batched transaction and records whether its batch
    // committed.
    auto member = [&](const std::function<bool()>& block) {
      bool opened = false;
      return database_->performBatchedTransaction(
          block, [&](bool committed) { memberCommitted = committed; }, &opened);
    };
    switch (row.open) {
      case Open::kNothing:
        restored = database_->restoreFromEventsSnapshotTable(&error);
        break;
      case Open::kBatchBetweenMembers:
        ASSERT_TRUE(member(
            [&] { return database_->updateEventAggregates(*counters("member", 1), nullptr); }));
        restored = database_->restoreFromEventsSnapshotTable(&error);
        // The batch committed before the restore began: its member is kept.
        EXPECT_EQ(memberCommitted, true);
        EXPECT_EQ(lifetimeCount("member"), 1);
        break;
      case Open::kBatchMember:
        // The restore's failure is the block's result, so the member reports false; commitBatch
        // then ends the batch before the checks.
        EXPECT_FALSE(member([&] {
          restored = database_->restoreFromEventsSnapshotTable(&error);
          return restored;
        }));
        ASSERT_TRUE(database_->commitBatch());
        break;
    }
    // In every case the restore fails with code 3. The live "_s" is still 9, so the delete was
    // undone. The snapshot still has both rows, because its final delete never ran.
    EXPECT_FALSE(restored);
    EXPECT_EQ(error.code(), 3);
    EXPECT_EQ(lifetimeCount("_s"), 9);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM events_snapshot"), "2");
    ASSERT_TRUE(database_->deleteAllEventAggregates(nullptr));
  }
}

}  // namespace
