// The library's screen-view modifier on a vault screen, run headless: each time the screen appears
// it logs a screen view, which the library reports as "_vs" with the modifier's name and class. A
// screen that appears again (pushed, left, pushed again) logs again.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/settings_view.h"
#include "app/user_settings.h"
#include "measurement/core/core_test_support.h"
#include "measurement/core/logged_analytics_modifier.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/driver.h"
#include "platform/ui/scene.h"
#include "platform/uikit/application.h"

namespace {

// Fixture for the screen-view tests; the events it checks are read from `events_`, and the
// `runtime_` it drains comes from the core test base.
class ScreenViewModifierTest : public core_testing::CoreTest {
 protected:
  // Both shared user defaults and the shared settings start from scratch, so no test inherits
  // settings another test left behind.
  void SetUp() override {
    platform::UserDefaults::resetStandardUserDefaults();
    UserSettings::resetShared();
  }
  // Pending work is drained before the shared state is reset, so nothing queued during the test
  // runs against the reset state.
  void TearDown() override {
    runtime_->runUntilIdle();
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
  }
  // The "_vs" events of the screen named `name`.
  std::vector<std::shared_ptr<APMEvent>> screenViewsOf(const std::string& name) const {
    std::vector<std::shared_ptr<APMEvent>> views;
    for (const auto& e : events_) {
      // The hosting controller's own automatic screen view comes beside it.
      auto screen = e->parameters().find("_sn");
      if (e->name() == "_vs" && screen != e->parameters().end() && screen->second.isString() &&
          *screen->second.stringValue() == name) {
        views.push_back(e);
      }
    }
    return views;
  }
  // Constructed with the fixture, so it exists before SetUp runs and is destroyed only after
  // TearDown.
  platform::uikit::ScopedApplication application_;
};

TEST_F(ScreenViewModifierTest, TheSettingsScreenLogsItsScreenViewWhenItAppears) {
  configure();
  listen();
  // The extra parameters include a "screen_name" key with a different value; the checks below show
  // "_sn" still carries the name passed to the modifier.
  auto root = platform::ui::AnyView(logScreenView(
      SettingsView(), "Settings", "SettingsView",
      {{"screen_name", APMValue("overridden")}, {"vault_section", APMValue("preferences")}}));
  auto driver = std::make_unique<platform::ui::Driver>(runtime_, platform::ui::Scene::make(root));
  // Settling lays the scene out so the screen appears, and draining the runtime lets the logged
  // event reach the collected events before they are read.
  driver->settle();
  runtime_->runUntilIdle();

  std::vector<std::shared_ptr<APMEvent>> views = screenViewsOf("Settings");
  // Exactly one view: appearing once logs once.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(*views[0]->parameters().at("_sn").stringValue(), "Settings");
  EXPECT_EQ(*views[0]->parameters().at("_sc").stringValue(), "SettingsView");
  EXPECT_EQ(*views[0]->parameters().at("vault_section").stringValue(), "preferences");
  // Besides the event, the reporter's current screen is updated to the logged name.
  std::optional<APMScreen> screen = APMScreenViewReporter::sharedInstance()->currentScreen();
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->name, "Settings");
}

TEST_F(ScreenViewModifierTest, AScreenThatAppearsTwiceLogsTwoScreenViews) {
  configure();
  listen();
  namespace ui = platform::ui;
  // The settings screen is only a link's destination, so it is not on screen until the link is
  // tapped.
  ui::AnyView root = ui::NavigationView(ui::VStack({
      ui::Text("Vault"),
      ui::NavigationLink(logScreenView(SettingsView(), "Settings", "SettingsView"),
                         ui::Text("Open settings")),
  }));
  auto driver = std::make_unique<ui::Driver>(runtime_, ui::Scene::make(root));
  driver->settle();
  runtime_->runUntilIdle();
  EXPECT_TRUE(screenViewsOf("Settings").empty()) << "not on screen yet";

  ASSERT_TRUE(driver->tap("Open settings").ok());
  driver->settle();
  runtime_->runUntilIdle();
  EXPECT_EQ(screenViewsOf("Settings").size(), 1u);

  ASSERT_TRUE(driver->back().ok());
  driver->settle();
  // Two seconds pass between the first and second visit, so the second event's timestamp is
  // strictly later than the first's, as the last check expects.
  runtime_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(driver->tap("Open settings").ok());
  driver->settle();
  runtime_->runUntilIdle();
  std::vector<std::shared_ptr<APMEvent>> views = screenViewsOf("Settings");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_LT(views[0]->timestamp(), views[1]->timestamp());
}

}  // namespace
