// Ad exposure on the manual clock: units counted across begins and ends, the one-second floor, the
// unit limit, screen changes that close and restart the intervals, time in the background left
// out, and reporting switched off.
#include "measurement/core/ad_exposure_reporter.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/session_reporter.h"
#include "measurement/storage/remote_config.h"
#include "platform/uikit/application.h"

namespace core_testing {
namespace {

using std::chrono::milliseconds;

// Each test runs on CoreTest's manual runtime. The observer collects only the two exposure events,
// and logged() turns them into short lines and clears them.
class AdExposureTest : public CoreTest {
 protected:
  platform::uikit::ScopedApplication application_;

  AdExposureTest() {
    // Keeps each _xu or _xa event in the order it is handled.
    APMMeasurement::setEventHandlingObserverForTesting([this](const APMEvent& event) {
      if (event.name() == "_xu" || event.name() == "_xa") exposures_.push_back(event.copy());
    });
    configure();
    // Taken after configure() so that the shared reporter is made on this test's runtime.
    reporter_ = APMAdExposureReporter::sharedInstance();
  }

  void pass(milliseconds d) {
    // Advancing the manual clock and then running every queue lets asynchronous begins and timers
    // act at the new time.
    runtime_->advance(d);
    runtime_->runUntilIdle();
  }
  // "_xu <unit> <ms>" and "_xa <ms>", in the order logged.
  std::vector<std::string> logged() {
    // Runs the queues first, so that an asynchronous begin or a queued log has reached the
    // observer.
    runtime_->runUntilIdle();
    std::vector<std::string> lines;
    for (const auto& e : exposures_) {
      std::string line = e->name();
      if (auto it = e->parameters().find("_ai"); it != e->parameters().end()) {
        absl::StrAppend(&line, " ", it->second.description());
      }
      absl::StrAppend(&line, " ", e->parameters().at("_xt").description());
      lines.push_back(line);
    }
    exposures_.clear();
    return lines;
  }

  std::shared_ptr<APMAdExposureReporter> reporter_;
  std::vector<std::shared_ptr<APMEvent>> exposures_;
};

TEST_F(AdExposureTest, UnitsAreCountedAndShortExposuresAreNotLogged) {
  reporter_->beginAdUnitExposure("banner");
  // Two begins count the unit twice, and the exposure is measured from the first begin.
  reporter_->beginAdUnitExposure("banner");
  pass(milliseconds(1500));
  // The first end only lowers the count to one, so nothing is logged yet.
  reporter_->endAdUnitExposure("banner");
  EXPECT_TRUE(logged().empty());
  pass(milliseconds(500));
  reporter_->endAdUnitExposure("banner");
  // The second end closes the unit after 1500 + 500 = 2000 ms, and the any-ad interval closes with
  // it.
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu banner 2000", "_xa 2000"}));

  // 0.9 s is under the floor; exactly 1.0 s is logged.
  reporter_->beginAdUnitExposure("short");
  pass(milliseconds(900));
  reporter_->endAdUnitExposure("short");
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(monitor_.logged(1009));
  EXPECT_TRUE(monitor_.logged(1006));
  // Exactly 1000 ms sits on the one-second floor and is logged.
  reporter_->beginAdUnitExposure("exact");
  pass(milliseconds(1000));
  reporter_->endAdUnitExposure("exact");
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu exact 1000", "_xa 1000"}));

  // Empty and unknown identifiers.
  reporter_->beginAdUnitExposure("");
  reporter_->endAdUnitExposure("");
  reporter_->endAdUnitExposure("never-begun");
  runtime_->runUntilIdle();
  for (int64_t code : {1000, 1003, 1004}) EXPECT_TRUE(monitor_.logged(code)) << code;
}

TEST_F(AdExposureTest, TheHundredAndFirstUnitIsIgnored) {
  // Indices 0 to 99 fill the 100-unit limit, so unit-100 is the one refused.
  for (int i = 0; i < 101; ++i) reporter_->beginAdUnitExposure("unit-" + std::to_string(i));
  runtime_->runUntilIdle();
  EXPECT_EQ(monitor_.count(1002), 1u);
  pass(milliseconds(2000));
  // Ending the refused unit finds it unknown.
  reporter_->endAdUnitExposure("unit-100");
  EXPECT_TRUE(monitor_.logged(1004));
  // Closing with empty parameters still logs each of the 100 counted units plus the any-ad
  // interval.
  reporter_->logExposureEventsWithScreenParameters({});
  std::vector<std::string> lines = logged();
  EXPECT_EQ(lines.size(), 101u);  // 100 units and one "_xa"
}

TEST_F(AdExposureTest, ScreenChangesCloseTheIntervalsWithTheLeftScreen) {
  std::shared_ptr<APMScreenViewReporter> screens = APMScreenViewReporter::sharedInstance();
  screens->trackScreenWithParameters(
      {{"screen_name", APMValue("Vault")}, {"screen_class", APMValue("MainFolderView")}}, 0);
  runtime_->runUntilIdle();
  reporter_->beginAdUnitExposure("a");
  reporter_->beginAdUnitExposure("b");
  pass(milliseconds(3000));
  // The change logs the intervals with the screen being left, so every event carries Vault.
  screens->trackScreenWithParameters(
      {{"screen_name", APMValue("Settings")}, {"screen_class", APMValue("SettingsView")}}, 0);
  runtime_->runUntilIdle();
  ASSERT_EQ(exposures_.size(), 3u);
  for (const auto& e : exposures_) {
    EXPECT_EQ(e->origin(), "am");
    EXPECT_EQ(e->parameters().at("_sn").description(), "Vault");
  }
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu a 3000", "_xu b 3000", "_xa 3000"}));

  // The units keep being shown, measured from the change.
  pass(milliseconds(1200));
  // Both intervals restarted at the change, so each end measures 1200 ms and the any-ad interval
  // matches.
  reporter_->endAdUnitExposure("a");
  reporter_->endAdUnitExposure("b");
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu a 1200", "_xu b 1200", "_xa 1200"}));
}

TEST_F(AdExposureTest, TimeInTheBackgroundIsNotCounted) {
  auto app = platform::uikit::UIApplication::shared();
  reporter_->beginAdUnitExposure("a");
  pass(milliseconds(2000));
  // Resigning active closes the 2000 ms already shown.
  app->setApplicationState(platform::uikit::UIApplicationState::kBackground);
  runtime_->runUntilIdle();
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu a 2000", "_xa 2000"}));
  pass(milliseconds(60000));
  // Becoming active restarts the start times, so the 60 s spent in the background are left out of
  // the next end.
  app->setApplicationState(platform::uikit::UIApplicationState::kActive);
  pass(milliseconds(1500));
  reporter_->endAdUnitExposure("a");
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu a 1500", "_xa 1500"}));
}

TEST_F(AdExposureTest, TheEngagementTimerClosesTheIntervalsWithTheCurrentScreen) {
  APMScreenViewReporter::sharedInstance()->trackScreenWithParameters(
      {{"screen_name", APMValue("Vault")}, {"screen_class", APMValue("MainFolderView")}}, 0);
  reporter_->beginAdUnitExposure("a");
  runtime_->runUntilIdle();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  ASSERT_TRUE(controller->sessionReporter()->isEngagementTimerScheduled());
  // The remote interval is in seconds, so multiplying by 1000 gives the pass in milliseconds; an
  // interval of 10 s would give 10000 ms.
  const auto interval = milliseconds(static_cast<int64_t>(
      controller->remoteConfigInstance()->sessionEventUserEngagementInterval() * 1000));
  pass(interval);
  // The timer logs the unit and the any-ad interval with the screen that is still current.
  ASSERT_EQ(exposures_.size(), 2u);
  for (const auto& e : exposures_) {
    EXPECT_EQ(e->parameters().at("_sn").description(), "Vault") << e->name();
  }
  const std::string ms = std::to_string(interval.count());
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu a " + ms, "_xa " + ms}));

  // The unit is still shown, measured from the timer.
  pass(milliseconds(1500));
  reporter_->endAdUnitExposure("a");
  EXPECT_EQ(logged(), (std::vector<std::string>{"_xu a 1500", "_xa 1500"}));
}

TEST_F(AdExposureTest, WhileTheAppIsNotActiveNothingIsLogged) {
  auto app = platform::uikit::UIApplication::shared();
  reporter_->beginAdUnitExposure("a");
  pass(milliseconds(2000));
  app->setApplicationState(platform::uikit::UIApplicationState::kBackground);
  runtime_->runUntilIdle();
  EXPECT_EQ(logged().size(), 2u);  // resigning active closed the intervals
  monitor_.clear();
  pass(milliseconds(3000));
  // The app never became active again, so ending the unit logs nothing.
  reporter_->endAdUnitExposure("a");
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(monitor_.logged(1011));
  EXPECT_TRUE(monitor_.logged(1010));
}

TEST_F(AdExposureTest, WithReportingOffNothingIsLoggedButUnitsAreStillCounted) {
  reporter_->setReportingEnabled(false);
  reporter_->beginAdUnitExposure("a");
  // Counting continues with reporting off, so the two begins need two ends.
  reporter_->beginAdUnitExposure("a");
  pass(milliseconds(2000));
  reporter_->endAdUnitExposure("a");
  reporter_->endAdUnitExposure("a");
  EXPECT_TRUE(logged().empty());
  EXPECT_TRUE(monitor_.logged(1007));
  EXPECT_TRUE(monitor_.logged(1005));
  reporter_->setReportingEnabled(true);
  // The second end above closed the unit: it is unknown now.
  reporter_->endAdUnitExposure("a");
  EXPECT_TRUE(monitor_.logged(1004));
}

}  // namespace
}  // namespace core_testing
