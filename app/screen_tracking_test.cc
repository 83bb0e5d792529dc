// The vault's own screens, navigated headlessly with the measurement library running: every screen
// the user comes to is reported as a screen view ("_vs") with its class and instance, and the one
// before it; the time spent on a screen goes with it ("_e"), and so does the exposure of an ad
// shown on it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "app/app_analytics.h"
#include "app/app_delegate.h"
#include "app/app_measurement.h"
#include "app/marrowvellum_app.h"
#include "app/password_keychain.h"
#include "app/user_settings.h"
#include "measurement/core/ad_exposure_reporter.h"
#include "measurement/core/core_test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/user_defaults.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/ui/driver.h"
#include "platform/ui/ui_test_util.h"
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
    beforeLaunch();
    AppMeasurement::install();
    listen();
    APMMeasurement::setEventHandlingObserverForTesting([this](const APMEvent& event) {
      if (event.name() == "_xu" || event.name() == "_xa") exposures_.push_back(event.copy());
    });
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

  // Runs before the library and the app are made (to leave what an earlier run left).
  virtual void beforeLaunch() {}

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
  std::vector<std::shared_ptr<APMEvent>> exposures_;
};

// The vault's windows show their screens as hosting controllers: the root (the folder, with the
// password screens drawn over it), the introduction's popup, and the sheets of the import menu.
// Each level of the root's navigation view is a controller of its own, named after its screen.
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
  // Back under the introduction: the first level of the root's navigation view.
  views = takeScreenViews();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(text(views[0], "_sc"), "MainFolderView");
  const int64_t folder = number(views[0], "_si");
  EXPECT_NE(folder, root);
  EXPECT_NE(folder, intro);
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
  EXPECT_EQ(number(views[0], "_pi"), folder);
  EXPECT_EQ(number(views[1], "_si"), folder);
  EXPECT_EQ(number(views[1], "_pi"), menu);
  const int64_t picker = number(views[2], "_si");
  EXPECT_EQ(number(views[2], "_pi"), folder);
  EXPECT_NE(picker, menu);
  EXPECT_NE(picker, folder);
  ASSERT_OK(driver().perform("UIDocumentPickerViewController", "cancel"));
  wait();
  views = takeScreenViews();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(number(views[0], "_si"), folder);
  EXPECT_EQ(number(views[0], "_pi"), picker);
}

// Pushed screens are screens of their own: main folder -> settings -> change password, and back.
TEST_F(ScreenTrackingTest, PushedScreensAndBackAreScreenViewsOfTheirOwn) {
  for (const char* button : {"Continue", "Start", "Start"}) {
    ASSERT_OK(driver().tap(button));
    wait();
  }
  enter("pw");
  enter("pw");
  ASSERT_OK(driver().tap("Continue"));
  driver().settle();
  std::vector<std::shared_ptr<APMEvent>> views = takeScreenViews();
  ASSERT_FALSE(views.empty());
  ASSERT_EQ(text(views.back(), "_sc"), "MainFolderView");
  const int64_t folder = number(views.back(), "_si");

  // An ad shown on the folder: leaving the folder closes its exposure with the folder's screen.
  APMAdExposureReporter::sharedInstance()->beginAdUnitExposure("banner");
  driver().advance(std::chrono::seconds(3));

  struct Step {
    const char* what;
    std::function<absl::Status()> act;
    const char* screenClass;
    const char* previousClass;
  };
  const Step steps[] = {
      {"open settings", [&] { return driver().tap(platform::ui::byImage("settingsBtn")); },
       "SettingsView", "MainFolderView"},
      {"change password", [&] { return driver().tap("Change Password"); }, "SetPasswordView",
       "SettingsView"},
      {"back to settings", [&] { return driver().back(); }, "SettingsView", "SetPasswordView"},
      {"back to the folder", [&] { return driver().back(); }, "MainFolderView", "SettingsView"},
  };
  std::map<std::string, int64_t> instances{{"MainFolderView", folder}};
  int64_t left = folder;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    engagement_.reset();
    ASSERT_OK(step.act());
    wait();
    views = takeScreenViews();
    ASSERT_EQ(views.size(), 1u) << driver().outline();
    EXPECT_EQ(views[0]->origin(), "auto");
    EXPECT_EQ(text(views[0], "_sc"), step.screenClass);
    EXPECT_EQ(text(views[0], "_pc"), step.previousClass);
    EXPECT_EQ(number(views[0], "_pi"), left);
    const int64_t shown = number(views[0], "_si");
    // A screen come back to keeps its instance; a new one gets a new one.
    auto [it, isNew] = instances.emplace(step.screenClass, shown);
    EXPECT_EQ(shown, it->second);
    if (isNew) {
      EXPECT_NE(shown, left);
    }
    // The time spent on the screen left went with it.
    ASSERT_NE(engagement_, nullptr);
    EXPECT_EQ(number(engagement_, "_si"), left);
    EXPECT_GE(number(engagement_, "_et"), 1000);
    left = shown;
    driver().advance(std::chrono::seconds(2));
  }
  EXPECT_EQ(left, folder);

  // The banner's time on the folder was logged when the folder was left (the end of the push),
  // with the folder's screen.
  runtime_->runUntilIdle();
  const int64_t shownFor = 3000 + std::chrono::duration_cast<std::chrono::milliseconds>(
                                      platform::uikit::kTransitionDuration)
                                      .count();
  ASSERT_GE(exposures_.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(exposures_[i]->origin(), "am");
    EXPECT_EQ(exposures_[i]->parameters().at("_sc").description(), "MainFolderView");
    EXPECT_EQ(exposures_[i]->parameters().at("_si").int64Value(), folder);
    EXPECT_EQ(exposures_[i]->parameters().at("_xt").int64Value(), shownFor);
  }
  EXPECT_EQ(exposures_[0]->name(), "_xu");
  EXPECT_EQ(exposures_[1]->name(), "_xa");
}

// A vault that already holds a photo from an earlier run.
class VaultScreensTest : public ScreenTrackingTest {
 protected:
  void beforeLaunch() override {
    namespace samples = platform::thumbnails::samples;
    const std::filesystem::path vault = platform::storage::FileSystem::shared()->outputsPath();
    std::filesystem::create_directories(vault);
    samples::writeFile(vault / "photo.jpg", samples::sampleJpeg(64, 48));
  }

  // The screen views since the last call, each as "class#n <- class#m: keys" (the screen and the
  // one before it, then every parameter name in order). #n numbers the screen instances in the
  // order this test first saw them, so a screen come back to shows its earlier number.
  std::vector<std::string> trail() {
    std::vector<std::string> out;
    for (const auto& view : takeScreenViews()) {
      EXPECT_EQ(view->origin(), "auto");
      const APMParameters& p = view->parameters();
      std::string line = text(view, "_sc") + label(number(view, "_si"));
      if (p.contains("_pi")) line += " <- " + text(view, "_pc") + label(number(view, "_pi"));
      line += ":";
      for (const auto& [name, value] : p) line += " " + name;
      out.push_back(line);
    }
    return out;
  }
  std::string label(int64_t instanceID) {
    auto [it, added] = labels_.emplace(instanceID, labels_.size() + 1);
    return absl::StrCat("#", it->second);
  }
  // The instance ID behind a label of trail().
  int64_t instance(size_t labelNumber) {
    for (const auto& [id, n] : labels_) {
      if (n == labelNumber) return id;
    }
    ADD_FAILURE() << "no screen #" << labelNumber;
    return 0;
  }
  // The ad exposures logged since the last call, as "name class#n xt".
  std::vector<std::string> takeExposures() {
    runtime_->runUntilIdle();
    std::vector<std::string> out;
    for (const auto& e : exposures_) {
      const APMParameters& p = e->parameters();
      EXPECT_EQ(e->origin(), "am");
      out.push_back(e->name() + " " + p.at("_sc").description() + label(p.at("_si").int64Value()) +
                    " " + std::to_string(p.at("_xt").int64Value()));
    }
    exposures_.clear();
    return out;
  }

  std::map<int64_t, size_t> labels_;
};

using Trail = std::vector<std::string>;

// The user's road through the vault's own screens: the first start, the password, the file list,
// a preview and back, settings and back, a preview left by going to the home screen, and the
// unlock on coming back. Each screen view carries its screen's class and instance, the screen
// before it, and the time spent there once there is one; the drawn-over password screens are no
// screens of their own. An ad shown on the list is measured per screen it was shown on.
TEST_F(VaultScreensTest, TheVaultsOwnScreensInOrderWithTheirParameters) {
  EXPECT_EQ(trail(), (Trail{"UIHostingController#1: _o _sc _si",
                            "CustomHost#2 <- UIHostingController#1: _o _pc _pi _sc _si"}));
  for (const char* button : {"Continue", "Start", "Start"}) {
    ASSERT_OK(driver().tap(button));
    wait();
  }
  EXPECT_EQ(trail(), (Trail{"MainFolderView#3 <- CustomHost#2: _o _pc _pi _sc _si"}));

  // Set the password: drawn in the root's own tree, so no screen of its own.
  ASSERT_TRUE(driver().exists("Set a password to lock the app")) << driver().outline();
  enter("pw");
  enter("pw");
  ASSERT_OK(driver().tap("Continue"));
  driver().settle();
  ASSERT_TRUE(driver().exists(platform::ui::byId("cell:photo.jpg"))) << driver().outline();
  EXPECT_TRUE(trail().empty());

  // A banner on the list for 2 s, then the photo's preview over it, closed with Done. The preview
  // is a cover: its hosting controller appears, then the first level of the navigation view in it.
  // The banner's time on the list ends when the cover has come up.
  const int64_t transition =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::uikit::kTransitionDuration)
          .count();
  APMAdExposureReporter::sharedInstance()->beginAdUnitExposure("banner");
  driver().advance(std::chrono::seconds(2));
  ASSERT_OK(driver().tap(platform::ui::byId("cell:photo.jpg")));
  wait();
  ASSERT_TRUE(driver().exists("QLPreviewController")) << driver().outline();
  EXPECT_EQ(trail(), (Trail{"UIHostingController#4 <- MainFolderView#3: _o _pc _pi _sc _si",
                            "SheetContainer#5 <- UIHostingController#4: _o _pc _pi _sc _si"}));
  const std::string onList = "MainFolderView#3 " + std::to_string(2000 + transition);
  EXPECT_EQ(takeExposures(), (Trail{"_xu " + onList, "_xa " + onList}));
  ASSERT_OK(driver().tap("Done"));
  wait();
  EXPECT_EQ(trail(), (Trail{"MainFolderView#3 <- SheetContainer#5: _o _pc _pi _sc _si"}));

  // Settings, pushed on the list's navigation view, and back.
  ASSERT_OK(driver().tap(platform::ui::byImage("settingsBtn")));
  wait();
  ASSERT_TRUE(driver().exists("More apps")) << driver().outline();
  ASSERT_OK(driver().back());
  wait();
  EXPECT_EQ(trail(), (Trail{"SettingsView#6 <- MainFolderView#3: _o _pc _pi _sc _si",
                            "MainFolderView#3 <- SettingsView#6: _o _pc _pi _sc _si"}));

  // The preview again (a new showing), then the home screen: the banner's time on the preview
  // goes with the preview's screen. The app locks and closes the preview while in the
  // background, where no screen view is logged; coming back reports the list again, from the
  // preview, and the lock screen over it is no screen of its own.
  ASSERT_OK(driver().tap(platform::ui::byId("cell:photo.jpg")));
  wait();
  EXPECT_EQ(trail(), (Trail{"UIHostingController#7 <- MainFolderView#3: _o _pc _pi _sc _si",
                            "SheetContainer#8 <- UIHostingController#7: _o _pc _pi _sc _si"}));
  takeExposures();
  driver().advance(std::chrono::seconds(4));
  driver().setScenePhase(platform::ui::ScenePhase::kBackground);
  // Shown since the preview came up: the half second waited after it, and the 4 s.
  EXPECT_EQ(takeExposures(), (Trail{"_xu SheetContainer#8 4500", "_xa SheetContainer#8 4500"}));
  wait();
  EXPECT_TRUE(trail().empty());
  EXPECT_FALSE(driver().exists("QLPreviewController"));
  driver().setScenePhase(platform::ui::ScenePhase::kActive);
  wait();
  EXPECT_EQ(trail(), (Trail{"MainFolderView#3 <- SheetContainer#8: _o _pc _pi _sc _si"}));
  ASSERT_TRUE(driver().exists("Enter the password to continue")) << driver().outline();
  enter("pw");
  driver().settle();
  ASSERT_TRUE(driver().exists(platform::ui::byId("cell:photo.jpg"))) << driver().outline();
  EXPECT_TRUE(trail().empty());
  EXPECT_NE(instance(5), instance(8));
}

}  // namespace
}  // namespace screen_tracking_test
