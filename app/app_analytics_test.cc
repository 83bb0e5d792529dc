// The app's analytics calls: sent only while usage data may be sent, recorded and printed until the
// measurement library takes them.
#include "app/app_analytics.h"

#include "app/user_settings.h"
#include "gtest/gtest.h"
#include "platform/foundation/user_defaults.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"

namespace {

using Event = AppAnalytics::Event;

class AppAnalyticsTest : public testing_support::TempContainerTest {
 protected:
  void SetUp() override {
    // Fresh defaults and settings make each test a fresh install, where the first test shows that
    // sending is on. Recording is on only for the test's duration.
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
    AppAnalytics::setRecording(true);
  }
  void TearDown() override {
    // The sink goes first: the one set in the sink test captures a local vector by reference and
    // must not be called after that test ends.
    AppAnalytics::setSink(nullptr);
    AppAnalytics::setRecording(false);
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  void allowUsageData(bool allowed) {
    auto s = UserSettings::shared();
    s->userDefaults()->setBool(allowed, s->sendUsageDataKey());
  }
  platform::uikit::ScopedApplication app_;
};

// With no sink, each event is both kept and printed; parameters print inside braces as key =
// value, e.g. {rating = 3}.
TEST_F(AppAnalyticsTest, AFreshInstallSendsAndEachEventIsRecordedAndPrinted) {
  AppAnalytics::logEventWithName("positive_review");
  AppAnalytics::logEventWithName("evaluated_app", AppAnalytics::Parameters{{"rating", 3}});
  EXPECT_EQ(AppAnalytics::recordedEvents(),
            (std::vector<Event>{{"positive_review", std::nullopt},
                                {"evaluated_app", AppAnalytics::Parameters{{"rating", 3}}}}));
  EXPECT_EQ(app_.app()->consoleLines(),
            (std::vector<std::string>{"Analytics event: positive_review",
                                      "Analytics event: evaluated_app {rating = 3}"}));
}

TEST_F(AppAnalyticsTest, NothingIsSentWhileUsageDataIsOffAndSendingResumesWhenOn) {
  allowUsageData(false);
  AppAnalytics::logEventWithName("negative_review");
  // A dropped event reaches neither the recorder nor the console.
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty());
  EXPECT_TRUE(app_.app()->consoleLines().empty());
  allowUsageData(true);
  AppAnalytics::logEventWithName("negative_review");
  EXPECT_EQ(AppAnalytics::recordedEvents().size(), 1u);
}

// Outside a test that asks for it, nothing is kept: the app prints its events and forgets them.
TEST_F(AppAnalyticsTest, EventsAreKeptOnlyWhileATestRecords) {
  AppAnalytics::setRecording(false);
  for (int i = 0; i < 3; ++i) AppAnalytics::logEventWithName("positive_review");
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty());
  // Printing does not depend on recording: all three events still reach the console.
  EXPECT_EQ(app_.app()->consoleLines().size(), 3u);
  AppAnalytics::setRecording(true);
  AppAnalytics::logEventWithName("positive_review");
  EXPECT_EQ(AppAnalytics::recordedEvents().size(), 1u);
  AppAnalytics::setRecording(false);
  // Turning recording off also forgets the event kept a moment ago.
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty());
}

TEST_F(AppAnalyticsTest, ASinkTakesTheEventsInsteadOfTheRecorder) {
  std::vector<Event> sent;
  AppAnalytics::setSink([&](const std::string& name, const auto& parameters) {
    sent.push_back({name, parameters});
  });
  AppAnalytics::logEventWithName("developer_tapped");
  allowUsageData(false);
  AppAnalytics::logEventWithName("developer_tapped");
  // Only the first event arrives, because the setting dropped the second before the sink was
  // looked at. The recorder stays empty because a sink was set.
  EXPECT_EQ(sent, (std::vector<Event>{{"developer_tapped", std::nullopt}}));
  EXPECT_TRUE(AppAnalytics::recordedEvents().empty());
}

}  // namespace
