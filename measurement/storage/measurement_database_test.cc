/*
 * Tests the measurement database's file handling against a real SQLite file, read back through a
 * separate raw connection. They cover creating and migrating the schema (compared with a
 * hand-written golden schema), deleting or replacing a file whose schema or bytes cannot be used,
 * and waiting for other connections' locks up to the busy timeout. They also cover capped and
 * generic row writes, reset, and how lost items are counted. The plain fixture opens the library
 * on a per-test temporary path. The busy tests use a fixture whose runtime has a manual clock, so
 * the waits can be measured exactly.
 */
#include "measurement/storage/measurement_database.h"

#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "measurement/storage/snapshot_store.h"
#include "measurement/storage/storage_errors.h"
#include "measurement/storage/storage_test_support.h"
#include "testing/sync_counter.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using storage_test::RawDatabase;

// Each test gets its own temporary folder, so every test starts with no database file until open()
// or a raw connection creates one.
class MeasurementDatabaseTest : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "duruzi-measurement.sql"; }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot return a value; a failed open
  // returns null, and callers wrap the call in ASSERT_TRUE or dereference it.
  std::shared_ptr<APMDatabase> open() {
    platform::Error error;
    auto database = APMDatabase::initWithDatabasePath(path().string(), nullptr, &error);
    EXPECT_TRUE(database) << error.description();
    return database;
  }

  // "name TYPE notnull pk" per column, in table order.
  static std::map<std::string, std::vector<std::string>> describeSchema(RawDatabase& raw) {
    // A std::map keyed by table name, so the comparison with goldenSchema() ignores table creation
    // order but still checks each table's column order.
    std::map<std::string, std::vector<std::string>> tables;
    for (const auto& row :
         raw.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      for (const auto& column : raw.query(
               "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + row[0] + "')")) {
        tables[row[0]].push_back(absl::StrJoin(column, " "));
      }
    }
    return tables;
  }

  // Owns the folder that path() points into; it is wiped and recreated by the failed-reset test
  // between its cases.
  testing_support::TempDir dir_{"measurement-db"};
};

// Written out by hand from the table definitions: what a fresh install must hold.
const std::map<std::string, std::vector<std::string>>& goldenSchema() {
  // Allocated once and never freed, so the reference stays valid for any caller, even during
  // static destruction. Each entry reads "name TYPE notnull pk", matching describeSchema's format.
  static const auto* golden = new std::map<std::string, std::vector<std::string>>{
      {"app_metadata",
       {"last_bundle_index INTEGER 1 0", "last_bundle_end_timestamp REAL 1 0",
        "last_bundle_start_timestamp REAL 0 0", "day INTEGER 0 0",
        "daily_conversions_count INTEGER 0 0", "daily_events_count INTEGER 0 0",
        "daily_public_events_count INTEGER 0 0", "daily_error_events_count INTEGER 0 0",
        "remote_config_data BLOB 0 0", "remote_config_timestamp REAL 0 0",
        "daily_real_time_conversion_events_count INTEGER 0 0", "last_delivery_index INTEGER 0 0",
        "daily_real_time_dcu_events_count INTEGER 0 0"}},
      {"raw_events_metadata", {"metadata_fingerprint INTEGER 1 1", "metadata BLOB 1 0"}},
      {"raw_events",
       {"name TEXT 1 0", "timestamp REAL 1 0", "metadata_fingerprint INTEGER 1 0", "data BLOB 1 0",
        "is_realtime INTEGER 0 0"}},
      {"events",
       {"name TEXT 1 1", "lifetime_count INTEGER 1 0", "current_bundle_count INTEGER 1 0",
        "last_fire_timestamp REAL 1 0", "last_bundled_timestamp REAL 0 0",
        "last_sampled_complex_event_id INTEGER 0 0", "last_sampling_rate INTEGER 0 0",
        "last_exempt_from_sampling INTEGER 0 0", "last_bundled_day INTEGER 0 0",
        "current_session_count INTEGER 0 0"}},
      {"user_attributes",
       {"name TEXT 1 1", "set_timestamp REAL 1 0", "value BLOB 1 0", "origin TEXT 0 0"}},
      {"queue",
       {"data BLOB 1 0", "bundle_end_timestamp REAL 1 0", "is_realtime INTEGER 0 0",
        "retry_count INTEGER 0 0"}},
      {"event_filters",
       {"audience_id INTEGER 1 1", "filter_id INTEGER 1 2", "event_name TEXT 1 0", "data BLOB 1 0",
        "session_scoped INTEGER 0 0"}},
      {"property_filters",
       {"audience_id INTEGER 1 1", "filter_id INTEGER 1 2", "property_name TEXT 1 0",
        "data BLOB 1 0", "session_scoped INTEGER 0 0"}},
      {"audience_filter_values",
       {"audience_id INTEGER 1 1", "current_results BLOB 0 0", "previous_results BLOB 0 0"}},
      {"purchase_transactions", {"fingerprint TEXT 1 1"}},
      {"subscriptions", {"subscription_id TEXT 1 1"}},
      {"conditional_properties",
       {"name TEXT 1 1", "origin TEXT 1 0", "value BLOB 1 0", "creation_timestamp REAL 1 0",
        "active INTEGER 1 0", "trigger_timeout REAL 1 0", "triggered_timestamp REAL 1 0",
        "time_to_live REAL 1 0", "trigger_event_name TEXT 0 0", "timed_out_event BLOB 0 0",
        "triggered_event BLOB 0 0", "expired_event BLOB 0 0"}},
      {"main_event_params",
       {"event_id INTEGER 1 1", "children_to_process INTEGER 1 0", "main_event BLOB 1 0"}},
      {"odm_values", {"name TEXT 1 1", "set_timestamp REAL 1 0", "value TEXT 1 0"}},
  };
  return *golden;
}

// A fresh file must match the golden schema exactly and hold a single bookkeeping row.
TEST_F(MeasurementDatabaseTest, AFreshInstallHasTheGoldenSchemaAndOneBookkeepingRow) {
  ASSERT_TRUE(open());
  RawDatabase raw(path());
  EXPECT_EQ(describeSchema(raw), goldenSchema());
  // The bookkeeping row is rowid 1 with zero indexes; the timestamps print as "0.0", so they are
  // stored as REAL values rather than integers.
  EXPECT_EQ(raw.query("SELECT rowid, last_bundle_index, last_delivery_index, "
                      "last_bundle_start_timestamp, last_bundle_end_timestamp FROM app_metadata"),
            (std::vector<std::vector<std::string>>{{"1", "0", "0", "0.0", "0.0"}}));
}

// The whole schema is brought up to date in one transaction: one commit (one sync of the file) on a
// new or older file, where a statement at a time cost one each; none on a current file.
TEST_F(MeasurementDatabaseTest, BringingTheSchemaUpToDateCostsOneCommit) {
  // One starting state of the file and the number of syncs the open is expected to cost.
  struct Case {
    const char* name;
    const char* before;  // SQL run on the file first; null for no file
    int64_t syncs;
  };
  // before == nullptr means no file; "" means the library has already opened the file once,
  // leaving it current; any other text is raw SQL that leaves an older, partial schema behind.
  const Case cases[] = {
      {"a new file", nullptr, 1},
      {"an older file",
       "CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, "
       "set_timestamp REAL NOT NULL, value BLOB NOT NULL)",
       1},
      {"a current file", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file left by the previous case.
    fs::remove(path());
    if (c.before != nullptr) {
      if (*c.before == '\0') {
        ASSERT_TRUE(open());
      } else {
        RawDatabase raw(path());
        ASSERT_EQ(raw.exec(c.before), SQLITE_OK);
      }
    }
    {
      // The counter lives only across this open, so the raw read of the schema after it is not
      // counted; syncsOf filters by the database path.
      testing_support::SyncCounter syncs;
      ASSERT_TRUE(open());
      EXPECT_EQ(syncs.syncsOf(path().string()), c.syncs);
    }
    RawDatabase raw(path());
    EXPECT_EQ(describeSchema(raw), goldenSchema());
  }
}

// Migration must add the missing columns and tables without touching existing rows. It must also
// be idempotent: a second open leaves every CREATE statement unchanged.
TEST_F(MeasurementDatabaseTest, AnOlderSchemaGainsItsNewColumnsAndKeepsItsRows) {
  {
    // The layout of an early version: no add-on columns, integer event timestamps.
    RawDatabase raw(path());
    // Only four tables exist, some without their later columns, and raw_events.timestamp is an
    // INTEGER column, unlike the golden REAL.
    ASSERT_EQ(raw.exec(R"sql(
      CREATE TABLE app_metadata ( last_bundle_index INTEGER NOT NULL,
                                  last_bundle_end_timestamp REAL NOT NULL);
      INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp)
          VALUES (1, 41, 1700000000.5);
      CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp INTEGER NOT NULL,
                                metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);
      INSERT INTO raw_events VALUES ('_s', 1700000001, -5, x'0102');
      INSERT INTO raw_events VALUES ('purchase', 1700000002, 7, x'03');
      CREATE TABLE events ( name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL,
                            current_bundle_count INTEGER NOT NULL,
                            last_fire_timestamp REAL NOT NULL);
      INSERT INTO events VALUES ('_f', 1, 1, 1700000000.0);
      CREATE TABLE queue ( data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);
      INSERT INTO queue VALUES (x'1f8b', 1700000003.0);
    )sql"),
              SQLITE_OK);
  }
  ASSERT_TRUE(open());
  {
    RawDatabase raw(path());
    EXPECT_EQ(describeSchema(raw), goldenSchema());
    // The integer timestamps come back as REAL (1700000001 reads as "1700000001.0" with typeof
    // real), and the added is_realtime column is NULL for rows that existed before it.
    EXPECT_EQ(raw.query("SELECT name, timestamp, typeof(timestamp), metadata_fingerprint, "
                        "hex(data), is_realtime FROM raw_events ORDER BY rowid"),
              (std::vector<std::vector<std::string>>{
                  {"_s", "1700000001.0", "real", "-5", "0102", "NULL"},
                  {"purchase", "1700000002.0", "real", "7", "03", "NULL"}}));
    EXPECT_EQ(raw.scalar("SELECT last_bundle_index FROM app_metadata WHERE rowid = 1"), "41");
    // Open must not add a second bookkeeping row when row 1 already exists.
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM app_metadata"), "1");
    EXPECT_EQ(raw.scalar("SELECT lifetime_count FROM events WHERE name = '_f'"), "1");
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM queue"), "1");
  }
  // A second open changes nothing.
  std::string before;
  {
    RawDatabase raw(path());
    // Joins every table's CREATE text into one string, so any schema change made by the second
    // open would alter it.
    before = absl::StrJoin(raw.query("SELECT sql FROM sqlite_master ORDER BY name"), "\n",
                           [](std::string* out, const auto& row) { out->append(row[0]); });
  }
  ASSERT_TRUE(open());
  RawDatabase raw(path());
  EXPECT_EQ(absl::StrJoin(raw.query("SELECT sql FROM sqlite_master ORDER BY name"), "\n",
                          [](std::string* out, const auto& row) { out->append(row[0]); }),
            before);
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events"), "2");
}

// A table whose existing columns cannot be reconciled is not migrated. The open fails, and the
// file is removed, so the next open starts over.
TEST_F(MeasurementDatabaseTest, ASchemaThatCannotBeReconciledDeletesTheFileAndFailsTheOpen) {
  {
    RawDatabase raw(path());
    // "events" without its required counter columns.
    ASSERT_EQ(raw.exec("CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, other TEXT NOT NULL);"
                       "INSERT INTO events VALUES ('x', 'y');"),
              SQLITE_OK);
  }
  // Captures log events for as long as it is in scope, so only the failed open's messages are
  // checked.
  APMScopedMonitor log;
  platform::Error error;
  EXPECT_FALSE(APMDatabase::initWithDatabasePath(path().string(), nullptr, &error));
  // Both log codes are expected from this one failed open, together with the error text below.
  EXPECT_TRUE(log.logged(12047));
  EXPECT_TRUE(log.logged(12002));
  EXPECT_EQ(error.localizedDescription(), "Table is missing required columns");
  EXPECT_FALSE(fs::exists(path()));
  // The owner's second attempt starts from an empty file.
  ASSERT_TRUE(open());
  RawDatabase raw(path());
  EXPECT_EQ(describeSchema(raw), goldenSchema());
}

// A lock held by another connection is not damage: the open fails, but the file and its rows
// survive, and a later open succeeds.
TEST_F(MeasurementDatabaseTest, ABusyDatabaseFailsTheOpenWithoutLosingData) {
  ASSERT_TRUE(open());
  RawDatabase other(path());
  ASSERT_EQ(other.exec("INSERT INTO odm_values VALUES ('n', 1.0, 'v')"), SQLITE_OK);
  // An exclusive lock blocks even the library's first read, so the open cannot proceed until
  // COMMIT.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  platform::Error error;
  EXPECT_FALSE(APMDatabase::initWithDatabasePath(path().string(), nullptr, &error));
  // This check keeps the busy failure from being treated like corruption, which would delete the
  // file.
  EXPECT_FALSE(APMSqliteStore::isDamageError(error));
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(other.scalar("SELECT value FROM odm_values"), "v");
  EXPECT_TRUE(open());
}

// Another connection's read transaction holds the file (a program reading it). A write waits for
// the lock on the runtime's clock, up to the busy timeout, and goes through once the reader lets
// go within that time; held longer, the write fails as busy after the timeout, stores nothing,
// and is counted as a transaction that did not commit (a statement on its own is one). Each way
// of writing: a transaction, a batch member (the batch's begin waits), and a statement on its own.
class BusyDatabaseTest : public storage_test::DatabaseTest {};

// Every write style is tried with three hold lengths: two released inside the one-second timeout
// and one released just past it.
TEST_F(BusyDatabaseTest, AWriteWaitsForAnotherConnectionsLockUpToTheBusyTimeout) {
  using std::chrono::milliseconds;
  const struct {
    const char* label;
    std::function<bool(APMDatabase&, const std::string&)> write;
  } ways[] = {
      {"transaction",
       [](APMDatabase& database, const std::string& name) {
         // The whole write runs inside performTransaction, so its begin is what waits for the
         // lock.
         return database.performTransaction(
             [&] { return database.updateODMValue("v", name, 1.0, nullptr); });
       }},
      {"batch member",
       [](APMDatabase& database, const std::string& name) {
         // The member may open a batch; commitBatch is what makes it durable, so both must succeed
         // for the write to count as stored.
         bool opened = false;
         return database.performBatchedTransaction(
                    [&] { return database.updateODMValue("v", name, 1.0, nullptr); }, nullptr,
                    &opened) &&
                database.commitBatch();
       }},
      {"statement",
       [](APMDatabase& database, const std::string& name) {
         return database.updateODMValue("v", name, 1.0, nullptr);
       }},
  };
  // Worked cases: with a 300 ms hold the write waits 300 ms and succeeds; with 990 ms it waits 990
  // ms; with 1010 ms it gives up at the 1000 ms timeout and stores nothing.
  const struct {
    milliseconds heldFor;
    bool stored;
    milliseconds waited;
  } holds[] = {
      {milliseconds(300), true, milliseconds(300)},
      {milliseconds(990), true, milliseconds(990)},
      {milliseconds(1010), false, milliseconds(1000)},
  };
  // The hold table is written for a one-second timeout; this assertion fails to compile if the
  // constant changes.
  static_assert(APMDatabase::kBusyTimeout == std::chrono::seconds(1));
  platform::dispatch::QueuePtr readerQueue = platform::dispatch::makeSerialQueue("reader");
  int written = 0;
  for (const auto& way : ways) {
    for (const auto& hold : holds) {
      SCOPED_TRACE(::testing::Message()
                   << way.label << ", held for " << hold.heldFor.count() << " ms");
      // A new name each iteration (n0 through n8), so a row from an earlier case can never satisfy
      // the stored check.
      const std::string name = absl::StrCat("n", written++);
      RawDatabase reader(databasePath(), RawDatabase::Access::kReadOnly);
      ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
      // Reading inside BEGIN makes the reader hold its shared lock until COMMIT, which keeps the
      // library's write from committing.
      ASSERT_EQ(reader.scalar("SELECT count(*) FROM odm_values"), std::to_string(0));
      // The reader commits after heldFor; the test expects this scheduled commit to run while the
      // write is still waiting on the manual clock.
      readerQueue->asyncAfter(hold.heldFor, [&reader] { reader.exec("COMMIT"); });

      const platform::MonotonicTime start = runtime_->manualClock()->monotonicNow();
      // lostItems() is a running total shared by every database, so only the difference across
      // this write is compared.
      const APMLostItems lostBefore = APMDatabase::lostItems();
      {
        // Marks the write as carrying an on-device value while the guard is in scope, so a failed
        // write counts exactly one such item.
        const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kOnDeviceValue);
        EXPECT_EQ(way.write(*database_, name), hold.stored);
      }
      EXPECT_EQ(runtime_->manualClock()->monotonicNow() - start, hold.waited);
      EXPECT_EQ((APMDatabase::lostItems() - lostBefore).onDeviceValues, hold.stored ? 0u : 1u);
      // In the 1010 ms case the write stopped at 1000 ms, so the clock is advanced to run the
      // queued COMMIT before reader goes out of scope; the lambda holds it by reference.
      runtime_->advance(hold.heldFor);
      EXPECT_EQ(database_->ODMValueWithName(name, nullptr).has_value(), hold.stored);
      // Clears the row, so the next iteration's reader again sees a count of 0.
      ASSERT_TRUE(database_->deleteODMValueWithName(name, nullptr));
    }
  }
}

// A batch may be begun ahead of its first member, so that the reads before the member (an event's
// checks) share the member's lock of the file. Only when the file is free at once: another
// connection's lock is not waited for (the reads and the member then wait as always, so nothing
// waits twice) and costs nothing; never inside an open batch (one SQLite ended included) or
// transaction, nor with batching off. Begun, its reads see the file as the member will (another
// connection's commit since the last read included), no other connection writes meanwhile, its
// member joins it, and the batch commits as one a member began.
TEST_F(BusyDatabaseTest, ABatchIsBegunAheadOfItsMembersOnlyWhenTheFileIsFreeAtOnce) {
  using Access = RawDatabase::Access;
  // A second read-write connection that takes each kind of lock in turn and later competes with
  // the begun batch.
  RawDatabase other(databasePath(), Access::kReadWrite);
  const struct {
    const char* label;
    const char* begin;  // what the other connection holds
  } holds[] = {
      {"another connection's read", "BEGIN; SELECT count(*) FROM odm_values"},
      {"another connection's write", "BEGIN IMMEDIATE"},
      {"another connection's exclusive lock", "BEGIN EXCLUSIVE"},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.label);
    // Each hold is taken before the attempt and released with COMMIT at the end of the iteration.
    ASSERT_EQ(other.exec(hold.begin), SQLITE_OK);
    const platform::MonotonicTime start = runtime_->manualClock()->monotonicNow();
    const APMLostItems lostBefore = APMDatabase::lostItems();
    // Against any of the three locks, beginBatchIfFree refuses at once instead of waiting.
    EXPECT_FALSE(database_->beginBatchIfFree());
    // No time passes on the manual clock, so the refusal involves no busy wait.
    EXPECT_EQ(runtime_->manualClock()->monotonicNow(), start);
    // A refused early begin loses nothing, since no member has been written yet.
    EXPECT_EQ(APMDatabase::lostItems() - lostBefore, APMLostItems{});
    EXPECT_FALSE(database_->store()->isBatchOpen());
    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  }

  // Free: begun once. Its reads see what another connection committed before it.
  EXPECT_FALSE(database_->hasConditionalUserProperties(nullptr).value());
  ASSERT_EQ(other.exec("INSERT INTO conditional_properties (name, origin, value, "
                       "creation_timestamp, active, trigger_timeout, triggered_timestamp, "
                       "time_to_live) VALUES ('p', 'app', X'01', 1, 0, 60, 0, 60)"),
            SQLITE_OK);
  // Succeeds once the file is free; the second call fails because a batch is already open.
  ASSERT_TRUE(database_->beginBatchIfFree());
  EXPECT_FALSE(database_->beginBatchIfFree());
  // A begun batch does not count as a transaction on the library side.
  EXPECT_FALSE(database_->isInTransaction());
  EXPECT_TRUE(database_->hasConditionalUserProperties(nullptr).value());
  // While the batch is begun, the other connection's write is refused as busy.
  EXPECT_EQ(other.exec("DELETE FROM conditional_properties"), SQLITE_BUSY);
  // Starts as true, so the check that it turns false shows the member joined the existing batch
  // instead of opening its own.
  bool opened = true;
  ASSERT_TRUE(database_->performBatchedTransaction(
      [&] { return database_->updateODMValue("v", "joined", 1.0, nullptr); }, nullptr, &opened));
  EXPECT_FALSE(opened);
  EXPECT_TRUE(database_->commitBatch());
  EXPECT_FALSE(database_->store()->isBatchOpen());
  // After commitBatch the other connection sees the member's row, so the early-begun batch
  // committed like any other.
  EXPECT_EQ(other.scalar("SELECT value FROM odm_values WHERE name = 'joined'"), "v");

  // Nor over a batch that SQLite ended by itself: its member is told it was lost.
  std::vector<bool> told;
  // Opens a new batch whose member reports its outcome through the callback, recorded in told.
  ASSERT_TRUE(database_->performBatchedTransaction(
      [&] { return database_->updateODMValue("w", "ended", 1.0, nullptr); },
      [&told](bool committed) { told.push_back(committed); }, &opened));
  // Rolls back behind the store's back through the raw handle, so SQLite has ended the batch while
  // the store still thinks it is open.
  ASSERT_EQ(sqlite3_exec(database_->store()->sqliteHandle(), "ROLLBACK", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // An early begin is refused over this ended batch, and commitBatch then reports failure.
  EXPECT_FALSE(database_->beginBatchIfFree());
  EXPECT_FALSE(database_->commitBatch());
  // The member is told exactly once, with false, that its write was lost.
  EXPECT_EQ(told, std::vector<bool>{false});

  // Nothing is begun inside a transaction, nor with batching off.
  EXPECT_TRUE(database_->performTransaction([&] {
    // Inside performTransaction the early begin is refused, and the transaction itself still
    // commits.
    EXPECT_FALSE(database_->beginBatchIfFree());
    return true;
  }));
  // With batching disabled, beginBatchIfFree refuses and no batch is left open.
  database_->setBatchingEnabled(false);
  EXPECT_FALSE(database_->beginBatchIfFree());
  EXPECT_FALSE(database_->store()->isBatchOpen());
}

// The writes the library makes as statements on their own (outside any transaction): held past
// the busy timeout by another program's read, each fails and changes nothing; one that carries an
// item counts it, as a failed transaction does, and one that carries none (the upload's, which
// the next upload does again) counts nothing.
TEST_F(BusyDatabaseTest, AStatementOnItsOwnThatFailsCountsTheItemItCarries) {
  // Seeds user property p and queue row 7, the rows the writes below change or delete.
  RawDatabase fixture(databasePath(), RawDatabase::Access::kReadWrite);
  ASSERT_EQ(fixture.exec("INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES "
                         "('p', 1, X'01', 'app'); INSERT INTO queue (rowid, data, "
                         "bundle_end_timestamp, retry_count) VALUES (7, X'00', 1, 0)"),
            SQLITE_OK);
  const struct {
    const char* label;
    APMAcceptedItem item;
    std::function<bool(APMDatabase&)> write;
    // Read before and after the write; equal answers show the failed write changed nothing.
    const char* unchanged;  // a query whose answer the failed write leaves as it was
  } writes[] = {
      {"a user property set", APMAcceptedItem::kUserProperty,
       [](APMDatabase& database) {
         // The builder returns an optional; a missing attribute makes the write report false as
         // well, which these cases also expect.
         std::optional<APMUserAttribute> attribute =
             APMUserAttribute::initWithOrigin("app", "p", APMValue(int64_t{2}), 2);
         return attribute && database.updateUserAttribute(*attribute, nullptr);
       },
       "SELECT set_timestamp FROM user_attributes WHERE name = 'p'"},
      {"a user property removed", APMAcceptedItem::kUserProperty,
       [](APMDatabase& database) { return database.deleteUserAttributeWithName("p", nullptr); },
       "SELECT count(*) FROM user_attributes WHERE name = 'p'"},
      {"an on-device value stored", APMAcceptedItem::kOnDeviceValue,
       [](APMDatabase& database) { return database.updateODMValue("v", "n", 1.0, nullptr); },
       "SELECT count(*) FROM odm_values"},
      {"an upload's retry count", APMAcceptedItem::kNone,
       [](APMDatabase& database) {
         return database.incrementRetryCounterForBundlesWithIDs({7}, nullptr);
       },
       "SELECT retry_count FROM queue WHERE rowid = 7"},
      {"an upload's delete", APMAcceptedItem::kNone,
       [](APMDatabase& database) { return database.deleteBundlesWithRowIDs({7}, nullptr); },
       "SELECT count(*) FROM queue"},
  };
  platform::dispatch::QueuePtr readerQueue = platform::dispatch::makeSerialQueue("reader");
  for (const auto& write : writes) {
    SCOPED_TRACE(write.label);
    // Taken through the fixture connection before the reader starts its transaction.
    const std::string before = fixture.scalar(write.unchanged);
    RawDatabase reader(databasePath(), RawDatabase::Access::kReadOnly);
    ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
    // Reading inside BEGIN takes the shared lock that keeps every write below from committing.
    ASSERT_EQ(reader.scalar("SELECT count(*) FROM queue"), "1");
    // 1010 ms is past the one-second busy timeout, so every write in the table fails.
    readerQueue->asyncAfter(std::chrono::milliseconds(1010), [&reader] { reader.exec("COMMIT"); });
    const APMLostItems lostBefore = APMDatabase::lostItems();
    {
      const APMDatabase::Carrying carrying(*database_, write.item);
      EXPECT_FALSE(write.write(*database_));
    }
    // Adds the carried item; the test expects adding kNone, used for the two upload writes, to
    // leave the expected difference empty.
    APMLostItems expected;
    expected.add(write.item);
    EXPECT_EQ(APMDatabase::lostItems() - lostBefore, expected);
    // Runs the queued COMMIT before the reader, which the lambda captures by reference, is
    // destroyed.
    runtime_->advance(std::chrono::milliseconds(1010));
    EXPECT_EQ(fixture.scalar(write.unchanged), before);
  }
}

// Another program holds the file in a write transaction as the library opens it. Every database
// the library opens waits for the lock from its first statement on (the integrity check, then the
// schema steps): it opens once the writer lets go within the busy timeout; held longer, the open
// fails as busy after the timeout, and the file keeps its rows for the next open.
TEST_F(BusyDatabaseTest, AnOpenWaitsForAnotherConnectionsWriteLockUpToTheBusyTimeout) {
  using std::chrono::milliseconds;
  // The experimentation store lives beside the measurement file in the container root.
  const fs::path experimentsPath = container_.root() / "experiments.sql";
  // Created first, so the held lock below meets an existing file with its own schema.
  ASSERT_NE(APMEDatabase::initWithPath(experimentsPath.string()), nullptr);
  const struct {
    const char* label;
    fs::path path;
    std::function<bool()> open;
  } databases[] = {
      {"measurement database", databasePath(),
       [this] {
         platform::Error error;
         // Passes the runtime's manual clock in the environment, so the open's busy waiting is
         // measured on the clock the test reads.
         return APMDatabase::initWithDatabasePath(
                    databasePath().string(), persistedConfig_, &error,
                    APMDatabase::Environment{.limits = limits_,
                                             .clock = runtime_->manualClock()}) != nullptr;
       }},
      {"experimentation store", experimentsPath,
       [&experimentsPath] {
         return APMEDatabase::initWithPath(experimentsPath.string()) != nullptr;
       }},
  };
  const struct {
    milliseconds heldFor;
    bool opened;
    milliseconds waited;
  } holds[] = {
      {milliseconds(300), true, milliseconds(300)},
      {milliseconds(1010), false, milliseconds(1000)},
  };
  static_assert(APMDatabase::kBusyTimeout == std::chrono::seconds(1));
  platform::dispatch::QueuePtr writerQueue = platform::dispatch::makeSerialQueue("writer");
  for (const auto& database : databases) {
    RawDatabase writer(database.path, RawDatabase::Access::kReadWrite);
    // A table outside the library's schema whose row count shows the writer's data survives every
    // open.
    ASSERT_EQ(writer.exec("CREATE TABLE kept (v INTEGER)"), SQLITE_OK) << database.label;
    int rows = 0;
    for (const auto& hold : holds) {
      SCOPED_TRACE(::testing::Message()
                   << database.label << ", held for " << hold.heldFor.count() << " ms");
      // An exclusive lock blocks even the open's first read, so the wait starts with its first
      // statement.
      ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
      ASSERT_EQ(writer.exec("INSERT INTO kept VALUES (1)"), SQLITE_OK);
      // Counts the writer's inserted rows; the 1010 ms insert still commits after the open fails,
      // so the count reaches 2.
      ++rows;
      writerQueue->asyncAfter(hold.heldFor, [&writer] { writer.exec("COMMIT"); });

      const platform::MonotonicTime start = runtime_->manualClock()->monotonicNow();
      EXPECT_EQ(database.open(), hold.opened);
      EXPECT_EQ(runtime_->manualClock()->monotonicNow() - start, hold.waited);
      // Lets the queued COMMIT run in the case where the open gave up before the hold ended.
      runtime_->advance(hold.heldFor);
      EXPECT_EQ(writer.scalar("SELECT count(*) FROM kept"), std::to_string(rows));
    }
    // With no lock held, the store opens normally after both holds.
    EXPECT_TRUE(database.open());
  }
}

// Bytes written over the file after its first open must make the next open discard it and create a
// fresh database.
TEST_F(MeasurementDatabaseTest, ADamagedFileIsReplacedByAnEmptyDatabase) {
  ASSERT_TRUE(open());
  {
    std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
    // Starts after SQLite's 100-byte file header, overwriting page content rather than the header.
    file.seekp(100);
    std::string junk(3000, '\x5A');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  APMScopedMonitor log;
  ASSERT_TRUE(open());
  // The replacement is expected to be logged with this code.
  EXPECT_TRUE(log.logged(34023));
  RawDatabase raw(path());
  EXPECT_EQ(describeSchema(raw), goldenSchema());
}

TEST_F(MeasurementDatabaseTest, NameIsResolvedInTheLibraryFolder) {
  testing_support::TempContainer container;
  platform::Error error;
  // An empty name is rejected with error code 1 before any file is touched.
  EXPECT_FALSE(APMDatabase::initWithDatabaseName("", nullptr, &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received empty database name in init");
  auto database = APMDatabase::initWithDatabaseName(APMDatabase::kDatabaseName, nullptr, &error);
  ASSERT_TRUE(database) << error.description();
  // The name is resolved under the test container's root, in the Library/Application Support tree,
  // and the file is created there.
  EXPECT_EQ(database->databasePath(), (container.root() / "Library/Application Support" /
                                       "Duruzi/Measurement/duruzi-measurement.sql")
                                          .string());
  EXPECT_TRUE(fs::exists(database->databasePath()));
}

// upsertDataType(row, table, key column, key, limit, error) rejects a new key once the table
// already holds limit rows.
TEST_F(MeasurementDatabaseTest, CappedWritesRefuseNewKeysOnceTheTableIsFull) {
  auto database = open();
  auto row = [](const std::string& name) {
    return APMDatabase::Row{{"name", Value(name)},
                            {"value", Value(absl::StrCat("v", name))},
                            {"set_timestamp", Value(1.0)}};
  };
  // Fills the table to its limit: n0 through n9, ten rows with a limit of 10.
  for (int i = 0; i < 10; ++i) {
    std::string name = absl::StrCat("n", i);
    ASSERT_TRUE(
        database->upsertDataType(row(name), "odm_values", "name", Value(name), 10, nullptr));
  }
  platform::Error error;
  EXPECT_FALSE(database->upsertDataType(row("eleventh"), "odm_values", "name", Value("eleventh"),
                                        10, &error));
  // The refusal reports code 2 with the "Table is full" text.
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");
  // Replacing one of the ten is allowed.
  auto replaced = row("n3");
  replaced["value"] = Value("new");
  ASSERT_TRUE(database->upsertDataType(replaced, "odm_values", "name", Value("n3"), 10, &error));
  // A limit of 0 allows only replacing; -1 has no limit.
  EXPECT_FALSE(
      database->upsertDataType(row("zero"), "odm_values", "name", Value("zero"), 0, nullptr));
  // With limit 0, a new key is refused but an existing key such as n4 can still be replaced.
  EXPECT_TRUE(database->upsertDataType(row("n4"), "odm_values", "name", Value("n4"), 0, nullptr));
  EXPECT_TRUE(
      database->upsertDataType(row("free"), "odm_values", "name", Value("free"), -1, nullptr));
  RawDatabase raw(path());
  // Ten original rows plus "free" make 11; the rejected eleventh and zero add nothing, and
  // replacing n3 or n4 adds nothing.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM odm_values"), "11");
  EXPECT_EQ(raw.scalar("SELECT value FROM odm_values WHERE name = 'n3'"), "new");
}

TEST_F(MeasurementDatabaseTest, UpdatingAMissingRowWritesNothing) {
  auto database = open();
  platform::Error error;
  // updateDataType only changes an existing row; a missing key fails instead of inserting.
  EXPECT_FALSE(database->updateDataType({{"value", Value("x")}}, "odm_values", "name",
                                        Value("absent"), &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
  RawDatabase raw(path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM odm_values"), "0");
}

// Two readers use the same row builder: one for the whole table and one keyed by a column value.
TEST_F(MeasurementDatabaseTest, GenericReadsBuildObjectsFromRows) {
  auto database = open();
  for (int i = 0; i < 3; ++i) {
    std::string name = absl::StrCat("n", i);
    ASSERT_TRUE(database->insertDataType(
        {{"name", Value(name)}, {"value", Value(name)}, {"set_timestamp", Value(i * 1.0)}},
        "odm_values", nullptr));
  }
  // Returns an empty optional for n1, so that row produces no object.
  APMDatabase::RowBuilder<std::string> names = [](const APMDatabase::Row& row) {
    std::optional<std::string> name = *row.at("name").asString();
    if (*name == "n1") return std::optional<std::string>();
    return name;
  };
  // With limit -1 the whole-table read leaves n1 out, keeps order n0, n2, and still succeeds.
  auto all = database->allDataTypesFromTableWithName<std::string>("odm_values", -1, nullptr, names);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"n0", "n2"}));
  auto limited =
      database->allDataTypesFromTableWithName<std::string>("odm_values", 1, nullptr, names);
  // A limit of 1 gives a single object.
  EXPECT_EQ(limited->size(), 1u);

  platform::Error error;
  // The keyed read fails as a whole when the builder rejects a matching row, unlike the
  // whole-table read, which leaves the row out.
  EXPECT_FALSE(database->dataTypesFromTableWithName<std::string>("odm_values", "name", Value("n1"),
                                                                 &error, names));
  EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
  // A key with no matching rows gives an empty vector rather than a failure.
  auto none = database->dataTypesFromTableWithName<std::string>("odm_values", "name",
                                                                Value("absent"), nullptr, names);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(MeasurementDatabaseTest, ResetLeavesAnEmptyDatabaseWithAFreshBookkeepingRow) {
  auto database = open();
  // Arguments are bundle index, delivery index, start and end timestamps, as the round-trip test
  // below checks.
  auto metadata = APMAppMetadata::initWithLastBundleIndex(12, 3, 5.0, 6.0);
  ASSERT_TRUE(database->updateAppMetadata(metadata, nullptr));
  ASSERT_TRUE(database->insertDataType(
      {{"name", Value("n")}, {"value", Value("v")}, {"set_timestamp", Value(1.0)}}, "odm_values",
      nullptr));
  platform::Error error;
  ASSERT_TRUE(database->reset(&error)) << error.description();
  RawDatabase raw(path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM odm_values"), "0");
  // After reset, the bookkeeping row is read back through the library and has zero indexes again.
  auto fresh = database->queryAppMetadata(nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->lastBundleIndex(), 0);
  EXPECT_EQ(fresh->lastDeliveryIndex(), 0);
}

// A reset that fails leaves the database closed; what comes next must fail cleanly, never reach
// SQLite without a connection.
TEST_F(MeasurementDatabaseTest, AfterAFailedResetEveryOperationReportsTheDatabaseClosed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> breakReset;
  };
  const std::vector<Case> cases = {
      // The old file cannot be removed: a folder stands where its journal goes.
      {"old file kept", [](const fs::path& db) { fs::create_directory(db.string() + "-journal"); }},
      // The new file cannot grow past its first bytes.
      {"file-size limit reached",
       [](const fs::path&) {
         // Ignoring SIGXFSZ makes writes past the size limit return an error instead of killing
         // the test process.
         std::signal(SIGXFSZ, SIG_IGN);
         // A soft limit of 512 bytes with an unlimited hard limit, so the original limit can be
         // restored without privileges.
         struct rlimit limit = {512, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
       }},
  };
  // Saved before any case changes it, and restored right after each reset so later steps and cases
  // can write files.
  struct rlimit original;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears files and folders from the previous case, such as the journal folder, before a new
    // open.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    auto database = open();
    ASSERT_TRUE(database);
    c.breakReset(path());
    platform::Error error;
    EXPECT_FALSE(database->reset(&error));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);

    // Cleared before each check, so the code and text come from that call alone.
    error = platform::Error();
    // Snapshot creation reports code 2 with "Database not open".
    EXPECT_FALSE(database->createEventsSnapshotTable(&error));
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(error.localizedDescription(), "Database not open");
    error = platform::Error();
    EXPECT_FALSE(database->restoreFromEventsSnapshotTable(&error));
    EXPECT_EQ(error.code(), 2);
    // Transactions and reads also fail rather than touching SQLite.
    EXPECT_FALSE(database->performTransaction([] { return true; }));
    EXPECT_FALSE(database->queryAppMetadata(nullptr));
    // remove_all because in the first case the journal path is a folder.
    fs::remove_all(path().string() + "-journal");
  }
}

TEST_F(MeasurementDatabaseTest, BookkeepingRowRoundTrip) {
  auto database = open();
  ASSERT_TRUE(database->updateAppMetadata(APMAppMetadata::initWithLastBundleIndex(7, 2, 1.5, 2.5),
                                          nullptr));
  auto metadata = database->queryAppMetadata(nullptr);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 7);
  EXPECT_EQ(metadata->lastDeliveryIndex(), 2);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 1.5);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 2.5);
  platform::Error error;
  // Storing null metadata fails with code 3.
  EXPECT_FALSE(database->updateAppMetadata(nullptr, &error));
  EXPECT_EQ(error.code(), 3);
}

TEST_F(MeasurementDatabaseTest, AFailedTransactionIsLoggedAndRolledBack) {
  auto database = open();
  APMScopedMonitor log;
  // The insert inside succeeds, but the block returns false, so the transaction fails as a whole.
  EXPECT_FALSE(database->performTransaction([&] {
    EXPECT_TRUE(database->insertDataType(
        {{"name", Value("n")}, {"value", Value("v")}, {"set_timestamp", Value(1.0)}}, "odm_values",
        nullptr));
    return false;
  }));
  // The failed transaction is logged with this code, and the raw count of 0 shows the insert was
  // rolled back.
  EXPECT_TRUE(log.logged(12056));
  RawDatabase raw(path());
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM odm_values"), "0");
}

}  // namespace
