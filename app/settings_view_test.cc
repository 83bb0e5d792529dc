// The settings screen driven headless: the switches and what they store, the biometric check, the
// links out, and the change-password flow pushed from it.
#include "app/settings_view.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lazy_navigation_view.h"
#include "app/password_keychain.h"
#include "app/screen_test_util.h"
#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/ui/view.h"

namespace {

namespace ui = platform::ui;
using platform::auth::LABiometryType;
using platform::auth::LAErrorCode;
using platform::auth::LAPolicy;
using platform::auth::ScriptedBiometrics;

constexpr char kBiometricsSwitch[] = "biometrics-switch";
constexpr char kUsageSwitch[] = "usage-data-switch";

// The main folder screen's part: a link that builds the settings screen only when pushed.
struct SettingsOpener {
  ui::AnyView body() const {
    return ui::NavigationLink(LazyNavigationView{[] { return ui::AnyView(SettingsView()); }},
                              ui::Text("Open settings"));
  }
};

class SettingsTest : public ScreenTest {
 protected:
  void SetUp() override { PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum()); }
  void TearDown() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
  }

  void openSettings() {
    if (!scene()) show(ui::NavigationView(SettingsOpener{}).environmentObject(coordinator));
    ASSERT_OK(driver().tap("Open settings"));
    ASSERT_TRUE(driver().exists("Change Password")) << driver().outline();
  }
  // The stored value of a key, or nullopt when nothing is stored.
  std::optional<bool> stored(const std::string& key) {
    platform::Value v = defaults()->objectForKey(key);
    if (v.isNull()) return std::nullopt;
    return defaults()->boolForKey(key);
  }
  bool switchIsOn(const char* id) {
    auto node = driver().find(ui::byId(id));
    EXPECT_TRUE(node.ok()) << node.status();
    return node.ok() && (*node)->attr("isOn") == ui::AttrValue(true);
  }
  // A device with biometric hardware of `type`, usable or not.
  ScriptedBiometrics& device(LABiometryType type, bool usable = true) {
    biometrics_.emplace();
    biometrics_->setBiometryType(type);
    biometrics_->setBiometricsAvailable(usable);
    return *biometrics_;
  }

  std::optional<ScriptedBiometrics> biometrics_;
};

// This machine has no biometrics: no row, and nothing about biometrics is ever written.
TEST_F(SettingsTest, WithoutBiometricsThereIsNoRowAndNothingIsStored) {
  openSettings();
  EXPECT_FALSE(driver().exists(ui::byId(kBiometricsSwitch)));
  EXPECT_TRUE(driver().findAll(ui::byText("Unlock with ")).empty());
  EXPECT_OK(driver().toggle(ui::byId(kUsageSwitch)));
  EXPECT_OK(driver().tap("More apps"));
  EXPECT_OK(driver().back());
  openSettings();
  EXPECT_EQ(stored("USE_FACE_ID"), std::nullopt);
  std::vector<std::string> console = takeConsole();
  EXPECT_EQ(std::count(console.begin(), console.end(), "Fetched Face ID Data!"), 0);
}

TEST_F(SettingsTest, BiometricRowIsTitledAfterTheDevicesKind) {
  struct Case {
    LABiometryType type;
    bool usable;
    std::optional<std::string> title;  // nullopt: no row
  };
  const Case cases[] = {
      {LABiometryType::kNone, false, std::nullopt},
      {LABiometryType::kTouchID, true, "Unlock with Touch ID"},
      {LABiometryType::kFaceID, true, "Unlock with Face ID"},
      {LABiometryType::kFaceID, false, "Unlock with Face ID"},  // present but nothing enrolled
      {LABiometryType::kOpticID, true, "Unlock with "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::auth::name(c.type));
    device(c.type, c.usable);
    show(ui::NavigationView(SettingsOpener{}).environmentObject(coordinator));
    openSettings();
    EXPECT_EQ(driver().exists(ui::byId(kBiometricsSwitch)), c.title.has_value());
    if (c.title) {
      EXPECT_NE(driver().outline().find("Text \"" + *c.title + "\" font=system(17,medium,default)"),
                std::string::npos)
          << driver().outline();
    }
    std::vector<std::string> console = takeConsole();
    EXPECT_EQ(std::count(console.begin(), console.end(), "Fetched Face ID Data!"),
              c.usable ? 1 : 0);
  }
}

TEST_F(SettingsTest, BiometricsAreStoredOnOnlyAfterASuccessfulCheck) {
  ScriptedBiometrics& bio = device(LABiometryType::kFaceID);
  openSettings();
  ASSERT_FALSE(switchIsOn(kBiometricsSwitch));

  // Cancelled: the switch goes back off and false is stored.
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_EQ(bio.requestCount(), 1u);
  EXPECT_EQ(bio.request(0).policy, LAPolicy::kDeviceOwnerAuthenticationWithBiometrics);
  EXPECT_EQ(bio.request(0).reason, "Require biometric authentication to unlock the app.");
  EXPECT_TRUE(switchIsOn(kBiometricsSwitch));
  EXPECT_NE(stored("USE_FACE_ID"), true);
  bio.fail(0, LAErrorCode::kUserCancel);
  driver().runUntilIdle();
  EXPECT_FALSE(switchIsOn(kBiometricsSwitch));
  EXPECT_EQ(stored("USE_FACE_ID"), false);

  // Succeeded: true is stored.
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_EQ(bio.requestCount(), 2u);
  bio.succeed(1);
  driver().runUntilIdle();
  EXPECT_TRUE(switchIsOn(kBiometricsSwitch));
  EXPECT_EQ(stored("USE_FACE_ID"), true);
  // A second reply to the same check changes nothing.
  bio.fail(1, LAErrorCode::kSystemCancel);
  driver().runUntilIdle();
  EXPECT_TRUE(switchIsOn(kBiometricsSwitch));
  EXPECT_EQ(stored("USE_FACE_ID"), true);

  // Off again: stored at once, no check.
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  EXPECT_EQ(bio.requestCount(), 2u);
  EXPECT_EQ(stored("USE_FACE_ID"), false);
  // One context for the whole visit.
  EXPECT_EQ(bio.contextsMade(), 1u);
}

TEST_F(SettingsTest, StoredOnOpensSwitchedOnAndOffNeedsNoCheck) {
  ScriptedBiometrics& bio = device(LABiometryType::kTouchID);
  defaults()->setBool(true, "USE_FACE_ID");
  openSettings();
  EXPECT_TRUE(switchIsOn(kBiometricsSwitch));
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  EXPECT_FALSE(switchIsOn(kBiometricsSwitch));
  EXPECT_EQ(stored("USE_FACE_ID"), false);
  EXPECT_EQ(bio.requestCount(), 0u);
}

// A sensor with nothing enrolled (or locked out): no prompt, nothing stored, and the switch does
// not stay on over a stored off.
TEST_F(SettingsTest, UnusableBiometricsLeaveTheSwitchOff) {
  ScriptedBiometrics& bio = device(LABiometryType::kFaceID, /*usable=*/false);
  openSettings();
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  EXPECT_EQ(bio.requestCount(), 0u);
  EXPECT_FALSE(switchIsOn(kBiometricsSwitch));
  EXPECT_NE(stored("USE_FACE_ID"), true);
}

// Switching off while the check is still open withdraws it: its late success stores nothing.
TEST_F(SettingsTest, SwitchingOffWithdrawsAnOpenCheck) {
  ScriptedBiometrics& bio = device(LABiometryType::kFaceID);
  openSettings();
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  bio.succeed(0);
  driver().runUntilIdle();
  EXPECT_FALSE(switchIsOn(kBiometricsSwitch));
  EXPECT_EQ(stored("USE_FACE_ID"), false);

  // The same after leaving the screen.
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_OK(driver().back());
  bio.succeed(1);
  driver().runUntilIdle();
  EXPECT_EQ(stored("USE_FACE_ID"), false);
}

// A reply after the screen left: success still stores on, failure does nothing.
TEST_F(SettingsTest, AReplyAfterTheScreenLeftStoresOnlySuccess) {
  ScriptedBiometrics& bio = device(LABiometryType::kFaceID);
  openSettings();
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_OK(driver().back());
  bio.fail(0, LAErrorCode::kUserCancel);
  driver().runUntilIdle();
  EXPECT_NE(stored("USE_FACE_ID"), true);

  openSettings();
  // The switch shows what is stored, not what it showed when the screen was left.
  EXPECT_FALSE(switchIsOn(kBiometricsSwitch));
  ASSERT_OK(driver().toggle(ui::byId(kBiometricsSwitch)));
  ASSERT_OK(driver().back());
  bio.succeed(1);
  driver().runUntilIdle();
  EXPECT_EQ(stored("USE_FACE_ID"), true);
  openSettings();
  EXPECT_TRUE(switchIsOn(kBiometricsSwitch));
}

TEST_F(SettingsTest, UsageDataSwitchAndTheLinksOut) {
  openSettings();
  EXPECT_TRUE(switchIsOn(kUsageSwitch)) << "on by default";
  EXPECT_TRUE(driver().exists(
      "Marrow Vellum collects only anonymous data in order to improve the app usage."));
  takeConsole();

  // Allowed: "More apps" logs its event, then opens the store.
  ASSERT_OK(driver().tap("More apps"));
  EXPECT_EQ(takeEvents(), std::vector<AppAnalytics::Event>({{"developer_tapped", std::nullopt}}));
  takeConsole();

  ASSERT_OK(driver().toggle(ui::byId(kUsageSwitch)));
  EXPECT_EQ(takeConsole(), std::vector<std::string>({"Toggled: false"}));
  EXPECT_EQ(stored("SEND_USAGE_DATA"), false);

  // Not allowed: the store still opens, without the event.
  ASSERT_OK(driver().tap("More apps"));
  ASSERT_OK(driver().tap("See more"));
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(openedURLs(), std::vector<std::string>({
                              "itms-apps://apps.apple.com/developer/id1573826491",
                              "itms-apps://apps.apple.com/developer/id1573826491",
                              "https://quembrovian.com/privacy.html",
                          }));
  EXPECT_TRUE(driver().exists("Change Password")) << "the screen stays as it was";

  // A new visit reads the stored value.
  ASSERT_OK(driver().back());
  openSettings();
  EXPECT_FALSE(switchIsOn(kUsageSwitch));
  ASSERT_OK(driver().toggle(ui::byId(kUsageSwitch)));
  EXPECT_EQ(takeConsole(), std::vector<std::string>({"Toggled: true"}));
  EXPECT_EQ(stored("SEND_USAGE_DATA"), true);
}

TEST_F(SettingsTest, ChangePasswordPushesTheFlowAndReturnsWhenDone) {
  ASSERT_TRUE(PasswordKeychain::shared()->setPassword("old").ok());
  openSettings();
  auto enter = [&](const std::string& text) {
    ASSERT_OK(driver().type("Password", text));
    ASSERT_OK(driver().submit("Password"));
  };

  ASSERT_OK(driver().tap("Change Password"));
  EXPECT_TRUE(driver().exists("Enter the current password")) << driver().outline();
  enter("old");
  enter("new");
  enter("new");
  ASSERT_OK(driver().tap("Continue"));
  EXPECT_TRUE(driver().exists("More apps")) << driver().outline();
  EXPECT_TRUE(PasswordKeychain::shared()->isPasswordCorrect("new"));

  // Again, from the first step; the back button leaves the flow too.
  ASSERT_OK(driver().tap("Change Password"));
  EXPECT_TRUE(driver().exists("Enter the current password"));
  ASSERT_OK(driver().back());
  EXPECT_TRUE(driver().exists("More apps"));
  ASSERT_OK(driver().tap("Change Password"));
  EXPECT_TRUE(driver().exists("Enter the current password"));
}

TEST_F(SettingsTest, ListLooksAsDesigned) {
  openSettings();
  std::string shown = driver().outline();
  for (const char* expected : {
           "List listStyle=grouped",
           "Text \"Send usage data\" font=system(17,medium,default)",
           "font=system(13,regular,default)",
           "Text \"Change Password\" font=system(17,medium,default)",
           "Image chevron.right (system) font=system(14,semibold,default) "
           "foregroundColor=srgb(0.771,0.771,0.779)",
       }) {
    EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
  }
  const ui::Node& level = *driver().snapshot().layers.front().root->children.back();
  EXPECT_EQ(level.attr("title"), ui::AttrValue(std::string("Settings")));
  EXPECT_EQ(level.attr("titleDisplayMode"), ui::AttrValue(std::string("inline")));
}

}  // namespace
