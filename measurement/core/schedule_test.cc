// The upload schedule: when the next upload is due (intervals, retries, real-time data, debug
// mode, back-off), the one upload alarm, the hour-long suspension, and waiting for the network.
// Runs on the manual clock over a real database in a temp container.
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/foundation/boot_time.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/application.h"
#include "platform/utilities/network.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;

// Fixture for the upload-schedule tests: each test gets its controller from start(), whose clear()
// leaves an empty database, no upload history and no armed alarm.
class ScheduleTest : public CoreTest {
 protected:
  // Forces the network to read as connected so the schedule pass is not held up waiting for it;
  // the destructor hands the decision back to the real probe so later tests are unaffected.
  ScheduleTest() { VUZAvavodu::setNetworkConnectedOverride(true); }
  ~ScheduleTest() override { VUZAvavodu::setNetworkConnectedOverride(std::nullopt); }

  // A started controller over an empty database and no upload history.
  std::shared_ptr<APMMeasurement> start() {
    configure();
    auto controller = APMMeasurement::sharedInstance();
    // configure() may already have stored events or armed the alarm, so the state is wiped
    // afterwards to make every expected time count from the test's own data.
    clear(*controller);
    return controller;
  }
  // Back to an empty database and no upload history.
  void clear(APMMeasurement& controller) {
    emptyDatabase(controller);
    auto config = APMPersistedConfig::sharedInstance();
    // A timestamp of 0 reads as "never", which the Case table's successAgo column relies on.
    config->setLastSuccessfulUploadTimestamp(0);
    config->setLastFailedUploadTimestamp(0);
    config->setLastBackoffTimestamp(0);
    // Cancelling here means alarmIn() reports only what the next updateSchedule() arms.
    controller.alarm().cancel();
    // Each logged() check after this sees only records from the code that follows.
    monitor_.clear();
  }
  static void emptyDatabase(APMMeasurement& controller) {
    auto database = controller.database();
    // The largest int64 row ID takes every raw event.
    ASSERT_TRUE(
        database->deleteRawEventsWithMaxRowID(std::numeric_limits<int64_t>::max(), nullptr));
    // The limits are far above anything a test stores, so one query returns every bundle with its
    // row ID.
    auto bundles = database->queryBundlesWithCountLimit(1'000'000, 1LL << 40, nullptr);
    ASSERT_TRUE(bundles.has_value());
    std::vector<int64_t> ids;
    for (const auto& [bundle, id] : *bundles) ids.push_back(id);
    // The delete is only issued when there is something to delete.
    if (!ids.empty()) {
      ASSERT_TRUE(database->deleteBundlesWithRowIDs(ids, nullptr));
    }
  }
  static double now() { return platform::dispatch::runtimeClock()->nowSeconds(); }
  static void addRawEvent(APMMeasurement& controller, double timestamp, bool realtime = false) {
    auto event = APMEvent::initWithOrigin("app", true, "tapped", timestamp, 0, APMParameters{});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(controller.database()->insertRawEvent(*event, 7, realtime, nullptr));
  }
  // Seconds from now to the armed alarm; nullopt when idle.
  static std::optional<double> alarmIn(APMMeasurement& controller) {
    auto at = controller.alarm().scheduledTimestamp();
    if (!at) return std::nullopt;
    // Converts the alarm's time point to seconds on the runtime clock and subtracts the present,
    // so an alarm that is due reads as zero or below.
    return std::chrono::duration<double>(at->time_since_epoch()).count() - now();
  }
};

TEST_F(ScheduleTest, NothingToSendCancelsTheAlarm) {
  auto controller = start();
  // Arming a 100 s alarm first makes the cancellation visible; an idle alarm would pass the check
  // even if the pass never touched it.
  controller->alarm().runAfterDelay(100, [] {});
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23024));
  EXPECT_FALSE(controller->alarm().scheduledTimestamp().has_value());

  // Data whose newest time is exactly 0 has no next upload time either.
  addRawEvent(*controller, 0);
  controller->alarm().runAfterDelay(100, [] {});
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23025));
  EXPECT_FALSE(controller->alarm().scheduledTimestamp().has_value());
}

TEST_F(ScheduleTest, AWaitingExperimentSnapshotIsActivatedOnceNothingIsLeftToSend) {
  auto controller = start();
  // The fetched snapshot 41 waits while events remain to be sent, so the experiment IDs are still
  // empty after the first pass.
  experimentSnapshotFetched(*controller, 41);
  addRawEvent(*controller, now());
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23028));
  EXPECT_TRUE(controller->remoteConfigInstance()->experimentIDs().empty());

  emptyDatabase(*controller);
  controller->updateSchedule();
  // Activation is handed to a queue, so the queue is drained before the IDs are read.
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23024));
  EXPECT_EQ(controller->remoteConfigInstance()->experimentIDs(), std::vector<int32_t>{41});
}

TEST_F(ScheduleTest, NextUploadTimeFollowsHistoryAndKindOfData) {
  // Defaults: interval 3600 s, real-time 10 s, first delay 15 s, retry 1800 s doubling six times.
  struct Case {
    const char* name;
    double dataAge;  // seconds before now of the newest raw event
    bool realtime;
    double successAgo;       // 0: never
    double failedAfterData;  // seconds after the newest data; < 0: no failure
    bool debug;
    double expected;  // seconds from the newest data; 0 means "none"
  };
  // Worked against the defaults: a success 200 s ago is 100 s before the data, so 3600 after it is
  // 3500 after the data; real-time data 2 s after a success gives 10 − 2 = 8; retry k falls 15 +
  // 1800·(2^k − 1) s after the data, so a failure just past retry 2 (15 + 5400) gets retry 3 (15 +
  // 12600), and one past retry 6 (15 + 113400) gets none.
  const std::vector<Case> cases = {
      {"fresh data waits the first delay", 0, false, 0, -1, false, 15},
      {"a recent success waits the interval after it", 100, false, 200, -1, false, 3500},
      {"real-time data after a success 3 s ago", 1, true, 3, -1, false, 10 - 2},
      {"a failure takes the first retry after it", 0, false, 0, 1, false, 15 + 1800},
      {"a later failure takes a later retry", 0, false, 0, 15 + 1800 * 3 + 1, false, 15 + 1800 * 7},
      {"after the sixth retry nothing is due", 0, false, 0, 15 + 1800 * 63 + 1, false, -1},
      {"debug mode waits at most one second", 100, false, 200, -1, true, 1},
  };
  auto controller = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear(*controller);
    // Debug mode is set per case and turned off at the end of each, so it cannot leak into the
    // next row.
    monitor_.monitor().setDebugModeEnabled(c.debug);
    const double dataTime = now() - c.dataAge;
    addRawEvent(*controller, dataTime, c.realtime);
    auto config = APMPersistedConfig::sharedInstance();
    if (c.successAgo > 0) config->setLastSuccessfulUploadTimestamp(now() - c.successAgo);
    if (c.failedAfterData >= 0) config->setLastFailedUploadTimestamp(dataTime + c.failedAfterData);
    const double next = controller->nextUploadingTime();
    // A negative expectation stands for "nothing due", which nextUploadingTime() reports as 0.
    if (c.expected < 0) {
      EXPECT_EQ(next, 0);
    } else {
      EXPECT_NEAR(next - dataTime, c.expected, 1e-3);
    }
    monitor_.monitor().setDebugModeEnabled(false);
  }
}

TEST_F(ScheduleTest, TheAlarmIsArmedOnceAndOnlyMovedEarlier) {
  auto controller = start();
  addRawEvent(*controller, now());
  controller->updateSchedule();
  ASSERT_TRUE(monitor_.logged(23028));
  // Fresh data waits the 15 s first delay.
  EXPECT_NEAR(*alarmIn(*controller), 15, 1e-3);

  // A second pass keeps the earlier alarm.
  monitor_.clear();
  // After 5 s the same due time is 10 s away; the pass keeps the armed alarm rather than re-arming
  // it.
  runtime_->advance(5s);
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23027));
  EXPECT_NEAR(*alarmIn(*controller), 10, 1e-3);

  // One that fires later than the new time is replaced.
  controller->alarm().runAfterDelay(1000, [] {});
  monitor_.clear();
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23028));
  EXPECT_NEAR(*alarmIn(*controller), 10, 1e-3);

  // A time already past fires at once; the alarm hands the upload to the worker queue.
  controller->alarm().cancel();
  // With the alarm cancelled and 20 s gone, the due time is 5 s in the past, so the alarm is armed
  // to fire at once; advancing 10 ms lets it run and hand the upload on.
  runtime_->advance(20s);
  monitor_.clear();
  controller->updateSchedule();
  EXPECT_LT(*alarmIn(*controller), 0.01);
  runtime_->advance(10ms);
  EXPECT_TRUE(monitor_.logged(23033));
}

TEST_F(ScheduleTest, ABackOffPushesTheUploadToTheEndOfItsPeriod) {
  auto controller = start();
  addRawEvent(*controller, now());
  // The back-off began an hour ago; with its 43200 s period the alarm lands at backoff + 43200,
  // 39600 s from now, instead of after the 15 s first delay.
  const double backoff = now() - 3600;
  APMPersistedConfig::sharedInstance()->setLastBackoffTimestamp(backoff);
  controller->updateSchedule();
  ASSERT_TRUE(alarmIn(*controller).has_value());
  EXPECT_NEAR(*alarmIn(*controller) + now(), backoff + 43200, 1e-3);

  // A back-off older than its period no longer counts.
  controller->alarm().cancel();
  // One second past its period the back-off no longer counts and the first delay applies again.
  APMPersistedConfig::sharedInstance()->setLastBackoffTimestamp(now() - 43201);
  controller->updateSchedule();
  EXPECT_NEAR(*alarmIn(*controller), 15, 1e-3);
}

TEST_F(ScheduleTest, ASuspensionKeepsUploadsOffForAnHourOfUptime) {
  auto controller = start();
  // Uptime is advanced first so the suspension mark is not 0, the value the controller holds once
  // a suspension is over.
  runtime_->advance(100s);
  addRawEvent(*controller, now());
  controller->setSuspendedUploadTimestamp(APMTimeIntervalSinceBoot());
  runtime_->advance(600s);
  controller->updateSchedule();
  auto record = monitor_.find(23023);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->contexts.size(), 1u);
  // 600 s of the 3600 s hour have passed, so the record carries the 3000 s left.
  EXPECT_NEAR(record->contexts[0].doubleValue(), 3000, 1e-6);
  EXPECT_FALSE(controller->alarm().scheduledTimestamp().has_value());

  // A wall-clock change does not shorten it.
  auto clock = runtime_->manualClock();
  // The suspension is measured in uptime, so moving the wall clock five hours on leaves it in
  // force and the pass logs the same record a second time.
  clock->setWallTime(clock->now() + std::chrono::hours(5));
  controller->updateSchedule();
  EXPECT_EQ(monitor_.count(23023), 2u);

  // 600 + 3000 s completes the hour: the mark goes back to 0 and the alarm is armed.
  runtime_->advance(3000s);
  monitor_.clear();
  controller->updateSchedule();
  EXPECT_FALSE(monitor_.logged(23023));
  EXPECT_EQ(controller->suspendedUploadTimestamp(), 0);
  EXPECT_TRUE(controller->alarm().scheduledTimestamp().has_value());
}

TEST_F(ScheduleTest, ANegativeSuspensionMarkSuspendsNothing) {
  auto controller = start();
  addRawEvent(*controller, now());
  // A negative mark counts as no suspension, so the pass arms the alarm as usual.
  controller->setSuspendedUploadTimestamp(-1);
  controller->updateSchedule();
  EXPECT_FALSE(monitor_.logged(23023));
  EXPECT_TRUE(controller->alarm().scheduledTimestamp().has_value());
}

TEST_F(ScheduleTest, OfflineWaitsForTheNetworkToComeBack) {
  auto controller = start();
  addRawEvent(*controller, now());
  // While offline the pass arms no alarm.
  VUZAvavodu::setNetworkConnectedOverride(false);
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23026));
  EXPECT_FALSE(controller->alarm().scheduledTimestamp().has_value());

  // The controller is the network's reachability delegate: the change re-runs the pass.
  monitor_.clear();
  // The change reaches the controller through the reachability delegate, whose re-run of the pass
  // is queued, hence the drain.
  VUZAvavodu::setNetworkConnectedOverride(true);
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23028));
  EXPECT_TRUE(controller->alarm().scheduledTimestamp().has_value());

  // Once online it is no longer told of changes.
  monitor_.clear();
  // Setting the same value again must not re-run the pass, so neither schedule record may appear.
  VUZAvavodu::setNetworkConnectedOverride(true);
  runtime_->runUntilIdle();
  EXPECT_FALSE(monitor_.logged(23027));
  EXPECT_FALSE(monitor_.logged(23028));
}

TEST_F(ScheduleTest, ANetworkThatComesBackIsNoticedWithoutAnotherEvent) {
  // The machine's interfaces decide for a service host that is not the loopback address.
  std::atomic<bool> up{false};
  // The probe stands in for the machine's interfaces, and a 2 ms poll interval lets the change be
  // found quickly by the polling thread.
  VUZAvavodu::setInterfaceProbeForTesting([&up] { return up.load(); });
  VUZAvavodu::setReachabilityPollIntervalForTesting(std::chrono::milliseconds(2));
  VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
  // A host that is not the loopback address makes the interface probe decide reachability during
  // start.
  APMServiceEndpoints::setCurrent(
      APMServiceEndpoints::allAt("https://measurement.marrow-vellum.invalid"));
  auto controller = start();
  // Anything else the library asks for goes to the closed local port.
  APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(kClosedLoopbackService));
  addRawEvent(*controller, now());
  controller->updateSchedule();
  EXPECT_TRUE(monitor_.logged(23026));
  EXPECT_FALSE(controller->alarm().scheduledTimestamp().has_value());

  monitor_.clear();
  up = true;
  // Polling runs on a real thread, so the wait is bounded by a real-time deadline rather than the
  // manual clock.
  const auto deadline = std::chrono::steady_clock::now() + platform::dispatch::kTestHangLimit;
  while (!controller->alarm().scheduledTimestamp().has_value() &&
         std::chrono::steady_clock::now() < deadline) {
    runtime_->runUntilIdle();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(monitor_.logged(23028));
  ASSERT_TRUE(alarmIn(*controller).has_value());
  EXPECT_NEAR(*alarmIn(*controller), 15, 1e-3);
  // Puts the default probe and poll interval back for the tests that follow.
  VUZAvavodu::setInterfaceProbeForTesting(nullptr);
  VUZAvavodu::setReachabilityPollIntervalForTesting(std::nullopt);
}

TEST_F(ScheduleTest, NetworkReadinessFollowsThePendingRequest) {
  auto controller = start();
  ASSERT_NE(controller->network(), nullptr);
  EXPECT_TRUE(controller->isNetworkReadyForRequest());
  // A pending request makes the network not ready for another one.
  controller->setIsNetworkRequestPending(true);
  EXPECT_FALSE(controller->isNetworkReadyForRequest());
  EXPECT_TRUE(monitor_.logged(23041));
  // Cleared so the pending flag does not outlast the test.
  controller->setIsNetworkRequestPending(false);
}

TEST_F(ScheduleTest, TheBackgroundSessionNeedsTheSettingAndAHeldTask) {
  // Provides the application object whose background task the inner loop begins.
  platform::uikit::ScopedApplication application;
  auto controller = start();
  for (const bool enabled : {false, true}) {
    APMPBSetting setting;
    APMPBMessageSetString(setting, APMPBSetting::kName,
                          "measurement.network.background_session_enabled");
    APMPBMessageSetString(setting, APMPBSetting::kValue, enabled ? "1" : "0");
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "1:1024:ios:cafe");
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings,
                         std::vector<APMPBSetting>{setting});
    // Each outer pass stores a measurement config whose setting is "1" or "0".
    ASSERT_TRUE(controller->remoteConfigInstance()->updateMeasurementConfig(config));
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(enabled ? "enabled" : "disabled") + (held ? ", held" : ""));
      if (held) {
        controller->swapBackgroundTaskWithNewTaskID(
            application.app()->beginBackgroundTaskWithName("test", nullptr));
      }
      EXPECT_EQ(controller->shouldUseBackgroundSession(), enabled && held);
      // Ending the task after each row lets the next row start without a held task.
      controller->terminateBackgroundTask();
    }
  }
}

}  // namespace
}  // namespace core_testing
