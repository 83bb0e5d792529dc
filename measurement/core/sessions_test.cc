// Sessions on the manual clock: the first session of a launch, the timeout across launches, the
// number backfilled from counted "_s" events, background starts, the wait for the first scene.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;

class SessionsTest : public CoreTest {
 protected:
  SessionsTest() { observe(); }

  void observe() {
    APMMeasurement::setEventHandlingObserverForTesting([this](const APMEvent& event) {
      if (event.name() == "_s") sessions_.push_back(event.copy());
    });
  }
  // A new launch over the same container.
  void relaunch(bool appActive = true) {
    APMPersistedConfig::sharedInstance()->synchronizeToDisk();
    runtime_->runUntilIdle();
    resetLibraryState();
    APMScreenViewReporter::sharedInstance()->setAppActive(appActive);
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    observe();
    ZOZOvuzadudiRegisterLibrary();
    configure();
  }
  int64_t property(const std::string& name) const {
    platform::Error error;
    auto attribute =
        APMMeasurement::sharedInstance()->database()->userAttributeWithName(name, &error);
    return attribute ? attribute->value().int64Value() : -1;
  }
  void onWorker(std::function<void()> work) {
    APMMeasurement::sharedInstance()->scheduler().dispatchSyncOnWorkerQueueBlockID(
        "APMMeasurement:test", std::move(work));
  }

  std::vector<std::shared_ptr<APMEvent>> sessions_;
};

TEST_F(SessionsTest, TheFirstLaunchStartsSessionOneAndTheTimeoutDecidesTheNext) {
  configure();
  ASSERT_EQ(sessions_.size(), 1u);
  const double start = APMMeasurement::sharedInstance()->initTimestamp();
  EXPECT_EQ(sessions_[0]->parameters().at("_sno").int64Value(), 1);
  EXPECT_EQ(sessions_[0]->parameters().at("_sid").int64Value(), static_cast<int64_t>(start));
  EXPECT_EQ(sessions_[0]->parameters().count("_aib"), 0u);
  EXPECT_EQ(property("_sno"), 1);
  EXPECT_EQ(property("_sid"), static_cast<int64_t>(start));

  // 1800 s of inactivity is not more than the timeout; 1801 s is.
  runtime_->advance(1800s);
  relaunch();
  EXPECT_EQ(sessions_.size(), 1u);
  runtime_->advance(1801s);
  relaunch();
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(sessions_[1]->parameters().at("_sno").int64Value(), 2);
  EXPECT_EQ(property("_sno"), 2);
}

TEST_F(SessionsTest, CountedSessionsFillInAMissingNumber) {
  {
    platform::Error error;
    auto database = APMDatabase::initWithDatabaseName(APMMeasurement::kDatabaseName,
                                                      APMPersistedConfig::sharedInstance(), &error);
    ASSERT_NE(database, nullptr);
    ASSERT_TRUE(database->updateEventAggregates(*APMEventAggregates::initWithName("_s", 7, 0, 0, 0),
                                                &error));
  }
  configure();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->sessionNumber(), 8);
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0]->parameters().at("_sno").int64Value(), 8);
}

TEST_F(SessionsTest, AnInactiveLaunchStartsNoSessionAndClearsAnExpiredOne) {
  configure();
  ASSERT_EQ(property("_sid") > 0, true);
  runtime_->advance(2000s);
  sessions_.clear();
  relaunch(false);
  EXPECT_TRUE(sessions_.empty());
  EXPECT_EQ(property("_sid"), -1);
  EXPECT_EQ(property("_sno"), -1);
}

TEST_F(SessionsTest, ForegroundStartsCarryTheScreenAndBackgroundStartsTheFlag) {
  configure();
  ZOZOvuzadudi::logEventWithName("screen_view", {{"screen_name", platform::Value("Grid")}});
  // The hourly engagement report would keep the session alive while the app is active.
  onWorker([] { APMMeasurement::sharedInstance()->sessionReporter()->setReportingEnabled(false); });
  runtime_->advance(3600s);
  sessions_.clear();
  auto start = [](bool background) {
    auto controller = APMMeasurement::sharedInstance();
    controller->reportSessionStartOnWorkerQueueWithTimestamp(
        controller->sessionReporter()->currentClockTime(), background);
  };
  onWorker([&] { start(false); });
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0]->parameters().count("_aib"), 0u);
  ASSERT_EQ(sessions_[0]->parameters().count("_sn"), 1u);
  EXPECT_EQ(*sessions_[0]->parameters().at("_sn").stringValue(), "Grid");
  // In the background (the app-in-background flag is on by default): "_aib" and no screen.
  runtime_->advance(3600s);
  onWorker([&] { start(true); });
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(sessions_[1]->parameters().at("_aib").int64Value(), 1);
  EXPECT_EQ(sessions_[1]->parameters().count("_sn"), 0u);
  sessions_.pop_back();
  // With the server's flag off a background start carries no "_aib".
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId,
                        APMMeasurement::sharedInstance()->appID());
  APMPBSetting off;
  APMPBMessageSetString(off, APMPBSetting::kName,
                        "measurement.lifecycle.app_in_background_parameter");
  APMPBMessageSetString(off, APMPBSetting::kValue, "0");
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, std::vector<APMPBSetting>{off});
  onWorker([&] {
    ASSERT_TRUE(
        APMMeasurement::sharedInstance()->remoteConfigInstance()->updateMeasurementConfig(config));
  });
  runtime_->advance(3600s);
  onWorker([&] { start(true); });
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_EQ(sessions_[1]->parameters().count("_aib"), 0u);
  sessions_.pop_back();
  // Not due again right after.
  onWorker([] {
    APMMeasurement::sharedInstance()->reportSessionStartOnWorkerQueueWithTimestamp(0, false);
  });
  EXPECT_EQ(sessions_.size(), 1u);
}

// The app asks for a reset while its session has expired and becomes active before the reset has
// run. Becoming active starts no session with the reporter the reset is about to replace: such a
// session's "_s", "_sid" and "_sno" would reach the worker behind the reset and land in the wiped
// data, with the old number, beside the reset's own session. The wiped data's only session is the
// reset's (number 1, at its load time), also with two resets waiting; once they are through,
// sessions start again as before.
TEST_F(SessionsTest, BecomingActiveWhileAResetWaitsStartsNoSessionOfTheOldState) {
  configure();
  std::shared_ptr<APMScreenViewReporter> screens = APMScreenViewReporter::sharedInstance();
  auto expireSession = [&] {
    screens->handleApplicationWillResignActive();
    screens->handleApplicationDidEnterBackground();
    runtime_->runUntilIdle();
    runtime_->advance(2000s);
  };
  auto storedSessions = [] {
    testing_support::RawDatabase raw(APMMeasurement::sharedInstance()->database()->databasePath(),
                                     testing_support::RawDatabase::Access::kReadOnly);
    return raw.scalar("SELECT count(*) FROM raw_events WHERE name = '_s'");
  };
  for (int resets : {1, 2}) {
    SCOPED_TRACE(std::to_string(resets) + " reset(s) waiting");
    expireSession();
    sessions_.clear();
    for (int i = 0; i < resets; ++i) APMAnalytics::resetAnalyticsData();
    const double loadTime = APMAnalytics::loadTimestamp();
    screens->handleApplicationDidBecomeActive();
    runtime_->runUntilIdle();
    ASSERT_EQ(sessions_.size(), 1u);
    EXPECT_EQ(sessions_[0]->parameters().at("_sno").int64Value(), 1);
    EXPECT_EQ(sessions_[0]->timestamp(), loadTime);
    EXPECT_EQ(storedSessions(), "1");
    EXPECT_EQ(property("_sno"), 1);
  }

  // Nothing waits any more: the next expiry and return start session 2.
  expireSession();
  sessions_.clear();
  screens->handleApplicationDidBecomeActive();
  runtime_->runUntilIdle();
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_EQ(sessions_[0]->parameters().at("_sno").int64Value(), 2);
  EXPECT_EQ(storedSessions(), "2");
  EXPECT_EQ(property("_sno"), 2);
}

// A reset whose database cannot be deleted (a folder stands where a journal file would be) wipes
// nothing: the data stays, and so do the saved settings that go with it, the session number among
// them, so the next session goes on from it; the library keeps writing to the data. Once the
// folder is gone, a reset wipes both.
TEST_F(SessionsTest, AFailedResetKeepsTheSessionNumberWithItsData) {
  configure();
  std::shared_ptr<APMScreenViewReporter> screens = APMScreenViewReporter::sharedInstance();
  auto startNextSession = [&] {
    screens->handleApplicationWillResignActive();
    screens->handleApplicationDidEnterBackground();
    runtime_->runUntilIdle();
    runtime_->advance(2000s);
    screens->handleApplicationDidBecomeActive();
    runtime_->runUntilIdle();
  };
  auto storedSessions = [] {
    testing_support::RawDatabase raw(APMMeasurement::sharedInstance()->database()->databasePath(),
                                     testing_support::RawDatabase::Access::kReadOnly);
    return raw.scalar("SELECT count(*) FROM raw_events WHERE name = '_s'");
  };
  startNextSession();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  ASSERT_EQ(controller->persistedConfig()->sessionNumber(), 2);
  ASSERT_EQ(storedSessions(), "2");

  const std::string journal = controller->database()->databasePath() + "-shm";
  std::filesystem::create_directories(std::filesystem::path(journal) / "x");
  APMAnalytics::resetAnalyticsData();
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23209));
  EXPECT_TRUE(monitor_.logged(25037));
  std::filesystem::remove_all(journal);
  EXPECT_EQ(controller->persistedConfig()->sessionNumber(), 2);
  EXPECT_EQ(storedSessions(), "2");
  EXPECT_EQ(property("_sno"), 2);

  startNextSession();
  EXPECT_EQ(controller->persistedConfig()->sessionNumber(), 3);
  EXPECT_EQ(storedSessions(), "3");
  EXPECT_EQ(property("_sno"), 3);

  APMAnalytics::resetAnalyticsData();
  runtime_->runUntilIdle();
  EXPECT_EQ(controller->persistedConfig()->sessionNumber(), 1);
  EXPECT_EQ(storedSessions(), "1");
  EXPECT_EQ(property("_sno"), 1);
}

TEST_F(SessionsTest, OneSessionFollowsTheFirstSceneConnection) {
  configure();
  auto controller = APMMeasurement::sharedInstance();
  controller->setSessionTimeoutInterval(-5);
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(33001));
  EXPECT_EQ(controller->sessionReporter()->timeoutSessionInterval(), 0);
  // A timeout that is no number becomes 0 too, so sessions still end.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    controller->setSessionTimeoutInterval(1800);
    controller->setSessionTimeoutInterval(bad);
    runtime_->runUntilIdle();
    EXPECT_EQ(controller->sessionReporter()->timeoutSessionInterval(), 0);
  }
  sessions_.clear();
  onWorker([&] { controller->reportSessionStartWhenSceneWillConnectOnWorkerQueue(); });
  runtime_->advance(1s);
  EXPECT_TRUE(sessions_.empty());
  auto center = platform::NotificationCenter::defaultCenter();
  center->postNotificationName(platform::uikit::UISceneWillConnectNotification);
  runtime_->advance(1s);
  center->postNotificationName(platform::uikit::UISceneWillConnectNotification);
  runtime_->advance(1s);
  EXPECT_EQ(sessions_.size(), 1u);
}

}  // namespace
}  // namespace core_testing
