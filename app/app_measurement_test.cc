// The app with the measurement library installed: the launch configures the host, which starts
// the library with the bundle's app ID, and the app's analytics events reach the library's
// controller while usage data may be sent. Over a loopback collector, every event the app sends
// arrives from its own sender with its exact name and parameters, and none sent while usage data
// was off.
#include "app/app_measurement.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "app/brisqualen_analytics.h"
#include "app/main_folder_view_model.h"
#include "app/settings_view_model.h"
#include "app/user_settings.h"
#include "measurement/core/collector_test_support.h"
#include "measurement/core/core_test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/uikit/application.h"

namespace {

// Each test starts with fresh user defaults and settings, and a main bundle carrying the bundle
// identifier and the app ID that the started library is expected to report.
class AppMeasurementTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
    platform::BundleInfo::setMain(platform::BundleInfo(
        containerBundle_, {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)},
                           {"ZEZUVIZO_APP_ID", platform::Value("1:77:ios:vault")}}));
  }
  // Undoes the process-wide state that the test and install() leave behind: host configuration,
  // analytics sink, main bundle, settings and defaults.
  void TearDown() override {
    AppDelegate::setHostConfiguration({});
    AppAnalytics::setSink(nullptr);
    platform::BundleInfo::setMain(std::nullopt);
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  void allowUsageData(bool allowed) {
    auto s = UserSettings::shared();
    s->userDefaults()->setBool(allowed, s->sendUsageDataKey());
  }

  std::filesystem::path containerBundle_ = "/nonexistent-bundle";
  platform::uikit::ScopedApplication application_;
};

// Install comes first, so that the delegate's launch runs the host configuration and analytics go
// to the library.
TEST_F(AppMeasurementTest, TheLaunchStartsTheLibraryAndTheAppsEventsReachIt) {
  AppMeasurement::install();
  // Installing alone does not configure the host; only the delegate's launch runs the
  // configuration installed here.
  EXPECT_FALSE(VURApp::isDefaultAppConfigured());
  AppDelegate delegate;
  ASSERT_TRUE(delegate.applicationDidFinishLaunchingWithOptions({}));
  // Lets the work queued by the launch run before the shared instance is checked.
  runtime_->runUntilIdle();
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance()->appID(), "1:77:ios:vault");

  listen();
  allowUsageData(true);
  // The rating is given as a 64-bit integer, and the library is expected to see the same integer.
  AppAnalytics::logEventWithName("evaluated_app",
                                 AppAnalytics::Parameters{{"rating", platform::Value(int64_t{3})}});
  // From here events are dropped before they reach the sink, so only evaluated_app is expected.
  allowUsageData(false);
  AppAnalytics::logEventWithName("positive_review");
  runtime_->runUntilIdle();

  ASSERT_EQ(eventNames(), std::vector<std::string>{"evaluated_app"});
  // Events the app logs arrive with origin app.
  EXPECT_EQ(events_[0]->origin(), "app");
  EXPECT_EQ(events_[0]->parameters().at("rating").int64Value(), 3);
  // The recorder stays empty: a sink is set, and recording is not on in this fixture.
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty());
}

using namespace std::chrono_literals;

// Each test here runs against a collector that answers requests to /a with status 204, with the
// measurement library installed and launched once in SetUp.
class AppEventsAtTheCollectorTest : public core_testing::CollectorTest {
 protected:
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
    platform::BundleInfo::setMain(
        platform::BundleInfo("/nonexistent-bundle",
                             {{platform::kBundleIdentifierKey, platform::Value(kCollectorBundleID)},
                              {"ZEZUVIZO_APP_ID", platform::Value(kCollectorAppID)}}));
    // Set before install and launch, so the first uploads already get this reply.
    collector_->setReply("/a", testing_support::Reply(204));
    AppMeasurement::install();
    AppDelegate delegate;
    ASSERT_TRUE(delegate.applicationDidFinishLaunchingWithOptions({}));
    runtime_->runUntilIdle();
    ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  }
  void TearDown() override {
    AppDelegate::setHostConfiguration({});
    AppAnalytics::setSink(nullptr);
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  void allowUsageData(bool allowed) {
    auto s = UserSettings::shared();
    s->userDefaults()->setBool(allowed, s->sendUsageDataKey());
  }
  // Every event of the app's table, each from the code that sends it in the app.
  void sendEveryAppEvent() {
    BrisqualenAnalytics::logRating(3);
    MainFolderViewModel::handlePositiveReview({});
    MainFolderViewModel::handleNegativeReview({});
    SettingsViewModel().openDeveloperPage();
    runtime_->runUntilIdle();
    runtime_->advance(1s);
  }
  // Flattens the events of every uploaded bundle, in upload order.
  std::vector<core_testing::SeenEvent> receivedEvents() {
    std::vector<core_testing::SeenEvent> events;
    for (const auto& bundle : uploadedBundles()) {
      for (auto& event : eventsOf(bundle)) events.push_back(std::move(event));
    }
    return events;
  }

  platform::uikit::ScopedApplication application_;
};

TEST_F(AppEventsAtTheCollectorTest, EachEventArrivesAsSentAndNoneWhileUsageDataIsOff) {
  allowUsageData(true);
  // Three rounds: all events with usage data on, all again with it off, then one developer_tapped
  // with it on.
  sendEveryAppEvent();
  allowUsageData(false);
  sendEveryAppEvent();
  allowUsageData(true);
  SettingsViewModel().openDeveloperPage();
  ASSERT_TRUE(runFor(3h, [&] {
    size_t developer = 0;
    for (const auto& e : receivedEvents()) developer += e.name == "developer_tapped";
    // Two developer_tapped events mean the third round arrived and the second sent none. Empty
    // queues mean nothing still pending can change the counts below.
    return developer == 2 && queueAndRawEventsEmpty();
  }));

  // The app's own events come with origin "app" and only the parameters the app gave (those the
  // library adds start with "_"); a rating is an integer.
  using Own = std::map<std::string, core_testing::SeenValue>;
  // Own events keep their arrival order and the parameters the app gave; library maps each library
  // event name to its count.
  std::vector<std::pair<std::string, Own>> own;
  std::map<std::string, int> library;
  for (const auto& e : receivedEvents()) {
    auto origin = e.parameters.find("_o");
    // Every event must carry the origin parameter _o; library-added events carry auto and are only
    // counted by name.
    ASSERT_NE(origin, e.parameters.end()) << e.name;
    if (origin->second == core_testing::SeenValue(std::string("auto"))) {
      ++library[e.name];
      continue;
    }
    EXPECT_EQ(origin->second, core_testing::SeenValue(std::string("app"))) << e.name;
    Own params;
    for (const auto& [key, value] : e.parameters) {
      // Keeps only keys that do not start with an underscore, that is, the parameters the app
      // gave.
      if (key.rfind("_", 0) != 0) params.emplace(key, value);
    }
    own.emplace_back(e.name, std::move(params));
  }
  // In send order; nothing from the second round, sent while usage data was off, appears.
  EXPECT_EQ(own, (std::vector<std::pair<std::string, Own>>{
                     {"evaluated_app", {{"rating", core_testing::SeenValue(int64_t{3})}}},
                     {"positive_review", {}},
                     {"negative_review", {}},
                     {"developer_tapped", {}},
                     {"developer_tapped", {}},
                 }));
  // The library adds first open and the session start, once each.
  EXPECT_EQ(library["_f"], 1);
  EXPECT_EQ(library["_s"], 1);
}

// The stop's line says what was lost, item by item and by kind, and why, with the counts as the
// finish found them, and nothing when everything was saved.
TEST(AppMeasurementFinishTest, TheStopsLineSaysExactlyWhatWasLost) {
  using Finish = AppMeasurement::Finish;
  // Every non-empty line starts with this text.
  const char* kLead = "Analytics events logged in the last moments were not all saved: ";
  // Each case pairs a Finish with its exact line; a count of one uses the singular and was, any
  // other count the plural and were.
  const struct {
    Finish finish;
    std::string line;
  } cases[] = {
      {Finish{}, ""},
      {Finish{.lost = {.events = 1}}, absl::StrCat(kLead, "1 event was not stored.")},
      {Finish{.lost = {.events = 3, .userPropertyChanges = 1}},
       absl::StrCat(kLead, "3 events and 1 user property change were not stored.")},
      {Finish{.lost = {.conditionalUserPropertyChanges = 2, .onDeviceValues = 1}},
       absl::StrCat(kLead,
                    "2 conditional user property changes and 1 on-device value were not stored.")},
      {Finish{.startFailed = true, .lost = {.events = 2}},
       absl::StrCat(kLead, "the analytics library could not start, and 2 events were not stored.")},
      {Finish{.startFailed = true, .lost = {.userPropertyChanges = 1}},
       absl::StrCat(kLead,
                    "the analytics library could not start, and 1 user property change was not "
                    "stored.")},
      {Finish{.startFailed = true,
              .lost = {.events = 1, .userPropertyChanges = 2, .conditionalUserPropertyChanges = 1}},
       absl::StrCat(kLead,
                    "the analytics library could not start, and 1 event and 2 user property "
                    "changes and 1 conditional user property change were not stored.")},
      {Finish{.ranInTime = false, .lost = {.events = 1}},
       absl::StrCat(kLead, "1 event was not stored; saving them did not end within 10 s.")},
      {Finish{.ranInTime = false}, absl::StrCat(kLead, "saving them did not end within 10 s.")},
  };
  for (const auto& c : cases) {
    // allSaved() is true exactly when the expected line is empty.
    EXPECT_EQ(c.finish.allSaved(), c.line.empty());
    // Causes are joined by a semicolon. With ranInTime false and nothing lost, only the timing
    // cause appears, naming the 10 s bound given here.
    EXPECT_EQ(c.finish.describe(std::chrono::seconds(10)), c.line);
  }
}

}  // namespace
