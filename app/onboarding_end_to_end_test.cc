// The app end to end, headless, from the user's first start on: the introduction, the first
// password, the settings screen, the rating question over several launches, the star rating, and
// the usage events that all of it sends only while the user allows it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "app/app_analytics.h"
#include "app/app_run_test_util.h"
#include "app/main_folder_view_model.h"
#include "app/popup_coordinator.h"
#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/feedbacks/feedbacks_view.h"
#include "platform/ui/driver.h"
#include "platform/uikit/application.h"

namespace {

namespace ui = platform::ui;
namespace uikit = platform::uikit;
using Event = AppAnalytics::Event;

class OnboardingTest : public AppRunTest {
 protected:
  static constexpr char kSetPasswordTitle[] = "Set a password to lock the app";
  static constexpr char kLockTitle[] = "Enter the password to continue";
  static constexpr char kQuestion[] = "Enjoying Marrow Vellum?";
  static constexpr char kStorePage[] = "itms-apps://apps.apple.com/developer/id1573826491";
  static constexpr char kSupportMail[] =
      "mailto:support@marrowvellum.app?subject=Support%20Request%20for%20Marrow%20Vellum";

  bool stored(const char* key) { return UserSettings::shared()->userDefaults()->boolForKey(key); }
  bool isStored(const char* key) {
    return !UserSettings::shared()->userDefaults()->objectForKey(key).isNull();
  }
  int64_t counter() {
    return UserSettings::shared()->userDefaults()->integerForKey(
        MainFolderViewModel::kRelevantActionCountKey);
  }
  std::vector<Event> takeEvents() {
    std::vector<Event> events = AppAnalytics::recordedEvents();
    AppAnalytics::clearRecordedEvents();
    return events;
  }
  std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    for (const auto& opened : application().openedURLs()) urls.push_back(opened.url.string());
    return urls;
  }
  size_t presented() { return driver().scene()->presentationChain().size() - 1; }

  // First start up to the open vault.
  void firstStart(const std::string& password) {
    ASSERT_TRUE(driver().exists("Welcome to Marrow Vellum")) << driver().outline();
    for (const char* button : {"Continue", "Start", "Start"}) {
      ASSERT_OK(driver().tap(button));
      wait();
    }
    ASSERT_TRUE(driver().exists(kSetPasswordTitle)) << driver().outline();
    enter(password);
    enter(password);
    ASSERT_OK(driver().tap("Continue"));
    driver().settle();
    ASSERT_TRUE(driver().exists("No Files")) << driver().outline();
  }
  void openSettings() {
    ASSERT_OK(driver().tap(ui::byImage("settingsBtn")));
    ASSERT_TRUE(driver().exists("More apps")) << driver().outline();
  }
  // Turns the usage-data switch to `allowed` on the settings screen.
  void allowUsageData(bool allowed) {
    auto node = driver().find(ui::byId("usage-data-switch"));
    ASSERT_TRUE(node.ok()) << node.status();
    if (((*node)->attr("isOn") == ui::AttrValue(true)) != allowed) {
      ASSERT_OK(driver().toggle(ui::byId("usage-data-switch")));
    }
    ASSERT_EQ(stored("SEND_USAGE_DATA"), allowed);
  }
  // Unlocks after a launch (closing the rating question first when it is up).
  void unlock(const std::string& password) {
    ASSERT_TRUE(driver().exists(kLockTitle)) << driver().outline();
    enter(password);
    ASSERT_TRUE(driver().exists("No Files")) << driver().outline();
  }
};

TEST_F(OnboardingTest, FirstStartIntroductionPasswordAndSettingsWithoutBiometrics) {
  // Every press of the introduction gives a heavy impact.
  firstStart("pw");
  int impacts = 0;
  for (const auto& h : application().haptics()) {
    impacts += h == uikit::HapticEvent{"impact", "heavy", "impactOccurred"};
  }
  EXPECT_GE(impacts, 3);
  EXPECT_TRUE(stored("DID_SHOW_INTRO"));
  EXPECT_EQ(counter(), 0);

  // This machine has no biometrics: the settings screen offers no biometric switch, and nothing
  // about biometrics is ever stored.
  openSettings();
  EXPECT_FALSE(driver().exists(ui::byId("biometrics-switch")));
  EXPECT_TRUE(driver().findAll("Unlock with ").empty());

  // The maker's apps, with and without usage data.
  ASSERT_OK(driver().tap("More apps"));
  EXPECT_EQ(takeEvents(), std::vector<Event>({{"developer_tapped", std::nullopt}}));
  allowUsageData(false);
  ASSERT_OK(driver().tap("More apps"));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(openedURLs(), std::vector<std::string>({kStorePage, kStorePage}));

  // A new password through the settings screen; the vault keeps working with it.
  ASSERT_OK(driver().tap("Change Password"));
  enter("pw");
  enter("new pw");
  enter("new pw");
  ASSERT_OK(driver().tap("Continue"));
  EXPECT_TRUE(driver().exists("More apps")) << driver().outline();
  ASSERT_OK(driver().back());
  EXPECT_TRUE(driver().exists("No Files"));
  EXPECT_FALSE(isStored("USE_FACE_ID"));

  relaunch();
  EXPECT_FALSE(driver().exists("Welcome to Marrow Vellum")) << "shown once only";
  EXPECT_FALSE(driver().exists(kQuestion)) << "nothing over the lock screen";
  enter("new pw");
  wait();
  // The second count asks, once the vault is open.
  ASSERT_OK(driver().tap(feedbacks::FeedbacksView::kNegativeTitle));
  wait();
  ASSERT_TRUE(driver().exists("No Files")) << driver().outline();
  EXPECT_TRUE(takeEvents().empty());
  openSettings();
  EXPECT_EQ((*driver().find(ui::byId("usage-data-switch")))->attr("isOn"), ui::AttrValue(false));
  EXPECT_FALSE(isStored("USE_FACE_ID"));
}

// What the settings screen stores is what the lock screen of the next launch goes by.
TEST_F(OnboardingTest, BiometricUnlockSwitchedOnInSettingsOpensTheNextLaunch) {
  platform::auth::ScriptedBiometrics biometrics;
  biometrics.setBiometryType(platform::auth::LABiometryType::kFaceID);
  biometrics.setBiometricsAvailable(true);
  firstStart("pw");
  openSettings();
  ASSERT_TRUE(driver().exists("Unlock with Face ID")) << driver().outline();
  ASSERT_OK(driver().toggle(ui::byId("biometrics-switch")));
  ASSERT_EQ(biometrics.requestCount(), 1u);
  biometrics.succeed(0);
  driver().runUntilIdle();
  EXPECT_TRUE(stored("USE_FACE_ID"));
  EXPECT_EQ(biometrics.contextsMade(), 1u) << "one context for the visit";
  ASSERT_OK(driver().back());

  relaunch();
  wait();
  ASSERT_TRUE(driver().exists(kLockTitle));
  EXPECT_FALSE(driver().exists(kQuestion)) << "nothing over the lock screen";
  ASSERT_EQ(biometrics.requestCount(), 2u);
  EXPECT_EQ(biometrics.request(1).policy,
            platform::auth::LAPolicy::kDeviceOwnerAuthenticationWithBiometrics);
  biometrics.succeed(1);
  driver().runUntilIdle();
  // The second count asks, once the vault is open.
  wait();
  ASSERT_OK(driver().tap(feedbacks::FeedbacksView::kNegativeTitle));
  wait();
  EXPECT_TRUE(driver().exists("No Files")) << driver().outline();
}

// The rating question comes in the first launch whose appearance counts to 2 (the settings
// screen's return counts the first one), at most once, and its answers send their events only
// while usage data is allowed.
struct Answer {
  bool usageData;
  bool yes;
};

class RatingQuestionTest : public OnboardingTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(RatingQuestionTest, AskedOnceAcrossLaunches) {
  const Answer c = GetParam();
  firstStart("pw");
  openSettings();
  allowUsageData(c.usageData);
  ASSERT_OK(driver().back());  // the main screen appears again: the first count
  EXPECT_EQ(counter(), 1);
  EXPECT_EQ(presented(), 0u);

  relaunch();  // the second count asks, once the vault is open: never over the lock screen
  EXPECT_EQ(counter(), 2);
  EXPECT_FALSE(driver().exists(kQuestion)) << driver().outline();
  ASSERT_TRUE(driver().exists(kLockTitle)) << driver().outline();
  enter("pw");
  wait();
  ASSERT_TRUE(driver().exists(kQuestion)) << driver().outline();
  EXPECT_EQ(driver().snapshot().layers.back().statusBarStyle, "lightContent");
  EXPECT_TRUE(stored("DID_REQUEST"));
  ASSERT_OK(driver().tap(c.yes ? feedbacks::FeedbacksView::kPositiveTitle
                               : feedbacks::FeedbacksView::kNegativeTitle));
  wait();
  EXPECT_EQ(presented(), 0u);
  std::vector<Event> expected;
  if (c.usageData) expected.push_back({c.yes ? "positive_review" : "negative_review", {}});
  EXPECT_EQ(takeEvents(), expected);
  EXPECT_EQ(stored("ACHIEVED_SUCCESS"), c.yes);
  EXPECT_EQ(application().reviewRequests(), c.yes ? 1 : 0);
  EXPECT_EQ(openedURLs(),
            c.yes ? std::vector<std::string>{} : std::vector<std::string>{kSupportMail});

  // Later launches never ask again; after a yes, each asks the platform for a review instead.
  relaunch();
  EXPECT_FALSE(driver().exists(kQuestion));
  EXPECT_EQ(counter(), c.yes ? 2 : 3);
  EXPECT_EQ(application().reviewRequests(), c.yes ? 1 : 0);
  EXPECT_TRUE(takeEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, RatingQuestionTest,
                         ::testing::Values(Answer{true, true}, Answer{true, false},
                                           Answer{false, true}, Answer{false, false}),
                         [](const ::testing::TestParamInfo<Answer>& info) {
                           return absl::StrCat(
                               info.param.yes ? "Yes" : "No",
                               info.param.usageData ? "WithUsageData" : "WithoutUsageData");
                         });

// No flow of the app offers the star rating; presented through the app's coordinator it works
// over the running app.
TEST_F(OnboardingTest, StarRatingOverTheApp) {
  firstStart("pw");
  struct Case {
    bool usageData;
    int stars;
  };
  for (const Case& c : {Case{true, 3}, Case{false, 2}, Case{false, 5}, Case{true, 4}}) {
    SCOPED_TRACE(absl::StrCat(c.stars, " stars, usage data ", c.usageData));
    openSettings();
    allowUsageData(c.usageData);
    ASSERT_OK(driver().back());
    wait();
    UserSettings::shared()->userDefaults()->removeObjectForKey("ACHIEVED_SUCCESS");
    const int reviews = application().reviewRequests();
    takeEvents();

    app_->popupCoordinator->present(PopupKind::rating());
    wait();
    ASSERT_TRUE(driver().exists("Are you enjoying\nMarrow Vellum?")) << driver().outline();
    ASSERT_FALSE(driver().tap("SEND").ok());
    ASSERT_OK(driver().tap(ui::byId(absl::StrCat("star-", c.stars))));
    ASSERT_OK(driver().tap("SEND"));
    wait();
    EXPECT_EQ(presented(), 0u);
    std::vector<Event> expected;
    if (c.usageData) {
      expected.push_back({"evaluated_app", AppAnalytics::Parameters{{"rating", int64_t{c.stars}}}});
    }
    EXPECT_EQ(takeEvents(), expected);
    EXPECT_EQ(stored("ACHIEVED_SUCCESS"), c.stars >= 4);
    EXPECT_EQ(application().reviewRequests() - reviews, c.stars >= 4 ? 1 : 0);
  }
  // A good rating makes the next launch ask for a review on appearing.
  relaunch();
  EXPECT_EQ(application().reviewRequests(), 1);
  EXPECT_FALSE(driver().exists(kQuestion));
}

}  // namespace
