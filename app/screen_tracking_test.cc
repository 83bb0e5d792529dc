// The vault's own screens, navigated headlessly with the measurement library running: every screen
// the user comes to is reported as a screen view ("_vs") with its class and instance, and the one
// before it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "app/app_measurement.h"
#include "app/marrowvellum_app.h"
#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "measurement/core/core_test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/driver.h"
#include "platform/uikit/application.h"

namespace screen_tracking_test {
namespace {

class ScreenTrackingTest : public core_testing::CoreTest {
 protected:
  void SetUp() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum());
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
    platform::BundleInfo::setMain(platform::BundleInfo(
        "/nonexistent-bundle",
        {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)},
         {"ZEZUVIZO_APP_ID", platform::Value("1:77:ios:vault")}}));
    AppMeasurement::install();
    listen();
    app_ = MarrowvellumApp::make();
    driver_ = std::make_unique<platform::ui::Driver>(runtime_, app_->launch());
    driver_->settle();
  }
  void TearDown() override {
    driver_.reset();
    app_.reset();
    runtime_->runUntilIdle();
    AppDelegate::setHostConfiguration({});
    AppAnalytics::setSink(nullptr);
    platform::BundleInfo::setMain(std::nullopt);
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
  }

  platform::ui::Driver& driver() { return *driver_; }
  void wait() {
    driver().advance(std::chrono::milliseconds(500));
    driver().settle();
  }
  void enter(const std::string& text) {
    ASSERT_OK(driver().clear("Password"));
    ASSERT_OK(driver().type("Password", text));
    ASSERT_OK(driver().submit("Password"));
  }
  // The screen views since the last call (and the last engagement event among the events).
  std::vector<std::shared_ptr<APMEvent>> takeScreenViews() {
    runtime_->runUntilIdle();
    std::vector<std::shared_ptr<APMEvent>> out;
    for (const auto& e : events_) {
      if (e->name() == "_vs") out.push_back(e);
      if (e->name() == "_e") engagement_ = e;
    }
    events_.clear();
    return out;
  }
  static std::string text(const std::shared_ptr<APMEvent>& event, const std::string& name) {
    auto it = event->parameters().find(name);
    if (it == event->parameters().end() || !it->second.isString()) return "";
    return *it->second.stringValue();
  }
  static int64_t number(const std::shared_ptr<APMEvent>& event, const std::string& name) {
    auto it = event->parameters().find(name);
    EXPECT_NE(it, event->parameters().end()) << name;
    return it == event->parameters().end() ? 0 : it->second.int64Value();
  }

  platform::uikit::ScopedApplication application_;
  std::shared_ptr<MarrowvellumApp> app_;
  std::unique_ptr<platform::ui::Driver> driver_;
  std::shared_ptr<APMEvent> engagement_;
};

// The vault's windows show their screens as hosting controllers: the root (the folder, with the
// password screens drawn over it), the introduction's popup, and the sheets of the import menu.
// Pushes inside the navigation view stay within the root's controller.
TEST_F(ScreenTrackingTest, FirstStartReportsEveryScreenTheUserComesTo) {
  // The root appears at launch, before the library has started, and the introduction opens over
  // it.
  std::vector<std::shared_ptr<APMEvent>> views = takeScreenViews();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]->origin(), "auto");
  EXPECT_EQ(text(views[0], "_sc"), "UIHostingController");
  EXPECT_EQ(views[0]->parameters().count("_pc"), 0u);
  const int64_t root = number(views[0], "_si");
  EXPECT_EQ(text(views[1], "_sc"), "CustomHost");
  EXPECT_EQ(text(views[1], "_pc"), "UIHostingController");
  EXPECT_EQ(number(views[1], "_pi"), root);
  const int64_t intro = number(views[1], "_si");
  EXPECT_NE(root, intro);

  ASSERT_TRUE(driver().exists("Welcome to Marrow Vellum")) << driver().outline();
  for (const char* button : {"Continue", "Start", "Start"}) {
    ASSERT_OK(driver().tap(button));
    wait();
  }
  // Back on the root: the same screen instance as before, after the introduction.
  views = takeScreenViews();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(text(views[0], "_sc"), "UIHostingController");
  EXPECT_EQ(number(views[0], "_si"), root);
  EXPECT_EQ(text(views[0], "_pc"), "CustomHost");
  EXPECT_EQ(number(views[0], "_pi"), intro);
  // The time spent on the introduction went with the screen left.
  ASSERT_NE(engagement_, nullptr);
  EXPECT_EQ(number(engagement_, "_si"), intro);
  EXPECT_GT(number(engagement_, "_et"), 0);

  // The password screens are drawn in the root's own tree: no new screen.
  enter("pw");
  enter("pw");
  ASSERT_OK(driver().tap("Continue"));
  driver().settle();
  ASSERT_TRUE(driver().exists("No Files")) << driver().outline();
  EXPECT_TRUE(takeScreenViews().empty());

  // The import menu and then the file picker, each a sheet of its own; cancelling comes back.
  ASSERT_OK(driver().tap(platform::ui::byId("import")));
  driver().settle();
  ASSERT_OK(driver().tap("Files"));
  wait();
  views = takeScreenViews();
  ASSERT_EQ(views.size(), 3u);
  const int64_t menu = number(views[0], "_si");
  EXPECT_EQ(number(views[0], "_pi"), root);
  EXPECT_EQ(number(views[1], "_si"), root);
  EXPECT_EQ(number(views[1], "_pi"), menu);
  const int64_t picker = number(views[2], "_si");
  EXPECT_EQ(number(views[2], "_pi"), root);
  EXPECT_NE(picker, menu);
  EXPECT_NE(picker, root);
  ASSERT_OK(driver().perform("UIDocumentPickerViewController", "cancel"));
  wait();
  views = takeScreenViews();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(number(views[0], "_si"), root);
  EXPECT_EQ(number(views[0], "_pi"), picker);

  // The settings screen is pushed inside the root's navigation view.
  ASSERT_OK(driver().tap(platform::ui::byImage("settingsBtn")));
  wait();
  ASSERT_TRUE(driver().exists("More apps")) << driver().outline();
  EXPECT_TRUE(takeScreenViews().empty());
}

}  // namespace
}  // namespace screen_tracking_test
