/*
 * Tests the screen-view reporter on a manual runtime. Each test shows or presents view controllers
 * in a window, drains the runtime so that appearance callbacks and queued work run, and then
 * checks the "_vs" events that the hooks' event logger captured. SetUp resets the shared reporter
 * before it installs the logger and fetches the instance, so each test starts with no screens and
 * a fresh instance ID. Instance IDs are never compared with fixed numbers; tests read the first
 * logged "_si" and derive the others from it, except where a test sets the start itself.
 */
#include "measurement/data/screen_view_reporter.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/uikit/application.h"
#include "platform/uikit/containers.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/view_controller.h"

namespace {

using platform::uikit::UIViewController;

// A controller whose class name is whatever string the test passes in. This lets a test choose
// names with a module prefix, names without one, and framework names that the reporter must skip.
class Named : public UIViewController {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

// One captured "_vs" event. Its origin is "auto" for screens that came from controllers and "app"
// for trackScreenWithParameters, as the tests assert.
struct LoggedView {
  std::string origin;
  APMParameters parameters;
};

// Gives "" both for a missing key and for a value that is not a string. Tests that must prove a
// key is absent use count() instead.
std::string textOf(const APMParameters& parameters, const char* key) {
  auto it = parameters.find(key);
  if (it == parameters.end() || it->second.stringValue() == nullptr) return "";
  return *it->second.stringValue();
}

class ScreenViewReporterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    // The reset comes before sharedInstance() below because the reporter starts observing
    // appearances when it is first made. A reporter left over from an earlier test would still
    // hold that test's screens and IDs.
    APMScreenViewReporter::resetSharedInstanceForTesting();
    APMReporterHooks::setEventLogger([this](const std::string& origin, const std::string& name,
                                            const APMParameters& parameters,
                                            std::optional<double>) {
      // Only screen views are kept; every other event name is dropped.
      if (name == "_vs") views_.push_back({origin, parameters});
    });
    reporter_ = APMScreenViewReporter::sharedInstance();
  }
  void TearDown() override {
    APMReporterHooks::reset();
    APMScreenViewReporter::resetSharedInstanceForTesting();
    // The measurement state is reset as well because one test marks it enabled, and that must not
    // carry over into the next test.
    APMMeasurementState::shared().reset();
  }
  // Makes the controller the key window's root, then drains the runtime so its appearance and any
  // "_vs" logged on the reporter's queue are done before the caller asserts.
  void show(const std::shared_ptr<UIViewController>& controller) {
    window_->setRootViewController(controller);
    window_->makeKeyAndVisible();
    runtime_->runUntilIdle();
  }
  void present(const std::shared_ptr<UIViewController>& on,
               const std::shared_ptr<UIViewController>& controller) {
    // The false argument means no transition. Draining the runtime is then enough; animated
    // changes later in this file need runtime_->advance(kTransitionDuration) instead.
    on->present(controller, false);
    runtime_->runUntilIdle();
  }

  platform::uikit::ScopedApplication application_;
  std::shared_ptr<platform::uikit::UIWindow> window_ =
      std::make_shared<platform::uikit::UIWindow>();
  std::shared_ptr<APMScreenViewReporter> reporter_;
  std::vector<LoggedView> views_;
};

// Worked IDs: if the vault gets "_si" = X, the presented settings screen gets X + 1. After the
// dismissal the vault's stored screen comes back with X, not a new ID.
TEST_F(ScreenViewReporterTest, NavigationThroughPresentedScreensLogsScreenViews) {
  auto vault = std::make_shared<Named>("Vault.VaultViewController");
  auto settings = std::make_shared<Named>("SettingsViewController");
  show(vault);
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].origin, "auto");
  // "Vault.VaultViewController" is cut after its last "." by APMShortClassName, leaving
  // "VaultViewController".
  EXPECT_EQ(textOf(views_[0].parameters, "_sc"), "VaultViewController") << "the short class name";
  // The first screen has nothing before it, so no previous-screen parameters are sent.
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

// The presented framework alert adds no screen view, and the vault remains the current screen.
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
  // A "screen_view" event becomes the current screen at once. Its "_vs" is logged only after the
  // queue runs, which is why screenParameters is checked before runUntilIdle.
  reporter_->trackScreenWithParameters(
      {{"screen_name", platform::Value("Grid")}, {"extra", platform::Value(int64_t{4})}}, 1000.5);
  EXPECT_EQ(textOf(reporter_->screenParameters(), "_sn"), "Grid") << "current at once";
  runtime_->runUntilIdle();
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].origin, "app");
  EXPECT_EQ(textOf(views_[0].parameters, "_sn"), "Grid");
  EXPECT_EQ(textOf(views_[0].parameters, "_pc"), "VaultViewController");
  // "screen_name" is sent on as "_sn" and is not copied, while unrelated parameters such as
  // "extra" pass through unchanged.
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

// A screen name or class that is there but is no valid string (a number, an empty string) stops
// the screen view with its own message; nothing is reported and the current screen stays.
TEST_F(ScreenViewReporterTest, AScreenViewWithANameOrClassThatIsNoStringIsRefused) {
  show(std::make_shared<Named>("VaultViewController"));
  views_.clear();
  struct Case {
    const char* label;
    APMObjectParameters parameters;
    // This is the message code each case must log exactly once. 0 means the event is reported and
    // neither code appears.
    int64_t code;  // 0: reported
  };
  const std::vector<Case> cases = {
      {"numeric name", {{"screen_name", platform::Value(int64_t{7})}}, 31027},
      {"library numeric name", {{"screen_name", APMValue(int64_t{7})}}, 31027},
      {"empty name", {{"screen_name", platform::Value("")}}, 31027},
      {"numeric class",
       {{"screen_name", platform::Value("Grid")}, {"screen_class", platform::Value(2.5)}},
       31028},
      {"empty class", {{"screen_class", platform::Value("")}}, 31028},
      {"strings", {{"screen_name", platform::Value("Grid")}, {"screen_class", APMValue("G")}}, 0},
  };
  for (const Case& c : cases) {
    // A fresh monitor for each case keeps the counts per case, which is why count(c.code) can be
    // expected to be exactly 1.
    APMScopedMonitor monitor;
    const size_t before = views_.size();
    // This snapshot proves that a refused event leaves the current screen as it was.
    const APMParameters current = reporter_->screenParameters();
    reporter_->trackScreenWithParameters(c.parameters, 1000);
    runtime_->runUntilIdle();
    if (c.code == 0) {
      EXPECT_EQ(views_.size(), before + 1) << c.label;
      EXPECT_FALSE(monitor.logged(31027) || monitor.logged(31028)) << c.label;
      continue;
    }
    EXPECT_EQ(monitor.count(c.code), 1u) << c.label;
    EXPECT_EQ(views_.size(), before) << c.label;
    EXPECT_EQ(reporter_->screenParameters(), current) << c.label;
  }
}

// A 600-character class name with no "." keeps its whole length as its short name. It is cut to
// 500 characters and then reported, not refused.
TEST_F(ScreenViewReporterTest, LongScreenClassIsCutBeforeItIsChecked) {
  auto controller = std::make_shared<Named>(std::string(600, 'A'));
  show(controller);
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(textOf(views_[0].parameters, "_sc").size(), 500u);
}

// "_sc" of each screen view since the last call.
std::vector<std::string> classesOf(std::vector<LoggedView>& views) {
  std::vector<std::string> classes;
  for (const auto& v : views) classes.push_back(textOf(v.parameters, "_sc"));
  views.clear();
  return classes;
}

using Classes = std::vector<std::string>;

// Expected sequence: List, then Detail with "_pc" List, then PageOne (selected tab 1), then
// PageTwo (page turn), then Detail again with its earlier "_si", then List after the pop, then
// Sheet, then List again.
TEST_F(ScreenViewReporterTest, ContainersShowTheirVisibleChild) {
  auto tabs = std::make_shared<platform::uikit::UITabBarController>();
  auto nav = std::make_shared<platform::uikit::UINavigationController>();
  auto list = std::make_shared<Named>("ListViewController");
  auto detail = std::make_shared<Named>("DetailViewController");
  auto pages = std::make_shared<platform::uikit::UIPageViewController>();
  auto page1 = std::make_shared<Named>("PageOne");
  auto page2 = std::make_shared<Named>("PageTwo");
  nav->setViewControllers({list}, false);
  pages->setViewControllers({page1}, false);
  tabs->setViewControllers({nav, pages});
  show(tabs);
  // The tab bar controller's selected tab, a navigation controller, shows its top.
  EXPECT_EQ(classesOf(views_), (Classes{"ListViewController"}));

  nav->pushViewController(detail, false);
  runtime_->runUntilIdle();
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(textOf(views_[0].parameters, "_pc"), "ListViewController");
  const int64_t detailID = views_[0].parameters.at("_si").int64Value();
  EXPECT_EQ(classesOf(views_), (Classes{"DetailViewController"}));

  // Another tab, a page controller: its first page; a page turn; back to the first tab.
  tabs->setSelectedIndex(1);
  runtime_->runUntilIdle();
  pages->setViewControllers({page2}, true);
  // setViewControllers with true is animated, so the runtime is advanced by the transition
  // duration for the new page to appear.
  runtime_->advance(platform::uikit::kTransitionDuration);
  // Going back to tab 0 brings back the navigation controller's top, Detail. It keeps the screen
  // it had before, so its "_si" matches detailID.
  tabs->setSelectedIndex(0);
  runtime_->runUntilIdle();
  ASSERT_EQ(views_.size(), 3u);
  EXPECT_EQ(views_[2].parameters.at("_si").int64Value(), detailID) << "the same screen again";
  EXPECT_EQ(classesOf(views_), (Classes{"PageOne", "PageTwo", "DetailViewController"}));

  // Popped: the level under it, with its screen from before.
  nav->popViewController(true);
  runtime_->advance(platform::uikit::kTransitionDuration);
  EXPECT_EQ(classesOf(views_), (Classes{"ListViewController"}));

  // A controller presented over the navigation controller is what it shows.
  auto sheet = std::make_shared<Named>("SheetViewController");
  list->present(sheet, false);
  runtime_->runUntilIdle();
  EXPECT_EQ(classesOf(views_), (Classes{"SheetViewController"}));
  sheet->dismiss(false);
  runtime_->runUntilIdle();
  EXPECT_EQ(classesOf(views_), (Classes{"ListViewController"}));
}

// A navigation controller of a framework's own (never tracked itself): a pushed level without a
// screen of its own stands for the container, which shows it.
class PrivateNavigation : public platform::uikit::UINavigationController {
 public:
  std::string className() const override { return "_PrivateNavigationController"; }
};

TEST_F(ScreenViewReporterTest, PushedLevelOfAnUntrackedContainer) {
  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  auto nav = std::make_shared<PrivateNavigation>();
  nav->setViewControllers({std::make_shared<Named>("FirstLevel")}, false);
  present(vault, nav);
  // Presenting the untracked container with its first level adds no screen view; the list holds
  // only the vault's view from show().
  EXPECT_EQ(classesOf(views_), (Classes{"VaultViewController"}));
  nav->pushViewController(std::make_shared<Named>("SecondLevel"), false);
  runtime_->runUntilIdle();
  // A level pushed afterwards is reported under its own class.
  EXPECT_EQ(classesOf(views_), (Classes{"SecondLevel"}));
}

TEST_F(ScreenViewReporterTest, NavigationControllerAtTheRootShowsItsFirstLevel) {
  auto nav = std::make_shared<platform::uikit::UINavigationController>();
  auto list = std::make_shared<Named>("ListViewController");
  nav->setViewControllers({list}, false);
  // Only one "_vs" is logged, and it is for the list, even though the navigation controller itself
  // appears first.
  show(nav);
  // The navigation controller appears first: its top stands for it at once.
  EXPECT_EQ(classesOf(views_), (Classes{"ListViewController"}));
  EXPECT_EQ(textOf(reporter_->screenParameters(), "_sc"), "ListViewController");
}

TEST_F(ScreenViewReporterTest, KeyWindowResigningHandsTheScreenBack) {
  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  auto alert = std::make_shared<platform::uikit::UIWindow>();
  alert->setRootViewController(std::make_shared<Named>("AlertViewController"));
  // A second window becomes key, and its root is reported as the new screen.
  alert->makeKeyAndVisible();
  runtime_->runUntilIdle();
  EXPECT_EQ(classesOf(views_), (Classes{"VaultViewController", "AlertViewController"}));
  // The alert's window goes: the vault's window is key again, and its screen is current again.
  platform::uikit::UIApplication::shared()->removeWindow(alert);
  runtime_->runUntilIdle();
  EXPECT_EQ(classesOf(views_), (Classes{"VaultViewController"}));
}

TEST_F(ScreenViewReporterTest, PerformanceDelegateHearsEveryController) {
  APMScopedMonitor monitor;
  std::vector<std::string> heard;
  auto delegate = std::make_shared<APMScreenViewPerformanceDelegate>();
  delegate->viewControllerDidAppear = [&](UIViewController& c, bool tracked) {
    heard.push_back(c.className() + (tracked ? " appeared, tracked" : " appeared"));
  };
  delegate->viewControllerDidDisappear = [&](UIViewController& c) {
    heard.push_back(c.className() + " disappeared");
  };
  // Refusals: a delegate without both calls (31019), a second one while one is set (31016).
  auto appearOnly = std::make_shared<APMScreenViewPerformanceDelegate>();
  appearOnly->viewControllerDidAppear = delegate->viewControllerDidAppear;
  auto other = std::make_shared<APMScreenViewPerformanceDelegate>(*delegate);
  reporter_->setZezuvizoPerfDelegate(appearOnly);
  EXPECT_TRUE(monitor.logged(31019));
  EXPECT_EQ(reporter_->zezuvizoPerfDelegate(), nullptr);
  reporter_->setZezuvizoPerfDelegate(delegate);
  reporter_->setZezuvizoPerfDelegate(other);
  EXPECT_TRUE(monitor.logged(31016));
  EXPECT_EQ(reporter_->zezuvizoPerfDelegate(), delegate);

  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  // The framework alert is passed to the delegate with trackedByAnalytics false, even though the
  // reporter does not track it as a screen.
  present(vault, std::make_shared<Named>("UIKit._UIAlertShimController"));
  vault->dismiss(false);
  runtime_->runUntilIdle();
  // Exactly these three calls are expected, in this order; the vault appears once and is the only
  // one marked as tracked.
  EXPECT_EQ(heard, (std::vector<std::string>{"VaultViewController appeared, tracked",
                                             "UIKit._UIAlertShimController appeared",
                                             "UIKit._UIAlertShimController disappeared"}));

  // Held weakly: once the delegate is gone, another may take its place; null clears it.
  delegate.reset();
  reporter_->setZezuvizoPerfDelegate(other);
  EXPECT_EQ(reporter_->zezuvizoPerfDelegate(), other);
  reporter_->setZezuvizoPerfDelegate(nullptr);
  EXPECT_EQ(reporter_->zezuvizoPerfDelegate(), nullptr);
}

// What the screen-view reporter tells the ad-exposure side, as text.
class RecordingScreenObserver : public APMReporterHooks::ScreenObserver {
 public:
  void handleScreenDidChangeFromScreen(const APMScreen* previous,
                                       const APMScreen& current) override {
    heard.push_back((previous ? previous->className.value_or("?") : "none") + " -> " +
                    current.className.value_or("?"));
  }
  void handleAppDidBecomeActive() override { heard.push_back("active"); }
  void handleAppWillResignActiveWithScreen(const APMScreen* screen) override {
    heard.push_back("resign " + (screen ? screen->className.value_or("?") : "none"));
  }
  std::vector<std::string> heard;
};

// The lifecycle as the application posts it: a screen that changes while the app is in the
// background is neither reported nor handed on, and becoming active again reports it (from the
// last screen reported); the ad-exposure side hears every change and the screen being left.
TEST_F(ScreenViewReporterTest, LifecycleHandsScreensOnAndReportsWhatChangedInTheBackground) {
  auto observer = std::make_shared<RecordingScreenObserver>();
  APMReporterHooks::setScreenObserver(observer);
  auto vault = std::make_shared<Named>("VaultViewController");
  auto settings = std::make_shared<Named>("SettingsViewController");
  show(vault);
  present(vault, settings);
  ASSERT_EQ(views_.size(), 2u);
  const int64_t vaultID = views_[0].parameters.at("_si").int64Value();
  const int64_t settingsID = views_[1].parameters.at("_si").int64Value();
  views_.clear();

  auto& app = *application_.app();
  // The state goes through inactive to background, and the notifications this posts make the
  // reporter inactive. In the background, screenParameters gives events no screen.
  app.setApplicationState(platform::uikit::UIApplicationState::kInactive);
  app.setApplicationState(platform::uikit::UIApplicationState::kBackground);
  EXPECT_FALSE(reporter_->isAppActive());
  EXPECT_TRUE(reporter_->screenParameters().empty()) << "no screen for events in the background";
  APMScopedMonitor monitor;
  settings->dismiss(false);
  runtime_->runUntilIdle();
  EXPECT_TRUE(views_.empty());
  // Dismissing the settings screen in the background logs code 31013 and no "_vs", but the current
  // screen still moves back to the vault.
  EXPECT_TRUE(monitor.logged(31013));
  // currentScreen() is read here because screenParameters() stays empty while the app is in the
  // background.
  EXPECT_EQ(textOf(reporter_->currentScreen() ? APMScreenViewParameters(*reporter_->currentScreen())
                                              : APMParameters(),
                   "_sc"),
            "VaultViewController");

  app.setApplicationState(platform::uikit::UIApplicationState::kActive);
  runtime_->runUntilIdle();
  // On becoming active, the background change is reported once with origin "auto". It uses the
  // vault's old ID, and the previous screen is settings, the last screen actually reported.
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].origin, "auto");
  EXPECT_EQ(views_[0].parameters.at("_si").int64Value(), vaultID);
  EXPECT_EQ(views_[0].parameters.at("_pi").int64Value(), settingsID);
  EXPECT_EQ(textOf(views_[0].parameters, "_pc"), "SettingsViewController");
  EXPECT_EQ(textOf(reporter_->screenParameters(), "_sc"), "VaultViewController");
  // Active again with nothing new: no second report.
  app.setApplicationState(platform::uikit::UIApplicationState::kInactive);
  app.setApplicationState(platform::uikit::UIApplicationState::kActive);
  runtime_->runUntilIdle();
  EXPECT_EQ(views_.size(), 1u);

  // The observer hears no change for the background dismissal. Each resign call carries the screen
  // that was current at that moment: settings the first time, the vault the second.
  EXPECT_EQ(
      observer->heard,
      (std::vector<std::string>{
          "none -> VaultViewController", "VaultViewController -> SettingsViewController",
          "resign SettingsViewController", "active", "resign VaultViewController", "active"}));
}

TEST_F(ScreenViewReporterTest, SameControllerOrSameExplicitScreenAgainIsNoNewScreen) {
  APMMeasurementState::shared().setHasSharedInstance(true);
  APMMeasurementState::shared().setEnabled(true);
  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  APMScopedMonitor monitor;
  // Setting the same controller again logs 31006 and adds no screen view.
  reporter_->setCurrentViewController(vault);
  EXPECT_TRUE(monitor.logged(31006));
  reporter_->setScreenName("Grid", "VaultViewController");
  // The class defaults to the controller's, so this screen equals the one before it. Only one
  // 31004 is logged and only one new "_sn" "Grid" view appears.
  reporter_->setScreenName("Grid", std::nullopt);  // the class defaults to the controller's
  EXPECT_EQ(monitor.count(31004), 1);
  ASSERT_EQ(views_.size(), 2u);
  EXPECT_EQ(textOf(views_[1].parameters, "_sn"), "Grid");
  EXPECT_EQ(textOf(views_[1].parameters, "_pc"), "VaultViewController");
}

TEST_F(ScreenViewReporterTest, InstanceIDsWrapAtTheTopOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Worked wrap: starting from max − 1, the vault gets max, and the next ID wraps around to the
  // minimum int64 value.
  reporter_->setScreenInstanceIDForTesting(kMax - 1);
  auto vault = std::make_shared<Named>("VaultViewController");
  auto settings = std::make_shared<Named>("SettingsViewController");
  show(vault);
  present(vault, settings);
  ASSERT_EQ(views_.size(), 2u);
  EXPECT_EQ(views_[0].parameters.at("_si").int64Value(), kMax);
  EXPECT_EQ(views_[1].parameters.at("_si").int64Value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(views_[1].parameters.at("_pi").int64Value(), kMax);
}

// The property-list switch, read when the reporter is made.
class ScreenReportingSwitchTest : public ScreenViewReporterTest {
 protected:
  // The base teardown runs first, then the main bundle info is restored so later tests read the
  // real property list.
  void TearDown() override {
    ScreenViewReporterTest::TearDown();
    platform::BundleInfo::setMain(std::nullopt);
  }
  static void setInfo(platform::Value::Dictionary info) {
    platform::BundleInfo::setMain(platform::BundleInfo("/nonexistent-bundle", std::move(info)));
  }
};

TEST_F(ScreenReportingSwitchTest, PropertyListKeys) {
  using Info = platform::Value::Dictionary;
  const char* kKey = "ZezuvizoScreenReportingEnabled";
  const char* kOlderKey = "ZezuvizoAutomaticScreenReportingEnabled";
  struct Row {
    const char* what;
    Info info;
    bool enabled;
  } rows[] = {
      {"no key", {}, true},
      {"off", {{kKey, platform::Value(false)}}, false},
      {"on", {{kKey, platform::Value(true)}}, true},
      {"zero", {{kKey, platform::Value(int64_t{0})}}, false},
      {"text is no number", {{kKey, platform::Value("NO")}}, true},
      {"older key off", {{kOlderKey, platform::Value(false)}}, false},
      {"the newer key wins",
       {{kKey, platform::Value(true)}, {kOlderKey, platform::Value(false)}},
       true},
      {"the newer key, present but no number, still wins",
       {{kKey, platform::Value("NO")}, {kOlderKey, platform::Value(false)}},
       true},
  };
  for (const Row& row : rows) {
    setInfo(row.info);
    EXPECT_EQ(APMIsAutomaticScreenReportingEnabled(), row.enabled) << row.what;
  }
}

// Switched off: no controller is followed, explicit screens are refused, and the app's own
// "screen_view" events are still reported, marked as logged with automatic reporting off.
TEST_F(ScreenReportingSwitchTest, SwitchedOffReportsOnlyTheAppsScreenViews) {
  setInfo({{"ZezuvizoScreenReportingEnabled", platform::Value(false)}});
  APMScopedMonitor monitor;
  APMScreenViewReporter::resetSharedInstanceForTesting();
  reporter_ = APMScreenViewReporter::sharedInstance();
  EXPECT_TRUE(monitor.logged(36001));
  auto vault = std::make_shared<Named>("VaultViewController");
  show(vault);
  present(vault, std::make_shared<Named>("SettingsViewController"));
  EXPECT_TRUE(views_.empty());
  EXPECT_TRUE(reporter_->screenParameters().empty());

  // With the switch off, an explicit screen name is refused with 31000 and nothing is logged.
  reporter_->setScreenName("Grid", std::nullopt);
  EXPECT_TRUE(monitor.logged(31000));
  EXPECT_TRUE(views_.empty());

  reporter_->trackScreenWithParameters({{"screen_name", platform::Value("Grid")}}, 1000.5);
  runtime_->runUntilIdle();
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].origin, "app");
  EXPECT_EQ(textOf(views_[0].parameters, "_sn"), "Grid");
  // The app's event is still reported and carries "_mst" set to 1. It has no "_sc", because no
  // controller was followed to provide a current screen.
  EXPECT_EQ(views_[0].parameters.at("_mst").int64Value(), 1);
  EXPECT_EQ(views_[0].parameters.count("_sc"), 0u) << "no current screen to take a class from";
}

TEST(ScreenNames, ShortClassName) {
  const std::pair<const char*, const char*> rows[] = {
      {"App.Vault", "Vault"}, {"Vault", "Vault"}, {"App.", "App."}, {"a.b.C", "C"}, {"", ""}};
  for (const auto& [full, expected] : rows) EXPECT_EQ(APMShortClassName(full), expected) << full;
}

}  // namespace
