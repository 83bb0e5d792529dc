#include "measurement/data/screen_view_reporter.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "platform/dispatch/test_support.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view_controller.h"

namespace {

using platform::uikit::UIViewController;

class Named : public UIViewController {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

struct LoggedView {
  std::string origin;
  APMParameters parameters;
};

std::string textOf(const APMParameters& parameters, const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end() || it->second.stringValue() == nullptr) return "";
  return *it->second.stringValue();
}

class ScreenViewReporterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    APMScreenViewReporter::resetSharedInstanceForTesting();
    APMReporterHooks::setEventLogger([this](const std::string& origin, const std::string& name,
                                            const APMParameters& parameters,
                                            std::optional<double>) {
      if (name == "_vs") views_.push_back({origin, parameters});
    });
    reporter_ = APMScreenViewReporter::sharedInstance();
  }
  void TearDown() override {
    APMReporterHooks::reset();
    APMScreenViewReporter::resetSharedInstanceForTesting();
  }
  void show(const std::shared_ptr<UIViewController>& controller) {
    window_->setRootViewController(controller);
    window_->makeKeyAndVisible();
    runtime_->runUntilIdle();
  }
  void present(const std::shared_ptr<UIViewController>& on,
               const std::shared_ptr<UIViewController>& controller) {
    on->present(controller, false);
    runtime_->runUntilIdle();
  }

  platform::uikit::ScopedApplication application_;
  std::shared_ptr<platform::uikit::UIWindow> window_ =
      std::make_shared<platform::uikit::UIWindow>();
  std::shared_ptr<APMScreenViewReporter> reporter_;
  std::vector<LoggedView> views_;
};

TEST_F(ScreenViewReporterTest, NavigationThroughPresentedScreensLogsScreenViews) {
  auto vault = std::make_shared<Named>("Vault.VaultViewController");
  auto settings = std::make_shared<Named>("SettingsViewController");
  show(vault);
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].origin, "auto");
  EXPECT_EQ(textOf(views_[0].parameters, "_sc"), "VaultViewController") << "the short class name";
  EXPECT_EQ(views_[0].parameters.count("_pi"), 0u);
  const int64_t vaultID = views_[0].parameters.at("_si").int64Value();

  present(vault, settings);
  ASSERT_EQ(views_.size(), 2u);
  EXPECT_EQ(textOf(views_[1].parameters, "_sc"), "SettingsViewController");
  EXPECT_EQ(textOf(views_[1].parameters, "_pc"), "VaultViewController");
  EXPECT_EQ(views_[1].parameters.at("_pi").int64Value(), vaultID);
  EXPECT_EQ(views_[1].parameters.at("_si").int64Value(), vaultID + 1);
  EXPECT_EQ(textOf(reporter_->screenParameters(), "_sc"), "SettingsViewController");

  // Back to the vault: its own screen (same instance ID) is current again.
  settings->dismiss(false);
  runtime_->runUntilIdle();
  ASSERT_EQ(views_.size(), 3u);
  EXPECT_EQ(views_[2].parameters.at("_si").int64Value(), vaultID);
  EXPECT_EQ(textOf(views_[2].parameters, "_pc"), "SettingsViewController");

  // The same controller again is no new screen.
  reporter_->setCurrentViewController(vault);
  EXPECT_EQ(views_.size(), 3u);
}

TEST_F(ScreenViewReporterTest, PrivateFrameworkControllersAreNeverTracked) {
  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  present(vault, std::make_shared<Named>("UIKit._UIAlertShimController"));
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(textOf(reporter_->screenParameters(), "_sc"), "VaultViewController");
}

TEST_F(ScreenViewReporterTest, AppScreenViewEventsAndExplicitScreens) {
  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  views_.clear();
  reporter_->trackScreenWithParameters(
      {{"screen_name", platform::Value("Grid")}, {"extra", platform::Value(int64_t{4})}}, 1000.5);
  EXPECT_EQ(textOf(reporter_->screenParameters(), "_sn"), "Grid") << "current at once";
  runtime_->runUntilIdle();
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].origin, "app");
  EXPECT_EQ(textOf(views_[0].parameters, "_sn"), "Grid");
  EXPECT_EQ(textOf(views_[0].parameters, "_pc"), "VaultViewController");
  EXPECT_EQ(views_[0].parameters.count("screen_name"), 0u);
  EXPECT_EQ(views_[0].parameters.at("extra").int64Value(), 4);

  // setScreenName: a new screen on the top controller; the same name and class again is ignored.
  reporter_->setScreenName("Lock", std::nullopt);
  reporter_->setScreenName("Lock", std::nullopt);
  ASSERT_EQ(views_.size(), 2u);
  EXPECT_EQ(textOf(views_[1].parameters, "_sn"), "Lock");
  EXPECT_EQ(textOf(views_[1].parameters, "_sc"), "VaultViewController");
  EXPECT_EQ(textOf(views_[1].parameters, "_pn"), "Grid");

  // In the background after having been active: nothing is reported.
  reporter_->handleApplicationDidBecomeActive();
  runtime_->runUntilIdle();
  reporter_->handleApplicationDidEnterBackground();
  reporter_->trackScreenWithParameters({{"screen_name", platform::Value("Hidden")}}, 1001);
  runtime_->runUntilIdle();
  EXPECT_EQ(views_.size(), 2u);
  EXPECT_TRUE(reporter_->screenParameters().empty());
}

TEST_F(ScreenViewReporterTest, LongScreenClassIsCutBeforeItIsChecked) {
  auto controller = std::make_shared<Named>(std::string(600, 'A'));
  show(controller);
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(textOf(views_[0].parameters, "_sc").size(), 500u);
}

TEST(ScreenNames, ShortClassName) {
  const std::pair<const char*, const char*> rows[] = {
      {"App.Vault", "Vault"}, {"Vault", "Vault"}, {"App.", "App."}, {"a.b.C", "C"}, {"", ""}};
  for (const auto& [full, expected] : rows) EXPECT_EQ(APMShortClassName(full), expected) << full;
}

}  // namespace
