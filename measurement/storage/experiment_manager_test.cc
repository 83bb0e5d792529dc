/*
 * Tests APMEManager and APMEClient by calling the manager's task-manager delegate methods directly
 * through load and fetched, then draining the runtime so the queued serial-queue work is done
 * before anything is asserted. The cases cover the flag lookup order, how default flags are
 * registered and replaced, how activation splits a pending snapshot in memory and in the store,
 * staleness around the three-day limit, reset to defaults, the experiment id list, delegate
 * callbacks and fetch gating, and clear-and-delete. Many outcomes are checked through the codes
 * recorded by monitor_.
 */
#include "measurement/storage/experiment_manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/storage/experiment_test_support.h"

namespace {

using experiment_test::experiment;
using experiment_test::experimentIDsOf;
using experiment_test::flagNamed;
using experiment_test::intFlag;
using experiment_test::snapshot;
using experiment_test::stringFlag;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ExperimentManagerTest : public experiment_test::ExperimentFixture {
 protected:
  // Hands the manager stored snapshots as the task manager does at start.
  void load(std::vector<APMESnapshot> activated, std::vector<APMESnapshot> pending,
            std::vector<APMESnapshot> launched) {
    manager_->taskManagerDidStartWithActivatedSnapshots(*taskManager_, activated, pending,
                                                        launched);
    // The manager's notifications are asynchronous, so the queue is drained here so that the
    // snapshots are in place and any delegate notifications are delivered before the test reads
    // anything.
    runtime_->runUntilIdle();
  }
  // Hands the manager a fetch's result as the task manager does.
  void fetched(std::vector<APMESnapshot> snapshots,
               std::map<std::string, platform::Error> errors = {}) {
    manager_->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager_, snapshots, errors);
    runtime_->runUntilIdle();
  }
};

// A delegate that records what it is told and may call back into the manager.
class RecordingDelegate : public APMEExperimentObserverDelegate {
 public:
  // With notices false the manager sees no new-snapshot method on this delegate.
  bool implementsClientDidReceiveNewSnapshot() const override { return notices; }
  void clientDidReceiveNewSnapshot(APMEClient& client) override {
    newSnapshots.push_back(client.SDKName());
    // True only when the notification ran on this delegate's own queue; without a queue it stays
    // false.
    onQueue = queue_ && queue_->isCurrent();
  }
  bool implementsClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(APMEClient& client, const platform::Error& error) override {
    errorCodes.push_back(error.code());
    // Calls back into the manager from its own serial queue.
    valueDuringError = client.valueForFlag("f");
    // This callback already runs on the manager's serial queue, so these synchronous reads must
    // run in place rather than wait on that queue.
    statusDuringError = client.hasStaleSnapshot();
  }
  std::optional<bool> shouldFetchExperimentsForClient(APMEClient&) override { return shouldFetch; }
  platform::dispatch::QueuePtr queue() const override { return queue_; }

  bool notices = true;
  // Left unset (nullopt), the delegate gives no answer about fetching.
  std::optional<bool> shouldFetch;
  platform::dispatch::QueuePtr queue_;
  std::vector<std::string> newSnapshots;
  bool onQueue = false;
  std::vector<int64_t> errorCodes;
  std::optional<APMPBFlagValue> valueDuringError;
  std::optional<bool> statusDuringError;
};

TEST_F(ExperimentManagerTest, FlagsAnswerFromActivatedThenLaunchedThenDefaults) {
  std::shared_ptr<APMEClient> client = registerClient(
      "sdk",
      {{"all", Value(int64_t{1})}, {"defaultOnly", Value(int64_t{5})}, {"novalue", Value("d")}});
  ASSERT_NE(client, nullptr);
  // Experiment 7 is activated and experiment 0 is the launched one; "novalue" in experiment 7 is
  // named without a value.
  load({snapshot("sdk", {experiment(7, {intFlag("all", 70), flagNamed("novalue")})})}, {},
       {snapshot("sdk", {experiment(0, {intFlag("all", 0), stringFlag("launchedOnly", "L"),
                                        stringFlag("novalue", "from launched")})})});
  // A client that was never registered has no flags, whatever is stored for it.
  load({snapshot("stranger", {experiment(3, {intFlag("all", 3)})})}, {}, {});

  struct Case {
    const char* flag;
    std::optional<APMPBFlagValue> expected;
  };
  // Traced: "all" takes 70 from the activated snapshot over launched 0 and default 1; "novalue"
  // has no activated value, so it takes the launched value rather than the default "d";
  // "defaultOnly" exists only in the defaults; "missing" exists nowhere.
  const Case cases[] = {
      {"all", int64_t{70}},
      {"novalue", std::string("from launched")},
      {"launchedOnly", std::string("L")},
      {"defaultOnly", int64_t{5}},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client->valueForFlag(c.flag), c.expected) << c.flag;
  }
  // A lookup in the loop is expected to have logged 800014.
  EXPECT_TRUE(monitor_.logged(800014));
  EXPECT_EQ(manager_->flagValueForFlagName("all", "stranger"), std::nullopt);
  EXPECT_TRUE(monitor_.logged(800012));
}

TEST_F(ExperimentManagerTest, DefaultFlagsKeepTheirKindAndAnInvalidOneRefusesTheRegistration) {
  std::shared_ptr<APMEClient> client =
      registerClient("sdk", {{"double", Value(1.5)}, {"bool", Value(true)}, {"text", Value("x")}});
  EXPECT_EQ(client->valueForFlag("double"), APMPBFlagValue(1.5));
  // A boolean default is kept as the integer 1, while a double stays a double.
  EXPECT_EQ(client->valueForFlag("bool"), APMPBFlagValue(int64_t{1}));
  EXPECT_EQ(client->valueForFlag("text"), APMPBFlagValue(std::string("x")));

  // An array is neither a string nor a number, so the whole registration is refused.
  EXPECT_EQ(registerClient("other", {{"list", Value(Value::Array{Value(1)})}}), nullptr);
  EXPECT_TRUE(monitor_.logged(800002));

  // Registering "sdk" again logs 800003 and replaces the earlier defaults: "double" is gone, and
  // the name now maps to the new handle.
  std::shared_ptr<APMEClient> again = registerClient("sdk", {{"text", Value("y")}});
  EXPECT_TRUE(monitor_.logged(800003));
  EXPECT_EQ(again->valueForFlag("text"), APMPBFlagValue(std::string("y")));
  EXPECT_EQ(again->valueForFlag("double"), std::nullopt);
  EXPECT_EQ(manager_->clientForSDKName("sdk"), again);
}

TEST_F(ExperimentManagerTest, ActivationSplitsThePendingSnapshotInMemoryAndInTheStore) {
  startTaskManager();
  std::shared_ptr<APMEClient> client = registerClient("sdk");
  platform::Error error;
  // With nothing pending, activation fails without filling in the error.
  EXPECT_FALSE(client->activateLatestSnapshot(&error));
  EXPECT_TRUE(error.domain().empty());
  EXPECT_TRUE(monitor_.logged(800023));

  fetched({snapshot(
      "sdk", {experiment(0, {intFlag("f", 0)}), experiment(7, {intFlag("f", 7)}), experiment(9)})});
  ASSERT_TRUE(manager_->pendingSnapshotForTesting("sdk").has_value());
  // Pending experiments 0, 7 and 9 split so that 7 and 9 become activated and 0 becomes launched;
  // "f" then reads 7 from the activated snapshot, ahead of launched 0.
  EXPECT_TRUE(client->activateLatestSnapshot(&error));
  // Lets the queued store work finish before the tables are read.
  runtime_->runUntilIdle();

  EXPECT_THAT(experimentIDsOf(*manager_->activatedSnapshotForTesting("sdk")), ElementsAre(7, 9));
  EXPECT_THAT(experimentIDsOf(*manager_->launchedSnapshotForTesting("sdk")), ElementsAre(0));
  EXPECT_FALSE(manager_->pendingSnapshotForTesting("sdk").has_value());
  EXPECT_EQ(client->valueForFlag("f"), APMPBFlagValue(int64_t{7}));
  EXPECT_THAT(experimentIDsOf(stored(APMEDatabase::kActivatedTable)->at(0)), ElementsAre(7, 9));
  EXPECT_THAT(experimentIDsOf(stored(APMEDatabase::kLaunchedTable)->at(0)), ElementsAre(0));
  EXPECT_THAT(*stored(APMEDatabase::kPendingTable), IsEmpty());
  EXPECT_TRUE(monitor_.logged(800028));
}

TEST_F(ExperimentManagerTest, StatusTellsUnknownMissingFreshAndStaleSnapshots) {
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName(""), APMEManager::kStatusUnknownSDK);
  EXPECT_TRUE(monitor_.logged(800024));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusUnknownSDK);
  std::shared_ptr<APMEClient> client = registerClient("sdk");
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusNoSnapshot);

  fetched({snapshot("sdk", {experiment(4)})});
  ASSERT_TRUE(client->activateLatestSnapshot(nullptr));
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusFresh);
  // An age of exactly 259200 seconds equals kStaleInterval and is not stale; one second more is.
  advance(259200);
  EXPECT_FALSE(client->hasStaleSnapshot());
  advance(1);
  EXPECT_TRUE(client->hasStaleSnapshot());

  // A snapshot stamped more than three days ahead (the clock was moved back) is stale too.
  APMESnapshot ahead = snapshot("sdk", {experiment(4)});
  ahead.setTimestamp(now() + 259201);
  load({ahead}, {}, {});
  EXPECT_EQ(manager_->activatedSnapshotStatusOfSDKName("sdk"), APMEManager::kStatusStale);
}

TEST_F(ExperimentManagerTest, ARestartKeepsTheAgeOfTheActivatedSnapshot) {
  std::shared_ptr<APMEClient> client = registerClient("sdk");
  APMESnapshot old = snapshot("sdk", {experiment(4)});
  // The snapshot is 100 seconds past the limit; it is still stale after load, so loading keeps its
  // stored timestamp.
  old.setTimestamp(now() - 259300);
  load({old}, {}, {});
  EXPECT_TRUE(client->hasStaleSnapshot());
}

TEST_F(ExperimentManagerTest, ResetToDefaultsForgetsTheActivatedSnapshotButKeepsTheLaunchedOne) {
  startTaskManager();
  std::shared_ptr<APMEClient> client = registerClient("sdk", {{"f", Value(int64_t{-1})}});
  fetched({snapshot("sdk", {experiment(0, {intFlag("f", 0)}), experiment(5, {intFlag("f", 5)})})});
  ASSERT_TRUE(client->activateLatestSnapshot(nullptr));
  runtime_->runUntilIdle();
  EXPECT_EQ(client->valueForFlag("f"), APMPBFlagValue(int64_t{5}));

  client->resetToDefaults();
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(800027));
  // With the activated snapshot gone, "f" comes from launched experiment 0 (value 0), not from the
  // default -1.
  EXPECT_EQ(client->valueForFlag("f"), APMPBFlagValue(int64_t{0}));
  EXPECT_THAT(*stored(APMEDatabase::kActivatedTable), IsEmpty());
  EXPECT_THAT(*stored(APMEDatabase::kLaunchedTable), testing::SizeIs(1));
  client->resetToDefaults();
  // A second reset, with nothing activated, logs 800026; no drain is needed because reset to
  // defaults runs synchronously.
  EXPECT_TRUE(monitor_.logged(800026));
}

TEST_F(ExperimentManagerTest, ExperimentIDsAscendOverClientsWithoutTheirOwnDiversionKey) {
  registerClient("a");
  registerClient("b");
  std::shared_ptr<APMESDKProperty> keyed = APMESDKProperty::initWithName("keyed");
  keyed->setDiversionKey("ABCDE");
  // The registration is asynchronous, so the queue is drained before loading.
  manager_->registerSDKProperty(keyed, {});
  runtime_->runUntilIdle();
  load({snapshot("a", {experiment(12)}), snapshot("b", {experiment(3)}),
        snapshot("keyed", {experiment(1)}), snapshot("unregistered", {experiment(2)})},
       {}, {});
  // "keyed" is left out for its own diversion key and "unregistered" for having no client; the ids
  // of "a" (12) and "b" (3) come out ascending.
  EXPECT_THAT(manager_->experimentIDs(), ElementsAre(3, 12));
}

TEST_F(ExperimentManagerTest, ADelegateMayCallBackIntoTheManagerFromItsFetchErrorCallback) {
  std::shared_ptr<APMEClient> client = registerClient("sdk", {{"f", Value(int64_t{4})}});
  auto delegate = std::make_shared<RecordingDelegate>();
  client->setDelegate(delegate);
  // No snapshots, only an error for "sdk".
  fetched({}, {{"sdk", platform::Error(std::string(kAPMEExperimentationErrorDomain), -3)}});
  EXPECT_THAT(delegate->errorCodes, ElementsAre(-3));
  // With no snapshots the flag reads its default 4, and with no activated snapshot the client is
  // not stale.
  EXPECT_EQ(delegate->valueDuringError, APMPBFlagValue(int64_t{4}));
  EXPECT_EQ(delegate->statusDuringError, false);
}

TEST_F(ExperimentManagerTest, NewSnapshotsWaitForClientsThatAreToldAndActivateForTheRest) {
  startTaskManager();
  std::shared_ptr<APMEClient> told = registerClient("told");
  registerClient("silent");
  auto delegate = std::make_shared<RecordingDelegate>();
  delegate->queue_ = platform::dispatch::makeSerialQueue("delegate");
  told->setDelegate(delegate);

  // "told" has a delegate that handles new snapshots and "silent" has none.
  fetched({snapshot("told", {experiment(1)}), snapshot("silent", {experiment(2)})});
  EXPECT_THAT(delegate->newSnapshots, ElementsAre("told"));
  EXPECT_TRUE(delegate->onQueue);
  // Only the told client's pending snapshot is marked for manual activation, and only it is
  // written to the pending table.
  EXPECT_TRUE(manager_->pendingSnapshotForTesting("told")->manuallyActivated());
  EXPECT_FALSE(manager_->pendingSnapshotForTesting("silent")->manuallyActivated());
  std::optional<std::vector<APMESnapshot>> pending = stored(APMEDatabase::kPendingTable);
  ASSERT_THAT(*pending, testing::SizeIs(1));
  EXPECT_EQ(pending->at(0).SDKName(), "told");
  EXPECT_TRUE(pending->at(0).manuallyActivated());

  // A fetch with neither snapshots nor errors is expected to log 800020.
  fetched({}, {});
  EXPECT_TRUE(monitor_.logged(800020));
}

TEST_F(ExperimentManagerTest, FetchingWaitsUntilSomeClientWantsIt) {
  // With no registered client the manager declines to fetch.
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  std::shared_ptr<APMEClient> client = registerClient("sdk");
  // A client without a delegate allows fetching.
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  auto delegate = std::make_shared<RecordingDelegate>();
  client->setDelegate(delegate);
  // A delegate that gives no answer still allows it; an explicit false refuses it.
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  delegate->shouldFetch = false;
  EXPECT_FALSE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
  delegate->shouldFetch = true;
  EXPECT_TRUE(manager_->taskManagerShouldFetchExperiments(*taskManager_));
}

TEST_F(ExperimentManagerTest, ClearAndDeleteEmptiesMemoryAndDeletesTheStore) {
  startTaskManager();
  registerClient("sdk");
  load({snapshot("sdk", {experiment(1)})}, {snapshot("sdk", {experiment(2)})}, {});
  ASSERT_TRUE(std::filesystem::exists(databasePath()));
  manager_->clearAndDelete();
  runtime_->runUntilIdle();
  EXPECT_FALSE(manager_->activatedSnapshotForTesting("sdk").has_value());
  EXPECT_FALSE(manager_->pendingSnapshotForTesting("sdk").has_value());
  EXPECT_FALSE(std::filesystem::exists(databasePath()));
  // Clearing also leaves the alarm without an active timer.
  EXPECT_FALSE(alarm_->hasActiveTimer());
}

}  // namespace
