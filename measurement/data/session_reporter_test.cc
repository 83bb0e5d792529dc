#include "measurement/data/session_reporter.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view_controller.h"
#include "testing/temp_container.h"

namespace {

struct Logged {
  std::string origin, name;
  APMParameters parameters;
};

class SessionReporterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    APMScreenViewReporter::resetSharedInstanceForTesting();
    APMReporterHooks::setEventLogger([this](const std::string& origin, const std::string& name,
                                            const APMParameters& parameters,
                                            std::optional<double>) {
      events_.push_back({origin, name, parameters});
    });
    APMReporterHooks::setUserPropertySetter(
        [this](const std::string& name, std::optional<APMValue> value, const std::string&) {
          properties_.emplace_back(name, value);
        });
    config_ = APMPersistedConfig::initWithSuiteName("sessions.test");
    reporter_ = std::make_shared<APMSessionReporter>(config_);
    reporter_->setReportingEnabled(true);
    // A session is running: becoming active starts none.
    config_->setLastSessionActivityClockTime(reporter_->currentClockTime());
  }
  void TearDown() override {
    APMReporterHooks::reset();
    APMScreenViewReporter::resetSharedInstanceForTesting();
  }
  void advance(double seconds) {
    runtime_->advance(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  }
  static void setActive(bool active) {
    APMScreenViewReporter::sharedInstance()->setAppActive(active);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Logged& e : events_) out.push_back(e.name);
    return out;
  }

  testing_support::TempContainer container_;
  std::shared_ptr<APMPersistedConfig> config_;
  std::shared_ptr<APMSessionReporter> reporter_;
  std::vector<Logged> events_;
  std::vector<std::pair<std::string, std::optional<APMValue>>> properties_;
};

TEST_F(SessionReporterTest, SessionTimeoutBoundaryIsStrictAndAbsolute) {
  const double now = reporter_->currentClockTime();
  struct Row {
    double lastActivity;
    bool timedOut;
  };
  const Row rows[] = {{now - 1800, false}, {now - 1801, true}, {now + 1801, true}, {now, false}};
  for (const Row& row : rows) {
    config_->setLastSessionActivityClockTime(row.lastActivity);
    EXPECT_EQ(reporter_->hasReachedSessionTimeout(), row.timedOut) << row.lastActivity - now;
  }
  reporter_->setTimeoutSessionInterval(-5);
  EXPECT_EQ(reporter_->timeoutSessionInterval(), 0);
}

// A pending timeout that a damaged or older store holds as no duration is dropped: the default
// applies and sessions still end.
TEST_F(SessionReporterTest, APendingTimeoutThatIsNoDurationIsDropped) {
  const double defaultTimeout = APMSessionReporter(nullptr).timeoutSessionInterval();
  const platform::Value rows[] = {platform::Value(std::nan("")),
                                  platform::Value(std::numeric_limits<double>::infinity()),
                                  platform::Value(-3.0), platform::Value(int64_t{900})};
  for (const platform::Value& stored : rows) {
    SCOPED_TRACE(stored.description());
    config_->setSessionTimeoutValue(stored);
    APMSessionReporter reporter(config_);
    EXPECT_EQ(reporter.timeoutSessionInterval(), stored.isInt() ? 900 : defaultTimeout);
    EXPECT_FALSE(config_->sessionTimeoutValue().has_value()) << "taken once";
  }
}

TEST_F(SessionReporterTest, SessionStartNumbersSessionsAndSetsProperties) {
  config_->setSessionNumber(4);
  setActive(true);
  reporter_->logSessionStartEvent();
  ASSERT_EQ(names(), std::vector<std::string>{"_s"});
  EXPECT_EQ(events_[0].origin, "auto");
  EXPECT_EQ(events_[0].parameters.at("_sno").int64Value(), 5);
  EXPECT_EQ(config_->sessionNumber(), 5);
  ASSERT_EQ(properties_.size(), 2u);
  EXPECT_EQ(properties_[1].first, "_sno");

  // The number wraps at the top of its range instead of overflowing.
  config_->setSessionNumber(INT64_MAX);
  reporter_->updatePropertiesForNewSessionStart();
  EXPECT_EQ(config_->sessionNumber(), INT64_MIN);

  // Inactive: nothing is logged.
  setActive(false);
  events_.clear();
  reporter_->logSessionStartEvent();
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false), 0);
  EXPECT_TRUE(events_.empty());
}

// While a reset waits, no way of starting a session starts one; once it has ended, each does.
TEST_F(SessionReporterTest, NoSessionStartsWhileAResetWaits) {
  setActive(true);
  struct Start {
    const char* name;
    std::function<void()> start;
  };
  const std::vector<Start> starts = {
      {"session start event", [this] { reporter_->logSessionStartEvent(); }},
      {"timed-out start", [this] { reporter_->startNewSessionIfTimedOut(); }},
      {"becoming active", [this] { reporter_->handleAppDidBecomeActive(); }},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    config_->setSessionNumber(1);
    config_->setLastSessionActivityClockTime(0);  // long ago: the session has timed out
    auto pending = std::make_unique<APMPendingReset>();
    s.start();
    EXPECT_EQ(config_->sessionNumber(), 1);
    pending->end();
    s.start();
    EXPECT_EQ(config_->sessionNumber(), 2);
  }
}

TEST_F(SessionReporterTest, EngagementTimeOnTheManualClock) {
  setActive(true);
  reporter_->handleAppDidBecomeActive();
  EXPECT_TRUE(reporter_->isEngagementTimerScheduled());
  advance(12.345);
  APMScreen screen;
  screen.name = "Vault";
  screen.className = "VaultViewController";
  screen.instanceID = 77;
  reporter_->handleAppWillResignActiveWithScreen(screen);
  ASSERT_EQ(names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(events_[0].parameters.at("_et").int64Value(), 12345);
  ASSERT_NE(events_[0].parameters.at("_sn").stringValue(), nullptr);
  EXPECT_EQ(*events_[0].parameters.at("_sn").stringValue(), "Vault");
  EXPECT_EQ(events_[0].parameters.at("_si").int64Value(), 77);
  EXPECT_FALSE(reporter_->isEngagementTimerScheduled()) << "resigning cancels the timer";
  EXPECT_NEAR(config_->lastSessionActivityClockTime(), reporter_->currentClockTime(), 0.01);

  // Two hours without a report (the timer off meanwhile) are reported as one.
  events_.clear();
  reporter_->handleAppDidBecomeActive();
  reporter_->setReportingEnabled(false);
  EXPECT_FALSE(reporter_->isEngagementTimerScheduled());
  advance(7200);
  reporter_->setReportingEnabled(true);
  EXPECT_TRUE(reporter_->isEngagementTimerScheduled());
  EXPECT_EQ(reporter_->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false), 3600000);
  ASSERT_EQ(names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(events_[0].parameters.at("_et").int64Value(), 3600000);
}

TEST_F(SessionReporterTest, TimerReportsHourlyAndPostsNotification) {
  int fired = 0;
  auto center = platform::NotificationCenter::defaultCenter();
  auto token =
      center->addObserverForName(APMSessionReporter::kEngagementTimerDidFireNotification, nullptr,
                                 [&fired](const platform::Notification&) { ++fired; });
  setActive(true);
  reporter_->handleAppDidBecomeActive();
  advance(3599);
  EXPECT_EQ(fired, 0);
  advance(1);
  EXPECT_EQ(fired, 1);
  ASSERT_EQ(names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(events_[0].parameters.at("_et").int64Value(), 3600000);
  advance(3600);
  EXPECT_EQ(fired, 2) << "the report rearms the timer";
  center->removeObserver(token);
}

TEST_F(SessionReporterTest, ScreenChangeNeedsASecondOfEngagement) {
  setActive(true);
  reporter_->handleAppDidBecomeActive();
  APMScreen previous;
  previous.className = "ListViewController";
  previous.instanceID = 3;
  advance(0.5);
  reporter_->handleScreenDidChangeFromScreen(previous, APMScreen{});
  EXPECT_TRUE(events_.empty());
  advance(0.5);
  reporter_->handleScreenDidChangeFromScreen(std::nullopt, APMScreen{});
  EXPECT_TRUE(events_.empty()) << "no previous screen, no report";
  reporter_->handleScreenDidChangeFromScreen(previous, APMScreen{});
  ASSERT_EQ(names(), std::vector<std::string>{"_e"});
  EXPECT_EQ(events_[0].parameters.at("_et").int64Value(), 1000);
  EXPECT_EQ(events_[0].parameters.count("_fr"), 0u);
}

// Time that passes while an engagement report goes out belongs to the next report: reports
// restart the period as they read it, so back-to-back reports add up to all the time there was.
TEST_F(SessionReporterTest, TimeWhileAReportGoesOutIsCountedByTheNext) {
  setActive(true);
  reporter_->handleAppDidBecomeActive();
  std::vector<int64_t> reported;
  APMReporterHooks::setEventLogger([&](const std::string&, const std::string& name,
                                       const APMParameters& parameters, std::optional<double>) {
    if (name != "_e") return;
    reported.push_back(parameters.at("_et").int64Value());
    runtime_->manualClock()->advance(std::chrono::milliseconds(1500));  // a slow road
  });
  advance(2);
  reporter_->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false);
  advance(1);
  reporter_->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false);
  reporter_->logEngagementEventAndReturnTimeWithScreen(std::nullopt, false);
  EXPECT_EQ(reported, (std::vector<int64_t>{2000, 2500, 1500}));
}

TEST_F(SessionReporterTest, BecomingActiveAfterTimeoutStartsASession) {
  config_->setLastSessionActivityClockTime(reporter_->currentClockTime() - 4000);
  setActive(true);
  reporter_->handleAppDidBecomeActive();
  ASSERT_EQ(names(), std::vector<std::string>{"_s"});
  // The properties were cleared first, then set.
  ASSERT_EQ(properties_.size(), 4u);
  EXPECT_FALSE(properties_[0].second.has_value());
  EXPECT_TRUE(properties_[3].second.has_value());
  events_.clear();
  reporter_->handleAppDidBecomeActive();
  EXPECT_TRUE(events_.empty()) << "the session is still alive";
}

// A reporter that a wipe-out replaced starts no session, however timed out the state it shares:
// the new reporter starts the data's one session.
TEST_F(SessionReporterTest, AReplacedReporterStartsNoSession) {
  config_->setLastSessionActivityClockTime(reporter_->currentClockTime() - 4000);
  const int64_t number = config_->sessionNumber();
  auto replacement = std::make_shared<APMSessionReporter>(config_);
  APMReporterHooks::setSessionReporter(replacement);
  EXPECT_FALSE(reporter_->startNewSessionIfTimedOut());
  EXPECT_EQ(config_->sessionNumber(), number);
  EXPECT_TRUE(replacement->startNewSessionIfTimedOut());
  EXPECT_EQ(config_->sessionNumber(), number + 1);
  // Without a reporter installed (none replaced it), a reporter starts its own.
  APMReporterHooks::setSessionReporter(nullptr);
  config_->setLastSessionActivityClockTime(reporter_->currentClockTime() - 4000);
  EXPECT_TRUE(reporter_->startNewSessionIfTimedOut());
}

// The engagement flags of the remote configuration in force (efficient reporting, redundant
// engagement removal), through a configuration stored in a real database.
class EngagementFlagsTest : public SessionReporterTest {
 protected:
  void TearDown() override {
    APMMeasurementState::shared().reset();
    SessionReporterTest::TearDown();
  }
  void setFlags(bool efficient, bool removeRedundant) {
    platform::Error error;
    database_ = APMDatabase::initWithDatabaseName(APMDatabase::kDatabaseName, config_, &error);
    ASSERT_NE(database_, nullptr) << error.description();
    auto remote = storage_test::remoteConfigWithSettings(
        database_, config_,
        {{"measurement.collection.efficient_engagement_reporting_enabled", efficient ? "1" : "0"},
         {"measurement.collection.redundant_engagement_removal_enabled",
          removeRedundant ? "1" : "0"}});
    ASSERT_NE(remote, nullptr);
    ASSERT_EQ(remote->efficientEngagementReportingEnabled(), efficient);
    ASSERT_EQ(remote->redundantEngagementRemovalEnabled(), removeRedundant);
    APMMeasurementState::shared().setRemoteConfig(remote);
  }
  // "_et" and "_fr" (0 when absent) of each event since the last call.
  std::vector<std::pair<int64_t, int64_t>> reports() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const Logged& e : events_) {
      EXPECT_EQ(e.name, "_e");
      auto fr = e.parameters.find("_fr");
      out.emplace_back(e.parameters.at("_et").int64Value(),
                       fr == e.parameters.end() ? 0 : fr->second.int64Value());
    }
    events_.clear();
    return out;
  }

  std::shared_ptr<APMDatabase> database_;
};

using Reports = std::vector<std::pair<int64_t, int64_t>>;

// A screen change after 5 s, then 3 s more before the app resigns, then a screen view cutting
// the free-ride period after 2 s and a resign 1 s later. With efficient reporting the screen
// change's report is marked redundant ("_fr" 1) and does not restart the free-ride period, so the
// resign covers all 8 s; removing redundant reports leaves the screen change silent; the free-ride
// cut (a screen view's "_et") answers only with efficient reporting, and restarts the period.
TEST_F(EngagementFlagsTest, EfficientReportingAndRedundantRemovalTable) {
  struct Row {
    const char* what;
    bool efficient, removeRedundant;
    Reports onScreenChange, onResign;
    int64_t cut;
    Reports afterCut;
  } rows[] = {
      {"plain", false, false, {{5000, 0}}, {{3000, 0}}, 0, {{3000, 0}}},
      {"efficient", true, false, {{5000, 1}}, {{8000, 0}}, 2000, {{1000, 0}}},
      {"efficient without redundant reports", true, true, {}, {{8000, 0}}, 2000, {{1000, 0}}},
      {"redundant removal alone changes nothing",
       false,
       true,
       {{5000, 0}},
       {{3000, 0}},
       0,
       {{3000, 0}}},
  };
  APMScreen previous;
  previous.className = "ListViewController";
  previous.instanceID = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    setFlags(row.efficient, row.removeRedundant);
    setActive(true);
    reporter_->handleAppDidBecomeActive();
    events_.clear();
    advance(5);
    reporter_->handleScreenDidChangeFromScreen(previous, APMScreen{});
    EXPECT_EQ(reports(), row.onScreenChange);
    advance(3);
    reporter_->handleAppWillResignActiveWithScreen(previous);
    EXPECT_EQ(reports(), row.onResign);

    reporter_->handleAppDidBecomeActive();
    advance(2);
    EXPECT_EQ(reporter_->cutFreerideEngagementTimeMillis(), row.cut);
    advance(1);
    reporter_->handleAppWillResignActiveWithScreen(previous);
    EXPECT_EQ(reports(), row.afterCut);
    APMMeasurementState::shared().reset();
    database_.reset();
  }
}

class EngagementTestController : public platform::uikit::UIViewController {
 public:
  explicit EngagementTestController(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

// Screen views take the free-ride time with efficient reporting: the screen change's redundant
// "_e" and then the "_vs", whose "_et" cuts the period, so the next screen view carries only the
// time since. Without efficient reporting a screen view carries no "_et".
TEST_F(EngagementFlagsTest, ScreenViewsCarryTheFreeRideTime) {
  platform::uikit::ScopedApplication application;
  APMMeasurementState::shared().setHasSharedInstance(true);
  APMReporterHooks::setSessionReporter(reporter_);
  for (const bool efficient : {true, false}) {
    SCOPED_TRACE(efficient ? "efficient" : "plain");
    setFlags(efficient, false);
    APMScreenViewReporter::resetSharedInstanceForTesting();
    APMScreenViewReporter::sharedInstance();
    reporter_->handleAppDidBecomeActive();
    auto window = std::make_shared<platform::uikit::UIWindow>();
    auto vault = std::make_shared<EngagementTestController>("VaultViewController");
    window->setRootViewController(vault);
    window->makeKeyAndVisible();
    runtime_->runUntilIdle();
    events_.clear();

    advance(5);
    vault->present(std::make_shared<EngagementTestController>("SettingsViewController"), false);
    runtime_->runUntilIdle();
    advance(0.5);
    vault->dismiss(false);
    runtime_->runUntilIdle();
    std::vector<std::string> seen;
    for (const Logged& e : events_) {
      auto et = e.parameters.find("_et");
      auto fr = e.parameters.find("_fr");
      seen.push_back(e.name +
                     (et == e.parameters.end() ? "" : absl::StrCat(" ", et->second.description())) +
                     (fr == e.parameters.end() ? "" : " fr"));
    }
    events_.clear();
    if (efficient) {
      EXPECT_EQ(seen, (std::vector<std::string>{"_e 5000 fr", "_vs 5000", "_vs 500"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"_e 5000", "_vs", "_vs"}));
    }
    platform::uikit::UIApplication::shared()->removeWindow(window);
    APMMeasurementState::shared().setRemoteConfig(nullptr);
    database_.reset();
  }
}

}  // namespace
