/*
 * Exercises the experiment snapshot store against a real SQLite file in a temporary folder, with
 * time taken from the runtime fixture's manual clock. Each test opens APMEDatabase at path_,
 * writes snapshots into its pending, activated and launched tables, and reads them back through
 * the store's fetch methods. Where persistence matters, the first handle is scoped so that it
 * closes before a second one opens. Damaged or foreign rows are written straight into the file
 * through RawDatabase, so the store's skipping, replacing and rebuilding paths run as they would
 * after another program's writes.
 */
#include "measurement/storage/snapshot_store.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/storage/experiment_test_support.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "testing/temp_dir.h"

namespace {

using experiment_test::experiment;
using experiment_test::experimentIDsOf;
using experiment_test::intFlag;
using experiment_test::snapshot;
using storage_test::RawDatabase;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ExperimentationStoreTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Uses EXPECT_NE rather than ASSERT_NE because gtest's ASSERT macros can only be used in
  // functions returning void; callers that need the handle assert on it themselves.
  std::shared_ptr<APMEDatabase> open() {
    std::shared_ptr<APMEDatabase> database = APMEDatabase::initWithPath(path_.string());
    EXPECT_NE(database, nullptr);
    return database;
  }
  // None of these tests advance the clock, so timestamps built from now() plus or minus an offset
  // can be compared for exact equality with what the store reads back.
  double now() const { return runtime_->manualClock()->nowSeconds(); }

  // The SDK names and experiment ids of a table, as read back by the store.
  static std::vector<std::pair<std::string, std::vector<int32_t>>> contents(
      const std::optional<std::vector<APMESnapshot>>& snapshots) {
    std::vector<std::pair<std::string, std::vector<int32_t>>> out;
    // value_or makes a failed fetch (nullopt) look the same as an empty table, so an IsEmpty check
    // on contents() also holds when the fetch failed.
    for (const APMESnapshot& s : snapshots.value_or(std::vector<APMESnapshot>{})) {
      out.emplace_back(s.SDKName(), experimentIDsOf(s));
    }
    return out;
  }

  // Writes a row as another program would, bypassing the store.
  void writeRawRow(const std::string& table, const std::string& sdk, const std::string& blobHex,
                   double timestamp, const std::string& manual) {
    // Opens a connection of its own to the same file, separate from any APMEDatabase handle the
    // test still holds.
    RawDatabase raw(path_);
    // The values are pasted into the SQL text: blobHex becomes an X'' blob literal, and `manual`
    // is raw SQL, so "NULL" stores a null flag and "0" an integer. OR REPLACE overwrites any row
    // that already has this key.
    ASSERT_EQ(raw.exec("INSERT OR REPLACE INTO " + table +
                       " (sdk_name, snapshotProto, timestamp, manually_activated) VALUES ('" + sdk +
                       "', X'" + blobHex + "', " + std::to_string(timestamp) + ", " + manual + ")"),
              SQLITE_OK);
  }

  // Captures logged codes so tests can check them with logged().
  APMScopedMonitor monitor_;
  testing_support::TempDir dir_{"experiments"};
  // Declared after dir_ because members initialise in declaration order and this initialiser reads
  // dir_.
  std::filesystem::path path_ = dir_.path() / std::string(APMEDatabase::kDatabaseName);
};

// Experiment id 0 goes to the launched table and the rest to the activated table; the pending row
// is consumed. The results are read only after reopening the file.
TEST_F(ExperimentationStoreTest, ActivationSplitsLaunchedFromActivatedAndSurvivesReopening) {
  {
    auto database = open();
    APMESnapshot pending = snapshot(
        "sdk", {experiment(0, {intFlag("a", 1)}), experiment(7), experiment(9, {intFlag("b", 2)})});
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({pending}, nullptr));
    platform::Error error;
    ASSERT_TRUE(database->activateSnapshot(&pending, now() + 1, &error)) << error.description();
  }
  auto database = open();
  EXPECT_THAT(contents(database->fetchAllLaunchedSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("sdk"), std::vector<int32_t>{0}}));
  EXPECT_THAT(contents(database->fetchAllActivatedSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("sdk"), std::vector<int32_t>{7, 9}}));
  EXPECT_THAT(contents(database->fetchAllPendingSnapshots(nullptr)), IsEmpty());
  EXPECT_EQ(database->fetchAllActivatedSnapshots(nullptr)->front().timestamp(), now() + 1);

  platform::Error error;
  // A null pending snapshot is refused with code 1 and a fixed description, and nothing is
  // written.
  EXPECT_FALSE(database->activateSnapshot(nullptr, now(), &error));
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Received nil pending snapshot");
}

// A later activation for the same SDK replaces its activated row, so a snapshot holding only
// experiment 0 leaves no activated row at all, rather than keeping experiment 5.
TEST_F(ExperimentationStoreTest, ActivationWithOnlyTheLaunchedExperimentLeavesNoActivatedRow) {
  auto database = open();
  APMESnapshot earlier = snapshot("sdk", {experiment(5)});
  ASSERT_TRUE(database->activateSnapshot(&earlier, now(), nullptr));
  ASSERT_THAT(contents(database->fetchAllActivatedSnapshots(nullptr)), testing::SizeIs(1));

  APMESnapshot launchedOnly = snapshot("sdk", {experiment(0)});
  ASSERT_TRUE(database->activateSnapshot(&launchedOnly, now(), nullptr));
  EXPECT_THAT(contents(database->fetchAllActivatedSnapshots(nullptr)), IsEmpty());
  EXPECT_THAT(contents(database->fetchAllLaunchedSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("sdk"), std::vector<int32_t>{0}}));
}

TEST_F(ExperimentationStoreTest, StaleDeleteRemovesActivatedRowsThreeDaysOldOrOlder) {
  auto database = open();
  // Ages in seconds around three days (3 × 86400 = 259200): 259201 and 259200 are deleted and
  // 259199 is kept, so the boundary is inclusive.
  const std::pair<const char*, double> ages[] = {
      {"older", 259201}, {"exactly", 259200}, {"younger", 259199}, {"fresh", 10}};
  for (const auto& [sdk, age] : ages) {
    ASSERT_TRUE(database->upsertSnapshot(snapshot(sdk, {experiment(3)}).proto(),
                                         APMEDatabase::kActivatedTable, now() - age, std::nullopt,
                                         nullptr));
  }
  // Pending and launched rows are never stale.
  ASSERT_TRUE(database->upsertSnapshot(snapshot("old-pending", {experiment(3)}).proto(),
                                       APMEDatabase::kPendingTable, now() - 900000, false,
                                       nullptr));
  ASSERT_TRUE(database->deleteStaleActivatedSnapshots(nullptr));
  std::vector<std::string> left;
  std::vector<APMESnapshot> activated = *database->fetchAllActivatedSnapshots(nullptr);
  for (const APMESnapshot& s : activated) {
    left.push_back(s.SDKName());
  }
  // The expected order matches the order in which the rows were written.
  EXPECT_THAT(left, ElementsAre("younger", "fresh"));
  // The pending row, 900000 seconds old, is untouched by the stale delete.
  EXPECT_THAT(contents(database->fetchAllPendingSnapshots(nullptr)), testing::SizeIs(1));
}

// Only the row whose manual flag is false is activated. The row with the flag true and the row
// with a null flag both stay pending.
TEST_F(ExperimentationStoreTest, AutomaticActivationTakesOnlyRowsThatDoNotWaitForTheirClient) {
  auto database = open();
  APMESnapshot automatic = snapshot("automatic", {experiment(0), experiment(4)});
  automatic.setTimestamp(now() - 50);
  APMESnapshot manual = snapshot("manual", {experiment(8)});
  manual.setManuallyActivated(true);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({automatic, manual}, nullptr));
  // A row written without the flag is not selected either.
  ASSERT_TRUE(database->upsertSnapshot(snapshot("unflagged", {experiment(6)}).proto(),
                                       APMEDatabase::kPendingTable, now(), std::nullopt, nullptr));

  ASSERT_TRUE(database->activatePendingSnapshotsAutomatically(nullptr));
  EXPECT_THAT(contents(database->fetchAllActivatedSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("automatic"), std::vector<int32_t>{4}}));
  // The activated row keeps the pending snapshot's own timestamp (now()-50), not the time of
  // activation.
  EXPECT_EQ(database->fetchAllActivatedSnapshots(nullptr)->front().timestamp(), now() - 50);
  EXPECT_THAT(contents(database->fetchAllLaunchedSnapshots(nullptr)), testing::SizeIs(1));
  std::vector<std::string> waiting;
  std::vector<APMESnapshot> pending = *database->fetchAllPendingSnapshots(nullptr);
  for (const APMESnapshot& s : pending) {
    waiting.push_back(s.SDKName());
    if (s.SDKName() == "manual") {
      EXPECT_TRUE(s.manuallyActivated());
    }
  }
  // Both waiting rows remain, and the manual row keeps its flag.
  EXPECT_THAT(waiting, ElementsAre("manual", "unflagged"));
}

TEST_F(ExperimentationStoreTest, ARowThatNoLongerDecodesIsSkippedAndReplacedByTheNextSnapshot) {
  // A good client's rows, written by the store.
  {
    auto database = open();
    APMESnapshot pending = snapshot("good", {experiment(11)});
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({pending}, nullptr));
    ASSERT_TRUE(database->upsertSnapshot(snapshot("good", {experiment(2)}).proto(),
                                         APMEDatabase::kActivatedTable, now(), std::nullopt,
                                         nullptr));
  }
  // Damaged rows: bytes that are no snapshot, and a snapshot without its client's name.
  writeRawRow("pending_snapshot_table", "broken", "FFFFFFFF0A", now(), "0");
  writeRawRow("activated_snapshot_table", "broken", "FFFFFFFF0A", now(), "NULL");
  writeRawRow("launched_snapshot_table", "nameless", "1200", now(), "NULL");

  auto database = open();
  EXPECT_THAT(contents(database->fetchAllActivatedSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("good"), std::vector<int32_t>{2}}));
  // The nameless launched row is skipped, and the skip is logged.
  EXPECT_THAT(contents(database->fetchAllLaunchedSnapshots(nullptr)), IsEmpty());
  EXPECT_TRUE(monitor_.logged(810008));

  platform::Error error;
  // Automatic activation still succeeds with an undecodable pending row present. The good client's
  // experiment 11 replaces its earlier activated experiment 2.
  ASSERT_TRUE(database->activatePendingSnapshotsAutomatically(&error)) << error.description();
  EXPECT_THAT(contents(database->fetchAllActivatedSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("good"), std::vector<int32_t>{11}}));
  // The damaged pending row stays (nothing readable is lost) until its client's next snapshot.
  EXPECT_EQ(RawDatabase(path_).scalar(
                "SELECT COUNT(*) FROM pending_snapshot_table WHERE sdk_name = 'broken'"),
            "1");
  // A readable snapshot for the damaged client overwrites the damaged row under the same SDK name.
  ASSERT_TRUE(
      database->upsertPendingExperimentSnapshots({snapshot("broken", {experiment(5)})}, nullptr));
  EXPECT_THAT(contents(database->fetchAllPendingSnapshots(nullptr)),
              ElementsAre(std::pair{std::string("broken"), std::vector<int32_t>{5}}));
}

// A pending table with an extra NOT NULL column cannot be used. The first open fails, logs the
// failure and removes the file; the next open builds a new, empty file.
TEST_F(ExperimentationStoreTest, TablesOfTheWrongShapeCostTheFileWhichIsMadeAfresh) {
  {
    RawDatabase raw(path_);
    ASSERT_EQ(raw.exec("CREATE TABLE pending_snapshot_table (sdk_name TEXT NOT NULL PRIMARY KEY, "
                       "snapshotProto BLOB NOT NULL, timestamp REAL NOT NULL, manually_activated "
                       "INTEGER, extra TEXT NOT NULL)"),
              SQLITE_OK);
  }
  EXPECT_EQ(APMEDatabase::initWithPath(path_.string()), nullptr);
  EXPECT_TRUE(monitor_.logged(810002));
  EXPECT_FALSE(std::filesystem::exists(path_));
  auto database = open();
  ASSERT_NE(database, nullptr);
  EXPECT_THAT(contents(database->fetchAllPendingSnapshots(nullptr)), IsEmpty());
}

TEST_F(ExperimentationStoreTest, ResetEmptiesTheStoreAndCloseAndDeleteRemovesTheFile) {
  auto database = open();
  ASSERT_TRUE(
      database->upsertPendingExperimentSnapshots({snapshot("sdk", {experiment(1)})}, nullptr));
  // After reset the tables are empty but the handle still accepts writes, as the upsert right
  // after it shows.
  database->reset();
  EXPECT_THAT(contents(database->fetchAllPendingSnapshots(nullptr)), IsEmpty());
  ASSERT_TRUE(
      database->upsertPendingExperimentSnapshots({snapshot("sdk", {experiment(1)})}, nullptr));
  database->closeAndDelete();
  EXPECT_FALSE(std::filesystem::exists(path_));
  platform::Error error;
  // has_value() separates a failed read from an empty one, which contents() would blur. After
  // closeAndDelete the fetch fails with code 2.
  EXPECT_FALSE(database->fetchAllPendingSnapshots(&error).has_value());
  EXPECT_EQ(error.code(), 2);
}

TEST_F(ExperimentationStoreTest, OnlyItsOwnTablesCanBeRead) {
  auto database = open();
  platform::Error error;
  // A table name carrying extra SQL is rejected with code 1 before any statement runs.
  EXPECT_FALSE(database->allDataTypesFromTableWithName("sqlite_master; DROP TABLE x", 10, &error));
  EXPECT_EQ(error.code(), 1);
}

}  // namespace
