// The app with the measurement library installed: the launch configures the host, which starts
// the library with the bundle's app ID, and the app's analytics events reach the library's
// controller while usage data may be sent.
#include "app/app_measurement.h"

#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "app/user_settings.h"
#include "measurement/core/core_test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/uikit/application.h"

namespace {

class AppMeasurementTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
    platform::BundleInfo::setMain(platform::BundleInfo(
        containerBundle_, {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)},
                           {"ZEZUVIZO_APP_ID", platform::Value("1:77:ios:vault")}}));
  }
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

TEST_F(AppMeasurementTest, TheLaunchStartsTheLibraryAndTheAppsEventsReachIt) {
  AppMeasurement::install();
  EXPECT_FALSE(VURApp::isDefaultAppConfigured());
  AppDelegate delegate;
  ASSERT_TRUE(delegate.applicationDidFinishLaunchingWithOptions({}));
  runtime_->runUntilIdle();
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance()->appID(), "1:77:ios:vault");

  listen();
  allowUsageData(true);
  AppAnalytics::logEventWithName("evaluated_app",
                                 AppAnalytics::Parameters{{"rating", platform::Value(int64_t{3})}});
  allowUsageData(false);
  AppAnalytics::logEventWithName("positive_review");
  runtime_->runUntilIdle();

  ASSERT_EQ(eventNames(), std::vector<std::string>{"evaluated_app"});
  EXPECT_EQ(events_[0]->origin(), "app");
  EXPECT_EQ(events_[0]->parameters().at("rating").int64Value(), 3);
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty());
}

}  // namespace
